// The splitter under concurrent use, for a few seconds: host threads hammer every control method
// (dump toggling, captures, formats, payload) and enumerate output types, the source streams, and
// the host's thread cycles the graph through pause, run and stop and reconnects the output pin.
// Run under ThreadSanitizer as well; the delivered bytes and times must stay exact.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "filter/splitter_filter.h"
#include "tests/filter/filter_test_util.h"
#include "tests/filter/splitter_harness.h"
#include "tests/support/super_frame_builder.h"
#include "tests/support/test_sink.h"

namespace {

using korvo::test::CTestSink;
using korvo::test::SinkRecord;
using korvo::test::SourceItem;
using korvo_test::ScopedTempDir;
using korvo_test::SplitterGraph;

constexpr REFERENCE_TIME kStep = CSplitterFilter::kSuperFrameDuration;
constexpr auto kDuration = std::chrono::milliseconds(2500);

std::vector<korvo_test::SuperFrame> DistinctFrames() {
    struct Layout {
        std::uint8_t dacRate, sbrFlag;
        std::int32_t s;
    };
    const Layout layouts[] = {{0, 1, 1}, {1, 1, 2}, {0, 0, 3}, {1, 0, 4}, {0, 1, 6}, {1, 0, 9}};
    std::vector<korvo_test::SuperFrame> frames;
    std::uint32_t seed = 1000;
    for (const Layout& l : layouts) {
        korvo_test::SuperFrameOptions options;
        options.dacRate = l.dacRate;
        options.sbrFlag = l.sbrFlag;
        options.s = l.s;
        options.seed = ++seed;
        frames.push_back(korvo_test::BuildSuperFrame(options));
    }
    return frames;
}

// The index of the frame whose units `bytes` are, or -1.
int MatchUnits(const std::vector<korvo_test::SuperFrame>& frames,
               const std::vector<std::uint8_t>& bytes) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].units == bytes) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// True when `file` is whole units of the frames back to back.
bool IsConcatenationOfUnits(const std::vector<korvo_test::SuperFrame>& frames,
                            const std::vector<std::uint8_t>& file) {
    std::size_t offset = 0;
    while (offset < file.size()) {
        bool matched = false;
        for (const korvo_test::SuperFrame& f : frames) {
            const std::size_t n = f.units.size();
            if (offset + n <= file.size() &&
                std::equal(f.units.begin(), f.units.end(), file.begin() + offset)) {
                offset += n;
                matched = true;
                break;
            }
        }
        if (!matched) {
            return false;
        }
    }
    return true;
}

TEST(SplitterConcurrency, ControlStreamingAndStateChangesTogether) {
    ScopedTempDir dir;
    ASSERT_TRUE(dir.ok());
    const LONG baseline = CBaseObject::ObjectsActive();
    const std::vector<korvo_test::SuperFrame> frames = DistinctFrames();
    std::vector<SourceItem> script;
    for (int round = 0; round < 5; ++round) {
        for (const korvo_test::SuperFrame& f : frames) {
            ASSERT_TRUE(f.ok());
            script.push_back(SourceItem::Sample(f.bytes, 42, 43));
        }
    }

    CTestSink* sink = CTestSink::Create();
    {
        SplitterGraph graph(sink, sink->InputPin(), script);
        ASSERT_EQ(graph.Build(), S_OK);
        ISplitterControl* control = graph.control;
        std::atomic<bool> done{false};
        std::atomic<int> badCaptureValues{0};

        const auto controller = [&](std::uint32_t seed) {
            std::mt19937 random(seed);
            while (!done.load()) {
                switch (random() % 6) {
                    case 0:
                        control->SetPayloadEnabled(random() % 4 == 0 ? 0 : 1);
                        break;
                    case 1:
                        control->RequestHeaderCapture(static_cast<LONG>(random() % 3));
                        break;
                    case 2: {
                        LONG captured = -1;
                        control->GetHeaderCaptured(&captured);
                        if (captured != 0 && captured != 1) {
                            ++badCaptureValues;
                        }
                        break;
                    }
                    case 3:
                        control->SetOutputFormat(static_cast<LONG>(random() % 6));
                        break;
                    case 4:
                        control->SetDumpEnabled(static_cast<LONG>(random() % 3));
                        break;
                    default:
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                        break;
                }
            }
        };
        const auto enumerator = [&] {
            while (!done.load()) {
                IEnumMediaTypes* types = nullptr;
                if (graph.output->EnumMediaTypes(&types) == S_OK) {
                    AM_MEDIA_TYPE* mt = nullptr;
                    ULONG fetched = 0;
                    while (types->Next(1, &mt, &fetched) == S_OK && fetched == 1) {
                        DeleteMediaType(mt);
                    }
                    types->Release();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        };
        std::thread hosts[] = {std::thread(controller, 1u), std::thread(controller, 2u),
                               std::thread(enumerator)};

        std::mt19937 random(3);
        int cycles = 0;
        int reconnects = 0;
        const auto end = std::chrono::steady_clock::now() + kDuration;
        const auto pauseFor = [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(2 + random() % 15));
        };
        while (std::chrono::steady_clock::now() < end) {
            EXPECT_EQ(graph.graph->Run(), S_OK);
            pauseFor();
            EXPECT_EQ(graph.graph->Pause(), S_OK);
            pauseFor();
            EXPECT_EQ(graph.graph->Run(), S_OK);
            pauseFor();
            EXPECT_EQ(graph.graph->Stop(), S_OK);
            if (++cycles % 3 == 0) {
                EXPECT_EQ(graph.graph->DisconnectBoth(graph.output), S_OK);
                EXPECT_EQ(graph.graph->Connect(graph.output, sink->InputPin()), S_OK);
                const ULONG length = sink->ConnectionType().FormatLength();
                EXPECT_TRUE(length == 22 || length == 76) << length;
                ++reconnects;
            }
        }
        done = true;
        for (std::thread& t : hosts) {
            t.join();
        }
        EXPECT_EQ(badCaptureValues.load(), 0);
        EXPECT_GT(reconnects, 0);

        int withPayload = 0;
        REFERENCE_TIME previous = -1;
        for (const SinkRecord& r : sink->Records()) {
            if (r.kind != SinkRecord::Kind::Sample) {
                continue;
            }
            if (r.bytes.empty()) {
                continue;  // payload off: the input's times, checked elsewhere
            }
            ++withPayload;
            ASSERT_GE(MatchUnits(frames, r.bytes), 0) << "delivered bytes are no frame's units";
            ASSERT_TRUE(r.start.has_value());
            EXPECT_FALSE(r.stop.has_value());
            EXPECT_EQ(*r.start % kStep, 0);
            // A session starts at 0; within one the clock only moves on.
            EXPECT_TRUE(*r.start == 0 || *r.start > previous) << *r.start << " after " << previous;
            previous = *r.start;
        }
        EXPECT_GT(withPayload, 0);

        control->SetDumpEnabled(0);
        EXPECT_TRUE(IsConcatenationOfUnits(
            frames, korvo_test::ReadFileBytes(CSplitterFilter::kDumpFileName)))
            << "the dump holds whole access units only";
    }
    sink->Release();
    EXPECT_EQ(CBaseObject::ObjectsActive(), baseline);
}

}  // namespace
