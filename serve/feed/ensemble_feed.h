#pragma once
// The monitor's reading side: one read of the ensemble, every service followed at once, each
// super frame checked, decoded to PCM for its levels, its PAD decoded for labels and slides, and
// the outcome told to MonitorState and to the audio taps (listeners).
//
//   input --> EnsembleReader --> per service: SuperFrameAssembler --> SuperFrameParser (AU CRC)
//                                               --> FAAD2 --> levels (EBU R128)   --> taps (PCM)
//                                               --> PAD decoder --> label, slide
//                                               --> AUs --> taps (LOAS)
//
// One thread of its own reads; a file is paced to real time by default (`speed` 1), or read as
// fast as the machine allows (`speed` 0); a live input (stdin, TCP, UDP) comes at its own pace and
// is never paced or looped. Taps are called on that thread and must not block. DAB (MPEG Layer
// II) services are decoded with libmpg123 for their levels and listeners, as DAB+ ones with FAAD2.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "input/dabplus/super_frame_sync.h"
#include "input/source/ensemble_reader.h"
#include "serve/state/monitor_state.h"

namespace korvo::serve {

// What listeners hang on. Calls come from the feed's thread, one service at a time, in order.
class AudioTap {
  public:
    virtual ~AudioTap() = default;
    // A good super frame's access units, `lengths` each, back to back in `units`, with the
    // stream's AudioSpecificConfig.
    virtual void OnAccessUnits(int service, std::span<const std::uint8_t> asc,
                               std::span<const std::uint8_t> units,
                               std::span<const std::int32_t> lengths) = 0;
    // Decoded audio: interleaved 16-bit PCM.
    virtual void OnPcm(int service, std::span<const std::int16_t> pcm, int sampleRate,
                       int channels) = 0;
};

struct FeedOptions {
    std::string input;
    double speed = 1.0;  // 1: real time; 0: as fast as the machine allows
    bool loop = false;   // a file starts again at its end
    bool rsEnabled = true;
    // A live input: how long opening may look for the ensemble (< 0: 10 s), TCP's reconnect,
    // and where each connection event's line goes (may be empty).
    double waitSeconds = -1;
    bool reconnect = false;
    std::function<void(const std::string&)> report;
};

class EnsembleFeed {
  public:
    EnsembleFeed(MonitorState& state, AudioTap* tap);
    ~EnsembleFeed();
    EnsembleFeed(const EnsembleFeed&) = delete;
    EnsembleFeed& operator=(const EnsembleFeed&) = delete;

    // Opens the input and reads its FIC; false with one line in *message when it cannot be read
    // or carries no audio service.
    bool Open(const FeedOptions& options, std::string* message);
    // The services followed, once open (the `service` index of the taps and the state).
    std::size_t Services() const { return streams_.size(); }
    // Where the audio goes; set before Start.
    void SetTap(AudioTap* tap) { tap_ = tap; }
    // Reads on a thread of its own until the input ends (and, with `loop`, for ever) or Stop.
    void Start();
    void Stop();
    void Join();
    bool Finished() const { return finished_.load(std::memory_order_acquire); }

  private:
    struct Stream;
    void Run();
    bool Reopen();
    void ProcessFrame(const korvo::input::EtiFrame& frame);
    void ProcessSuperFrame(int index, Stream& stream, const korvo::input::SyncedSuperFrame& frame);
    void Pace();
    InputHealth Health(std::int64_t fibCrcErrors, bool ended) const;
    void AddPcm(int index, Stream& stream, std::span<const std::int16_t> pcm, int rate,
                int channels, std::int16_t* peak);
    void ReportLevels(int index, Stream& stream, std::int16_t peak);

    MonitorState& state_;
    AudioTap* tap_;
    FeedOptions options_;
    std::unique_ptr<korvo::input::EnsembleReader> reader_;
    std::vector<std::unique_ptr<Stream>> streams_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    std::int64_t frames_ = 0;  // ETI frames so far, over every pass of a loop
    std::int64_t bytesBefore_ = 0;
    std::int64_t lostBefore_ = 0;
    std::int64_t syncLossesBefore_ = 0;
    bool live_ = false;
    std::int64_t startNs_ = 0;
};

}  // namespace korvo::serve
