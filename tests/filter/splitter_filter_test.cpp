#include "filter/splitter_filter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "filter/splitter_control.h"
#include "tests/filter/filter_test_util.h"
#include "tests/filter/splitter_harness.h"
#include "tests/support/super_frame_builder.h"
#include "tests/support/test_sink.h"

namespace {

using korvo::test::CTestSink;
using korvo::test::SinkRecord;
using korvo::test::SourceItem;
using korvo_test::BuildSuperFrame;
using korvo_test::InputSample;
using korvo_test::OpenFileDescriptors;
using korvo_test::ReadFileBytes;
using korvo_test::ScopedTempDir;
using korvo_test::SplitterGraph;
using korvo_test::SuperFrame;
using korvo_test::SuperFrameOptions;

constexpr IID kUnknownIid = {
    0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};

// A filter created as the class factory creates it, held through its non-delegating unknown.
class SplitterObject {
  public:
    explicit SplitterObject(LPUNKNOWN outer = nullptr) {
        HRESULT hr = S_OK;
        object = CSplitterFilter::CreateInstance(outer, &hr);
        if (object != nullptr) {
            inner = object->GetNonDelegatingUnknown();
            inner->AddRef();
        }
    }
    ~SplitterObject() { Reset(); }
    SplitterObject(const SplitterObject&) = delete;
    SplitterObject& operator=(const SplitterObject&) = delete;

    void Reset() {
        if (inner != nullptr) {
            inner->Release();
            inner = nullptr;
            object = nullptr;
        }
    }
    CSplitterFilter* Filter() const { return static_cast<CSplitterFilter*>(object); }
    ISplitterControl* Control() const { return Filter(); }

    CUnknown* object = nullptr;
    IUnknown* inner = nullptr;
};

// ---- Creation and identity ------------------------------------------------------------------

TEST(SplitterIdentity, CreationLeavesTheResultAloneAndTakesNoReference) {
    const LONG before = CBaseObject::ObjectsActive();
    HRESULT hr = MakeHresult(0x00001234u);  // a success value the caller chose
    CUnknown* object = CSplitterFilter::CreateInstance(nullptr, &hr);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(hr, MakeHresult(0x00001234u));
    EXPECT_EQ(object->NonDelegatingAddRef(), 1u);
    EXPECT_EQ(object->NonDelegatingRelease(), 0u);
    EXPECT_EQ(CBaseObject::ObjectsActive(), before);
}

TEST(SplitterIdentity, InterfaceLookup) {
    SplitterObject splitter;
    ASSERT_NE(splitter.object, nullptr);
    struct Case {
        const char* name;
        const IID* iid;
        HRESULT result;
    };
    const Case cases[] = {
        {"ISplitterControl", &IID_ISplitterControl, S_OK},
        {"IBaseFilter", &IID_IBaseFilter, S_OK},
        {"IMediaFilter", &IID_IMediaFilter, S_OK},
        {"IPersist", &IID_IPersist, S_OK},
        {"IAMovieSetup", &IID_IAMovieSetup, S_OK},
        {"IUnknown", &IID_IUnknown, S_OK},
        {"IPin", &IID_IPin, E_NOINTERFACE},
        {"IMemInputPin", &IID_IMemInputPin, E_NOINTERFACE},
        {"IClassFactory", &IID_IClassFactory, E_NOINTERFACE},
        {"unknown", &kUnknownIid, E_NOINTERFACE},
    };
    for (const Case& c : cases) {
        void* out = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(splitter.inner->QueryInterface(*c.iid, &out), c.result) << c.name;
        if (c.result == S_OK) {
            ASSERT_NE(out, nullptr) << c.name;
            static_cast<IUnknown*>(out)->Release();
        } else {
            EXPECT_EQ(out, nullptr) << c.name;
        }
    }
    EXPECT_EQ(splitter.inner->QueryInterface(IID_ISplitterControl, nullptr), E_POINTER);
    EXPECT_EQ(splitter.Filter()->NonDelegatingQueryInterface(IID_IBaseFilter, nullptr), E_POINTER);
}

TEST(SplitterIdentity, ControlInterfaceLeadsBackToTheSameFilter) {
    SplitterObject splitter;
    ASSERT_NE(splitter.object, nullptr);
    ISplitterControl* control = nullptr;
    ASSERT_EQ(
        splitter.inner->QueryInterface(IID_ISplitterControl, reinterpret_cast<void**>(&control)),
        S_OK);
    IBaseFilter* viaControl = nullptr;
    IBaseFilter* viaInner = nullptr;
    ASSERT_EQ(control->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&viaControl)),
              S_OK);
    ASSERT_EQ(splitter.inner->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&viaInner)),
              S_OK);
    EXPECT_EQ(viaControl, viaInner);
    CLSID clsid = GUID_NULL;
    EXPECT_EQ(viaControl->GetClassID(&clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_KorvoSplitter);
    EXPECT_EQ(splitter.Filter()->GetSetupData(), nullptr);
    viaInner->Release();
    viaControl->Release();
    // Three references were taken through three interfaces; one count covers them all.
    EXPECT_EQ(control->Release(), 1u);
}

// An aggregating object that counts what reaches it and hands its queries to the inner object.
class CountingOuter final : public IUnknown {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        ++queries;
        if (riid == IID_IUnknown) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        return inner->QueryInterface(riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs); }

    IUnknown* inner = nullptr;
    int refs = 1;
    int queries = 0;
};

TEST(SplitterIdentity, AggregatedControlInterfaceForwardsToTheOuterObject) {
    CountingOuter outer;
    const LONG before = CBaseObject::ObjectsActive();
    {
        SplitterObject splitter(&outer);
        ASSERT_NE(splitter.object, nullptr);
        outer.inner = splitter.inner;

        ISplitterControl* control = nullptr;
        ASSERT_EQ(splitter.inner->QueryInterface(IID_ISplitterControl,
                                                 reinterpret_cast<void**>(&control)),
                  S_OK);
        EXPECT_EQ(outer.refs, 2) << "the lookup's reference goes to the outer object";

        control->AddRef();
        EXPECT_EQ(outer.refs, 3);
        control->Release();
        EXPECT_EQ(outer.refs, 2);

        IUnknown* identity = nullptr;
        ASSERT_EQ(control->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
        EXPECT_EQ(identity, &outer);
        EXPECT_EQ(outer.queries, 1);
        identity->Release();

        EXPECT_EQ(control->SetPayloadEnabled(0), 1);
        control->Release();
        EXPECT_EQ(outer.refs, 1);
    }
    EXPECT_EQ(CBaseObject::ObjectsActive(), before) << "the inner object went with its owner";
}

// ---- Control interface ----------------------------------------------------------------------

TEST(SplitterControl, EveryMethodReturnsOneForEveryValue) {
    ScopedTempDir dir;
    ASSERT_TRUE(dir.ok());
    SplitterObject splitter;
    ISplitterControl* control = splitter.Control();
    const LONG values[] = {0, 1, 2, 4, 255, 256, 257, 260, -1, 0x7FFFFFFF, 0};
    for (LONG value : values) {
        EXPECT_EQ(control->SetPayloadEnabled(value), 1) << value;
        EXPECT_EQ(control->RequestHeaderCapture(value), 1) << value;
        EXPECT_EQ(control->SetOutputFormat(value), 1) << value;
        EXPECT_EQ(control->SetDumpEnabled(value), 1) << value;
        LONG captured = -1;
        EXPECT_EQ(control->GetHeaderCaptured(&captured), 1) << value;
        EXPECT_EQ(captured, 0) << value;
    }
    EXPECT_EQ(control->GetHeaderCaptured(nullptr), 1);
}

TEST(SplitterControl, NewObjectReportsNoCaptureAndWritesNoFile) {
    ScopedTempDir dir;
    ASSERT_TRUE(dir.ok());
    SplitterObject splitter;
    LONG captured = 7;
    EXPECT_EQ(splitter.Control()->GetHeaderCaptured(&captured), 1);
    EXPECT_EQ(captured, 0);
    EXPECT_FALSE(std::filesystem::exists(CSplitterFilter::kDumpFileName));
}

TEST(SplitterDumpFile, OnlyExactlyOneOpensAndExactlyZeroCloses) {
    ScopedTempDir dir;
    ASSERT_TRUE(dir.ok());
    const int baseline = OpenFileDescriptors();
    SplitterObject splitter;
    ISplitterControl* control = splitter.Control();

    control->SetDumpEnabled(257);  // low byte 1, but not exactly 1
    EXPECT_FALSE(std::filesystem::exists(CSplitterFilter::kDumpFileName));
    control->SetDumpEnabled(1);
    EXPECT_TRUE(std::filesystem::exists(CSplitterFilter::kDumpFileName));
    EXPECT_EQ(OpenFileDescriptors(), baseline + 1);
    control->SetDumpEnabled(256);  // low byte 0, but not exactly 0
    control->SetDumpEnabled(2);
    EXPECT_EQ(OpenFileDescriptors(), baseline + 1);
    control->SetDumpEnabled(0);
    EXPECT_EQ(OpenFileDescriptors(), baseline);
    control->SetDumpEnabled(0);  // nothing open: only the switch changes
    EXPECT_EQ(OpenFileDescriptors(), baseline);
}

TEST(SplitterDumpFile, ReopeningNeverLeaksAHandle) {
    ScopedTempDir dir;
    ASSERT_TRUE(dir.ok());
    const int baseline = OpenFileDescriptors();
    {
        SplitterObject splitter;
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(splitter.Control()->SetDumpEnabled(1), 1);
        }
        EXPECT_EQ(OpenFileDescriptors(), baseline + 1);
    }
    EXPECT_EQ(OpenFileDescriptors(), baseline) << "destruction closes a file left open";
}

TEST(SplitterDumpFile, AFileThatCannotBeCreatedIsNoFailure) {
    ScopedTempDir dir;
    ASSERT_TRUE(dir.ok());
    // A directory of that name defeats "wb" for every user, root included.
    std::filesystem::create_directory(CSplitterFilter::kDumpFileName);
    const int baseline = OpenFileDescriptors();
    SplitterObject splitter;
    EXPECT_EQ(splitter.Control()->SetDumpEnabled(1), 1);
    EXPECT_EQ(OpenFileDescriptors(), baseline);
    EXPECT_TRUE(std::filesystem::is_directory(CSplitterFilter::kDumpFileName));
}

// ---- Media types ----------------------------------------------------------------------------

TEST(SplitterNegotiation, InputTypes) {
    SplitterObject splitter;
    struct Case {
        const char* name;
        GUID major;
        GUID sub;
        GUID format;
        HRESULT result;
    };
    const Case cases[] = {
        {"stream, super frame", MEDIATYPE_Stream, MEDIASUBTYPE_AudioSuperFrame, GUID_NULL, S_OK},
        {"any format type", MEDIATYPE_Stream, MEDIASUBTYPE_AudioSuperFrame, FORMAT_WaveFormatEx,
         S_OK},
        {"other subtype", MEDIATYPE_Stream, MEDIASUBTYPE_RAW_AAC1, GUID_NULL, E_INVALIDARG},
        {"no subtype", MEDIATYPE_Stream, GUID_NULL, GUID_NULL, E_INVALIDARG},
        {"audio major type", MEDIATYPE_Audio, MEDIASUBTYPE_AudioSuperFrame, GUID_NULL,
         E_INVALIDARG},
        {"no major type", GUID_NULL, MEDIASUBTYPE_AudioSuperFrame, GUID_NULL, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        CMediaType mt;
        mt.SetType(&c.major);
        mt.SetSubtype(&c.sub);
        mt.SetFormatType(&c.format);
        const BYTE junk[5] = {1, 2, 3, 4, 5};
        ASSERT_TRUE(mt.SetFormat(junk, sizeof junk));
        mt.SetSampleSize(12345);
        EXPECT_EQ(splitter.Filter()->CheckInputType(&mt), c.result) << c.name;
        // Pairings are never refused.
        EXPECT_EQ(splitter.Filter()->CheckTransform(&mt, &mt), S_OK) << c.name;
    }
}

// A type that differs from anything GetMediaType builds, to see that it is left untouched.
CMediaType SentinelType() {
    CMediaType mt;
    mt.SetType(&MEDIATYPE_Stream);
    mt.SetSubtype(&MEDIASUBTYPE_AudioSuperFrame);
    mt.SetFormatType(&FORMAT_None);
    const BYTE bytes[3] = {0xDE, 0xAD, 0x01};
    mt.SetFormat(bytes, sizeof bytes);
    return mt;
}

TEST(SplitterNegotiation, OutputTypePositions) {
    SplitterObject splitter;
    CSplitterFilter* filter = splitter.Filter();
    const CMediaType sentinel = SentinelType();

    CMediaType below = sentinel;
    EXPECT_EQ(filter->GetMediaType(-1, &below), E_INVALIDARG);
    EXPECT_TRUE(below == sentinel);
    EXPECT_EQ(below.FormatLength(), 3u);

    CMediaType beyond = sentinel;
    EXPECT_EQ(filter->GetMediaType(2, &beyond), VFW_S_NO_MORE_ITEMS);
    EXPECT_TRUE(beyond == sentinel);

    CMediaType first = sentinel;
    CMediaType second;
    ASSERT_EQ(filter->GetMediaType(0, &first), S_OK);
    ASSERT_EQ(filter->GetMediaType(1, &second), S_OK);
    EXPECT_TRUE(first == second);
    for (const CMediaType* mt : {&first, &second}) {
        EXPECT_EQ(mt->majortype, MEDIATYPE_Audio);
        EXPECT_EQ(mt->subtype, MEDIASUBTYPE_RAW_AAC1);
        EXPECT_EQ(mt->formattype, FORMAT_WaveFormatEx);
        EXPECT_EQ(mt->bFixedSizeSamples, TRUE);
        EXPECT_EQ(mt->bTemporalCompression, FALSE);
        EXPECT_EQ(mt->lSampleSize, 1u);
        EXPECT_EQ(mt->pUnk, nullptr);
        EXPECT_EQ(mt->cbFormat, 22u);
    }
}

const std::vector<std::uint8_t> kDefaultBlock = {0xFF, 0x00, 0x02, 0x00, 0xC0, 0x5D, 0x00, 0x00,
                                                 0xC4, 0x86, 0x00, 0x00, 0x02, 0x00, 0x10, 0x00,
                                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

std::vector<std::uint8_t> Block22(std::uint8_t cbSize, std::vector<std::uint8_t> config) {
    std::vector<std::uint8_t> block = {0xFF, 0x00, 0x02, 0x00, 0x80, 0xBB, 0x00, 0x00,   0x00,
                                       0x00, 0x00, 0x00, 0x02, 0x00, 0x10, 0x00, cbSize, 0x00};
    config.resize(4, 0x00);
    block.insert(block.end(), config.begin(), config.end());
    return block;
}

std::vector<std::uint8_t> ExtendedBlock() {
    std::vector<std::uint8_t> block(76, 0x00);
    const std::uint8_t head[] = {0x01, 0x00, 0x02, 0x00, 0x80, 0xBB, 0x00, 0x00, 0x00,
                                 0xEE, 0x02, 0x00, 0x04, 0x00, 0x10, 0x00, 0x00, 0x00};
    std::copy(std::begin(head), std::end(head), block.begin());
    block[40] = 0x02;
    block[44] = 0x18;
    block[64] = 0x01;
    block[68] = 'Z';
    block[69] = 'E';
    block[70] = 'L';
    return block;
}

TEST(SplitterNegotiation, OutputFormatSelectsTheBlockFromTheLowByte) {
    struct Case {
        LONG value;
        std::vector<std::uint8_t> block;
    };
    const Case cases[] = {
        {1, Block22(2, {0x09, 0xA4})},
        {2, Block22(2, {0x09, 0x94})},
        {3, Block22(4, {0x12, 0x94})},
        {4, ExtendedBlock()},
        {0, kDefaultBlock},
        {5, kDefaultBlock},
        {255, kDefaultBlock},
        {256, kDefaultBlock},  // low byte 0
        {257, Block22(2, {0x09, 0xA4})},
        {260, ExtendedBlock()},
        {-255, Block22(2, {0x09, 0xA4})},  // 0xFFFFFF01
    };
    SplitterObject splitter;
    for (const Case& c : cases) {
        EXPECT_EQ(splitter.Control()->SetOutputFormat(c.value), 1);
        CMediaType mt;
        ASSERT_EQ(splitter.Filter()->GetMediaType(0, &mt), S_OK) << c.value;
        EXPECT_EQ(mt.subtype, MEDIASUBTYPE_RAW_AAC1) << c.value;
        EXPECT_EQ(mt.formattype, FORMAT_WaveFormatEx) << c.value;
        ASSERT_EQ(mt.FormatLength(), c.block.size()) << c.value;
        EXPECT_EQ(std::vector<std::uint8_t>(mt.Format(), mt.Format() + mt.FormatLength()), c.block)
            << c.value;
    }
}

TEST(SplitterNegotiation, BufferSizingNeedsAConnectedInput) {
    SplitterObject splitter;
    ALLOCATOR_PROPERTIES request = {3, 4, 5, 6};
    // Pins exist once asked for; the input is not connected.
    ASSERT_EQ(splitter.Filter()->GetPinCount(), 2);
    EXPECT_EQ(splitter.Filter()->DecideBufferSize(nullptr, &request), E_UNEXPECTED);
    EXPECT_EQ(request.cBuffers, 3);
    EXPECT_EQ(request.cbBuffer, 4);
    EXPECT_EQ(request.cbAlign, 5);
    EXPECT_EQ(request.cbPrefix, 6);
}

// ---- Through the graph ----------------------------------------------------------------------

constexpr REFERENCE_TIME kStep = 1'200'000;

SuperFrame Frame(std::uint8_t dacRate, std::uint8_t sbrFlag, std::int32_t s, std::uint32_t seed,
                 std::vector<std::int32_t> auLengths = {}, std::uint8_t channelMode = 1) {
    SuperFrameOptions options;
    options.dacRate = dacRate;
    options.sbrFlag = sbrFlag;
    options.s = s;
    options.seed = seed;
    options.aacChannelMode = channelMode;
    options.auLengths = std::move(auLengths);
    return BuildSuperFrame(options);
}

// The same frame with one bit of its first AU inverted: its CRC no longer matches.
std::vector<std::uint8_t> Damaged(const SuperFrame& frame) {
    std::vector<std::uint8_t> bytes = frame.bytes;
    korvo_test::FlipBit(bytes, static_cast<std::size_t>(frame.auStart[0]), 0);
    return bytes;
}

// A 6-AU super frame of 23 bytes whose AUs are all empty: accepted, with a byte count of 0.
std::vector<std::uint8_t> EmptyUnitsFrame() {
    std::vector<std::uint8_t> bytes(23, 0x00);
    bytes[1] = 0xFF;
    bytes[2] = 0x40;
    for (int i = 1; i <= 5; ++i) {
        korvo_test::SetAuStart(bytes, i, 11 + 2 * i);
    }
    for (int i = 0; i < 6; ++i) {
        korvo_test::FixAuCrc(bytes, 11 + 2 * i, 0);
    }
    return bytes;
}

// One input sample for direct drive.
InputSample In(std::vector<std::uint8_t> bytes, std::optional<REFERENCE_TIME> start = {},
               std::optional<REFERENCE_TIME> stop = {}, bool syncPoint = true,
               bool discontinuity = false, bool preroll = false) {
    InputSample in;
    in.bytes = std::move(bytes);
    in.start = start;
    in.stop = stop;
    in.syncPoint = syncPoint;
    in.discontinuity = discontinuity;
    in.preroll = preroll;
    return in;
}

std::vector<SinkRecord> Samples(const std::vector<SinkRecord>& records) {
    std::vector<SinkRecord> samples;
    for (const SinkRecord& r : records) {
        if (r.kind == SinkRecord::Kind::Sample) {
            samples.push_back(r);
        }
    }
    return samples;
}

std::vector<SinkRecord::Kind> Kinds(const std::vector<SinkRecord>& records) {
    std::vector<SinkRecord::Kind> kinds;
    for (const SinkRecord& r : records) {
        kinds.push_back(r.kind);
    }
    return kinds;
}

std::vector<std::uint8_t> FormatBytes(const AM_MEDIA_TYPE& mt) {
    return std::vector<std::uint8_t>(mt.pbFormat, mt.pbFormat + mt.cbFormat);
}

class SplitterGraphTest : public ::testing::Test {
  protected:
    void SetUp() override {
        baseline = CBaseObject::ObjectsActive();
        sink = CTestSink::Create();
    }
    void TearDown() override {
        graph.reset();
        sink->Release();
        EXPECT_EQ(CBaseObject::ObjectsActive(), baseline) << "every object is released";
    }
    void Make(std::vector<SourceItem> script = {}) {
        graph.emplace(sink, sink->InputPin(), std::move(script));
        ASSERT_EQ(graph->Build(), S_OK);
    }

    LONG baseline = 0;
    CTestSink* sink = nullptr;
    std::optional<SplitterGraph> graph;
};

TEST_F(SplitterGraphTest, EveryLayoutStreamsWithExactBytesAndTimes) {
    const SuperFrame frames[] = {
        Frame(0, 1, 1, 11), Frame(0, 1, 24, 12),  // 2 AUs
        Frame(1, 1, 2, 13), Frame(1, 1, 9, 14),   // 3 AUs
        Frame(0, 0, 3, 15), Frame(0, 0, 5, 16),   // 4 AUs
        Frame(1, 0, 4, 17), Frame(1, 0, 24, 18),  // 6 AUs, the largest frame
    };
    std::vector<SourceItem> script;
    for (const SuperFrame& f : frames) {
        ASSERT_TRUE(f.ok());
        script.push_back(SourceItem::Sample(f.bytes, 4711, 4712));
    }
    Make(std::move(script));
    ASSERT_EQ(graph->Play(), S_OK);

    const std::vector<SinkRecord> records = sink->Records();
    ASSERT_EQ(records.size(), std::size(frames) + 1);
    EXPECT_EQ(records.back().kind, SinkRecord::Kind::EndOfStream);
    for (std::size_t i = 0; i < std::size(frames); ++i) {
        const SinkRecord& r = records[i];
        EXPECT_EQ(r.kind, SinkRecord::Kind::Sample) << i;
        EXPECT_EQ(r.bytes, frames[i].units) << i;
        EXPECT_EQ(r.start, static_cast<REFERENCE_TIME>(i) * kStep) << i;
        EXPECT_FALSE(r.stop.has_value()) << i;
        EXPECT_TRUE(r.syncPoint) << i;
        EXPECT_FALSE(r.mediaType.has_value()) << i;
    }
}

TEST_F(SplitterGraphTest, OutputOfOneReceiveByCase) {
    ScopedTempDir dir;
    ASSERT_TRUE(dir.ok());
    const SuperFrame a = Frame(0, 1, 1, 21);
    const SuperFrame b = Frame(0, 0, 3, 22);
    const SuperFrame c = Frame(1, 1, 2, 23);
    const SuperFrame d = Frame(1, 0, 4, 24);
    const std::vector<std::uint8_t> none;

    struct Row {
        const char* name;
        LONG payload;
        InputSample in;
        bool decommitOutput;
        HRESULT result;
        bool delivered;
        std::vector<std::uint8_t> bytes;
        std::optional<REFERENCE_TIME> start;
        std::optional<REFERENCE_TIME> stop;
        std::vector<std::uint8_t> dumped;
    };
    const Row rows[] = {
        {"payload on, units", 1, In(a.bytes), false, S_OK, true, a.units, 0, {}, a.units},
        {"input length 0", 1, In(none, 5, 6), false, S_OK, false, {}, {}, {}, {}},
        {"rejected super frame", 1, In(Damaged(a), 5, 6), false, S_OK, false, {}, {}, {}, {}},
        {"input times replaced by the clock, flags kept",
         1,
         In(b.bytes, 70, 80, false, true, true),
         false,
         S_OK,
         true,
         b.units,
         kStep,
         {},
         b.units},
        {"payload on, no units",
         1,
         In(EmptyUnitsFrame(), 777, 888, true, false, true),
         false,
         S_OK,
         true,
         {},
         777,
         888,
         {}},
        {"payload 2", 2, In(c.bytes, 500, 600), false, S_OK, true, {}, 500, 600, c.units},
        {"payload 0, input without times", 0, In(d.bytes), false, S_OK, true, {}, {}, {}, d.units},
        {"payload 257", 257, In(a.bytes, 9), false, S_OK, true, {}, 9, {}, a.units},
        {"payload on again", 1, In(d.bytes), false, S_OK, true, d.units, 2 * kStep, {}, d.units},
        {"no output buffer", 1, In(a.bytes), true, VFW_E_NOT_COMMITTED, false, {}, {}, {}, {}},
    };

    Make();
    graph->control->SetDumpEnabled(1);
    ASSERT_EQ(graph->PauseDownstream(), S_OK);
    std::vector<std::uint8_t> dumped;
    std::size_t expectedSamples = 0;
    for (const Row& row : rows) {
        graph->control->SetPayloadEnabled(row.payload);
        if (row.decommitOutput) {
            graph->OutputPin()->Allocator()->Decommit();
        }
        EXPECT_EQ(graph->Send(row.in), row.result) << row.name;
        dumped.insert(dumped.end(), row.dumped.begin(), row.dumped.end());
        const std::vector<SinkRecord> samples = Samples(sink->Records());
        if (row.delivered) {
            ++expectedSamples;
        }
        ASSERT_EQ(samples.size(), expectedSamples) << row.name;
        if (!row.delivered) {
            continue;
        }
        const SinkRecord& r = samples.back();
        EXPECT_EQ(r.bytes, row.bytes) << row.name;
        EXPECT_EQ(r.start, row.start) << row.name;
        EXPECT_EQ(r.stop, row.stop) << row.name;
        EXPECT_EQ(r.syncPoint, row.in.syncPoint) << row.name;
        EXPECT_EQ(r.discontinuity, row.in.discontinuity) << row.name;
        EXPECT_EQ(r.preroll, row.in.preroll) << row.name;
    }
    graph->control->SetDumpEnabled(0);
    EXPECT_EQ(ReadFileBytes(CSplitterFilter::kDumpFileName), dumped)
        << "the dump holds the units of every accepted frame, payload or not";
}

TEST_F(SplitterGraphTest, ByteCountBeyondTheOutputBufferIsNeverCopied) {
    ScopedTempDir dir;
    ASSERT_TRUE(dir.ok());
    Make();
    const SuperFrame a = Frame(0, 1, 1, 111);  // 101 bytes of units
    ASSERT_EQ(a.units.size(), 101u);
    graph->control->SetDumpEnabled(1);
    ASSERT_EQ(graph->PauseDownstream(), S_OK);
    IMemAllocator* allocator = graph->OutputPin()->Allocator();
    const auto resize = [&](LONG size) {
        ALLOCATOR_PROPERTIES request = {1, size, 1, 0};
        ALLOCATOR_PROPERTIES actual{};
        ASSERT_EQ(allocator->Decommit(), S_OK);
        ASSERT_EQ(allocator->SetProperties(&request, &actual), S_OK);
        ASSERT_EQ(actual.cbBuffer, size);
        ASSERT_EQ(allocator->Commit(), S_OK);
    };

    resize(100);
    EXPECT_EQ(graph->Send(a.bytes), S_OK);
    EXPECT_TRUE(Samples(sink->Records()).empty()) << "101 bytes must not go into 100";
    resize(101);
    EXPECT_EQ(graph->Send(a.bytes), S_OK);
    const std::vector<SinkRecord> samples = Samples(sink->Records());
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].bytes, a.units);
    EXPECT_EQ(samples[0].start, 0) << "the sample that did not fit took no time";

    graph->control->SetDumpEnabled(0);
    EXPECT_EQ(ReadFileBytes(CSplitterFilter::kDumpFileName), a.units) << "nor was it dumped";
}

TEST_F(SplitterGraphTest, PacingSleepsHoldTheStreamingThread) {
    Make();
    ASSERT_EQ(graph->PauseDownstream(), S_OK);
    const SuperFrame a = Frame(0, 1, 1, 31);
    const auto time = [&](const std::vector<std::uint8_t>& bytes, int count) {
        const auto begin = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(graph->Send(bytes), S_OK);
        }
        return std::chrono::steady_clock::now() - begin;
    };
    EXPECT_GE(time({}, 4), std::chrono::milliseconds(20)) << "5 ms per empty sample";
    EXPECT_GE(time(a.bytes, 4), std::chrono::milliseconds(8)) << "2 ms per accepted sample";
}

TEST_F(SplitterGraphTest, ClockRunsOnAcrossPauseAndRunAndRestartsAfterAStop) {
    Make();
    const SuperFrame a = Frame(0, 1, 1, 41);
    ASSERT_EQ(graph->PauseDownstream(), S_OK);
    EXPECT_EQ(graph->Send(a.bytes), S_OK);
    ASSERT_EQ(graph->RunDownstream(), S_OK);
    EXPECT_EQ(graph->Send(a.bytes), S_OK);
    ASSERT_EQ(graph->PauseDownstream(), S_OK);
    EXPECT_EQ(graph->Send(a.bytes), S_OK);
    ASSERT_EQ(graph->StopDownstream(), S_OK);
    EXPECT_EQ(graph->Send(a.bytes), VFW_E_WRONG_STATE);
    ASSERT_EQ(graph->PauseDownstream(), S_OK);
    EXPECT_EQ(graph->Send(a.bytes), S_OK);

    std::vector<std::optional<REFERENCE_TIME>> starts;
    for (const SinkRecord& r : Samples(sink->Records())) {
        starts.push_back(r.start);
    }
    const std::vector<std::optional<REFERENCE_TIME>> expected = {0, kStep, 2 * kStep, 0};
    EXPECT_EQ(starts, expected);
}

TEST_F(SplitterGraphTest, EveryStartOfTheGraphRestartsTheClock) {
    const SuperFrame a = Frame(1, 1, 2, 51);
    Make({SourceItem::Sample(a.bytes), SourceItem::Sample(a.bytes)});
    ASSERT_EQ(graph->Play(), S_OK);
    ASSERT_EQ(graph->Play(), S_OK);
    std::vector<std::optional<REFERENCE_TIME>> starts;
    for (const SinkRecord& r : Samples(sink->Records())) {
        starts.push_back(r.start);
    }
    const std::vector<std::optional<REFERENCE_TIME>> expected = {0, kStep, 0, kStep};
    EXPECT_EQ(starts, expected);
}

TEST_F(SplitterGraphTest, FlushAndNewSegmentLeaveTheClockRunning) {
    const SuperFrame a = Frame(0, 0, 3, 61);
    const SuperFrame b = Frame(0, 0, 3, 62);
    using Kind = SourceItem::Kind;
    Make({SourceItem::Sample(a.bytes), SourceItem::Of(Kind::BeginFlush),
          SourceItem::Sample(b.bytes),  // passes the splitter; the flushing sink refuses it
          SourceItem::Of(Kind::EndFlush), SourceItem::Segment(0, 50'000'000, 1.0),
          SourceItem::Sample(a.bytes), SourceItem::Sample(b.bytes)});
    ASSERT_EQ(graph->Play(), S_OK);

    const std::vector<SinkRecord> records = sink->Records();
    using R = SinkRecord::Kind;
    const std::vector<R> expected = {R::Sample, R::BeginFlush, R::EndFlush,   R::NewSegment,
                                     R::Sample, R::Sample,     R::EndOfStream};
    ASSERT_EQ(Kinds(records), expected);
    EXPECT_EQ(records[0].start, 0);
    EXPECT_EQ(records[3].segmentStop, 50'000'000);
    EXPECT_EQ(records[4].start, 2 * kStep) << "the refused sample still took its time";
    EXPECT_EQ(records[5].start, 3 * kStep);
    EXPECT_EQ(records[5].bytes, b.units);
}

TEST_F(SplitterGraphTest, EndOfStreamWaitsForTheSampleInProgress) {
    Make();
    const SuperFrame a = Frame(0, 1, 1, 71);
    ASSERT_EQ(graph->PauseDownstream(), S_OK);
    sink->SetMode(CTestSink::Mode::Block);
    HRESULT sampleResult = E_FAIL;
    HRESULT endResult = E_FAIL;
    std::thread streaming([&] { sampleResult = graph->Send(a.bytes); });
    ASSERT_TRUE(sink->WaitUntilBlocked(5000));
    std::thread ending([&] { endResult = graph->input->EndOfStream(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(sink->Records().empty()) << "end of stream overtook the sample";
    sink->Unblock();
    streaming.join();
    ending.join();
    EXPECT_EQ(sampleResult, S_OK);
    EXPECT_EQ(endResult, S_OK);
    using R = SinkRecord::Kind;
    EXPECT_EQ(Kinds(sink->Records()), (std::vector<R>{R::Sample, R::EndOfStream}));
}

TEST_F(SplitterGraphTest, RefusedTypeChangeStopsTheInputUntilAStop) {
    Make();
    const SuperFrame a = Frame(0, 1, 1, 81);
    CMediaType accepted = korvo_test::SuperFrameInputType();
    const BYTE format[4] = {1, 2, 3, 4};
    accepted.SetFormatType(&FORMAT_WaveFormatEx);
    accepted.SetFormat(format, sizeof format);
    CMediaType refused;
    refused.SetType(&MEDIATYPE_Audio);
    refused.SetSubtype(&MEDIASUBTYPE_AudioSuperFrame);

    ASSERT_EQ(graph->PauseDownstream(), S_OK);
    InputSample change = In(a.bytes);
    change.typeChange = &accepted;
    EXPECT_EQ(graph->Send(change), S_OK) << "an accepted type changes nothing";
    change.typeChange = &refused;
    EXPECT_EQ(graph->Send(change), VFW_E_INVALIDMEDIATYPE);
    EXPECT_EQ(graph->Send(a.bytes), VFW_E_RUNTIME_ERROR);
    EXPECT_EQ(graph->Send(std::vector<std::uint8_t>{}), VFW_E_RUNTIME_ERROR);

    bool aborted = false;
    CFilterGraph::Event event{};
    while (graph->graph->GetEvent(&event, 0) == S_OK) {
        if (event.code == EC_ERRORABORT) {
            aborted = true;
            EXPECT_EQ(event.param1, VFW_E_TYPE_NOT_ACCEPTED);
        }
    }
    EXPECT_TRUE(aborted);

    ASSERT_EQ(graph->StopDownstream(), S_OK);
    ASSERT_EQ(graph->PauseDownstream(), S_OK);
    EXPECT_EQ(graph->Send(a.bytes), S_OK);
    const std::vector<SinkRecord> samples = Samples(sink->Records());
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0].start, 0);
    EXPECT_EQ(samples[1].start, 0) << "the stop restarted the clock";
}

// An allocator that grants or refuses what the test says and records the request.
class FakeAllocator final : public IMemAllocator {
  public:
    FakeAllocator(ALLOCATOR_PROPERTIES grant, HRESULT refusal) : grant(grant), refusal(refusal) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE SetProperties(ALLOCATOR_PROPERTIES* request,
                                            ALLOCATOR_PROPERTIES* actual) override {
        seen = *request;
        if (FAILED(refusal)) {
            return refusal;
        }
        *actual = grant;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetProperties(ALLOCATOR_PROPERTIES*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Commit() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Decommit() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetBuffer(IMediaSample**, REFERENCE_TIME*, REFERENCE_TIME*,
                                        DWORD) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(IMediaSample*) override { return E_NOTIMPL; }

    ALLOCATOR_PROPERTIES grant;
    HRESULT refusal;
    ALLOCATOR_PROPERTIES seen{};
};

bool SameProperties(const ALLOCATOR_PROPERTIES& a, const ALLOCATOR_PROPERTIES& b) {
    return a.cBuffers == b.cBuffers && a.cbBuffer == b.cbBuffer && a.cbAlign == b.cbAlign &&
           a.cbPrefix == b.cbPrefix;
}

TEST_F(SplitterGraphTest, BufferSizingAgainstWhatAllocatorsGrant) {
    Make();
    const ALLOCATOR_PROPERTIES fixed = {100, 2640, 1, 0};
    struct Case {
        const char* name;
        ALLOCATOR_PROPERTIES grant;
        HRESULT refusal;
        HRESULT result;
    };
    const Case cases[] = {
        {"1 x 2640", {1, 2640, 1, 0}, S_OK, S_OK},
        {"100 x 2639", {100, 2639, 1, 0}, S_OK, E_FAIL},
        {"more and larger, aligned", {200, 4096, 16, 8}, S_OK, S_OK},
        {"refused: bad alignment", {}, VFW_E_BADALIGN, VFW_E_BADALIGN},
        {"refused: no memory", {}, E_OUTOFMEMORY, E_OUTOFMEMORY},
    };
    for (const Case& c : cases) {
        FakeAllocator allocator(c.grant, c.refusal);
        ALLOCATOR_PROPERTIES request = {7, 16, 16, 8};  // what downstream asked for
        EXPECT_EQ(graph->splitter->DecideBufferSize(&allocator, &request), c.result) << c.name;
        EXPECT_TRUE(SameProperties(allocator.seen, fixed)) << c.name;
        EXPECT_TRUE(SameProperties(request, fixed)) << c.name;
    }
}

TEST_F(SplitterGraphTest, DownstreamAllocatorRequirementsAreNotHonoured) {
    sink->SetAllocatorRequirements(ALLOCATOR_PROPERTIES{2, 100, 16, 8});
    Make();
    IMemAllocator* allocator = sink->NotifiedAllocator();
    ASSERT_NE(allocator, nullptr);
    ALLOCATOR_PROPERTIES props{};
    ASSERT_EQ(allocator->GetProperties(&props), S_OK);
    EXPECT_TRUE(SameProperties(props, {100, 2640, 1, 0}));
}

TEST_F(SplitterGraphTest, FormatAndCaptureChangeOnlyTypesBuiltAfterwards) {
    Make();
    const std::vector<std::uint8_t> before = Block22(2, {0x09, 0xA4});
    EXPECT_EQ(FormatBytes(sink->ConnectionType()), before);

    // 3 AUs, 24000 Hz core, stereo, first AU of 300 bytes.
    const SuperFrame capturing = Frame(1, 1, 5, 91, {300, 100}, 1);
    ASSERT_TRUE(capturing.ok());
    graph->control->SetOutputFormat(2);
    graph->control->RequestHeaderCapture(257);  // low byte 1: a request
    ASSERT_EQ(graph->PauseDownstream(), S_OK);
    EXPECT_EQ(graph->Send(capturing.bytes), S_OK);
    LONG captured = 0;
    graph->control->GetHeaderCaptured(&captured);
    EXPECT_EQ(captured, 1);

    // RequestHeaderCapture(256) withdraws: a later marked frame captures nothing.
    graph->control->RequestHeaderCapture(256);
    EXPECT_EQ(graph->Send(Frame(0, 1, 1, 92, {}, 0).bytes), S_OK);
    graph->control->GetHeaderCaptured(&captured);
    EXPECT_EQ(captured, 0);
    ASSERT_EQ(graph->StopDownstream(), S_OK);

    EXPECT_EQ(FormatBytes(sink->ConnectionType()), before) << "the connection keeps its type";
    AM_MEDIA_TYPE connection{};
    ASSERT_EQ(graph->output->ConnectionMediaType(&connection), S_OK);
    EXPECT_EQ(FormatBytes(connection), before);
    FreeMediaType(connection);

    const std::vector<std::uint8_t> after = {0xFF, 0x00, 0x02, 0x00, 0xC0, 0x5D, 0x00, 0x00,
                                             0xBA, 0xDB, 0x00, 0x00, 0x02, 0x00, 0x10, 0x00,
                                             0x02, 0x00, 0x0B, 0x14, 0x00, 0x00};
    IEnumMediaTypes* types = nullptr;
    ASSERT_EQ(graph->output->EnumMediaTypes(&types), S_OK);
    int offered = 0;
    AM_MEDIA_TYPE* mt = nullptr;
    ULONG fetched = 0;
    while (types->Next(1, &mt, &fetched) == S_OK && fetched == 1) {
        ++offered;
        EXPECT_EQ(FormatBytes(*mt), after);
        DeleteMediaType(mt);
    }
    types->Release();
    EXPECT_EQ(offered, 2) << "positions 0 and 1 give the same type";

    ASSERT_EQ(graph->graph->DisconnectBoth(graph->output), S_OK);
    ASSERT_EQ(graph->graph->Connect(graph->output, sink->InputPin()), S_OK);
    EXPECT_EQ(FormatBytes(sink->ConnectionType()), after) << "a reconnection takes the new type";
}

TEST_F(SplitterGraphTest, DumpFileFollowsTheSwitchAndTheFileExactly) {
    ScopedTempDir dir;
    ASSERT_TRUE(dir.ok());
    const int baseline = OpenFileDescriptors();
    const SuperFrame a = Frame(0, 1, 1, 101);
    const SuperFrame b = Frame(1, 1, 2, 102);
    const SuperFrame c = Frame(0, 0, 3, 103);
    const SuperFrame d = Frame(1, 0, 4, 104);  // longer than e, so stale bytes would show
    const SuperFrame e = Frame(0, 1, 1, 105);
    const char* name = CSplitterFilter::kDumpFileName;
    Make();
    ISplitterControl* control = graph->control;
    ASSERT_EQ(graph->PauseDownstream(), S_OK);

    control->SetDumpEnabled(257);  // switch 1, no file
    EXPECT_EQ(graph->Send(a.bytes), S_OK);
    EXPECT_FALSE(std::filesystem::exists(name));

    control->SetDumpEnabled(1);
    EXPECT_EQ(graph->Send(a.bytes), S_OK);
    control->SetDumpEnabled(2);  // file stays open, receives nothing
    EXPECT_EQ(graph->Send(b.bytes), S_OK);
    control->SetDumpEnabled(3);  // neither does any other switch but exactly 1
    EXPECT_EQ(graph->Send(b.bytes), S_OK);
    control->SetDumpEnabled(257);              // switch 1 again, same file
    ASSERT_EQ(graph->StopDownstream(), S_OK);  // and the file stays open across a stop
    ASSERT_EQ(graph->PauseDownstream(), S_OK);
    EXPECT_EQ(graph->Send(c.bytes), S_OK);
    control->SetDumpEnabled(256);  // switch 0, file stays open
    EXPECT_EQ(graph->Send(d.bytes), S_OK);
    control->SetDumpEnabled(0);
    std::vector<std::uint8_t> expected = a.units;
    expected.insert(expected.end(), c.units.begin(), c.units.end());
    EXPECT_EQ(ReadFileBytes(name), expected);

    control->SetDumpEnabled(1);
    EXPECT_EQ(graph->Send(d.bytes), S_OK);
    control->SetDumpEnabled(1);  // the file with d's units is closed and opened afresh
    control->SetPayloadEnabled(0);
    EXPECT_EQ(graph->Send(e.bytes), S_OK);
    EXPECT_EQ(OpenFileDescriptors(), baseline + 1);

    graph.reset();  // the last reference goes with the file still open
    EXPECT_EQ(ReadFileBytes(name), e.units) << "destruction flushes what the dump still holds";
    EXPECT_EQ(OpenFileDescriptors(), baseline);
}

}  // namespace
