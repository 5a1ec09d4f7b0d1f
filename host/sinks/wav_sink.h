#pragma once
// WAV output: every access unit decoded with FAAD2, one after another from each sample, to
// 16-bit PCM. Into a seekable file the header is 80 bytes, with room kept for RF64's ds64 chunk
// (EBU Tech 3306) in a JUNK chunk, which every reader skips:
//
//   0 "RIFF" | 4 u32 72+data | 8 "WAVE" | 12 "JUNK" | 16 u32 28 | 20 28 zero bytes |
//   48 "fmt " | 52 u32 16 | 56 u16 1 (PCM) | 58 u16 ch | 60 u32 rate | 64 u32 rate*ch*2 |
//   68 u16 ch*2 | 70 u16 16 | 72 "data" | 76 u32 data bytes | 80 PCM
//
// Data past what RIFF's 32-bit sizes hold (4 GiB) makes the JUNK chunk the ds64 chunk, with the
// 64-bit sizes, and both 32-bit sizes 0xFFFFFFFF; nothing else moves:
//
//   0 "RF64" | 4 u32 0xFFFFFFFF | 8 "WAVE" | 12 "ds64" | 16 u32 28 | 20 u64 72+data |
//   28 u64 data bytes | 36 u64 frames | 44 u32 0 (no table) | 48 "fmt " ... as above ... |
//   72 "data" | 76 u32 0xFFFFFFFF
//
// The header goes out with the first decoded frame, whose rate and channel count it takes
// (implicit SBR and PS are only known then), with both sizes at 0xFFFFFFFF ("until the end"),
// and stays so while the data grows: a run killed outright leaves a RIFF file that readers take
// to its end (past 4 GiB, libsndfile only its first 4 GiB). Finish, which a stop by signal also
// runs, writes the real sizes (RIFF or RF64, as the data's length asks) in one write of the 80
// bytes; after a failed write (a full disk) they describe the whole frames that reached the disk.
//
// A pipe, where nothing can be rewritten, gets the canonical 44-byte header with both sizes at
// 0xFFFFFFFF and no JUNK chunk (it could never become ds64):
//
//   0 "RIFF" | 4 u32 0xFFFFFFFF | 8 "WAVE" | 12 "fmt " ... as above from 48 ... |
//   36 "data" | 40 u32 0xFFFFFFFF | 44 PCM
//
// Frames with a different channel count are mixed to the header's count, so the data stays
// consistent.
//
// Each unit is decoded on its own, its bounds taken from the AU table; PCM goes to the file a
// frame at a time.
//
// FAAD2 hands out a mono stream as two equal channels; without parametric stereo in the frame the
// WAV is mono again. FAAD2 also delays its output by one frame: Finish decodes one silent unit to
// push out the last real frame, so N units give N frames of PCM (960, or 1920 with SBR).
//
// A gap (lost super frames) becomes its time of silence, so the audio after it stays in place:
// a silent unit pushes out the last unit before the gap, fading it out; zeros follow; the silent
// unit's own frame, which comes out with the next unit and fades that one in, ends the gap.
//
// With a PCM format given (--pcm RATE:CHANNELS), the header has that format and every frame is
// converted to it (host/sinks/pcm_converter.h), so that one file holds a stream whose format
// changes: at a change the old decoder's last unit and the resampler's rest go out before the new
// decoder's first frame.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "host/sinks/aac_decoder.h"
#include "host/sinks/pcm_converter.h"
#include "host/sinks/unit_sink.h"

namespace korvo::host {

class WavSink final : public UnitSink {
  public:
    // What a RIFF size field leaves for the data after the 72 bytes before it in the 80-byte
    // header.
    static constexpr std::uint64_t kRiffDataLimit = 0xFFFFFFFFu - 72;

    // With `pcm`, every frame is converted to that rate and channel count (PcmConverter), and
    // the sink goes on across changes of the audio format in the same file.
    // `riffDataLimit`: the most data a plain RIFF file takes; more makes it RF64. Tests give a
    // small one.
    explicit WavSink(OutputFile& file, std::optional<PcmFormat> pcm = std::nullopt,
                     std::uint64_t riffDataLimit = kRiffDataLimit);
    ~WavSink() override;

    // Needs a format block with an AudioSpecificConfig (output formats 1, 2 and 3); the
    // default block and that of output format 4 carry none and are refused with a clear text.
    bool Open(std::span<const std::uint8_t> formatBlock) override;
    // Decodes the sample's units in order. A unit that does not decode is left out (the next
    // one is decoded as usual); the sample, like one whose lengths do not fit it, is counted in
    // Totals().undecodable.
    bool Write(std::span<const std::uint8_t> sample, std::int64_t startTime, bool hasTime,
               std::span<const std::int32_t> unitLengths) override;
    // After the first decoded unit: the gap's time as silence at the decoder's rate. FAAD2 has
    // no concealment for a missing unit of plain AAC, so the silent unit above is what stands in
    // for the first one.
    bool Gap(std::int64_t superFrames) override;
    // Only when converting: the last unit of the old format is pushed out (as Finish does) and
    // the resampler's rest with it; a decoder for the new format takes over.
    bool CarriesFormatChanges() const override { return converter != nullptr; }
    bool ChangeFormat(std::span<const std::uint8_t> formatBlock) override;
    // Writes the header if no frame was decoded yet (with the decoder's rate and channels, or
    // the conversion's, and no data), completes the sizes and closes the file.
    bool Finish() override;

  private:
    bool OpenDecoder(std::span<const std::uint8_t> formatBlock);
    // Pushes the last unit's PCM out of the decoder with a silent unit; `held` tells whether
    // the silent unit's own frame now waits in the decoder.
    bool FlushDecoder(bool& held);
    bool WriteHeader(std::uint32_t rate, std::uint32_t channels);
    bool WritePcm(const AacDecoder::Frame& frame);
    // PCM of the decoder's `rate` and `channels`, converted or mixed to the file's format.
    bool EmitPcm(std::span<const std::int16_t> pcm, std::size_t frames, std::uint32_t rate,
                 std::uint32_t channels);
    bool WriteSilence(std::uint64_t frames);
    bool WriteSamples(std::span<const std::int16_t> pcm, std::size_t frames);

    OutputFile& file;
    std::uint64_t riffDataLimit;
    std::unique_ptr<AacDecoder> decoder;  // one per format
    std::unique_ptr<PcmConverter> converter;
    PcmFormat converting;            // the converter's input now; rate 0: not begun
    std::uint8_t channelConfig = 0;  // from the AudioSpecificConfig; 0 when it did not parse
    bool opened = false;
    bool headerWritten = false;
    std::uint64_t dataBytes = 0;
    std::uint64_t unitsInDecoder = 0;  // units the current decoder has taken
    std::uint32_t decodeRate = 0;      // of the last frame decoded
    std::uint32_t decodeChannels = 0;
    std::uint32_t unitFrames = 0;     // its PCM frames
    std::vector<std::int16_t> mixed;  // a frame mixed to the header's channel count
    std::vector<std::int16_t> converted;
};

// A silent raw_data_block for channel configuration 1 (one SCE, 4 bytes) or 2 (one CPE without
// common window, 7 bytes): max_sfb 0, no tools, ID_END. Empty for other configurations.
std::vector<std::uint8_t> SilentAccessUnit(std::uint8_t channelConfig);

// The 44-byte header for `dataBytes` of 16-bit PCM (0xFFFFFFFF: until the end); sizes above the
// 32-bit range are clamped to whole frames. What a pipe gets (and the MPEG audio WAV).
std::vector<std::uint8_t> MakeWavHeader(std::uint32_t rate, std::uint32_t channels,
                                        std::uint64_t dataBytes);

// The 80-byte header of a seekable file (above) for `dataBytes` of 16-bit PCM: RIFF with the JUNK
// chunk up to `riffDataLimit` bytes of data, RF64 with the ds64 chunk past it. Without
// `dataBytes`, the RIFF form with both sizes 0xFFFFFFFF, as written first.
std::vector<std::uint8_t> MakeSeekableWavHeader(
    std::uint32_t rate, std::uint32_t channels, std::optional<std::uint64_t> dataBytes,
    std::uint64_t riffDataLimit = WavSink::kRiffDataLimit);

}  // namespace korvo::host
