#pragma once
// M4A output: an ISO BMFF file (brand "M4A ") with one AAC track.
//
// Each access unit is one sample. The track counts in the rate the configuration says a decoder
// puts out (the SBR rate when SBR is signalled), and a sample lasts the PCM frames one unit gives
// at that rate: 960, or 1920 with SBR (1024 and 2048 without frameLengthFlag). So a unit is 20 ms
// (48 kHz), 30 ms (32 kHz), 40 ms (48 kHz SBR) or 60 ms (32 kHz SBR), and the 2, 3, 4 or 6 units
// of a super frame add up to its 120 ms. The esds carries the format block's AudioSpecificConfig,
// trimmed to its bit length: with output format 3 that says frameLengthFlag 1 and, for SBR
// layouts, explicit SBR with the output rate.
//
// The unit boundaries inside a sample come from the super frame's AU table, so every unit the
// splitter passed becomes a sample, whatever its payload.
//
// Two layouts, by the output:
// - a regular file: the classic layout (host/sinks/m4a/m4a_file_writer.h): the samples in one mdat,
// the
//   moov with the whole sample table after them, written by Finish (korvo-split reaches it also
//   after SIGINT or SIGTERM). The sample table waits in a temporary file, so memory stays flat.
//   Every ISO BMFF reader takes it (ffprobe, FAAD2's faad).
// - a pipe or terminal, which cannot be seeked back: a fragmented MP4 (an empty moov, then a
//   moof/mdat pair about every second), which a reader can play up to any cut. libavformat
//   writes it, from the module libkorvo_m4a.so (host/sinks/m4a/m4a_fragment_module.h) loaded on
//   demand.

#include <cstdint>
#include <memory>
#include <string>

#include "host/sinks/m4a/m4a_file_writer.h"
#include "host/sinks/m4a/m4a_fragment_module.h"
#include "host/sinks/unit_sink.h"

namespace korvo::host {

class M4aSink final : public UnitSink {
  public:
    // `fragmentModule`: the path of libkorvo_m4a.so to load for a pipe; empty: the module
    // beside the program (host/sinks/m4a/m4a_module_loader.h).
    explicit M4aSink(OutputFile& file, std::string fragmentModule = {});
    ~M4aSink() override;
    M4aSink(const M4aSink&) = delete;
    M4aSink& operator=(const M4aSink&) = delete;

    // Needs a format block whose AudioSpecificConfig parses (output formats 1 to 3); the default
    // block and output format 4 carry none and are refused with a clear text. Writes the file
    // header; for a pipe, a module that cannot be loaded is refused here.
    bool Open(std::span<const std::uint8_t> formatBlock) override;
    // One track sample per unit, time stamped by the units and gaps before it (the splitter's
    // stamps run on in 120 ms steps without gaps, so they cannot tell). A sample whose lengths do
    // not fit it is left out and counted in Totals().undecodable. An empty sample writes nothing.
    bool Write(std::span<const std::uint8_t> sample, std::int64_t startTime, bool hasTime,
               std::span<const std::int32_t> unitLengths) override;
    // After the first sample: the sample before the gap lasts the gap's time longer (in a
    // fragmented file the next sample starts later), so readers keep the time line while no data
    // stands for the gap. ffprobe and FAAD2 both count it in the track's duration.
    bool Gap(std::int64_t superFrames) override;
    // Writes the moov (or the last fragment) and closes the file; without Open, only closes.
    bool Finish() override;

    // The track's timescale (Hz) and the ticks of it per access unit, once opened.
    std::uint32_t Timescale() const { return timescale; }
    std::uint32_t UnitDuration() const { return unitDuration; }

  private:
    bool FailFragment(const char* text);
    static std::int32_t WriteFragmentBytes(void* self, const std::uint8_t* data, std::int32_t size);

    OutputFile& file;
    std::string fragmentModulePath;
    std::unique_ptr<M4aFileWriter> classic;
    const KorvoFragmentModule* fragmentModule = nullptr;
    KorvoFragmentWriter* fragments = nullptr;
    std::uint32_t timescale = 0;
    std::uint32_t unitDuration = 0;
    std::int64_t ticks = 0;            // the track's time so far
    std::int64_t pendingGapTicks = 0;  // a gap before the next fragment sample
    bool opened = false;
    bool finished = false;
};

}  // namespace korvo::host
