// Parses one DAB+ super frame with an installed Korvo core and checks what comes out: the access
// units without their CRCs, the captured stream parameters, and the AudioSpecificConfig of output
// format 3. Exits 0 when everything matches.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/audio_format_builder.h"
#include "core/super_frame_parser.h"
#include "korvo_version.h"

namespace {

// CRC-16/0x1021, preset 0xFFFF, stored inverted and high byte first: written here from the
// definition, so that the check does not lean on the library it checks.
std::uint16_t AuCrc(const std::uint8_t* p, int n) {
    std::uint16_t reg = 0xFFFF;
    for (int i = 0; i < n; ++i) {
        reg ^= static_cast<std::uint16_t>(p[i] << 8);
        for (int b = 0; b < 8; ++b) {
            reg = static_cast<std::uint16_t>(reg & 0x8000 ? (reg << 1) ^ 0x1021 : reg << 1);
        }
    }
    return static_cast<std::uint16_t>(~reg);
}

// A 6-AU super frame (48 kHz AAC LC, stereo): header with the "verified" marker 0x00 0xFF, then
// six 10-byte AUs, each followed by its CRC.
std::vector<std::uint8_t> MakeSuperFrame() {
    constexpr int kUnits = 6, kUnitLength = 10, kFirst = 11;
    std::vector<std::uint8_t> f(kFirst + kUnits * (kUnitLength + 2), 0);
    f[0] = 0x00;
    f[1] = 0xFF;
    f[2] = 0x50;                        // dac_rate 1, sbr_flag 0, stereo
    for (int i = 1; i < kUnits; ++i) {  // au_start[1..5], 12 bits each from byte 3
        const int start = kFirst + i * (kUnitLength + 2);
        const int bit = (i - 1) * 12;
        for (int b = 0; b < 12; ++b) {
            if (start >> (11 - b) & 1) {
                f[3 + (bit + b) / 8] |= static_cast<std::uint8_t>(0x80 >> ((bit + b) % 8));
            }
        }
    }
    for (int i = 0; i < kUnits; ++i) {
        std::uint8_t* unit = &f[kFirst + i * (kUnitLength + 2)];
        for (int j = 0; j < kUnitLength; ++j) {
            unit[j] = static_cast<std::uint8_t>(i * 16 + j);
        }
        const std::uint16_t crc = AuCrc(unit, kUnitLength);
        unit[kUnitLength] = static_cast<std::uint8_t>(crc >> 8);
        unit[kUnitLength + 1] = static_cast<std::uint8_t>(crc);
    }
    return f;
}

int failures = 0;

void Expect(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "korvo_consumer: %s\n", what);
        ++failures;
    }
}

}  // namespace

int main() {
    Expect(std::strcmp(KORVO_VERSION, KORVO_PACKAGE_VERSION) == 0,
           "the header's version differs from the package's");

    const std::vector<std::uint8_t> frame = MakeSuperFrame();
    SuperFrameParser parser;
    parser.RequestHeaderCapture(1);
    std::int32_t length = -1;
    Expect(
        parser.ParseSuperFrame(frame.data(), static_cast<std::int32_t>(frame.size()), &length) == 1,
        "a valid super frame was rejected");
    Expect(length == 60, "the AUs do not total 60 bytes");
    for (int i = 0; i < 60 && length == 60; ++i) {
        Expect(parser.GetUnitBuffer()[i] == (i / 10) * 16 + i % 10, "an AU byte differs");
    }
    Expect(parser.GetHeaderCaptured() == 1, "no header was captured");
    const StreamParams& params = parser.GetStreamParams();
    Expect(params.sampleRateIndex == 3 && params.channels == 2 && params.firstAuLength == 10,
           "the captured parameters are wrong");

    std::uint8_t block[kExtendedFormatBlockSize] = {};
    Expect(BuildFormatBlock(params, 3, block) == kFormatBlockSize, "format 3 is not 22 bytes");
    Expect(block[16] == 4 && block[18] == 0x11 && block[19] == 0x94,
           "format 3 does not carry the AAC LC 48 kHz stereo 960 configuration 11 94");

    std::vector<std::uint8_t> damaged = frame;
    damaged[20] ^= 0x01;
    std::int32_t untouched = -1;
    Expect(parser.ParseSuperFrame(damaged.data(), static_cast<std::int32_t>(damaged.size()),
                                  &untouched) == 0 &&
               untouched == -1,
           "a super frame with a damaged AU was accepted");

    if (failures == 0) {
        std::printf("korvo %s: 6 access units, %d bytes, AudioSpecificConfig %02X %02X\n",
                    KORVO_VERSION, static_cast<int>(length), block[18], block[19]);
    }
    return failures == 0 ? 0 : 1;
}
