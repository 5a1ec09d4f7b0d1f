// The MPEG audio sinks. The WAV sink decodes with libmpg123 fed one frame at a time. The decoder
// holds the first frame back until it has seen the next header, so PCM comes out a frame late at
// the start; the CRC results wait in a small ring for their frame's PCM, which is how a failed
// frame's samples are found again to be muted.
#include "host/sinks/mp2_sink.h"

#include <mpg123.h>

#include <algorithm>
#include <array>
#include <bit>
#include <deque>
#include <mutex>
#include <vector>

#include "host/sinks/output_file.h"
#include "host/sinks/wav_sink.h"

namespace korvo::host {

using korvo::input::MpegAudioHeader;
using korvo::input::MpegCrcStatus;

namespace {

constexpr std::uint64_t kUnknownSize = 0xFFFFFFFFu;
constexpr int kSamplesPerFrame = 1152;

// Why the next file of a cut could not be opened; the caller may have said so itself.
std::string NextFileError(const OutputFile& file) {
    return file.Error().empty() ? "the next file could not be opened" : file.Error();
}

class Mp2FileSink final : public MpegAudioSink {
  public:
    explicit Mp2FileSink(OutputFile& file) : file(file) {}

    bool Open(const MpegAudioHeader&) override {
        return file.IsOpen() ? true : Fail("output is not open");
    }

    bool Write(std::span<const std::uint8_t> frame, const MpegAudioHeader&,
               MpegCrcStatus crc) override {
        if (!error.empty()) {
            return false;
        }
        Count(frame, crc);
        return file.Write(frame) ? true : Fail(file.Error());
    }

    bool Finish() override { return file.Close() ? error.empty() : Fail(file.Error()); }

    bool CutBeforeNext(std::function<bool()> reopen) override {
        if (!error.empty()) {
            return false;
        }
        if (!file.Close()) {
            return Fail(file.Error());
        }
        return reopen() ? true : Fail(NextFileError(file));
    }

  private:
    OutputFile& file;
};

class Mp2WavSink final : public MpegAudioSink {
  public:
    Mp2WavSink(OutputFile& file, std::uint64_t riffDataLimit)
        : file(file), riffDataLimit(riffDataLimit) {}
    ~Mp2WavSink() override {
        if (decoder != nullptr) {
            mpg123_delete(decoder);
        }
    }

    bool Open(const MpegAudioHeader& first) override {
        if (!file.IsOpen()) {
            return Fail("output is not open");
        }
        static std::once_flag initialised;
        std::call_once(initialised, [] { mpg123_init(); });
        int code = MPG123_OK;
        decoder = mpg123_new(nullptr, &code);
        if (decoder == nullptr) {
            return Fail(std::string("cannot start the MPEG audio decoder: ") +
                        mpg123_plain_strerror(code));
        }
        // One output format for the whole file: the first frame's rate and channel count, a
        // frame with another channel count mixed or doubled to it.
        rate = static_cast<std::uint32_t>(first.sampleRateHz);
        channels = static_cast<std::uint32_t>(first.Channels());
        const long flags = MPG123_QUIET | (channels == 1 ? MPG123_MONO_MIX : MPG123_FORCE_STEREO);
        if (mpg123_param(decoder, MPG123_FLAGS, flags, 0) != MPG123_OK ||
            mpg123_format_none(decoder) != MPG123_OK ||
            mpg123_format(decoder, static_cast<long>(rate),
                          channels == 1 ? MPG123_MONO : MPG123_STEREO,
                          MPG123_ENC_SIGNED_16) != MPG123_OK ||
            mpg123_open_feed(decoder) != MPG123_OK) {
            return Fail(std::string("cannot set up the MPEG audio decoder: ") +
                        mpg123_strerror(decoder));
        }
        totals.pcmSampleRate = rate;
        totals.pcmChannels = channels;
        opened = true;
        return WriteOpeningHeader();
    }

    bool Write(std::span<const std::uint8_t> frame, const MpegAudioHeader&,
               MpegCrcStatus crc) override {
        if (!error.empty()) {
            return false;
        }
        if (!opened) {
            return Fail("the WAV output was not opened");
        }
        Count(frame, crc);
        pending[(fed++) % pending.size()] = crc == MpegCrcStatus::kMismatch;
        if (mpg123_feed(decoder, frame.data(), frame.size()) != MPG123_OK) {
            return Fail(std::string("the MPEG audio decoder failed: ") + mpg123_strerror(decoder));
        }
        return Drain();
    }

    bool Gap(std::uint64_t frames) override {
        if (!error.empty()) {
            return false;
        }
        if (frames > 0 && opened && fed > 0) {
            gaps.push_back({fed, frames});
        }
        return true;
    }

    bool Finish() override {
        if (opened && error.empty()) {
            Drain();
        }
        // Gaps before a frame whose PCM the decoder kept: their time still ends the stream.
        if (opened && error.empty()) {
            WriteGapsBefore(fed);
        }
        if (reopen && error.empty()) {
            Cut();  // the stream ended before the next file's first PCM: it is a WAV without any
        }
        return CompleteAndClose();
    }

    bool CutBeforeNext(std::function<bool()> next) override {
        if (!error.empty()) {
            return false;
        }
        if (!opened) {
            return Fail("the WAV output was not opened");
        }
        if (reopen) {
            Cut();  // a cut still waiting (segments shorter than a frame): it comes first
        }
        reopen = std::move(next);
        cutAt = fed;
        return error.empty();
    }

  private:
    // Completes the WAV header from what was written, and closes the file.
    bool CompleteAndClose() {
        if (opened && file.Seekable()) {
            file.Flush();  // a disk that fills up with the last bytes shows in Failed()
            std::uint64_t data = dataBytes;
            if (file.Failed()) {
                const std::uint64_t onDisk = file.SizeOnDisk();
                const std::uint64_t frame = channels * 2u;
                data =
                    onDisk > headerBytes && frame != 0 ? (onDisk - headerBytes) / frame * frame : 0;
            }
            // RIFF up to the limit, RF64 past it, in the 80 bytes written first.
            if (!file.WriteAt(0, MakeSeekableWavHeader(rate, channels, data, riffDataLimit))) {
                Fail(file.Error());
            }
        }
        if (!file.Close()) {
            Fail(file.Error());
        }
        return error.empty();
    }

    // The cut asked for by CutBeforeNext: this file completed, the next opened with its header.
    bool Cut() {
        const std::function<bool()> next = std::move(reopen);
        reopen = nullptr;
        if (!CompleteAndClose()) {
            return false;
        }
        dataBytes = 0;
        if (!next()) {
            return Fail(NextFileError(file));
        }
        return WriteOpeningHeader();
    }

    // As the DAB+ WAV: a seekable file keeps room for the ds64 chunk, a pipe cannot use it.
    bool WriteOpeningHeader() {
        const auto header = file.Seekable() ? MakeSeekableWavHeader(rate, channels, std::nullopt)
                                            : MakeWavHeader(rate, channels, kUnknownSize);
        headerBytes = header.size();
        return file.Write(header) ? true : Fail(file.Error());
    }

    // Writes the PCM of every frame the decoder can give now.
    bool Drain() {
        for (;;) {
            off_t number = 0;
            unsigned char* audio = nullptr;
            std::size_t bytes = 0;
            const int result = mpg123_decode_frame(decoder, &number, &audio, &bytes);
            if (result == MPG123_NEW_FORMAT) {
                continue;
            }
            if (result == MPG123_NEED_MORE) {
                return true;
            }
            if (result != MPG123_OK) {
                // A frame the decoder refuses (its data does not fit its header): it gives no
                // PCM, and the decoder takes up again with the frames fed next.
                ++totals.concealed;
                return true;
            }
            // A gap before this frame stays with the file of the frame before it, as a cut
            // asked for with it comes after it.
            if (!WriteGapsBefore(decoded)) {
                return false;
            }
            if (reopen && decoded >= cutAt && !Cut()) {
                return false;
            }
            const bool mute = decoded < fed && pending[decoded % pending.size()];
            ++decoded;
            if (!WritePcm(std::span(audio, bytes), mute)) {
                return false;
            }
        }
    }

    // The silence of the gaps recorded before frame `index` (counted as `fed`).
    bool WriteGapsBefore(std::uint64_t index) {
        while (!gaps.empty() && gaps.front().beforeFrame <= index) {
            const std::uint64_t frames = gaps.front().frames;
            gaps.pop_front();
            const std::size_t frameBytes = channels * 2u;
            const std::uint64_t samplesPerFrame = kSamplesPerFrame;
            silence.assign(static_cast<std::size_t>(samplesPerFrame) * frameBytes, 0);
            for (std::uint64_t i = 0; i < frames; ++i) {
                totals.pcmFrames += samplesPerFrame;
                dataBytes += silence.size();
                if (!file.Write({silence.data(), silence.size()})) {
                    return Fail(file.Error());
                }
            }
            totals.keptGaps += frames;
        }
        return true;
    }

    bool WritePcm(std::span<const unsigned char> pcm, bool mute) {
        const std::size_t frameBytes = channels * 2u;
        if (frameBytes == 0 || pcm.empty()) {
            return true;
        }
        if (mute) {
            ++totals.concealed;
            silence.assign(pcm.size(), 0);
            pcm = silence;
        }
        if constexpr (std::endian::native != std::endian::little) {
            swapped.assign(pcm.begin(), pcm.end());
            for (std::size_t i = 0; i + 1 < swapped.size(); i += 2) {
                std::swap(swapped[i], swapped[i + 1]);
            }
            pcm = swapped;
        }
        totals.pcmFrames += pcm.size() / frameBytes;
        dataBytes += pcm.size();
        return file.Write({reinterpret_cast<const std::uint8_t*>(pcm.data()), pcm.size()})
                   ? true
                   : Fail(file.Error());
    }

    OutputFile& file;
    mpg123_handle* decoder = nullptr;
    bool opened = false;
    std::uint32_t rate = 0;
    std::uint32_t channels = 0;
    std::uint64_t dataBytes = 0;
    std::uint64_t riffDataLimit;
    std::uint64_t headerBytes = 0;  // 80 in a seekable file (room for ds64), else 44
    // CRC failures of the frames fed but not yet decoded (the decoder is at most a frame behind).
    std::array<bool, 16> pending{};
    std::uint64_t fed = 0;
    std::uint64_t decoded = 0;
    // A cut asked for: before the PCM of frame `cutAt` (counted as `fed`).
    std::function<bool()> reopen;
    std::uint64_t cutAt = 0;
    // Lost frames before frame `beforeFrame` (counted as `fed`), written as silence before its
    // PCM.
    struct PendingGap {
        std::uint64_t beforeFrame;
        std::uint64_t frames;
    };
    std::deque<PendingGap> gaps;
    std::vector<unsigned char> silence;
    std::vector<unsigned char> swapped;
};

}  // namespace

void MpegAudioSink::Count(std::span<const std::uint8_t> frame, MpegCrcStatus crc) {
    ++totals.frames;
    totals.bytes += frame.size();
    if (crc == MpegCrcStatus::kMismatch) {
        ++totals.crcFailures;
    }
}

std::unique_ptr<MpegAudioSink> MakeMpegAudioSink(Container container, OutputFile& file) {
    return MakeMpegAudioSink(container, file, WavSink::kRiffDataLimit);
}

std::unique_ptr<MpegAudioSink> MakeMpegAudioSink(Container container, OutputFile& file,
                                                 std::uint64_t riffDataLimit) {
    switch (container) {
        case Container::kRaw:
            return std::make_unique<Mp2FileSink>(file);
        case Container::kWav:
            return std::make_unique<Mp2WavSink>(file, riffDataLimit);
        case Container::kLoas:
        case Container::kM4a:
            break;
    }
    return nullptr;
}

}  // namespace korvo::host
