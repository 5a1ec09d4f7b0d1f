#include "host/feed/ensemble_demux.h"

#include <algorithm>
#include <system_error>

#include "host/jobs/stop_signal.h"
#include "input/transport/byte_transport.h"

namespace korvo::host {

using korvo::input::EtiFrame;
using korvo::input::EtiResult;

EnsembleDemux::EnsembleDemux(std::unique_ptr<korvo::input::EnsembleReader> ensemble,
                             const std::vector<int>& ids, const std::vector<int>& shareBytes)
    : reader(std::move(ensemble)), ring(ids, shareBytes, reader->Live()) {
    total.store(reader->Progress().totalBytes, std::memory_order_relaxed);
}

EnsembleDemux::~EnsembleDemux() {
    Stop();
}

void EnsembleDemux::CarryOnReaderThread(std::function<void(bool)> work) {
    carry = std::move(work);
}

bool EnsembleDemux::AwaitEnd(int ms) {
    std::unique_lock<std::mutex> guard(endLock);
    return endWake.wait_for(guard, std::chrono::milliseconds(ms), [this] { return ended; });
}

bool EnsembleDemux::Start() {
    try {
        thread = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void EnsembleDemux::Stop() {
    stopping.store(true, std::memory_order_release);
    ring.StopProducer();
    if (thread.joinable()) {
        thread.join();
    }
    if (!finished) {
        // Torn down before the input ended: a consumer still waiting learns that nothing follows.
        finished = true;
        ring.Finish(true, Snapshot());
    }
}

InputSnapshot EnsembleDemux::Snapshot() const {
    InputSnapshot snapshot;
    snapshot.eti = reader->Counters();
    snapshot.bytesRead = reader->BytesRead();
    snapshot.progress = reader->Progress();
    return snapshot;
}

void EnsembleDemux::Run() {
    AcceptStopSignalsOnThisThread();
    // Stop ends a wait for a live input too (a stalled connection, a reconnect's pause): the
    // consumers may all have left, by --duration, while nothing arrives.
    korvo::input::InterruptTransportWaitsOnThisThreadWhen(&stopping);
    struct Forget {
        ~Forget() { korvo::input::InterruptTransportWaitsOnThisThreadWhen(nullptr); }
    } forget;
    if (!Read()) {
        finished = true;
    }
    if (carry) {
        // Torn down: the streams carried here end on the error end (or the stop signal).
        if (!finished) {
            finished = true;
            ring.Finish(true, Snapshot());
        }
        carry(true);
    }
    std::lock_guard<std::mutex> guard(endLock);
    ended = true;
    endWake.notify_all();
}

bool EnsembleDemux::Read() {
    EtiFrame frame;
    std::size_t carried = 0;  // frames published when the streams carried here last took theirs
    bool failed = false;
    for (;;) {
        if (stopping.load(std::memory_order_acquire)) {
            return true;  // torn down: the consumers are told by their own cancellation
        }
        if (StopRequested() || ring.AllClosed()) {
            failed = StopRequested();
            break;
        }
        const EtiResult result = reader->Next(&frame);
        consumed.store(reader->Progress().consumedBytes, std::memory_order_relaxed);
        if (stopping.load(std::memory_order_acquire)) {
            return true;  // torn down, perhaps in the middle of the read
        }
        if (result != EtiResult::kFrame) {
            failed = result == EtiResult::kError || reader->Failed();
            break;
        }
        etiFrames.store(reader->Counters().frames, std::memory_order_relaxed);
        InputSnapshot snapshot = Snapshot();
        snapshot.lostBefore = frame.lostBefore;
        if (!ring.Push(frame, snapshot)) {
            return true;  // stopped while waiting for room
        }
        // The streams carried here see frames once they are published (every few frames).
        if (carry && ring.Published() != carried) {
            carried = ring.Published();
            carry(false);
        }
    }
    readFailed.store(failed, std::memory_order_release);
    ring.Finish(failed, Snapshot());
    return false;
}

}  // namespace korvo::host
