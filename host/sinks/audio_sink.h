#pragma once
// The consumer end of korvo-split: takes the splitter's output samples (one per accepted super
// frame, its access units back to back, no CRCs) and writes them into a container. The graph's
// sink filter and the --fast loop drive the same sink classes, so both give the same bytes.
//
// Each sample comes with the lengths of its access units, from the super frame's AU table (see
// host/feed/access_units.h): the sinks that need single units (wav, loas, m4a) split by them.
//
// A sample may follow a gap: super frames that were lost before it (host/jobs/time_line.h). Gap
// says so before the sample's Write; WAV and M4A keep the gap's time, the others write nothing for
// it.
//
// Order of calls: Open once, Gap and Write per sample, Finish once (also after an interrupt).
// After any call has returned false, Error() holds one line for the user and further calls do
// nothing.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "host/sinks/pcm_converter.h"

namespace korvo::host {

class OutputFile;

struct SinkTotals {
    std::uint64_t samples = 0;        // samples given to Write, empty ones included
    std::uint64_t sampleBytes = 0;    // their bytes: the access units delivered
    std::uint64_t decodedUnits = 0;   // access units written (loas, m4a) or decoded (wav)
    std::uint64_t undecodable = 0;    // samples with a unit left out: lengths that do not fit the
                                      // sample (not raw), a unit that does not decode (wav)
    std::uint64_t pcmFrames = 0;      // PCM frames written (wav)
    std::uint32_t pcmSampleRate = 0;  // of the written PCM (wav)
    std::uint32_t pcmChannels = 0;
    std::uint64_t keptGaps = 0;  // super frames of gaps kept as time (wav: silence; m4a)
    double seconds = 0;          // the audio the output holds, kept gaps included: the units'
                                 // time (raw: 120 ms per sample; wav: the PCM frames written)
};

class AudioSink {
  public:
    virtual ~AudioSink() = default;

    // `formatBlock` is the output media type's format block (a WAVEFORMATEX and, for output
    // formats 1 to 3, the AudioSpecificConfig from byte 18, cbSize bytes long). False when the
    // container cannot be written with it.
    virtual bool Open(std::span<const std::uint8_t> formatBlock) = 0;

    // One output sample. An empty sample (payload off) writes nothing. `startTime` is in 100 ns
    // units and valid only when `hasTime`. `unitLengths` are the sample's access units' lengths,
    // in order; a sink that needs them leaves out a sample they do not fit (Totals().undecodable).
    virtual bool Write(std::span<const std::uint8_t> sample, std::int64_t startTime, bool hasTime,
                       std::span<const std::int32_t> unitLengths) = 0;

    // The time of `superFrames` super frames (120 ms each) passed without a sample, just before
    // the next Write. The sinks that keep time (WAV: silence; M4A: the sample before lasts
    // longer) keep it once they have written a unit: their time line starts with it. False only
    // when a write fails.
    virtual bool Gap(std::int64_t superFrames) {
        (void)superFrames;
        return error.empty();
    }

    // True when the container goes on across a change of the audio format
    // (host/jobs/format_change.h) in the same output: raw, LOAS (whose every frame carries its
    // configuration). A WAV or M4A file has one format; for a change its caller starts another
    // output.
    virtual bool CarriesFormatChanges() const { return false; }
    // Where CarriesFormatChanges: the samples from the next one on need `formatBlock`. False with
    // Error() when it does not suit the container (or the sink cannot change).
    virtual bool ChangeFormat(std::span<const std::uint8_t> formatBlock) {
        (void)formatBlock;
        return Fail("this output cannot change its audio format");
    }

    // Completes the container (the WAV header) and closes the output. Safe to call once after
    // any failure, and without Open.
    virtual bool Finish() = 0;

    const std::string& Error() const { return error; }
    const SinkTotals& Totals() const { return totals; }

  protected:
    bool Fail(std::string text) {
        if (error.empty()) {
            error = std::move(text);
        }
        return false;
    }

    std::string error;
    SinkTotals totals;
};

enum class Container { kRaw, kWav, kLoas, kM4a };

// The sink for `container`, writing to `file` (owned by the caller, opened by the caller, closed
// by Finish). `pcm`: the format a WAV converts every part to (host/sinks/pcm_converter.h).
std::unique_ptr<AudioSink> MakeAudioSink(Container container, OutputFile& file,
                                         std::optional<PcmFormat> pcm = std::nullopt);

}  // namespace korvo::host
