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
    : reader(std::move(ensemble)), subchannelIds(ids) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const int bytes = i < shareBytes.size() ? shareBytes[i] : 0;
        queues.push_back(
            std::make_unique<ShareQueue>(static_cast<std::size_t>(std::max(bytes, 0))));
    }
    total.store(reader->Progress().totalBytes, std::memory_order_relaxed);
}

EnsembleDemux::~EnsembleDemux() {
    Stop();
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
    for (auto& queue : queues) {
        queue->StopProducer();
    }
    if (thread.joinable()) {
        thread.join();
    }
    if (!finished) {
        // Torn down before the input ended: a consumer still waiting learns that nothing follows.
        finished = true;
        const InputSnapshot snapshot = Snapshot();
        for (auto& queue : queues) {
            queue->Finish(true, snapshot);
        }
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
    EtiFrame frame;
    bool failed = false;
    for (;;) {
        if (stopping.load(std::memory_order_acquire)) {
            return;  // torn down: the consumers are told by their own cancellation
        }
        if (StopRequested() ||
            std::all_of(queues.begin(), queues.end(), [](const auto& q) { return q->Closed(); })) {
            failed = StopRequested();
            break;
        }
        const EtiResult result = reader->Next(&frame);
        consumed.store(reader->Progress().consumedBytes, std::memory_order_relaxed);
        if (stopping.load(std::memory_order_acquire)) {
            return;  // torn down, perhaps in the middle of the read
        }
        if (result != EtiResult::kFrame) {
            failed = result == EtiResult::kError || reader->Failed();
            break;
        }
        etiFrames.store(reader->Counters().frames, std::memory_order_relaxed);
        InputSnapshot snapshot = Snapshot();
        snapshot.lostBefore = frame.lostBefore;
        for (std::size_t i = 0; i < queues.size(); ++i) {
            const korvo::input::EtiStream* stream =
                frame.headerOk ? frame.FindStream(subchannelIds[i]) : nullptr;
            const std::span<const std::uint8_t> share =
                stream != nullptr ? stream->data : std::span<const std::uint8_t>();
            if (!queues[i]->Push(share, frame.continuous, snapshot)) {
                return;  // stopped while waiting for room
            }
        }
    }
    readFailed.store(failed, std::memory_order_release);
    const InputSnapshot snapshot = Snapshot();
    for (auto& queue : queues) {
        queue->Finish(failed, snapshot);
    }
    finished = true;
}

}  // namespace korvo::host
