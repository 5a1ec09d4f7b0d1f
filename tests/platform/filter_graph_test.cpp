// The graph end to end: source -> pass-through -> sink, streaming on the source's own thread.

#include "platform/filter_graph.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/platform/dshow_fixtures.h"
#include "tests/support/pass_through.h"
#include "tests/support/test_sink.h"
#include "tests/support/test_source.h"

namespace korvo::test {
namespace {

using Kind = SinkRecord::Kind;

std::vector<std::uint8_t> Payload(int index) {
    std::vector<std::uint8_t> bytes(8);
    for (int i = 0; i < 8; ++i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((index >> (i % 4 * 8)) + i);
    }
    return bytes;
}

std::vector<SourceItem> Numbered(int count) {
    std::vector<SourceItem> script;
    script.reserve(static_cast<std::size_t>(count) + 1);
    for (int i = 0; i < count; ++i) {
        SourceItem item = SourceItem::Sample(Payload(i), i * REFERENCE_TIME{1000});
        if (i % 2 == 0) {
            item.stop = (i + 1) * REFERENCE_TIME{1000};
        }
        item.syncPoint = i % 3 == 0;
        item.discontinuity = i == 0;
        script.push_back(std::move(item));
    }
    return script;
}

class GraphTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_objects = CBaseObject::ObjectsActive();
        graph = CFilterGraph::Create();
        source = CTestSource::Create(StreamType());
        transform = CPassThroughTransform::Create(3, 64);
        sink = CTestSink::Create();
        // Added upstream last, so the graph has to find the order itself.
        ASSERT_EQ(graph->AddFilter(source, L"source"), S_OK);
        ASSERT_EQ(graph->AddFilter(sink, L"sink"), S_OK);
        ASSERT_EQ(graph->AddFilter(transform, L"transform"), S_OK);
    }
    void TearDown() override {
        source->Release();
        transform->Release();
        sink->Release();
        EXPECT_EQ(graph->Release(), 0u) << "the graph's last reference";
        EXPECT_EQ(CBaseObject::ObjectsActive(), m_objects) << "objects leaked";
    }
    void ConnectAll() {
        ASSERT_EQ(graph->Connect(source->OutputPin(), transform->InputPin()), S_OK);
        ASSERT_EQ(graph->Connect(transform->OutputPin(), sink->InputPin()), S_OK);
    }
    LONG WaitForCompletion() {
        LONG code = 0;
        EXPECT_EQ(graph->WaitForCompletion(10000, &code), S_OK);
        return code;
    }

    CFilterGraph* graph = nullptr;
    CTestSource* source = nullptr;
    CPassThroughTransform* transform = nullptr;
    CTestSink* sink = nullptr;

  private:
    LONG m_objects = 0;
};

TEST_F(GraphTest, OrdersFiltersDownstreamFirst) {
    ConnectAll();
    const std::vector<IBaseFilter*> order = graph->FiltersDownstreamFirst();
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0], static_cast<IBaseFilter*>(sink));
    EXPECT_EQ(order[1], static_cast<IBaseFilter*>(transform));
    EXPECT_EQ(order[2], static_cast<IBaseFilter*>(source));
    FILTER_INFO info{};
    ASSERT_EQ(transform->QueryFilterInfo(&info), S_OK);
    EXPECT_EQ(std::wstring(info.achName), L"transform");
    EXPECT_EQ(info.pGraph, static_cast<IFilterGraph*>(graph));
    info.pGraph->Release();
    EXPECT_EQ(graph->AddFilter(sink, L"again"), E_INVALIDARG);
}

TEST_F(GraphTest, ConnectsDisconnectsAndReconnects) {
    EXPECT_EQ(graph->ConnectDirect(transform->InputPin(), sink->InputPin(), nullptr),
              VFW_E_INVALID_DIRECTION);
    sink->SetTypeCheck([](const CMediaType&) { return E_FAIL; });
    ASSERT_EQ(graph->Connect(source->OutputPin(), transform->InputPin()), S_OK);
    EXPECT_EQ(graph->Connect(transform->OutputPin(), sink->InputPin()), VFW_E_NO_ACCEPTABLE_TYPES);
    IPin* peer = nullptr;
    EXPECT_EQ(sink->InputPin()->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
    EXPECT_EQ(peer, nullptr);

    sink->SetTypeCheck({});
    CMediaType partial;
    partial.SetType(&MEDIATYPE_Stream);  // only the major type: negotiated
    ASSERT_EQ(graph->ConnectDirect(transform->OutputPin(), sink->InputPin(), &partial), S_OK);
    EXPECT_EQ(graph->Connect(transform->OutputPin(), sink->InputPin()), VFW_E_ALREADY_CONNECTED);
    AM_MEDIA_TYPE connected{};
    ASSERT_EQ(sink->InputPin()->ConnectionMediaType(&connected), S_OK);
    EXPECT_EQ(CMediaType(connected), StreamType());
    FreeMediaType(connected);

    ASSERT_EQ(graph->Run(), S_OK);
    EXPECT_EQ(graph->DisconnectBoth(sink->InputPin()), VFW_E_NOT_STOPPED);
    ASSERT_EQ(graph->Stop(), S_OK);
    ASSERT_EQ(graph->DisconnectBoth(sink->InputPin()), S_OK);
    EXPECT_EQ(graph->DisconnectBoth(sink->InputPin()), S_FALSE);
    EXPECT_EQ(sink->InputPin()->ConnectionMediaType(&connected), VFW_E_NOT_CONNECTED);

    ASSERT_EQ(graph->DisconnectBoth(transform->InputPin()), S_OK);
    const CMediaType wrong = StreamType(kSubtypeB);
    EXPECT_EQ(graph->ConnectDirect(source->OutputPin(), transform->InputPin(), &wrong),
              VFW_E_TYPE_NOT_ACCEPTED)
        << "a fully specified type is the only one tried";
    ASSERT_EQ(graph->Connect(source->OutputPin(), transform->InputPin()), S_OK);
    ASSERT_EQ(graph->Connect(transform->OutputPin(), sink->InputPin()), S_OK);
    EXPECT_EQ(graph->RemoveFilter(transform), S_OK);
    EXPECT_EQ(source->OutputPin()->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
    EXPECT_EQ(sink->InputPin()->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
    EXPECT_EQ(graph->RemoveFilter(transform), VFW_E_NOT_FOUND);
}

// Thousands of samples on the source's thread, through pause, run, stop and a restart.
TEST_F(GraphTest, StreamsThroughPauseRunStopAndRestart) {
    constexpr int kSamples = 3000;
    source->SetScript(Numbered(kSamples));
    ConnectAll();
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_EQ(graph->Pause(), S_OK);
        ASSERT_EQ(graph->Run(), S_OK);
        EXPECT_EQ(WaitForCompletion(), EC_COMPLETE);
        ASSERT_EQ(graph->Stop(), S_OK);

        const auto records = sink->Records();
        const std::size_t first = static_cast<std::size_t>(run) * (kSamples + 1);
        ASSERT_EQ(records.size(), first + kSamples + 1);
        for (int i = 0; i < kSamples; ++i) {
            const SinkRecord& r = records[first + static_cast<std::size_t>(i)];
            ASSERT_EQ(r.kind, Kind::Sample) << i;
            ASSERT_EQ(r.bytes, Payload(i)) << i;
            ASSERT_EQ(r.start, i * REFERENCE_TIME{1000}) << i;
            ASSERT_EQ(r.stop.has_value(), i % 2 == 0) << i;
            ASSERT_EQ(r.syncPoint, i % 3 == 0) << i;
            ASSERT_EQ(r.discontinuity, i == 0) << i;
            ASSERT_NE(r.thread, std::this_thread::get_id()) << "delivered on the source's thread";
        }
        EXPECT_EQ(records.back().kind, Kind::EndOfStream);
    }
    EXPECT_EQ(transform->StartCount(), 2);
    EXPECT_EQ(transform->StopCount(), 2);
}

TEST_F(GraphTest, StopsInTheMiddleOfAStream) {
    source->SetScript(Numbered(200000));
    ConnectAll();
    for (int run = 0; run < 3; ++run) {
        const std::size_t before = sink->SampleCount();
        ASSERT_EQ(graph->Run(), S_OK);
        ASSERT_TRUE(sink->WaitForSamples(before + 50, 10000));
        if (run == 2) {
            sink->SetMode(CTestSink::Mode::Block);  // the stop must get past a blocked sample
            ASSERT_TRUE(sink->WaitUntilBlocked(10000));
        }
        ASSERT_EQ(graph->Stop(), S_OK);
        const auto records = sink->Records();
        EXPECT_EQ(records[before].bytes, Payload(0)) << "every start plays from the beginning";
    }
    LONG code = 0;
    EXPECT_EQ(graph->WaitForCompletion(0, &code), E_ABORT);
}

TEST_F(GraphTest, FlushesSegmentsAndTypeChangesReachTheSink) {
    const CMediaType other = StreamType(kSubtypeB);
    std::vector<SourceItem> script;
    script.push_back(SourceItem::Sample({1}, 0));
    script.push_back(SourceItem::Of(SourceItem::Kind::BeginFlush));
    script.push_back(SourceItem::Of(SourceItem::Kind::EndFlush));
    script.push_back(SourceItem::Segment(500, 900, 2.0));
    SourceItem changed = SourceItem::Sample({2}, 500);
    changed.mediaType = other;
    script.push_back(changed);
    script.push_back(SourceItem::Of(SourceItem::Kind::EndOfStream));
    script.push_back(SourceItem::Sample({3}));  // after the end: never sent
    source->SetScript(script);
    ConnectAll();
    ASSERT_EQ(graph->Run(), S_OK);
    EXPECT_EQ(WaitForCompletion(), EC_COMPLETE);
    ASSERT_EQ(graph->Stop(), S_OK);

    const auto records = sink->Records();
    const Kind expected[] = {Kind::Sample,     Kind::BeginFlush, Kind::EndFlush,
                             Kind::NewSegment, Kind::Sample,     Kind::EndOfStream};
    ASSERT_EQ(records.size(), std::size(expected));
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].kind, expected[i]) << i;
    }
    EXPECT_EQ(records[3].segmentStart, 500);
    EXPECT_EQ(records[3].rate, 2.0);
    EXPECT_FALSE(records[0].mediaType.has_value());
    ASSERT_TRUE(records[4].mediaType.has_value()) << "the type change travels with the sample";
    EXPECT_EQ(*records[4].mediaType, other);
}

TEST_F(GraphTest, RefusedTypeChangeAbortsTheStream) {
    transform->RefuseSubtype(kSubtypeB);
    std::vector<SourceItem> script = Numbered(5);
    script[2].mediaType = StreamType(kSubtypeB);
    source->SetScript(script);
    ConnectAll();
    ASSERT_EQ(graph->Run(), S_OK);
    EXPECT_EQ(WaitForCompletion(), EC_ERRORABORT);
    ASSERT_EQ(graph->Stop(), S_OK);
    EXPECT_EQ(sink->SampleCount(), 2u) << "the source stops at the refusal";
    CFilterGraph::Event event{};
    ASSERT_EQ(graph->GetEvent(&event, 0), S_OK);
    EXPECT_EQ(event.code, EC_ERRORABORT);
    EXPECT_EQ(event.param1, VFW_E_TYPE_NOT_ACCEPTED);
    EXPECT_EQ(graph->GetEvent(&event, 0), E_ABORT);
}

}  // namespace
}  // namespace korvo::test
