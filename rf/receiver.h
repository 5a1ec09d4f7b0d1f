#pragma once
// The air to ETI-NI: a SampleSource's complex baseband through the OFDM demodulator and the
// channel decoder, out as 24 ms ETI-NI frames, pulled by the reader of the ensemble.
//
//   SampleSource --Read--> OfdmDemodulator --DemodulatedFrame--> EnsembleDecoder --> ETI-NI
//        (samples lost by the source are skipped, so that frame timing holds across the gap;
//         at the source's end the last transmission frame goes out if all its samples came)
//
// The frames are those input/'s ETI-NI reader takes as they are: 6144 bytes, FSYNC alternating,
// the frame counter moving on by one a frame and by the frames lost across a loss.
//
// Threading: NextFrame and ReadBytes on one thread; Stats, Stop and Name from any.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "rf/source/sample_source.h"

namespace korvo::rf {

inline constexpr std::size_t kEtiNiFrameBytes = 6144;
using EtiFrame = std::array<std::uint8_t, kEtiNiFrameBytes>;

struct RfTransmitter {
    int main = 0;
    int sub = 0;
    double levelDb = 0;  // relative to the strongest
    double delayUs = 0;
};

// What the receiver knows of the signal, for --stats's "rf" section and the progress line.
struct RfStats {
    bool synced = false;
    double snrDb = 0;
    double carrierOffsetHz = 0;
    double clockOffsetPpm = 0;
    std::uint64_t syncLosses = 0;
    std::uint64_t transmissionFrames = 0;      // demodulated
    std::uint64_t transmissionFramesLost = 0;  // skipped within a run of sync
    std::uint64_t fibs = 0;
    std::uint64_t fibCrcFailures = 0;
    double bitErrorRate = 0;  // before Viterbi
    std::uint64_t etiFrames = 0;
    std::uint64_t samples = 0;         // read from the source, dropped ones included
    std::uint64_t droppedSamples = 0;  // lost by the source (an overrun)
    double signalSeconds = 0;          // samples / rate
    double firstFrameSeconds = -1;     // of signal when the first ETI-NI frame was ready; -1: none
    std::vector<RfTransmitter> tii;
};

enum class ReceiverStatus {
    kFrame,     // *frame holds the next ETI-NI frame
    kEnd,       // the source ended after frames were delivered
    kNoSignal,  // no frame within the wait (or before the source ended): NoSignalMessage()
    kError,     // the source failed: Error()
    kStopped,   // Stop was called
};

struct ReceiverOptions {
    // Seconds of signal in which the first frame must come; <= 0 waits for ever (a live source
    // that may start later). A source that ends without a frame gives kNoSignal either way.
    double noSignalSeconds = 10;
};

class Receiver {
  public:
    // `name` is the input as given, for messages.
    Receiver(std::unique_ptr<SampleSource> source, std::string name,
             const ReceiverOptions& options);
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    ReceiverStatus NextFrame(EtiFrame* frame);
    // Reads until a frame is ready, without taking it: kFrame, or what NextFrame would give.
    ReceiverStatus WaitForFrame();
    // The frames as a byte stream: up to into.size() bytes, 0 with a status other than kFrame.
    ReceiverStatus ReadBytes(std::span<std::uint8_t> into, std::size_t* got);

    RfStats Stats() const;
    void Stop();
    bool Live() const;
    const std::string& Name() const;
    // Why NextFrame gave kError.
    const std::string& Error() const;
    // "no DAB signal in NAME within N s".
    std::string NoSignalMessage() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace korvo::rf
