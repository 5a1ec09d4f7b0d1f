#pragma once
// Mid-stream changes of the audio format. A DAB+ stream may change its layout, rate, SBR, PS or
// channel mode at any super frame; header byte 2 says which it carries:
//
//   byte 2:  rfa (1) | dac_rate (1) | sbr_flag (1) | aac_channel_mode (1) | ps_flag (1) |
//            mpeg_surround_config (3)
//
// The four bits in the middle make the format (the splitter's format block follows dac_rate,
// sbr_flag and the channel mode; PS changes what a decoder puts out). The reading side (the
// source filter, the --fast loop) watches them; a change makes the host capture the stream
// parameters again and reconnect the splitter's output with the new format block, and the sink
// goes on with it or starts its next part (host/jobs/split_job.h).

#include <cstdint>
#include <span>
#include <string>

#include "input/source/super_frame_source.h"

namespace korvo::host {

// dac_rate, sbr_flag, aac_channel_mode and ps_flag of header byte 2.
inline constexpr std::uint8_t kFormatBits = 0x78;

// Tells the super frames that begin another format from those that go on with the current one.
class FormatWatch {
  public:
    // The next super frame sets the current format (the start of the output pass).
    void Reset() { known = false; }

    // True when `superFrame` begins a format other than the current one; it is the current one
    // then. Only a super frame that RS left without uncorrectable codewords counts, so that a
    // damaged header, which the firecode let through, does not split the output; the first one
    // after Reset sets the format whatever its state. A frame too short for a header changes
    // nothing.
    bool Changes(std::span<const std::uint8_t> superFrame,
                 const korvo::input::SuperFrameStats& stats) {
        if (superFrame.size() < 3) {
            return false;
        }
        const std::uint8_t format = superFrame[2] & kFormatBits;
        if (!known) {
            known = true;
            current = format;
            return false;
        }
        if (format == current || stats.rsUncorrectableCodewords > 0) {
            return false;
        }
        current = format;
        return true;
    }

  private:
    bool known = false;
    std::uint8_t current = 0;
};

// One change, as the run reports it.
struct FormatChange {
    std::int64_t superFrame = 0;  // the first super frame of the new format, by its position in
                                  // the stream's time (host/jobs/time_line.h)
    std::uint8_t headerByte = 0;  // its header byte 2
    std::string output;           // the output that holds the new format: the same, or the part
};

// "48 kHz stereo, AAC LC, 6 access units per super frame"; "32 kHz mono, HE-AAC (SBR), 2 ...";
// "48 kHz stereo, HE-AAC v2 (SBR and PS), 3 ...", from header byte 2.
std::string DescribeFormat(std::uint8_t headerByte);

// The name of part `part` (2, 3, ...) of the output `path`: the part number before the
// extension ("radio.wav" -> "radio.2.wav", "out" -> "out.2"), in the same directory.
std::string PartPath(const std::string& path, int part);

}  // namespace korvo::host
