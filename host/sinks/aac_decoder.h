#pragma once
// One FAAD2 decoder over a stream of raw access units (no ADTS or LATM framing), opened with an
// AudioSpecificConfig. It decodes one access unit from the front of a byte run and reports how
// many bytes that unit took: that is how the wav and loas sinks find the unit boundaries inside
// one output sample, which holds its units back to back without lengths.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace korvo::host {

class AacDecoder {
  public:
    AacDecoder() = default;
    ~AacDecoder();
    AacDecoder(const AacDecoder&) = delete;
    AacDecoder& operator=(const AacDecoder&) = delete;

    // Opens the decoder for 16-bit output. False with Error() set when FAAD2 refuses the
    // configuration. `sampleRate` and `channels` are the decoder's first estimate; the decoded
    // frames carry the real ones (implicit SBR or PS change them).
    bool Open(std::span<const std::uint8_t> asc);

    struct Frame {
        std::uint32_t bytesConsumed = 0;
        std::uint32_t sampleRate = 0;
        std::uint32_t channels = 0;
        bool sbr = false;
        bool ps = false;
        std::span<const std::int16_t> pcm;  // interleaved; valid until the next Decode
    };

    // Decodes the access unit at the front of `bytes`. False with Error() set when the unit does
    // not decode or consumes no byte; the decoder stays usable for the next unit. Reads no byte
    // beyond `bytes`.
    bool Decode(std::span<const std::uint8_t> bytes, Frame& frame);

    std::uint32_t SampleRate() const { return sampleRate; }
    std::uint32_t Channels() const { return channels; }
    const std::string& Error() const { return error; }

  private:
    void* handle = nullptr;
    std::uint32_t sampleRate = 0;
    std::uint32_t channels = 0;
    std::string error;
    std::vector<std::uint8_t> scratch;
};

}  // namespace korvo::host
