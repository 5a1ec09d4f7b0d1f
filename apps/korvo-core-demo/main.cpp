// korvo-core-demo: builds a valid super frame of each layout, damages one, runs them through the
// processing core and prints what it found: layout, AUs, acceptance, captured parameters and the
// output format blocks.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/au_crc.h"
#include "core/audio_format_builder.h"
#include "core/detail/au_crc_paths.h"
#include "core/super_frame_parser.h"

namespace {

struct Layout {
    const char* name;
    std::uint8_t dacRate, sbrFlag, channelMode;
    int s;
};

// A super frame of 110·s bytes: capture marker, header, evenly split AUs with correct CRCs.
std::vector<std::uint8_t> BuildFrame(const Layout& l) {
    const int n = l.dacRate ? (l.sbrFlag ? 3 : 6) : (l.sbrFlag ? 2 : 4);
    const int header = l.dacRate ? (l.sbrFlag ? 6 : 11) : (l.sbrFlag ? 5 : 8);
    std::vector<std::uint8_t> f(static_cast<std::size_t>(110 * l.s), 0);
    f[0] = 0x00;
    f[1] = 0xFF;
    f[2] = static_cast<std::uint8_t>((l.dacRate << 6) | (l.sbrFlag << 5) | (l.channelMode << 4));
    const int room = 110 * l.s - header - 2 * n;
    std::uint32_t state = 2024;
    int start = header;
    for (int i = 0; i < n; ++i) {
        const int length = room / n + (i < room % n ? 1 : 0);
        if (i > 0) {
            std::uint8_t* p = f.data() + 3 + (i - 1) * 3 / 2;
            if (i & 1) {
                p[0] = static_cast<std::uint8_t>(start >> 4);
                p[1] = static_cast<std::uint8_t>((p[1] & 0x0F) | ((start & 0xF) << 4));
            } else {
                p[0] = static_cast<std::uint8_t>((p[0] & 0xF0) | (start >> 8));
                p[1] = static_cast<std::uint8_t>(start & 0xFF);
            }
        }
        for (int k = 0; k < length; ++k) {
            state = state * 1664525u + 1013904223u;
            f[static_cast<std::size_t>(start + k)] = static_cast<std::uint8_t>(state >> 24);
        }
        const std::uint16_t crc = static_cast<std::uint16_t>(~AuCrcRegister(&f[start], length));
        f[static_cast<std::size_t>(start + length)] = static_cast<std::uint8_t>(crc >> 8);
        f[static_cast<std::size_t>(start + length + 1)] = static_cast<std::uint8_t>(crc & 0xFF);
        start += length + 2;
    }
    return f;
}

void PrintHex(const std::uint8_t* bytes, int length) {
    for (int i = 0; i < length; ++i) {
        std::printf("%s%02X", (i % 22 == 0) ? (i ? "\n      " : "") : " ", bytes[i]);
    }
    std::printf("\n");
}

void Parse(const char* title, const std::vector<std::uint8_t>& frame) {
    SuperFrameParser parser;
    parser.RequestHeaderCapture(1);
    const auto length = static_cast<std::int32_t>(frame.size());
    AccessUnitDirectory directory;
    ReadAccessUnitDirectory(frame.data(), length, &directory);

    std::int32_t outLength = 0;
    const std::int32_t result = parser.ParseSuperFrame(frame.data(), length, &outLength);
    std::printf("%s: %d bytes, byte 2 = 0x%02X, %d AUs, lengths", title, length, frame[2],
                directory.auCount);
    for (int i = 0; i < directory.auCount; ++i) {
        std::printf(" %d", directory.auLength[i]);
    }
    if (result == 1) {
        std::printf("\n  accepted: %d bytes of AUs\n", outLength);
    } else {
        std::printf("\n  rejected\n");
    }
    const StreamParams& p = parser.GetStreamParams();
    std::printf(
        "  captured %d: firstAuLength %d, sampleRateIndex %d (%u Hz), channels %d, "
        "dacRate %d, sbrFlag %d\n",
        parser.GetHeaderCaptured(), p.firstAuLength, p.sampleRateIndex,
        p.sampleRateIndex < 13 ? AacSampleRateTable[p.sampleRateIndex] : 0, p.channels, p.dacRate,
        p.sbrFlag);
    for (std::uint8_t format = 1; format <= 4; ++format) {
        std::uint8_t block[kExtendedFormatBlockSize];
        const std::int32_t n = BuildFormatBlock(p, format, block);
        std::printf("  format %d (%d bytes): ", format, n);
        PrintHex(block, n);
    }
}

}  // namespace

int main() {
    std::printf("AU CRC path: %s\n\n", AuCrcPathName(ChosenAuCrcPath()));
    const Layout layouts[] = {
        {"2 AUs (dac_rate 0, sbr_flag 1, mono, 24 kbit/s)", 0, 1, 0, 3},
        {"3 AUs (dac_rate 1, sbr_flag 1, stereo, 72 kbit/s)", 1, 1, 1, 9},
        {"4 AUs (dac_rate 0, sbr_flag 0, stereo, 48 kbit/s)", 0, 0, 1, 6},
        {"6 AUs (dac_rate 1, sbr_flag 0, stereo, 128 kbit/s)", 1, 0, 1, 16},
    };
    for (const Layout& l : layouts) {
        Parse(l.name, BuildFrame(l));
        std::printf("\n");
    }
    std::vector<std::uint8_t> damaged = BuildFrame(layouts[3]);
    damaged[500] ^= 0x10;  // one bit inside the second AU
    Parse("6 AUs with one flipped bit in AU 1", damaged);

    std::uint8_t block[kFormatBlockSize];
    std::printf("\ndefault format block (any other selector): ");
    PrintHex(block, BuildFormatBlock(StreamParams{}, 0, block));
    return 0;
}
