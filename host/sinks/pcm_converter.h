#pragma once
// Interleaved 16-bit PCM from one rate and channel count to another, for a WAV that holds every
// part of a stream in one format (korvo-split --pcm RATE:CHANNELS). Channels are mixed first
// (stereo to mono by the mean of the two, mono to stereo by copying), then libsamplerate changes
// the rate (its medium sinc converter); at equal rates the samples pass through unchanged.
//
// A converter runs from one Begin to the next: Begin sets the input's rate and channels (a new
// part of the stream), Flush gives out what the resampler still holds at the end of one.
//
// Errors are texts for the user; after the first every call returns false.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace korvo::host {

struct PcmFormat {
    std::uint32_t rate = 0;      // Hz
    std::uint32_t channels = 0;  // 1 or 2
};

class PcmConverter {
  public:
    explicit PcmConverter(PcmFormat target) : target(target) {}
    ~PcmConverter();
    PcmConverter(const PcmConverter&) = delete;
    PcmConverter& operator=(const PcmConverter&) = delete;

    // The input from now on: `rate` Hz, `channels` (1 or 2) interleaved. Call Flush first when
    // input of another format went in before.
    bool Begin(std::uint32_t rate, std::uint32_t channels);

    // Converts `frames` frames of `pcm`, appending what comes out to `out` (in the target
    // format; the resampler may hold some back until later input or Flush).
    bool Convert(std::span<const std::int16_t> pcm, std::size_t frames,
                 std::vector<std::int16_t>& out);

    // The end of the input of this format: appends the frames the resampler still holds, so
    // that the output since Begin is exactly as long as the input (to the nearest frame).
    bool Flush(std::vector<std::int16_t>& out);

    PcmFormat Target() const { return target; }
    const std::string& Error() const { return error; }

  private:
    bool Process(std::size_t frames, bool last, std::vector<std::int16_t>& out);
    bool Fail(std::string text);

    PcmFormat target;
    PcmFormat input;
    void* state = nullptr;           // libsamplerate's, when the rates differ
    std::uint64_t inputFrames = 0;   // since Begin, when resampling
    std::uint64_t outputFrames = 0;  // given out for them before Flush
    std::vector<float> mixed;        // the input in the target's channels
    std::vector<float> converted;
    std::vector<std::int16_t> samples;
    std::string error;
};

}  // namespace korvo::host
