// Fuzz target for korvo-split's LOAS frame writer: every frame it writes must read back, with a
// minimal LATM reader written here from ISO/IEC 14496-3 1.7 alone, as exactly the configuration
// bits and the access unit it was given; a frame it refuses must really exceed the 13-bit length.
//
// Input:
//   0      mode: bit 0 set takes the configuration's bit length from ParseAudioSpecificConfig
//          (which must then read nothing beyond the configuration), clear takes byte 2
//   1      configuration length in bytes (mod 9)
//   2      configuration bit length (mod 8 * length + 1), mode bit 0 clear
//   3-4    extra unit bytes (little-endian, mod 9000): the unit is the rest of the input,
//          repeated up to this many more bytes, so that the length limit is reached
//   5..    the configuration bytes, then the unit

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "host/sinks/audio_specific_config.h"
#include "host/sinks/loas_sink.h"

using namespace korvo::host;

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Reads bits most significant first; reading past the end is a failed check, not a wrap.
class BitReader {
  public:
    explicit BitReader(std::span<const std::uint8_t> bytes) : bytes(bytes) {}
    std::uint32_t Get(int count) {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i) {
            Check(position < bytes.size() * 8);
            value = value << 1 | ((bytes[position / 8] >> (7 - position % 8)) & 1u);
            ++position;
        }
        return value;
    }
    std::size_t Position() const { return position; }

  private:
    std::span<const std::uint8_t> bytes;
    std::size_t position = 0;
};

// AudioSyncStream with one AudioMuxElement(muxConfigPresent = 1) as the writer promises it.
void ReadBack(std::span<const std::uint8_t> frame, std::span<const std::uint8_t> asc,
              std::int32_t ascBits, std::span<const std::uint8_t> unit) {
    BitReader r(frame);
    Check(r.Get(11) == 0x2B7);
    const std::uint32_t muxLength = r.Get(13);
    Check(muxLength + 3 == frame.size());
    Check(r.Get(1) == 0);  // useSameStreamMux
    Check(r.Get(1) == 0);  // audioMuxVersion
    Check(r.Get(1) == 1);  // allStreamsSameTimeFraming
    Check(r.Get(6) == 0);  // numSubFrames
    Check(r.Get(4) == 0);  // numProgram
    Check(r.Get(3) == 0);  // numLayer
    for (std::int32_t i = 0; i < ascBits; ++i) {
        Check(r.Get(1) == ((asc[static_cast<std::size_t>(i) / 8] >> (7 - i % 8)) & 1u));
    }
    Check(r.Get(3) == 0);     // frameLengthType
    Check(r.Get(8) == 0xFF);  // latmBufferFullness
    Check(r.Get(1) == 0);     // otherDataPresent
    Check(r.Get(1) == 0);     // crcCheckPresent
    std::size_t payloadLength = 0;
    for (;;) {
        const std::uint32_t tmp = r.Get(8);
        payloadLength += tmp;
        if (tmp != 255) {
            break;
        }
    }
    Check(payloadLength == unit.size());
    for (const std::uint8_t b : unit) {
        Check(r.Get(8) == b);
    }
    // Byte alignment: zero bits up to the end of the element, and not a byte more.
    while (r.Position() % 8 != 0) {
        Check(r.Get(1) == 0);
    }
    Check(r.Position() == frame.size() * 8);
}

// The element's size in bits, to tell whether a refusal was due.
std::size_t ElementBits(std::int32_t ascBits, std::size_t unitSize) {
    return 1 + 1 + 1 + 6 + 4 + 3 + static_cast<std::size_t>(ascBits) + 3 + 8 + 1 + 1 +
           8 * (unitSize / 255 + 1) + 8 * unitSize;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) {
        return 0;
    }
    const bool parseConfig = (data[0] & 1) != 0;
    std::size_t ascSize = data[1] % 9;
    const std::size_t extra = (data[3] | static_cast<std::size_t>(data[4]) << 8) % 9000;
    std::span<const std::uint8_t> rest(data + 5, size - 5);
    if (ascSize > rest.size()) {
        ascSize = rest.size();
    }
    // Copies of exactly the right size, so that ASan sees a read past either.
    const auto asc = std::make_unique<std::uint8_t[]>(ascSize);
    std::copy(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(ascSize), asc.get());
    const std::span<const std::uint8_t> ascSpan(asc.get(), ascSize);
    rest = rest.subspan(ascSize);

    std::int32_t ascBits = 0;
    if (parseConfig) {
        AudioConfigInfo info;
        std::string why;
        if (!ParseAudioSpecificConfig(ascSpan, info, why)) {
            Check(!why.empty());
            return 0;
        }
        Check(info.bitLength > 0 && static_cast<std::size_t>(info.bitLength) <= ascSize * 8);
        ascBits = info.bitLength;
    } else {
        ascBits = static_cast<std::int32_t>(data[2] % (8 * ascSize + 1));
    }

    std::vector<std::uint8_t> unit(rest.begin(), rest.end());
    for (std::size_t i = 0; i < extra && !rest.empty(); ++i) {
        unit.push_back(rest[i % rest.size()]);
    }

    const std::vector<std::uint8_t> frame = MakeLoasFrame(ascSpan, ascBits, unit);
    const std::size_t muxBytes = (ElementBits(ascBits, unit.size()) + 7) / 8;
    if (frame.empty()) {
        Check(muxBytes > 8191);
        return 0;
    }
    Check(muxBytes <= 8191);
    ReadBack(frame, ascSpan, ascBits, unit);
    return 0;
}
