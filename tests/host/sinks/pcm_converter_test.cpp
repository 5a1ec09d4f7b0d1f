#include "host/sinks/pcm_converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace korvo::host;

namespace {

// `frames` of a `hz` tone at `rate`, interleaved over `channels` (the same in each).
std::vector<std::int16_t> Tone(double hz, std::uint32_t rate, std::uint32_t channels,
                               std::size_t frames) {
    std::vector<std::int16_t> pcm(frames * channels);
    for (std::size_t f = 0; f < frames; ++f) {
        const auto v = static_cast<std::int16_t>(
            std::lround(16000 * std::sin(2 * 3.14159265358979 * hz * f / rate)));
        for (std::uint32_t c = 0; c < channels; ++c) {
            pcm[f * channels + c] = v;
        }
    }
    return pcm;
}

// Upward crossings of zero in the first channel: a tone's frequency times its seconds.
int Crossings(const std::vector<std::int16_t>& pcm, std::uint32_t channels) {
    int n = 0;
    for (std::size_t i = channels; i < pcm.size(); i += channels) {
        n += pcm[i - channels] < 0 && pcm[i] >= 0;
    }
    return n;
}

// At the target's rate the samples stay exact, only mixed: stereo to mono by the mean, mono to
// stereo by copying.
TEST(PcmConverter, EqualRatesPassTheSamplesThroughOnlyMixed) {
    PcmConverter mono({48000, 1});
    ASSERT_TRUE(mono.Begin(48000, 2));
    std::vector<std::int16_t> out;
    ASSERT_TRUE(mono.Convert(std::vector<std::int16_t>{100, 300, -7, -9, 32767, 32767}, 3, out));
    ASSERT_TRUE(mono.Flush(out));
    EXPECT_EQ(out, (std::vector<std::int16_t>{200, -8, 32767}));

    PcmConverter stereo({32000, 2});
    ASSERT_TRUE(stereo.Begin(32000, 1));
    out.clear();
    ASSERT_TRUE(stereo.Convert(std::vector<std::int16_t>{5, -6}, 2, out));
    EXPECT_EQ(out, (std::vector<std::int16_t>{5, 5, -6, -6}));
}

// Each part from Begin to Flush comes out exactly as long as its time at the target's rate, fed
// in pieces of any size, and a tone keeps its pitch; a second part at another rate likewise.
TEST(PcmConverter, ResamplesEachPartToItsExactLength) {
    struct Part {
        std::uint32_t rate;
        std::uint32_t channels;
        std::size_t frames;
        std::size_t piece;
    };
    const Part parts[] = {{32000, 1, 32000, 1920}, {48000, 2, 24000, 960}, {24000, 2, 7777, 1000}};
    PcmConverter converter({44100, 2});
    for (const Part& part : parts) {
        SCOPED_TRACE(part.rate);
        const auto tone = Tone(441, part.rate, part.channels, part.frames);
        ASSERT_TRUE(converter.Begin(part.rate, part.channels));
        std::vector<std::int16_t> out;
        for (std::size_t at = 0; at < part.frames; at += part.piece) {
            const std::size_t n = std::min(part.piece, part.frames - at);
            ASSERT_TRUE(converter.Convert(std::span(tone).subspan(at * part.channels), n, out));
        }
        ASSERT_TRUE(converter.Flush(out)) << converter.Error();
        const std::size_t expected = (part.frames * 44100 + part.rate / 2) / part.rate;
        EXPECT_EQ(out.size(), expected * 2);
        const double seconds = static_cast<double>(part.frames) / part.rate;
        EXPECT_NEAR(Crossings(out, 2), 441 * seconds, 2);
    }
}

TEST(PcmConverter, RefusesWhatItCannotConvert) {
    PcmConverter converter({48000, 2});
    std::vector<std::int16_t> out;
    EXPECT_FALSE(converter.Convert(std::vector<std::int16_t>(4), 2, out));  // no Begin
    EXPECT_FALSE(converter.Begin(48000, 6));  // and after the first error, nothing more
    EXPECT_FALSE(converter.Error().empty());
    PcmConverter three({48000, 3});
    EXPECT_FALSE(three.Begin(48000, 2));
}

}  // namespace
