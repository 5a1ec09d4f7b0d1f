#include "host/sinks/loas_sink.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/sinks/aac_decoder.h"
#include "host/sinks/output_file.h"
#include "host/sinks/wav_sink.h"

using namespace korvo::host;

namespace {

using Bytes = std::vector<std::uint8_t>;

// AudioSyncStream for a 1-byte unit 0xAB with configuration 11 94 (16 bits):
//   56 E0 08 | 0 0 1 000000 0000 000 | 0001000110010100 | 000 11111111 0 0 | 00000001 | 10101011 |
//   pad 000
TEST(MakeLoasFrame, LaysOutTheMuxElementBitByBit) {
    EXPECT_EQ(MakeLoasFrame(Bytes{0x11, 0x94}, 16, Bytes{0xAB}),
              (Bytes{0x56, 0xE0, 0x08, 0x20, 0x00, 0x11, 0x94, 0x1F, 0xE0, 0x0D, 0x58}));
}

// A small reader written from the syntax, independent of the writer.
class Bits {
  public:
    explicit Bits(const Bytes& b, std::size_t start) : b(b), pos(start * 8) {}
    std::uint32_t Get(int n) {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i, ++pos) {
            v = (v << 1) | ((b.at(pos / 8) >> (7 - pos % 8)) & 1u);
        }
        return v;
    }
    std::size_t Pos() const { return pos; }

  private:
    const Bytes& b;
    std::size_t pos;
};

struct LengthCase {
    std::size_t unitLength;
    Bytes lengthBytes;
};

TEST(MakeLoasFrame, WritesPayloadLengthsAsRunsOf255) {
    const LengthCase cases[] = {{0, {0x00}},
                                {254, {0xFE}},
                                {255, {0xFF, 0x00}},
                                {300, {0xFF, 0x2D}},
                                {600, {0xFF, 0xFF, 0x5A}}};
    const Bytes asc = {0x2B, 0x11, 0x8A, 0x00};  // 25 bits
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unitLength);
        Bytes unit(c.unitLength);
        for (std::size_t i = 0; i < unit.size(); ++i) {
            unit[i] = static_cast<std::uint8_t>(i * 7 + 1);
        }
        const Bytes frame = MakeLoasFrame(asc, 25, unit);
        ASSERT_GE(frame.size(), 3u);
        Bits bits(frame, 0);
        EXPECT_EQ(bits.Get(11), 0x2B7u);
        EXPECT_EQ(bits.Get(13), frame.size() - 3);
        EXPECT_EQ(bits.Get(1 + 1 + 1 + 6 + 4 + 3), 0x2000u);  // 0 0 1 000000 0000 000
        EXPECT_EQ(bits.Get(25), 0x2B118A00u >> 7);
        EXPECT_EQ(bits.Get(3 + 8 + 1 + 1), 0xFFu << 2);  // 000 11111111 0 0
        for (const std::uint8_t expected : c.lengthBytes) {
            EXPECT_EQ(bits.Get(8), expected);
        }
        for (const std::uint8_t expected : unit) {
            ASSERT_EQ(bits.Get(8), expected);
        }
        EXPECT_LT(frame.size() * 8 - bits.Pos(), 8u);
    }
    EXPECT_TRUE(MakeLoasFrame(asc, 25, Bytes(8200)).empty());  // beyond the 13-bit length
}

TEST(LoasSink, WritesOneFramePerUnitThatTheDecoderReadsBack) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("korvo_loas_sink_test_" + std::to_string(::getpid()) + ".loas");
    const Bytes asc = {0x2B, 0x11, 0x8A, 0x00};
    Bytes block(22, 0);
    block[0] = 0xFF;
    block[16] = 4;
    std::copy(asc.begin(), asc.end(), block.begin() + 18);
    const Bytes unit = SilentAccessUnit(2);
    Bytes sample;
    for (int i = 0; i < 3; ++i) {
        sample.insert(sample.end(), unit.begin(), unit.end());
    }
    {
        OutputFile file;
        ASSERT_TRUE(file.Open(path.string()));
        LoasSink sink(file);
        ASSERT_TRUE(sink.Open(block)) << sink.Error();
        const std::vector<std::int32_t> lengths(3, static_cast<std::int32_t>(unit.size()));
        ASSERT_TRUE(sink.Write(sample, 0, true, lengths));
        ASSERT_TRUE(sink.Write(sample, 1200000, true, lengths));
        ASSERT_TRUE(sink.Finish()) << sink.Error();
        EXPECT_EQ(sink.Totals().decodedUnits, 6u);
    }
    std::ifstream in(path, std::ios::binary);
    const Bytes loas{std::istreambuf_iterator<char>(in), {}};
    AacDecoder decoder;
    ASSERT_TRUE(decoder.Open(asc));
    std::size_t at = 0;
    int frames = 0;
    while (at < loas.size()) {
        Bits bits(loas, at);
        ASSERT_EQ(bits.Get(11), 0x2B7u);
        const std::size_t length = bits.Get(13);
        bits.Get(1 + 1 + 1 + 6 + 4 + 3 + 25 + 3 + 8 + 1 + 1);
        std::size_t unitLength = 0;
        for (std::uint32_t v = 255; v == 255;) {
            v = bits.Get(8);
            unitLength += v;
        }
        Bytes payload;
        for (std::size_t i = 0; i < unitLength; ++i) {
            payload.push_back(static_cast<std::uint8_t>(bits.Get(8)));
        }
        EXPECT_EQ(payload, unit);
        AacDecoder::Frame frame;
        EXPECT_TRUE(decoder.Decode(payload, frame)) << decoder.Error();
        EXPECT_EQ(frame.bytesConsumed, unit.size());
        at += 3 + length;
        ++frames;
    }
    EXPECT_EQ(at, loas.size());
    EXPECT_EQ(frames, 6);
    std::filesystem::remove(path);
}

// The splitter passes any unit whose CRC holds, decodable or not: the sink frames each one by the
// lengths it is given, and a sample whose lengths do not fit it gives no frame.
TEST(LoasSink, FramesUnitsByTheirLengthsWhateverTheirPayload) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("korvo_loas_sink_random_" + std::to_string(::getpid()) + ".loas");
    const Bytes asc = {0x11, 0x94};
    Bytes block(20, 0);
    block[0] = 0xFF;
    block[16] = 2;
    std::copy(asc.begin(), asc.end(), block.begin() + 18);
    const std::vector<std::int32_t> lengths = {1, 254, 255, 600, 7, 0};
    std::vector<Bytes> units;
    Bytes sample;
    std::uint32_t seed = 12345;
    for (const std::int32_t length : lengths) {
        Bytes unit(static_cast<std::size_t>(length));
        for (auto& b : unit) {
            seed = seed * 1103515245u + 12345u;
            b = static_cast<std::uint8_t>(seed >> 24);
        }
        sample.insert(sample.end(), unit.begin(), unit.end());
        units.push_back(std::move(unit));
    }
    {
        OutputFile file;
        ASSERT_TRUE(file.Open(path.string()));
        LoasSink sink(file);
        ASSERT_TRUE(sink.Open(block)) << sink.Error();
        ASSERT_TRUE(sink.Write(sample, 0, true, lengths));
        const std::vector<std::int32_t> wrong = {1, 254, 255, 600, 8};
        ASSERT_TRUE(sink.Write(sample, 1200000, true, wrong));
        ASSERT_TRUE(sink.Write(sample, 2400000, true, {}));
        ASSERT_TRUE(sink.Finish()) << sink.Error();
        EXPECT_EQ(sink.Totals().decodedUnits, lengths.size());
        EXPECT_EQ(sink.Totals().undecodable, 2u);
    }
    std::ifstream in(path, std::ios::binary);
    const Bytes loas{std::istreambuf_iterator<char>(in), {}};
    std::size_t at = 0;
    std::size_t frames = 0;
    while (at < loas.size() && frames < units.size()) {
        Bits bits(loas, at);
        ASSERT_EQ(bits.Get(11), 0x2B7u);
        const std::size_t length = bits.Get(13);
        bits.Get(1 + 1 + 1 + 6 + 4 + 3 + 16 + 3 + 8 + 1 + 1);
        std::size_t unitLength = 0;
        for (std::uint32_t v = 255; v == 255;) {
            v = bits.Get(8);
            unitLength += v;
        }
        Bytes payload;
        for (std::size_t i = 0; i < unitLength; ++i) {
            payload.push_back(static_cast<std::uint8_t>(bits.Get(8)));
        }
        EXPECT_EQ(payload, units[frames]) << frames;
        at += 3 + length;
        ++frames;
    }
    EXPECT_EQ(frames, units.size());
    EXPECT_EQ(at, loas.size());
    std::filesystem::remove(path);
}

}  // namespace
