// Faults around the splitter's streaming path: the output allocator decommitted while a sample
// is inside Receive, a downstream pin that refuses or fails samples, and a dump file that cannot
// be written (a full disk) or created (a directory that refuses new files). In each case the
// upstream result is the documented one, what was delivered or dumped before the fault stays
// whole, and streaming goes on.
//
// The splitter is driven directly: source, splitter and sink are connected in a graph, the
// splitter and the sink are paused on their own, and each Send hands one sample of the test's
// allocator to the splitter's input pin on the calling thread.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "filter/splitter_control.h"
#include "filter/splitter_filter.h"
#include "platform/base_pins.h"
#include "platform/filter_graph.h"
#include "platform/mem_allocator.h"
#include "platform/renderer.h"
#include "tests/support/super_frame_builder.h"
#include "tests/support/test_sink.h"
#include "tests/support/test_source.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using korvo::test::CTestSink;

constexpr REFERENCE_TIME kStep = CSplitterFilter::kSuperFrameDuration;

Bytes ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

korvo_test::SuperFrame Frame(int i) {
    korvo_test::SuperFrameOptions options;
    options.s = 3;
    options.seed = static_cast<std::uint32_t>(100 + i);
    return korvo_test::BuildSuperFrame(options);
}

// {C3D9A6E1-47B2-4F0D-9C58-0E6A1B7F2D94}
constexpr CLSID kClsidHoldingSink = {
    0xC3D9A6E1, 0x47B2, 0x4F0D, {0x9C, 0x58, 0x0E, 0x6A, 0x1B, 0x7F, 0x2D, 0x94}};

// A renderer that keeps every sample it receives until ReleaseAll, so that the upstream pool
// runs dry.
class CHoldingSink : public CBaseRenderer {
  public:
    static CHoldingSink* Create() {
        auto* sink = new CHoldingSink();
        sink->AddRef();
        return sink;
    }
    IPin* InputPin() { return GetPin(0); }
    HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
    HRESULT DoRenderSample(IMediaSample* sample) override {
        sample->AddRef();
        std::lock_guard<std::mutex> lock(m_lock);
        m_held.push_back(sample);
        return S_OK;
    }
    std::size_t Held() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_held.size();
    }
    void ReleaseAll() {
        std::lock_guard<std::mutex> lock(m_lock);
        for (IMediaSample* sample : m_held) {
            sample->Release();
        }
        m_held.clear();
    }

  private:
    CHoldingSink() : CBaseRenderer(kClsidHoldingSink, L"holding sink", nullptr) {}
    ~CHoldingSink() override { ReleaseAll(); }
    std::mutex m_lock;
    std::vector<IMediaSample*> m_held;
};

class SplitterFaults : public ::testing::Test {
  protected:
    void SetUp() override {
        scratch = fs::temp_directory_path() /
                  ("korvo_faults_" +
                   std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                   "_" + std::to_string(getpid()));
        fs::remove_all(scratch);
        fs::create_directories(scratch);
        previous = fs::current_path();
        fs::current_path(scratch);

        CMediaType input;
        input.SetType(&MEDIATYPE_Stream);
        input.SetSubtype(&MEDIASUBTYPE_AudioSuperFrame);
        input.SetFormatType(&GUID_NULL);
        graph = CFilterGraph::Create();
        source = korvo::test::CTestSource::Create(input);
        sink = CTestSink::Create();
        HRESULT hr = S_OK;
        splitter = static_cast<CSplitterFilter*>(CSplitterFilter::CreateInstance(nullptr, &hr));
        ASSERT_NE(splitter, nullptr);
        splitter->GetNonDelegatingUnknown()->AddRef();
        control = splitter;
        ASSERT_EQ(graph->AddFilter(source, L"source"), S_OK);
        ASSERT_EQ(graph->AddFilter(splitter, L"splitter"), S_OK);
        ASSERT_EQ(graph->AddFilter(sink, L"sink"), S_OK);
        ASSERT_EQ(graph->Connect(source->OutputPin(), splitter->GetPin(0)), S_OK);
        ASSERT_EQ(graph->Connect(splitter->GetPin(1), sink->InputPin()), S_OK);
        ASSERT_EQ(splitter->GetPin(0)->QueryInterface(IID_IMemInputPin,
                                                      reinterpret_cast<void**>(&memInput)),
                  S_OK);
        CreateMemoryAllocator(&allocator);
        ALLOCATOR_PROPERTIES request = {2, 4096, 1, 0};
        ALLOCATOR_PROPERTIES actual = {};
        ASSERT_EQ(allocator->SetProperties(&request, &actual), S_OK);
        ASSERT_EQ(allocator->Commit(), S_OK);
        ASSERT_EQ(static_cast<IBaseFilter*>(sink)->Pause(), S_OK);
        ASSERT_EQ(static_cast<IBaseFilter*>(splitter)->Pause(), S_OK);
    }

    void TearDown() override {
        if (splitter != nullptr) {
            static_cast<IBaseFilter*>(sink)->Stop();
            static_cast<IBaseFilter*>(splitter)->Stop();
            control->SetDumpEnabled(0);
        }
        if (allocator != nullptr) {
            allocator->Decommit();
            allocator->Release();
        }
        if (memInput != nullptr) {
            memInput->Release();
        }
        if (graph != nullptr) {
            graph->Release();
        }
        if (source != nullptr) {
            source->Release();
        }
        if (sink != nullptr) {
            sink->Release();
        }
        if (splitter != nullptr) {
            splitter->GetNonDelegatingUnknown()->Release();
        }
        fs::current_path(previous);
        fs::remove_all(scratch);
    }

    HRESULT Send(const Bytes& bytes) {
        IMediaSample* sample = nullptr;
        HRESULT hr = allocator->GetBuffer(&sample, nullptr, nullptr, 0);
        if (FAILED(hr)) {
            return hr;
        }
        BYTE* data = nullptr;
        sample->GetPointer(&data);
        std::copy(bytes.begin(), bytes.end(), data);
        sample->SetActualDataLength(static_cast<LONG>(bytes.size()));
        hr = memInput->Receive(sample);
        sample->Release();
        return hr;
    }

    fs::path scratch;
    fs::path previous;
    CFilterGraph* graph = nullptr;
    korvo::test::CTestSource* source = nullptr;
    CTestSink* sink = nullptr;
    CSplitterFilter* splitter = nullptr;
    ISplitterControl* control = nullptr;
    IMemInputPin* memInput = nullptr;
    IMemAllocator* allocator = nullptr;
};

// A stop decommits the output allocator while the streaming thread is still inside Receive (here:
// held in the downstream pin). That sample completes; the next one cannot get a buffer, so
// Receive returns the allocator's VFW_E_NOT_COMMITTED, and nothing of it is delivered, dumped or
// counted on the clock.
TEST_F(SplitterFaults, OutputAllocatorDecommittedDuringReceive) {
    const auto f0 = Frame(0), f1 = Frame(1), f2 = Frame(2);
    control->SetDumpEnabled(1);
    sink->SetMode(CTestSink::Mode::Block);
    HRESULT first = E_UNEXPECTED;
    std::thread streaming([&] { first = Send(f0.bytes); });
    ASSERT_TRUE(sink->WaitUntilBlocked(5000));
    IMemAllocator* output = sink->NotifiedAllocator();
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(output->Decommit(), S_OK);
    sink->SetMode(CTestSink::Mode::Accept);
    sink->Unblock();
    streaming.join();
    EXPECT_EQ(first, S_OK);

    EXPECT_EQ(Send(f1.bytes), VFW_E_NOT_COMMITTED);
    EXPECT_EQ(sink->SampleCount(), 1u);

    ASSERT_EQ(output->Commit(), S_OK);
    EXPECT_EQ(Send(f2.bytes), S_OK);
    control->SetDumpEnabled(0);
    const auto records = sink->Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].bytes, f0.units);
    EXPECT_EQ(records[1].bytes, f2.units);
    EXPECT_EQ(records[1].start, kStep);  // the failed sample did not move the clock
    Bytes dumped = f0.units;
    dumped.insert(dumped.end(), f2.units.begin(), f2.units.end());
    EXPECT_EQ(ReadFile(CSplitterFilter::kDumpFileName), dumped);
}

// A Stop decommits the output allocator while Receive waits in GetBuffer because downstream
// holds every buffer: the wait ends at once with VFW_E_NOT_COMMITTED, which Receive returns; the
// frame it held is neither delivered nor dumped.
TEST_F(SplitterFaults, DecommitReleasesAReceiveWaitingForAFreeOutputBuffer) {
    IBaseFilter* splitterFilter = splitter;
    ASSERT_EQ(static_cast<IBaseFilter*>(sink)->Stop(), S_OK);
    ASSERT_EQ(splitterFilter->Stop(), S_OK);
    IPin* output = splitter->GetPin(1);
    ASSERT_EQ(graph->DisconnectBoth(output), S_OK);
    CHoldingSink* holding = CHoldingSink::Create();
    ASSERT_EQ(graph->AddFilter(holding, L"holding sink"), S_OK);
    ASSERT_EQ(graph->Connect(output, holding->InputPin()), S_OK);
    ASSERT_EQ(static_cast<IBaseFilter*>(holding)->Pause(), S_OK);
    ASSERT_EQ(splitterFilter->Pause(), S_OK);

    IMemAllocator* pool = static_cast<CBaseOutputPin*>(splitter->GetPin(1))->Allocator();
    ASSERT_NE(pool, nullptr);
    ALLOCATOR_PROPERTIES props = {};
    ASSERT_EQ(pool->GetProperties(&props), S_OK);
    control->SetDumpEnabled(1);
    Bytes dumped;
    for (LONG i = 0; i < props.cBuffers; ++i) {
        const auto f = Frame(i);
        ASSERT_EQ(Send(f.bytes), S_OK);
        dumped.insert(dumped.end(), f.units.begin(), f.units.end());
    }
    ASSERT_EQ(holding->Held(), static_cast<std::size_t>(props.cBuffers));

    std::atomic<bool> returned{false};
    HRESULT waiting = S_OK;
    std::thread streaming([&] {
        waiting = Send(Frame(props.cBuffers).bytes);
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned.load()) << "Receive did not wait for a buffer";
    EXPECT_EQ(pool->Decommit(), S_OK);
    streaming.join();
    EXPECT_EQ(waiting, VFW_E_NOT_COMMITTED);
    EXPECT_EQ(holding->Held(), static_cast<std::size_t>(props.cBuffers));
    control->SetDumpEnabled(0);
    EXPECT_EQ(ReadFile(CSplitterFilter::kDumpFileName), dumped);

    holding->ReleaseAll();
    static_cast<IBaseFilter*>(holding)->Stop();
    splitterFilter->Stop();
    graph->RemoveFilter(holding);
    holding->Release();
}

// A downstream pin that refuses (S_FALSE) or fails samples does not reach the upstream filter:
// every Receive is S_OK, the clock runs on for the refused samples and the dump keeps them all.
TEST_F(SplitterFaults, RefusingOrFailingSinkLeavesStreamingAlone) {
    struct Case {
        const char* name;
        CTestSink::Mode mode;
        HRESULT failure;
    };
    const Case cases[] = {
        {"refuses", CTestSink::Mode::Refuse, S_OK},
        {"fails", CTestSink::Mode::Fail, E_FAIL},
        {"reports a wrong state", CTestSink::Mode::Fail, VFW_E_WRONG_STATE},
        {"runs out of memory", CTestSink::Mode::Fail, E_OUTOFMEMORY},
    };
    REFERENCE_TIME clock = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        control->SetDumpEnabled(1);  // afresh for each case
        sink->SetMode(c.mode, c.failure);
        Bytes dumped;
        for (int i = 0; i < 3; ++i) {
            const auto f = Frame(i);
            EXPECT_EQ(Send(f.bytes), S_OK);
            dumped.insert(dumped.end(), f.units.begin(), f.units.end());
            clock += kStep;
        }
        sink->SetMode(CTestSink::Mode::Accept);
        const auto last = Frame(3);
        EXPECT_EQ(Send(last.bytes), S_OK);
        dumped.insert(dumped.end(), last.units.begin(), last.units.end());
        const auto records = sink->Records();
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().bytes, last.units);
        EXPECT_EQ(records.back().start, clock);
        clock += kStep;
        control->SetDumpEnabled(0);
        EXPECT_EQ(ReadFile(CSplitterFilter::kDumpFileName), dumped);
    }
}

// The dump on a full disk: the writes fail in the C runtime and nothing is reported (the control
// methods return 1, Receive S_OK); the samples downstream are complete.
TEST_F(SplitterFaults, DumpOnAFullDiskDoesNotDisturbStreaming) {
    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "this system has no /dev/full";
    }
    fs::create_symlink("/dev/full", CSplitterFilter::kDumpFileName);
    EXPECT_EQ(control->SetDumpEnabled(1), 1);
    // Enough bytes to fill the C runtime's buffer many times over, so that writes really fail.
    for (int i = 0; i < 60; ++i) {
        EXPECT_EQ(Send(Frame(i).bytes), S_OK);
    }
    EXPECT_EQ(control->SetDumpEnabled(0), 1);
    const auto records = sink->Records();
    ASSERT_EQ(records.size(), 60u);
    for (int i = 0; i < 60; ++i) {
        EXPECT_EQ(records[static_cast<std::size_t>(i)].bytes, Frame(i).units);
        EXPECT_EQ(records[static_cast<std::size_t>(i)].start, i * kStep);
    }
}

// A directory where no file can be created: /proc refuses new files even to root, for whom
// permission bits on a scratch directory mean nothing. A dump already open is closed whole when
// the reopen fails; afterwards nothing is dumped and streaming goes on.
TEST_F(SplitterFaults, DumpInADirectoryThatRefusesNewFiles) {
    if (!fs::is_directory("/proc/self")) {
        GTEST_SKIP() << "this system has no /proc";
    }
    const auto f0 = Frame(0), f1 = Frame(1);
    control->SetDumpEnabled(1);
    EXPECT_EQ(Send(f0.bytes), S_OK);
    fs::current_path("/proc");
    EXPECT_EQ(control->SetDumpEnabled(1), 1);  // the reopen fails: the dump is closed
    EXPECT_FALSE(fs::exists(fs::path("/proc") / CSplitterFilter::kDumpFileName));
    fs::current_path(scratch);
    EXPECT_EQ(ReadFile(CSplitterFilter::kDumpFileName), f0.units);  // flushed and whole
    EXPECT_EQ(Send(f1.bytes), S_OK);
    EXPECT_EQ(ReadFile(CSplitterFilter::kDumpFileName), f0.units);  // nothing more written
    const auto records = sink->Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].bytes, f1.units);
    EXPECT_EQ(control->SetDumpEnabled(0), 1);
}

}  // namespace
