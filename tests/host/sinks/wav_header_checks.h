#pragma once
// Checks of the 80-byte header the WAV sinks write to a seekable file, shared by the tests of the
// DAB+ and the DAB (MPEG) WAV, and the file-size limit those tests write under:
//
//   0 RIFF|RF64  4 size  8 WAVE  12 JUNK|ds64 (28 bytes: RIFF size, data size, frames, table)
//   48 fmt chunk  72 data  76 data size     80 PCM
//
// Not finished (a killed run): RIFF with the streaming sizes 0xFFFFFFFF. Finished within RIFF's
// sizes: JUNK kept and the sizes in place; past them: RF64, the sizes in ds64.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

namespace korvo_test {

// The files this process writes limited to `bytes` (RLIM_INFINITY: as they were), a write past
// the limit failing instead of raising SIGXFSZ, until Lift or the end of the scope.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved);
        rlimit limited = saved;
        limited.rlim_cur = bytes;
        oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() { Lift(); }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    void Lift() {
        if (lifted) {
            return;
        }
        lifted = true;
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, oldHandler);
    }

  private:
    rlimit saved{};
    void (*oldHandler)(int) = SIG_DFL;
    bool lifted = false;
};

inline std::uint32_t WavU32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}
inline std::uint64_t WavU64(const std::vector<std::uint8_t>& b, std::size_t at) {
    return WavU32(b, at) | (std::uint64_t{WavU32(b, at + 4)} << 32);
}

// `wav` starts with `id`'s header for `dataBytes` of 16-bit stereo PCM (4 bytes a frame).
inline void ExpectSeekableWavHeader(const std::vector<std::uint8_t>& wav, const std::string& id,
                                    std::uint64_t dataBytes, bool finished) {
    ASSERT_GE(wav.size(), 80u);
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), id);
    const std::string chunks(wav.begin() + 8, wav.begin() + 16);
    if (!finished) {
        EXPECT_EQ(chunks, "WAVEJUNK");
        EXPECT_EQ(WavU32(wav, 4), 0xFFFFFFFFu);
        EXPECT_EQ(WavU32(wav, 76), 0xFFFFFFFFu);
    } else if (id == "RIFF") {
        EXPECT_EQ(chunks, "WAVEJUNK");
        EXPECT_EQ(WavU32(wav, 4), 72 + dataBytes);
        EXPECT_EQ(WavU32(wav, 76), dataBytes);
    } else {
        EXPECT_EQ(chunks, "WAVEds64");
        EXPECT_EQ(WavU32(wav, 4), 0xFFFFFFFFu);
        EXPECT_EQ(WavU32(wav, 16), 28u);
        EXPECT_EQ(WavU64(wav, 20), 72 + dataBytes);  // RIFF size
        EXPECT_EQ(WavU64(wav, 28), dataBytes);
        EXPECT_EQ(WavU64(wav, 36), dataBytes / 4);  // frames
        EXPECT_EQ(WavU32(wav, 44), 0u);             // no table
        EXPECT_EQ(WavU32(wav, 76), 0xFFFFFFFFu);
    }
}

// `wav` has the fmt chunk, the data chunk's id and the PCM of `riff` in the same places.
inline void ExpectSameFormatAndPcm(const std::vector<std::uint8_t>& wav,
                                   const std::vector<std::uint8_t>& riff) {
    EXPECT_TRUE(std::equal(wav.begin() + 48, wav.begin() + 76, riff.begin() + 48))
        << "fmt and the data chunk's id as in RIFF";
    EXPECT_TRUE(std::equal(wav.begin() + 80, wav.end(), riff.begin() + 80))
        << "the same PCM in the same place";
}

}  // namespace korvo_test
