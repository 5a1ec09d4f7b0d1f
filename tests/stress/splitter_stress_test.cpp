// Stress test of the splitter in a graph: a scripted source streams super frames through
// CSplitterFilter into a checking sink while four host threads call every ISplitterControl method
// at random (the dump included, in a scratch directory) and the main thread cycles the graph
// through run, pause and stop with output reconnects and a sink that accepts, refuses, fails or
// blocks. Every delivered sample is checked against what was sent; every Stop is timed; a
// watchdog fails the run when the graph makes no progress.
//
//   splitter_stress_test [--seconds N] [gtest options]   (or KORVO_STRESS_SECONDS=N; default 3)
//
// Meant for the tsan build, where it must stay quiet; it runs in every build.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "filter/splitter_control.h"
#include "filter/splitter_filter.h"
#include "platform/filter_graph.h"
#include "platform/renderer.h"
#include "tests/support/super_frame_builder.h"
#include "tests/support/test_source.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Written by main before the tests start and only read afterwards, so it needs no lock.
double g_seconds = 3.0;

// Valid frame numbers are 0 to 299; the script, the look-up maps and the sink's range check all
// rely on this.
constexpr int kFrames = 300;
constexpr REFERENCE_TIME kStep = CSplitterFilter::kSuperFrameDuration;

// Input sample i carries start -(i + 1) and stop -(i + 1) + 5: an empty output sample (payload
// off) hands these back, so that its frame is known; a sample with payload gets the splitter's
// own times instead, and its bytes tell its frame.
REFERENCE_TIME InputStart(int i) {
    // Frame 0 gives -1 and frame 299 gives -300. All are negative, so they cannot be mistaken for
    // payload times, which count up from 0.
    return -(i + 1);
}

// The reference data for both checks: the sink finds a whole sample through byUnits, the dump
// check finds where a frame begins through byPrefix. It is filled before any thread starts and not
// changed afterwards, so it is read without a lock.
struct Sent {
    std::vector<korvo_test::SuperFrame> frames;
    std::unordered_map<std::string, int> byUnits;  // the units of each frame
    std::map<std::string, int> byPrefix;           // the first 16 bytes of each frame's units
};

// The four layouts alternate with every frame and the channel mode with every fourth, so the
// combinations repeat after eight frames: frame 5 has layout {1, 1} and mode 1. Both maps need
// distinct keys. If two frames had equal units, the later number would replace the earlier one and
// the sink would report the earlier frame as out of order.
Sent MakeFrames() {
    static constexpr std::uint8_t kLayouts[4][2] = {{0, 1}, {1, 1}, {0, 0}, {1, 0}};
    Sent sent;
    for (int i = 0; i < kFrames; ++i) {
        korvo_test::SuperFrameOptions options;
        options.dacRate = kLayouts[i % 4][0];
        options.sbrFlag = kLayouts[i % 4][1];
        options.aacChannelMode = static_cast<std::uint8_t>(i / 4 % 2);
        options.s = 2;
        options.seed = static_cast<std::uint32_t>(i + 1);
        sent.frames.push_back(korvo_test::BuildSuperFrame(options));
        const auto& units = sent.frames.back().units;
        sent.byUnits[std::string(units.begin(), units.end())] = i;
        sent.byPrefix[std::string(units.begin(), units.begin() + 16)] = i;
    }
    return sent;
}

// {5B8E21C4-9A3D-4F60-8C1E-2D7F93B04A55}
constexpr CLSID kClsidStressSink = {
    0x5B8E21C4, 0x9A3D, 0x4F60, {0x8C, 0x1E, 0x2D, 0x7F, 0x93, 0xB0, 0x4A, 0x55}};

// Checks each sample as it arrives: frames in order from 0 within one run of the graph, payload
// samples holding exactly their frame's units at (n - 1) × 120 ms without a stop time, empty
// samples with the input's times.
class CStressSink : public CBaseRenderer {
  public:
    // What DoRenderSample does with a sample once it is checked: Refuse returns S_FALSE, Fail
    // returns E_FAIL, and Block holds the delivering thread until Stop is called.
    enum class Mode { Accept, Refuse, Fail, Block };

    static CStressSink* Create(const Sent* sent) {
        auto* sink = new CStressSink(sent);
        // The caller owns this reference and gives it back with Release.
        sink->AddRef();
        return sink;
    }

    IPin* InputPin() { return GetPin(0); }

    // Only while the graph is stopped.
    void NewRun(Mode mode) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_mode = mode;
        // With -1 the next expected frame is 0. Only the state of a single run is reset; the
        // sample, byte, connection and fault counts go on over all runs.
        m_lastFrame = -1;
        m_payloadSamples = 0;
        m_blocked = false;
    }

    // Returns false when no sample has reached the blocking wait in time, which happens if the run
    // delivers none.
    bool WaitUntilBlocked(int timeoutMs) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_signal.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [this] { return m_blocked; });
    }

    HRESULT STDMETHODCALLTYPE Pause() override {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            // Without this, the flag left by the previous Stop would let a blocking sample through
            // at once.
            m_stopping = false;
        }
        return CBaseRenderer::Pause();
    }

    // Releases a blocked sample before the base waits for it.
    HRESULT STDMETHODCALLTYPE Stop() override {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            // Set under the lock, so that a sample between testing the flag and going to sleep
            // cannot miss the wake-up. The lock is dropped before the base is called, because the
            // blocked sample has to take it again to return.
            m_stopping = true;
        }
        m_signal.notify_all();
        return CBaseRenderer::Stop();
    }

    HRESULT CheckMediaType(const CMediaType* mt) override {
        // Any audio type passes here; the format block is examined in SetMediaType.
        return mt->majortype == MEDIATYPE_Audio ? S_OK : E_INVALIDARG;
    }

    HRESULT SetMediaType(const CMediaType* mt) override {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_connections;
        // The size and the first byte have to agree: 76 bytes must begin with 1, 22 bytes must
        // not. Any other size, or no block at all, is a fault too. A fault is only recorded and
        // the connection still succeeds, so the run goes on and the error shows in the totals.
        const bool extended = mt->cbFormat == 76;
        if ((mt->cbFormat != 22 && !extended) || mt->pbFormat == nullptr ||
            (mt->pbFormat[0] == 1) != extended) {
            Fault("connected with a format block of " + std::to_string(mt->cbFormat) + " bytes");
        }
        return S_OK;
    }

    // Works out which frame a sample belongs to, checks its times and its place in the order, then
    // answers as the mode says. Problems are recorded through Fault instead of being asserted, and
    // the test looks at them once streaming is over.
    HRESULT DoRenderSample(IMediaSample* sample) override {
        BYTE* data = nullptr;
        sample->GetPointer(&data);
        const LONG length = sample->GetActualDataLength();
        REFERENCE_TIME start = 0;
        REFERENCE_TIME stop = 0;
        const HRESULT times = sample->GetTime(&start, &stop);

        // Held to the end of the method, as Fault and the counters need it; only the wait in Block
        // mode gives it up for a time.
        std::unique_lock<std::mutex> lock(m_lock);
        ++m_samples;
        int frame = -1;
        if (length > 0) {
            // The whole sample is the key, so one missing, extra or changed byte makes the look-up
            // fail.
            const auto found = m_sent->byUnits.find(
                std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length)));
            if (found == m_sent->byUnits.end()) {
                Fault("a sample of " + std::to_string(length) + " bytes that was never sent");
            } else {
                frame = found->second;
            }
            // A start time only: GetTime reports VFW_S_NO_STOP_TIME.
            if (times != VFW_S_NO_STOP_TIME || start != m_payloadSamples * kStep) {
                Fault("payload sample " + std::to_string(m_payloadSamples) + " at " +
                      std::to_string(start) + " (GetTime " + std::to_string(times) + ")");
            }
            // Empty samples do not count here, so they do not move the payload times on: the third
            // payload sample of a run must start at 2 × kStep even if empty ones came in between.
            ++m_payloadSamples;
            m_bytes += length;
        } else {
            // The reverse of InputStart: a start of -5 means frame 4, and its stop must then be 0.
            frame = static_cast<int>(-start - 1);
            if (times != S_OK || stop != start + 5 || frame < 0 || frame >= kFrames) {
                Fault("empty sample with times " + std::to_string(start) + ".." +
                      std::to_string(stop));
            }
        }
        // A negative number was already reported above and is not reported again. Otherwise frames
        // must follow without gap or repeat, whether or not they carry payload: frame 6 after
        // frame 4 is a fault.
        if (frame >= 0 && frame != m_lastFrame + 1) {
            Fault("frame " + std::to_string(frame) + " after frame " + std::to_string(m_lastFrame));
        }
        m_lastFrame = frame;

        switch (m_mode) {
            case Mode::Accept:
                return S_OK;
            case Mode::Refuse:
                return S_FALSE;
            case Mode::Fail:
                return E_FAIL;
            case Mode::Block:
                // Wakes WaitUntilBlocked, which shares the condition variable with the wait below;
                // each side tests its own flag, so notify_all is needed. After Stop has set
                // m_stopping, further samples of the same run pass without waiting.
                m_blocked = true;
                m_signal.notify_all();
                m_signal.wait(lock, [this] { return m_stopping; });
                return S_OK;
        }
        return S_OK;
    }

    struct Totals {
        long long samples = 0;
        long long bytes = 0;
        long long connections = 0;
        long long faults = 0;
        std::string firstFault;
    };
    // Returns a copy made under the lock, so the numbers belong together even if samples are still
    // arriving. The values are listed in the order in which Totals declares its members.
    Totals Get() {
        std::lock_guard<std::mutex> lock(m_lock);
        return {m_samples, m_bytes, m_connections, m_faults, m_firstFault};
    }

  private:
    explicit CStressSink(const Sent* sent)
        : CBaseRenderer(kClsidStressSink, L"stress sink", nullptr), m_sent(sent) {}

    // The caller must hold m_lock; taking it here would lock a non-recursive mutex twice. Every
    // fault is counted, but only the text of the first is kept, since one wrong sample can bring
    // on others.
    void Fault(const std::string& what) {
        if (m_faults++ == 0) {
            m_firstFault = what;
        }
    }

    // Not owned: the frames must outlive the sink.
    const Sent* m_sent;
    // Guards the mode, the flags and all the counters below, which the delivering thread shares
    // with the test's main thread.
    std::mutex m_lock;
    std::condition_variable m_signal;
    Mode m_mode = Mode::Accept;
    bool m_stopping = false;
    bool m_blocked = false;
    int m_lastFrame = -1;
    long long m_payloadSamples = 0;
    long long m_samples = 0;
    long long m_bytes = 0;
    long long m_connections = 0;
    long long m_faults = 0;
    std::string m_firstFault;
};

CMediaType SuperFrameType() {
    CMediaType mt;
    mt.SetType(&MEDIATYPE_Stream);
    mt.SetSubtype(&MEDIASUBTYPE_AudioSuperFrame);
    mt.SetFormatType(&GUID_NULL);
    return mt;
}

struct Latency {
    double median = 0;
    double p99 = 0;
    double max = 0;
};

// Takes a copy because it sorts. Each quantile is the value at the nearest index: with 10 values
// the median is at 0.5 × 9 + 0.5 = 5 and the 99th percentile at 9.41, cut to 9. An empty list
// returns zeros early, as size() - 1 would wrap around.
Latency Summarise(std::vector<double> ms) {
    if (ms.empty()) {
        return {};
    }
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) {
        return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * (ms.size() - 1) + 0.5))];
    };
    return {at(0.5), at(0.99), ms.back()};
}

// Fails the process when the main loop reports no progress for `limit`: a deadlock would
// otherwise hang CI until its own time-out, without saying where.
class Watchdog {
  public:
    explicit Watchdog(std::chrono::seconds limit) : m_limit(limit) {
        // Must come before the thread starts, or the first check would measure from a time point
        // that was never set.
        Beat("start");
        m_thread = std::thread([this] { Watch(); });
    }
    ~Watchdog() {
        {
            // The flag ends the wait in Watch at once, and the join makes sure the thread no
            // longer uses the members when they are destroyed.
            std::lock_guard<std::mutex> lock(m_lock);
            m_done = true;
        }
        m_signal.notify_all();
        m_thread.join();
    }
    void Beat(const char* phase) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_last = Clock::now();
        // Only the pointer is kept, so the text must outlive the watchdog; the callers pass string
        // literals.
        m_phase = phase;
    }

  private:
    void Watch() {
        std::unique_lock<std::mutex> lock(m_lock);
        // Wakes every 200 ms to compare times and leaves the loop only when the destructor sets
        // m_done. The abort can therefore come about 200 ms after the limit. It ends the whole
        // process, because a stuck main thread could not report a failure itself.
        while (
            !m_signal.wait_for(lock, std::chrono::milliseconds(200), [this] { return m_done; })) {
            if (Clock::now() - m_last > m_limit) {
                std::fprintf(stderr, "watchdog: no progress for %lld s in phase \"%s\"\n",
                             static_cast<long long>(m_limit.count()), m_phase);
                std::fflush(stderr);
                std::abort();
            }
        }
    }

    std::chrono::seconds m_limit;
    std::mutex m_lock;
    std::condition_variable m_signal;
    Clock::time_point m_last;
    const char* m_phase = "";
    bool m_done = false;
    std::thread m_thread;
};

// Checks that the dump holds whole frames' units back to back, nothing torn or foreign.
bool DumpIsWholeFrames(const fs::path& path, const Sent& sent, long long* frames,
                       std::string* why) {
    // A file that cannot be opened reads as empty and passes with zero frames; the caller has to
    // check the frame count as well.
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    std::size_t at = 0;
    *frames = 0;
    while (at < bytes.size()) {
        // The first 16 bytes name the frame, the same length as the keys made in MakeFrames. A
        // shorter rest cannot be looked up and is reported as unknown bytes.
        const auto found = bytes.size() - at >= 16 ? sent.byPrefix.find(bytes.substr(at, 16))
                                                   : sent.byPrefix.end();
        if (found == sent.byPrefix.end()) {
            *why = "unknown bytes at offset " + std::to_string(at);
            return false;
        }
        const auto& units = sent.frames[static_cast<std::size_t>(found->second)].units;
        // compare stops at the end of the data, so a frame cut short differs in length: 700 bytes
        // left of a 1000-byte frame do not match.
        if (bytes.compare(at, units.size(), std::string(units.begin(), units.end())) != 0) {
            *why =
                "frame " + std::to_string(found->second) + " torn at offset " + std::to_string(at);
            return false;
        }
        // The next frame must begin right here. The order of the frames is not checked, only that
        // each is complete.
        at += units.size();
        ++*frames;
    }
    return true;
}

// The main thread alone changes the graph's state and connections, while the host threads touch
// nothing but the control interface. Errors on other threads go into atomic counters or the sink's
// totals and are asserted at the end, after the hosts are joined and the graph is stopped.
TEST(SplitterStress, StreamsCorrectlyWhileHostThreadsAndStateChangesRace) {
    const Sent sent = MakeFrames();
    std::vector<korvo::test::SourceItem> script;
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_TRUE(sent.frames[static_cast<std::size_t>(i)].ok());
        script.push_back(korvo::test::SourceItem::Sample(
            sent.frames[static_cast<std::size_t>(i)].bytes, InputStart(i), InputStart(i) + 5));
    }

    // The process id keeps runs that happen at the same time out of each other's directory.
    const fs::path scratch =
        fs::temp_directory_path() / ("korvo_stress_" + std::to_string(getpid()));
    fs::create_directories(scratch);
    // The dump file lands in the scratch directory; leaving it again also on a failed assertion.
    struct Cwd {
        fs::path previous = fs::current_path();
        fs::path scratch;
        ~Cwd() {
            // The error_code overloads do not throw on a file system error, which matters in a
            // destructor. The old directory is restored first, so that the scratch directory is no
            // longer the current one when it is removed.
            std::error_code ec;
            fs::current_path(previous, ec);
            fs::remove_all(scratch, ec);
        }
    } cwd{fs::current_path(), scratch};
    // Only after cwd has stored the previous directory, or there would be no way back.
    fs::current_path(scratch);

    CFilterGraph* graph = CFilterGraph::Create();
    auto* source = korvo::test::CTestSource::Create(SuperFrameType(), script, {4, 4096, 1, 0});
    CStressSink* sink = CStressSink::Create(&sent);
    HRESULT hr = S_OK;
    auto* splitter = static_cast<CSplitterFilter*>(CSplitterFilter::CreateInstance(nullptr, &hr));
    ASSERT_NE(splitter, nullptr);
    // The test's own reference, released through the same interface at the end. It keeps the
    // splitter alive for control and output, for which no reference is taken here.
    splitter->GetNonDelegatingUnknown()->AddRef();
    ISplitterControl* control = splitter;
    IPin* output = splitter->GetPin(1);
    ASSERT_EQ(graph->AddFilter(source, L"source"), S_OK);
    ASSERT_EQ(graph->AddFilter(splitter, L"splitter"), S_OK);
    ASSERT_EQ(graph->AddFilter(sink, L"sink"), S_OK);
    ASSERT_EQ(graph->Connect(source->OutputPin(), splitter->GetPin(0)), S_OK);
    ASSERT_EQ(graph->Connect(output, sink->InputPin()), S_OK);

    // The host threads: every control method with ordinary and odd arguments.
    std::atomic<bool> done{false};
    std::atomic<long long> calls{0};
    std::atomic<long long> badResults{0};
    std::vector<std::thread> hosts;
    for (int t = 0; t < 4; ++t) {
        hosts.emplace_back([&, t] {
            // A generator for each thread, as std::mt19937 must not be shared without a lock. The
            // fixed seeds repeat each thread's choices from run to run, though not how the threads
            // interleave.
            std::mt19937 random(static_cast<std::uint32_t>(1234 + t));
            // Reopening empties the file, so it is the rarest: the dump keeps growing between.
            static constexpr LONG kDumpValues[] = {1, 0, 2, 256, 257, 2, 257, 257};
            static constexpr LONG kFormats[] = {0, 1, 2, 3, 4, 5, 255, 260};
            while (!done.load()) {
                // -1 marks "not written": it stays when a null pointer is passed. Any value that
                // is written must be 0 or 1.
                LONG captured = -1;
                // Every control method must return 1, even for odd arguments such as 2 for a
                // switch. Starting at 1 lets the sleeping branch pass the same check.
                HRESULT result = 1;
                switch (random() % 6) {
                    case 0:
                        result = control->SetPayloadEnabled(static_cast<LONG>(random() % 3));
                        break;
                    case 1:
                        result = control->RequestHeaderCapture(static_cast<LONG>(random() % 3));
                        break;
                    case 2:
                        result =
                            control->GetHeaderCaptured(random() % 8 == 0 ? nullptr : &captured);
                        if (captured != -1 && captured != 0 && captured != 1) {
                            badResults.fetch_add(1);
                        }
                        break;
                    case 3:
                        result = control->SetOutputFormat(kFormats[random() % 8]);
                        break;
                    case 4:
                        result = control->SetDumpEnabled(kDumpValues[random() % 8]);
                        break;
                    default:
                        std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
                        break;
                }
                if (result != 1) {
                    badResults.fetch_add(1);
                }
                calls.fetch_add(1);
            }
        });
    }

    std::vector<double> stopMs;
    std::vector<double> blockedStopMs;
    long long cycles = 0;
    long long reconnects = 0;
    long long stateFailures = 0;
    {
        // Lives for this block only: it covers the cycles and the joining of the hosts, and its
        // thread has ended before the last run. The limit is far above the longest planned wait,
        // the 2 s for a blocked sample.
        Watchdog watchdog(std::chrono::seconds(30));
        std::mt19937 random(99);
        const auto end = Clock::now() + std::chrono::duration<double>(g_seconds);
        while (Clock::now() < end) {
            // About one pass in four. The graph is stopped at this point, either not yet started
            // or stopped by the previous pass.
            if (random() % 4 == 0) {
                watchdog.Beat("reconnect");
                if (FAILED(graph->DisconnectBoth(output)) ||
                    graph->Connect(output, sink->InputPin()) != S_OK) {
                    ++stateFailures;
                }
                ++reconnects;
            }
            // Out of ten values 0 to 5 accept, 6 refuses, 7 fails, and 8 and 9 block.
            const unsigned pick = random() % 10;
            const auto mode = pick < 6   ? CStressSink::Mode::Accept
                              : pick < 7 ? CStressSink::Mode::Refuse
                              : pick < 8 ? CStressSink::Mode::Fail
                                         : CStressSink::Mode::Block;
            // Before Run, or the first sample would be judged against the last frame of the
            // previous run.
            sink->NewRun(mode);
            watchdog.Beat("run");
            if (graph->Run() != S_OK) {
                ++stateFailures;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 40));
            // NewRun is not called here, so the sink expects frames and payload times to carry on
            // across the pause without a gap.
            if (random() % 3 == 0) {
                watchdog.Beat("pause");
                graph->Pause();
                std::this_thread::sleep_for(std::chrono::milliseconds(random() % 10));
                graph->Run();
                std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
            }
            if (mode == CStressSink::Mode::Block) {
                // Gives a sample time to get stuck, so that the Stop below is timed in the hard
                // case. The result is not used: if none arrives within 2 s the cycle just goes on.
                sink->WaitUntilBlocked(2000);
            }
            watchdog.Beat("stop");
            // Taken right before Stop, so the sleeps and the wait above are not part of the
            // measured time.
            const auto before = Clock::now();
            if (FAILED(graph->Stop())) {
                ++stateFailures;
            }
            const double ms =
                std::chrono::duration<double, std::milli>(Clock::now() - before).count();
            (mode == CStressSink::Mode::Block ? blockedStopMs : stopMs).push_back(ms);
            ++cycles;
        }
        // The watchdog is still running, so a control call that never returns is caught here as
        // well.
        watchdog.Beat("joining the host threads");
        done = true;
        for (auto& h : hosts) {
            h.join();
        }
    }
    // A last quiet run with the dump on, so that the file checked below is never empty.
    control->SetDumpEnabled(1);
    // The host threads may have left the payload off. They are joined by now, so nothing changes
    // the setting again.
    control->SetPayloadEnabled(1);
    sink->NewRun(CStressSink::Mode::Accept);
    EXPECT_EQ(graph->Run(), S_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(graph->Stop(), S_OK);
    EXPECT_EQ(control->SetDumpEnabled(0), 1);

    // The graph is stopped, so these totals are final and include the last run.
    const auto totals = sink->Get();
    long long dumpFrames = 0;
    std::string dumpProblem;
    EXPECT_TRUE(DumpIsWholeFrames(scratch / CSplitterFilter::kDumpFileName, sent, &dumpFrames,
                                  &dumpProblem))
        << dumpProblem;
    EXPECT_EQ(totals.faults, 0) << "first: " << totals.firstFault;
    EXPECT_EQ(badResults.load(), 0);
    EXPECT_EQ(stateFailures, 0);
    // These lower bounds keep the test from passing when nothing was streamed, dumped or cycled,
    // in which case the fault counts would be zero too.
    EXPECT_GT(totals.samples, 0);
    EXPECT_GT(dumpFrames, 0);
    EXPECT_GT(cycles, 0);

    const Latency normal = Summarise(stopMs);
    const Latency blocked = Summarise(blockedStopMs);
    std::printf(
        "stress: %.0f s, %lld cycles, %lld reconnects, %lld control calls, %lld samples, "
        "%lld bytes, %lld dump frames (last file)\n"
        "stress: Stop %zu times: median %.2f ms, p99 %.2f ms, max %.2f ms\n"
        "stress: Stop with a blocking sink %zu times: median %.2f ms, p99 %.2f ms, max %.2f ms\n",
        g_seconds, cycles, reconnects, calls.load(), totals.samples, totals.bytes, dumpFrames,
        stopMs.size(), normal.median, normal.p99, normal.max, blockedStopMs.size(), blocked.median,
        blocked.p99, blocked.max);
    // A Stop waits for at most one sample in progress (2 ms of sleep and a delivery): far below
    // this bound even under a sanitizer on a loaded machine.
    EXPECT_LT(std::max(normal.max, blocked.max), 2000.0);

    // Gives back the test's own references. The scratch directory goes later, when cwd is
    // destroyed at the end of the scope.
    graph->Release();
    source->Release();
    sink->Release();
    splitter->GetNonDelegatingUnknown()->Release();
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* env = std::getenv("KORVO_STRESS_SECONDS")) {
        // Read first, so that --seconds on the command line overrides it. Text that is no number
        // becomes 0; the loop then makes no cycle and the test fails on its cycle count.
        g_seconds = std::atof(env);
    }
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        // The option and its value are taken out before GoogleTest sees the arguments. A final
        // --seconds without a value is passed on like any other argument, as is the program name.
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            g_seconds = std::atof(argv[++i]);
        } else {
            rest.push_back(argv[i]);
        }
    }
    // InitGoogleTest takes the count by reference and lowers it for the options it removes, so it
    // needs a variable.
    int count = static_cast<int>(rest.size());
    ::testing::InitGoogleTest(&count, rest.data());
    return RUN_ALL_TESTS();
}
