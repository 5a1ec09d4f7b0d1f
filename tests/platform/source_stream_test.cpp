// The source stream's loop and its hooks: the end of the stream, an aborting FillBuffer, a refused
// delivery, and a stop that cuts a waiting FillBuffer short.

#include "platform/source_filter.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/filter_graph.h"
#include "tests/platform/dshow_fixtures.h"
#include "tests/support/test_sink.h"

namespace korvo::test {
namespace {

using Kind = SinkRecord::Kind;

// Delivers `samples` one-byte samples, then returns `end`; with `waitForStop` it then waits in
// FillBuffer until OnStopRequested lets it go (and returns `end`). Records the hooks' calls.
class CHookedSource : public CSource {
  public:
    class Stream : public CSourceStream {
      public:
        explicit Stream(CHookedSource* filter, HRESULT* result)
            : CSourceStream(L"hooked stream", result, filter, L"Out") {}

        HRESULT GetMediaType(int position, CMediaType* mt) override {
            return position == 0 ? mt->Set(StreamType()) : VFW_S_NO_MORE_ITEMS;
        }
        HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES*) override {
            ALLOCATOR_PROPERTIES wanted = {2, 16, 1, 0};
            ALLOCATOR_PROPERTIES actual{};
            return allocator->SetProperties(&wanted, &actual);
        }
        HRESULT FillBuffer(IMediaSample* sample) override {
            if (filled < samples) {
                ++filled;
                sample->SetActualDataLength(1);
                return S_OK;
            }
            if (waitForStop) {
                std::unique_lock<std::mutex> guard(lock);
                waiting = true;
                changed.notify_all();
                changed.wait(guard, [this] { return released; });
            }
            return end;
        }

        void OnStopRequested() override {
            std::lock_guard<std::mutex> guard(lock);
            ++stopCalls;
            released = true;
            changed.notify_all();
        }
        void OnDeliveryRefused(HRESULT hr) override {
            std::lock_guard<std::mutex> guard(lock);
            refused.push_back(hr);
            changed.notify_all();
        }
        void OnEndOfStream(HRESULT hr) override {
            std::lock_guard<std::mutex> guard(lock);
            ended.push_back(hr);
            changed.notify_all();
        }

        void WaitUntilWaiting() {
            std::unique_lock<std::mutex> guard(lock);
            changed.wait(guard, [this] { return waiting; });
        }
        // The abort's event is raised before the end of stream goes downstream: a test that
        // stops the graph waits for the loop to have ended first.
        void WaitUntilEnded() {
            std::unique_lock<std::mutex> guard(lock);
            changed.wait(guard, [this] { return !ended.empty(); });
        }
        void WaitUntilRefused() {
            std::unique_lock<std::mutex> guard(lock);
            changed.wait(guard, [this] { return !refused.empty(); });
        }

        int samples = 0;
        HRESULT end = S_FALSE;
        bool waitForStop = false;
        int filled = 0;
        // The streaming thread's, read after the stop has joined it (refused and ended: under
        // `lock`).
        std::vector<HRESULT> refused;
        std::vector<HRESULT> ended;
        std::mutex lock;
        std::condition_variable changed;
        bool waiting = false;
        bool released = false;
        int stopCalls = 0;
    };

    static CHookedSource* Create() {
        auto* filter = new CHookedSource();
        filter->AddRef();
        HRESULT hr = S_OK;
        filter->stream = new Stream(filter, &hr);
        return filter;
    }

    Stream* stream = nullptr;

  private:
    CHookedSource() : CSource(L"hooked source", nullptr, GUID_NULL) {}
};

class SourceStreamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        graph = CFilterGraph::Create();
        source = CHookedSource::Create();
        sink = CTestSink::Create();
        ASSERT_EQ(graph->AddFilter(source, L"source"), S_OK);
        ASSERT_EQ(graph->AddFilter(sink, L"sink"), S_OK);
        ASSERT_EQ(graph->Connect(source->stream, sink->InputPin()), S_OK);
    }
    void TearDown() override {
        graph->Stop();
        source->Release();
        sink->Release();
        graph->Release();
    }
    // The event that ended the run, or none when it is still running after 10 s.
    std::optional<LONG> Completion() {
        LONG code = 0;
        if (graph->WaitForCompletion(10000, &code) != S_OK) {
            return std::nullopt;
        }
        return code;
    }
    std::size_t EndsOfStream() {
        std::size_t count = 0;
        for (const SinkRecord& r : sink->Records()) {
            count += r.kind == Kind::EndOfStream ? 1 : 0;
        }
        return count;
    }

    CFilterGraph* graph = nullptr;
    CHookedSource* source = nullptr;
    CTestSink* sink = nullptr;
};

// The stream's own end and an abort: every sample delivered, then end of stream downstream and
// OnEndOfStream with FillBuffer's result; an abort also raises EC_ERRORABORT.
TEST_F(SourceStreamTest, AnEndOrAnAbortSendsEndOfStreamAndTellsTheSource) {
    struct Case {
        HRESULT end;
        LONG event;
    };
    for (const Case c : {Case{S_FALSE, EC_COMPLETE}, Case{E_FAIL, EC_ERRORABORT}}) {
        SCOPED_TRACE(c.end);
        source->stream->samples = 3;
        source->stream->filled = 0;
        source->stream->end = c.end;
        source->stream->ended.clear();
        sink->SetMode(CTestSink::Mode::Accept);
        ASSERT_EQ(graph->Run(), S_OK);
        EXPECT_EQ(Completion(), c.event);
        source->stream->WaitUntilEnded();
        ASSERT_EQ(graph->Stop(), S_OK);
        EXPECT_EQ(source->stream->ended, std::vector<HRESULT>{c.end});
        EXPECT_TRUE(source->stream->refused.empty());
        EXPECT_EQ(sink->SampleCount(), c.end == S_FALSE ? 3u : 6u);
        EXPECT_EQ(EndsOfStream(), c.end == S_FALSE ? 1u : 2u);
    }
}

// A refusal downstream ends the pushing with OnDeliveryRefused, without end of stream.
TEST_F(SourceStreamTest, ARefusedDeliveryEndsTheLoopWithoutEndOfStream) {
    source->stream->samples = 5;
    source->stream->waitForStop = true;
    sink->SetMode(CTestSink::Mode::Refuse);
    ASSERT_EQ(graph->Run(), S_OK);
    source->stream->WaitUntilRefused();
    ASSERT_EQ(graph->Stop(), S_OK);  // joins the thread, which ended at the first sample
    EXPECT_EQ(source->stream->refused, std::vector<HRESULT>{S_FALSE});
    EXPECT_EQ(source->stream->filled, 1);
    EXPECT_TRUE(source->stream->ended.empty());
    EXPECT_EQ(EndsOfStream(), 0u);
}

// A stop while FillBuffer waits for input: OnStopRequested lets it go, and its failure ends the
// loop quietly (no end of stream, no EC_ERRORABORT, no OnEndOfStream).
TEST_F(SourceStreamTest, AStopThatCutsFillBufferShortEndsTheLoopQuietly) {
    source->stream->samples = 2;
    source->stream->waitForStop = true;
    source->stream->end = E_FAIL;
    ASSERT_EQ(graph->Run(), S_OK);
    source->stream->WaitUntilWaiting();
    ASSERT_EQ(graph->Stop(), S_OK);
    EXPECT_EQ(source->stream->stopCalls, 1);
    EXPECT_TRUE(source->stream->ended.empty());
    EXPECT_TRUE(source->stream->refused.empty());
    EXPECT_EQ(sink->SampleCount(), 2u);
    EXPECT_EQ(EndsOfStream(), 0u);
    LONG code = 0;
    EXPECT_NE(graph->WaitForCompletion(0, &code), S_OK) << "no event: " << code;
}

}  // namespace
}  // namespace korvo::test
