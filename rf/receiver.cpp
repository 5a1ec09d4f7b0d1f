#include "rf/receiver.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <sstream>

#include "rf/frame/ensemble_decoder.h"
#include "rf/ofdm/ofdm_demodulator.h"

namespace korvo::rf {
namespace {

// 32 ms at 2.048 Msps: large enough that reading costs little, small enough that the first
// frame is not held back.
constexpr std::size_t kReadSamples = 65536;

std::string SecondsText(double seconds) {
    std::ostringstream text;
    text << seconds;
    return text.str();
}

}  // namespace

struct Receiver::State {
    State(std::unique_ptr<SampleSource> s, std::string n, const ReceiverOptions& o)
        : source(std::move(s)),
          name(std::move(n)),
          options(o),
          demodulator(DemodOptions(*source)) {}

    static OfdmDemodulator::Options DemodOptions(const SampleSource& source) {
        OfdmDemodulator::Options options;
        options.sampleRate = source.SampleRate();
        return options;
    }

    // The frames just decoded into `pending`, counted.
    void CountPending() {
        if (etiFrames == 0 && !pending.empty()) {
            firstFrameSeconds = static_cast<double>(samples) / source->SampleRate();
        }
        etiFrames += pending.size();
        UpdateStats();
    }

    void UpdateStats() {
        const OfdmStats ofdm = demodulator.Stats();
        const ChannelStats channel = decoder.Stats();
        std::lock_guard lock(statsMutex);
        stats.synced = ofdm.synced;
        stats.snrDb = ofdm.snrDb;
        stats.carrierOffsetHz = ofdm.carrierOffsetHz;
        stats.clockOffsetPpm = ofdm.clockOffsetPpm;
        stats.syncLosses = ofdm.syncLosses;
        stats.transmissionFrames = ofdm.framesDelivered;
        stats.transmissionFramesLost = ofdm.framesLost;
        stats.fibs = channel.fibs;
        stats.fibCrcFailures = channel.fibCrcFailures;
        stats.bitErrorRate = channel.bitErrorRate;
        stats.etiFrames = etiFrames;
        stats.samples = samples;
        stats.droppedSamples = dropped;
        stats.signalSeconds = static_cast<double>(samples) / source->SampleRate();
        stats.firstFrameSeconds = firstFrameSeconds;
        stats.tii.clear();
        for (const auto& t : ofdm.tii) {
            stats.tii.push_back({t.main, t.sub, t.levelDb, t.delayUs});
        }
    }

    std::unique_ptr<SampleSource> source;
    std::string name;
    ReceiverOptions options;
    OfdmDemodulator demodulator;
    EnsembleDecoder decoder;
    std::vector<Sample> buffer = std::vector<Sample>(kReadSamples);
    std::vector<EtiFrame> pending;
    std::size_t nextPending = 0;
    std::size_t byteOffset = 0;  // into pending[nextPending], for ReadBytes
    std::uint64_t samples = 0;
    std::uint64_t dropped = 0;
    std::uint64_t etiFrames = 0;
    double firstFrameSeconds = -1;
    bool ended = false;  // the source ended and the demodulator was told
    std::string error;

    mutable std::mutex statsMutex;
    RfStats stats;
};

Receiver::Receiver(std::unique_ptr<SampleSource> source, std::string name,
                   const ReceiverOptions& options)
    : state_(std::make_unique<State>(std::move(source), std::move(name), options)) {}

Receiver::~Receiver() = default;

ReceiverStatus Receiver::NextFrame(EtiFrame* frame) {
    const ReceiverStatus status = WaitForFrame();
    if (status == ReceiverStatus::kFrame) {
        *frame = state_->pending[state_->nextPending++];
    }
    return status;
}

ReceiverStatus Receiver::WaitForFrame() {
    State& s = *state_;
    while (s.nextPending >= s.pending.size()) {
        s.pending.clear();
        s.nextPending = 0;
        std::size_t got = 0;
        const SampleReadStatus status = s.source->Read(s.buffer, &got);
        if (status == SampleReadStatus::kStopped) {
            return ReceiverStatus::kStopped;
        }
        if (status == SampleReadStatus::kError) {
            s.error = s.source->Error();
            s.UpdateStats();
            return ReceiverStatus::kError;
        }
        if (status == SampleReadStatus::kEnd) {
            if (!s.ended) {
                // The last frame has no phase reference after it, but its samples may be whole.
                s.ended = true;
                s.demodulator.Finish([&s](const DemodulatedFrame& demodulated) {
                    s.decoder.Decode(demodulated, s.pending);
                });
                if (!s.pending.empty()) {
                    s.CountPending();
                    continue;
                }
            }
            s.UpdateStats();
            return s.etiFrames == 0 ? ReceiverStatus::kNoSignal : ReceiverStatus::kEnd;
        }
        // Samples the source lost came just before these: the demodulator keeps its timing.
        const std::uint64_t dropped = s.source->DroppedSamples();
        if (dropped > s.dropped) {
            s.demodulator.SkipSamples(dropped - s.dropped);
            s.samples += dropped - s.dropped;
            s.dropped = dropped;
        }
        s.samples += got;
        s.demodulator.Push(std::span<const Sample>(s.buffer.data(), got),
                           [&s](const DemodulatedFrame& demodulated) {
                               s.decoder.Decode(demodulated, s.pending);
                           });
        s.CountPending();
        if (s.etiFrames == 0 && s.options.noSignalSeconds > 0 &&
            static_cast<double>(s.samples) >= s.options.noSignalSeconds * s.source->SampleRate()) {
            return ReceiverStatus::kNoSignal;
        }
    }
    return ReceiverStatus::kFrame;
}

ReceiverStatus Receiver::ReadBytes(std::span<std::uint8_t> into, std::size_t* got) {
    State& s = *state_;
    *got = 0;
    if (const ReceiverStatus status = WaitForFrame(); status != ReceiverStatus::kFrame) {
        return status;
    }
    const EtiFrame& frame = s.pending[s.nextPending];
    const std::size_t count = std::min(into.size(), kEtiNiFrameBytes - s.byteOffset);
    std::memcpy(into.data(), frame.data() + s.byteOffset, count);
    s.byteOffset += count;
    if (s.byteOffset == kEtiNiFrameBytes) {
        s.byteOffset = 0;
        ++s.nextPending;
    }
    *got = count;
    return ReceiverStatus::kFrame;
}

RfStats Receiver::Stats() const {
    std::lock_guard lock(state_->statsMutex);
    return state_->stats;
}

void Receiver::Stop() {
    state_->source->Stop();
}
bool Receiver::Live() const {
    return state_->source->Live();
}
const std::string& Receiver::Name() const {
    return state_->name;
}
const std::string& Receiver::Error() const {
    return state_->error;
}

std::string Receiver::NoSignalMessage() const {
    const double wait = state_->options.noSignalSeconds;
    return "no DAB signal in " + state_->name + " within " +
           SecondsText(wait > 0 ? wait : Stats().signalSeconds) + " s";
}

}  // namespace korvo::rf
