#pragma once
// The consumer end of a DAB (MPEG Layer II) service: its MPEG audio frames, as the sub-channel's
// frame sync delivers them (every one with a confirmed Layer II header; CRC failures flagged), into
// a container:
//
//   raw (.mp2)  the frames back to back, exactly as the sub-channel carries them, those failing
//               their CRC included: what a player or another decoder reads as an MP2 stream
//   WAV         16-bit PCM decoded with libmpg123 at the first frame's rate and channel count;
//               a frame failing its CRC (its bit allocation or scale factors are damaged) is
//               muted: its 1152 samples are written as silence, as a receiver conceals it, so
//               the timing stays; so are the frames lost before a frame (Gap). The header is the
//               DAB+ WAV's (host/sinks/wav_sink.h): in a seekable file 80 bytes with a JUNK chunk
//               that becomes ds64 (RF64) when the data passes 4 GiB, streaming sizes 0xFFFFFFFF
//               until Finish; in a pipe 44 bytes
//
// Order of calls: Open once (with the first frame's header), Write per frame, Finish once (also
// after an interrupt). After any call has returned false, Error() holds one line and later calls
// do nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "host/sinks/audio_sink.h"
#include "input/mpeg/mpeg_audio_frame.h"

namespace korvo::host {

class OutputFile;

struct MpegSinkTotals {
    std::uint64_t frames = 0;       // frames given to Write
    std::uint64_t bytes = 0;        // their bytes
    std::uint64_t crcFailures = 0;  // of those, frames failing their CRC
    std::uint64_t concealed =
        0;  // WAV: frames muted after a CRC failure, or refused by the decoder
    std::uint64_t pcmFrames = 0;  // PCM frames written (WAV)
    std::uint64_t keptGaps = 0;   // WAV: lost frames whose time was written as silence
    std::uint32_t pcmSampleRate = 0;
    std::uint32_t pcmChannels = 0;
};

class MpegAudioSink {
  public:
    virtual ~MpegAudioSink() = default;

    // `first` is the header of the stream's first frame. False when the container cannot be
    // written for it.
    virtual bool Open(const korvo::input::MpegAudioHeader& first) = 0;
    // One frame of header.frameBytes bytes and its CRC check.
    virtual bool Write(std::span<const std::uint8_t> frame,
                       const korvo::input::MpegAudioHeader& header,
                       korvo::input::MpegCrcStatus crc) = 0;
    // `frames` frames of the stream were lost before the next Write. WAV keeps their time as
    // silence (once it has written PCM: its time line starts with the first frame), after the PCM
    // of every frame written before; raw writes nothing for them. False only when a write fails.
    virtual bool Gap(std::uint64_t frames) {
        (void)frames;
        return error.empty();
    }
    // Completes the container (the WAV header) and closes the output. Safe after any failure and
    // without Open.
    virtual bool Finish() = 0;
    // The output goes on in another file from the frame written next on (segments): once all
    // before that frame is out, the file is completed and closed and `reopen` called, which opens
    // the next one on the same OutputFile (false: the sink fails with the file's error). Raw
    // does this at once; WAV when the decoder gives that frame's PCM (a frame later), or at
    // Finish. The decoder goes on across the cut, so the files hold the PCM of one decode.
    virtual bool CutBeforeNext(std::function<bool()> reopen) = 0;

    const std::string& Error() const { return error; }
    const MpegSinkTotals& Totals() const { return totals; }

  protected:
    bool Fail(std::string text) {
        if (error.empty()) {
            error = std::move(text);
        }
        return false;
    }
    void Count(std::span<const std::uint8_t> frame, korvo::input::MpegCrcStatus crc);

    std::string error;
    MpegSinkTotals totals;
};

// The sink for `container` (raw or WAV) writing to `file` (owned and opened by the caller, closed
// by Finish); null for a container that cannot hold MPEG audio (LOAS, M4A).
std::unique_ptr<MpegAudioSink> MakeMpegAudioSink(Container container, OutputFile& file);
// The same with the most data a WAV file takes as RIFF before it becomes RF64
// (WavSink::kRiffDataLimit above); tests give a small one.
std::unique_ptr<MpegAudioSink> MakeMpegAudioSink(Container container, OutputFile& file,
                                                 std::uint64_t riffDataLimit);

}  // namespace korvo::host
