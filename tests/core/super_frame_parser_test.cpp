// SuperFrameParser: layouts, the AU table's consistency tests, CRC rejection, the copy into
// unitBuffer and header capture.
#include "core/super_frame_parser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/support/super_frame_builder.h"

namespace {

using korvo_test::BuildSuperFrame;
using korvo_test::SuperFrame;
using korvo_test::SuperFrameOptions;

SuperFrameOptions Layout(std::uint8_t dacRate, std::uint8_t sbrFlag, std::int32_t s = 1) {
    SuperFrameOptions o;
    o.dacRate = dacRate;
    o.sbrFlag = sbrFlag;
    o.s = s;
    return o;
}

// The smallest super frame (s = 1, 8 kbit/s): two units, L = 110, byte 2 = 0x20, AU 0 is 53
// bytes at 5, AU 1 48 bytes at 60.
SuperFrame TwoUnitFrameOf110Bytes() {
    SuperFrameOptions o = Layout(0, 1);
    o.auLengths = {53};
    return BuildSuperFrame(o);
}

std::vector<std::uint8_t> Snapshot(const SuperFrameParser& parser) {
    return {parser.GetUnitBuffer(), parser.GetUnitBuffer() + SuperFrameParser::kUnitBufferSize};
}

// A parser whose unitBuffer already holds an accepted frame, so that "untouched" means something.
class PrimedParser : public testing::Test {
  protected:
    void SetUp() override {
        SuperFrameOptions o = Layout(1, 0, 24);
        o.seed = 99;
        const SuperFrame primer = BuildSuperFrame(o);
        std::int32_t length = 0;
        ASSERT_EQ(parser.ParseSuperFrame(primer.bytes.data(), 2640, &length), 1);
        before = Snapshot(parser);
    }

    // Parses `frame` from an exactly sized heap copy and expects a rejection that leaves
    // unitBuffer and the output length as they were.
    void ExpectRejected(const std::vector<std::uint8_t>& frame, const char* what) {
        const std::vector<std::uint8_t> copy(frame);
        std::int32_t length = -3;
        EXPECT_EQ(
            parser.ParseSuperFrame(copy.data(), static_cast<std::int32_t>(copy.size()), &length), 0)
            << what;
        EXPECT_EQ(length, -3) << what;
        EXPECT_TRUE(Snapshot(parser) == before) << what;
    }

    SuperFrameParser parser;
    std::vector<std::uint8_t> before;
};

TEST(SuperFrameParser, TwoUnitFrameOf110BytesIsAcceptedWith101Bytes) {
    const SuperFrame f = TwoUnitFrameOf110Bytes();
    ASSERT_TRUE(f.ok());
    ASSERT_EQ(f.bytes.size(), 110u);
    EXPECT_EQ(f.bytes[2], 0x20);
    EXPECT_EQ(f.bytes[3], 0x03);
    EXPECT_EQ(f.bytes[4], 0xC0);

    SuperFrameParser parser;
    parser.RequestHeaderCapture(1);
    std::int32_t length = 0;
    ASSERT_EQ(parser.ParseSuperFrame(f.bytes.data(), 110, &length), 1);
    EXPECT_EQ(length, 101);
    EXPECT_EQ(0, std::memcmp(parser.GetUnitBuffer(), f.bytes.data() + 5, 53));
    EXPECT_EQ(0, std::memcmp(parser.GetUnitBuffer() + 53, f.bytes.data() + 60, 48));

    const StreamParams& p = parser.GetStreamParams();
    EXPECT_EQ(parser.GetHeaderCaptured(), 1);
    EXPECT_EQ(p.firstAuLength, 53);
    EXPECT_EQ(p.sampleRateIndex, 8);
    EXPECT_EQ(p.dacRate, 0);
    EXPECT_EQ(p.sbrFlag, 1);
    EXPECT_EQ(p.channels, 1);
    EXPECT_EQ(p.objectType, 1);
}

TEST_F(PrimedParser, AnySingleBitFlipInTheUnitsOrCrcsRejectsTheWholeFrame) {
    const SuperFrame f = TwoUnitFrameOf110Bytes();
    for (std::size_t offset = 5; offset < 110; ++offset) {
        for (int bit = 0; bit < 8; ++bit) {
            std::vector<std::uint8_t> damaged = f.bytes;
            korvo_test::FlipBit(damaged, offset, bit);
            ExpectRejected(damaged, "bit flip");
            if (HasFailure()) {
                FAIL() << "byte " << offset << " bit " << bit;
            }
        }
    }
}

TEST(SuperFrameParser, EveryLayoutAndSizeIsSplitIntoItsUnits) {
    const std::uint8_t layouts[4][2] = {{0, 1}, {1, 1}, {0, 0}, {1, 0}};
    for (const auto& layout : layouts) {
        for (std::int32_t s : {1, 2, 3, 9, 16, 24}) {
            for (korvo_test::FirstBytes first :
                 {korvo_test::FirstBytes::kCaptureMarker, korvo_test::FirstBytes::kFirecode}) {
                SuperFrameOptions o = Layout(layout[0], layout[1], s);
                o.firstBytes = first;
                o.seed = static_cast<std::uint32_t>(s);
                const SuperFrame f = BuildSuperFrame(o);
                ASSERT_TRUE(f.ok());
                SuperFrameParser parser;
                std::int32_t length = -1;
                ASSERT_EQ(parser.ParseSuperFrame(
                              f.bytes.data(), static_cast<std::int32_t>(f.bytes.size()), &length),
                          1)
                    << "dac " << int{layout[0]} << " sbr " << int{layout[1]} << " s " << s;
                ASSERT_EQ(length, static_cast<std::int32_t>(f.units.size()));
                EXPECT_EQ(0, std::memcmp(parser.GetUnitBuffer(), f.units.data(), f.units.size()));
            }
        }
    }
}

TEST(SuperFrameParser, ExtraBytesAreIgnoredExceptInTheSixUnitLayout) {
    for (const auto& layout : {std::pair{0, 1}, std::pair{1, 1}, std::pair{0, 0}}) {
        SuperFrame f = BuildSuperFrame(Layout(layout.first, layout.second, 1));
        korvo_test::AppendBytes(f.bytes, 5);
        SuperFrameParser parser;
        std::int32_t length = 0;
        ASSERT_EQ(parser.ParseSuperFrame(f.bytes.data(), 115, &length), 1);
        EXPECT_EQ(length, static_cast<std::int32_t>(f.units.size()));
    }

    // 6 AUs: the last AU runs to L - 2 and its CRC is the input's last two bytes.
    SuperFrame f = BuildSuperFrame(Layout(1, 0, 1));
    korvo_test::AppendBytes(f.bytes, 5);
    SuperFrameParser parser;
    std::int32_t length = 0;
    EXPECT_EQ(parser.ParseSuperFrame(f.bytes.data(), 115, &length), 0);
    const std::int32_t lastStart = f.auStart.back();
    const std::int32_t lastLength = 115 - lastStart - 2;
    korvo_test::FixAuCrc(f.bytes, lastStart, lastLength);
    ASSERT_EQ(parser.ParseSuperFrame(f.bytes.data(), 115, &length), 1);
    EXPECT_EQ(length, static_cast<std::int32_t>(f.units.size()) + 5);
    EXPECT_EQ(0, std::memcmp(parser.GetUnitBuffer() + length - lastLength,
                             f.bytes.data() + lastStart, static_cast<std::size_t>(lastLength)));
}

TEST(SuperFrameParser, ZeroLengthUnitWithZeroCrcIsAccepted) {
    SuperFrameOptions o = Layout(0, 0, 1);
    o.auLengths = {10, 0, 20};
    const SuperFrame f = BuildSuperFrame(o);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f.bytes[f.auStart[1]], 0x00);
    EXPECT_EQ(f.bytes[f.auStart[1] + 1], 0x00);
    SuperFrameParser parser;
    std::int32_t length = 0;
    ASSERT_EQ(parser.ParseSuperFrame(f.bytes.data(), 110, &length), 1);
    EXPECT_EQ(length, static_cast<std::int32_t>(f.units.size()));
    EXPECT_EQ(0, std::memcmp(parser.GetUnitBuffer(), f.units.data(), f.units.size()));
}

TEST_F(PrimedParser, InconsistentTablesAreRejected) {
    struct Case {
        const char* what;
        std::uint8_t dacRate, sbrFlag;
        int entry;
        std::int32_t value;  // new au_start[entry]
        bool fixCrcs;        // recompute every CRC after the change, so only the table is at fault
    };
    const Case cases[] = {
        {"equal starts", 0, 0, 2, -1, true},  // -1: the start of the previous AU
        {"decreasing starts", 1, 0, 3, 20, true},
        {"start beyond the input", 0, 1, 1, 111, false},
        {"start at the end of the input", 0, 1, 1, 110, false},
        {"next AU one byte behind", 1, 1, 1, 7, true},  // length[0] = -1
        {"CRC bytes before the input", 0, 1, 1, 0, false},
        {"CRC bytes before the input, 6 AUs", 1, 0, 1, 1, false},
        {"last AU too close to the end", 0, 0, 3, 109, true},
        {"last AU past the frame end", 1, 1, 2, 4095, false},
    };
    for (const Case& c : cases) {
        SuperFrame f = BuildSuperFrame(Layout(c.dacRate, c.sbrFlag, 1));
        const std::int32_t value = c.value < 0 ? f.auStart[c.entry - 1] : c.value;
        korvo_test::SetAuStart(f.bytes, c.entry, value);
        if (c.fixCrcs) {
            // Make each AU, as the damaged table now describes it, carry a correct CRC where the
            // table is still consistent enough for one.
            for (int i = 0; i < f.auCount; ++i) {
                const std::int32_t start =
                    i == 0 ? f.auStart[0] : korvo_test::GetAuStart(f.bytes, i);
                const std::int32_t next =
                    i + 1 < f.auCount ? korvo_test::GetAuStart(f.bytes, i + 1) : 110;
                if (next - start - 2 >= 0) {
                    korvo_test::FixAuCrc(f.bytes, start, next - start - 2);
                }
            }
        }
        ExpectRejected(f.bytes, c.what);
    }
}

TEST_F(PrimedParser, InputsShorterThanTheirFrameEndAreRejected) {
    // 2-, 3- and 4-AU layouts below 110 bytes have a frame end of 0: the last AU's length is
    // negative and its CRC would lie before the input.
    for (const auto& layout : {std::pair{0, 1}, std::pair{1, 1}, std::pair{0, 0}}) {
        SuperFrame f = BuildSuperFrame(Layout(layout.first, layout.second, 1));
        for (std::size_t cut : {109u, 60u, 12u}) {
            std::vector<std::uint8_t> shortFrame = f.bytes;
            korvo_test::Truncate(shortFrame, cut);
            ExpectRejected(shortFrame, "truncated");
        }
    }
    SuperFrame six = BuildSuperFrame(Layout(1, 0, 1));
    korvo_test::Truncate(six.bytes, 100);
    ExpectRejected(six.bytes, "truncated 6-AU frame");
}

TEST_F(PrimedParser, UnitsTotallingMoreThanTheBufferAreRejected) {
    // 6 AUs: 2663 bytes carry 2640 bytes of AUs, 2664 bytes one too many.
    for (std::int32_t extra : {23, 24}) {
        SuperFrame f = BuildSuperFrame(Layout(1, 0, 24));
        korvo_test::AppendBytes(f.bytes, static_cast<std::size_t>(extra));
        const std::int32_t total = static_cast<std::int32_t>(f.bytes.size());
        korvo_test::FixAuCrc(f.bytes, f.auStart.back(), total - f.auStart.back() - 2);
        if (extra == 23) {
            std::int32_t length = 0;
            SuperFrameParser fresh;
            ASSERT_EQ(fresh.ParseSuperFrame(f.bytes.data(), total, &length), 1);
            EXPECT_EQ(length, 2640);
        } else {
            ExpectRejected(f.bytes, "6 AUs, 2641 bytes of units");
        }
    }
    // The other layouts reach it at s = 25 (2750 bytes).
    for (const auto& layout : {std::pair{0, 1}, std::pair{1, 1}, std::pair{0, 0}}) {
        const SuperFrame f = BuildSuperFrame(Layout(layout.first, layout.second, 25));
        ASSERT_TRUE(f.ok());
        ASSERT_GT(f.units.size(), 2640u);
        ExpectRejected(f.bytes, "s = 25");
    }
}

TEST_F(PrimedParser, NullPointersAreRejected) {
    const SuperFrame f = TwoUnitFrameOf110Bytes();
    std::int32_t length = -3;
    EXPECT_EQ(parser.ParseSuperFrame(nullptr, 110, &length), 0);
    EXPECT_EQ(length, -3);
    EXPECT_EQ(parser.ParseSuperFrame(f.bytes.data(), 110, nullptr), 0);
    EXPECT_TRUE(Snapshot(parser) == before);
}

TEST(SuperFrameParser, TooShortForItsHeaderIsRejectedAndLeavesTheCaptureRequestPending) {
    const std::uint8_t layouts[4][2] = {{0, 1}, {1, 1}, {0, 0}, {1, 0}};
    for (const auto& layout : layouts) {
        const SuperFrame f = BuildSuperFrame(Layout(layout[0], layout[1], 1));
        const std::size_t header =
            static_cast<std::size_t>(korvo_test::HeaderLengthFor(layout[0], layout[1]));
        for (std::size_t size = 0; size < header; ++size) {
            SuperFrameParser parser;
            parser.RequestHeaderCapture(1);
            const std::vector<std::uint8_t> shortFrame(f.bytes.begin(), f.bytes.begin() + size);
            std::int32_t length = -3;
            EXPECT_EQ(
                parser.ParseSuperFrame(shortFrame.data(), static_cast<std::int32_t>(size), &length),
                0);
            EXPECT_EQ(length, -3);
            EXPECT_EQ(parser.GetHeaderCaptured(), 0) << "size " << size;
            // Still pending: the next whole frame captures.
            ASSERT_EQ(parser.ParseSuperFrame(f.bytes.data(), 110, &length), 1);
            EXPECT_EQ(parser.GetHeaderCaptured(), 1) << "size " << size;
        }
    }
    // Negative lengths never reach byte 2.
    const std::uint8_t marked[3] = {0x00, 0xFF, 0x20};
    for (std::int32_t size : {-1, -110, INT32_MIN}) {
        SuperFrameParser parser;
        parser.RequestHeaderCapture(1);
        std::int32_t length = -3;
        EXPECT_EQ(parser.ParseSuperFrame(marked, size, &length), 0);
        EXPECT_EQ(length, -3);
        EXPECT_EQ(parser.GetHeaderCaptured(), 0);
    }
}

TEST(SuperFrameParser, CaptureOfEveryLayout) {
    struct Case {
        std::uint8_t dacRate, sbrFlag, channelMode, psFlag;
        std::uint8_t sampleRateIndex, channels;
    };
    const Case cases[] = {
        {1, 0, 1, 0, 3, 2}, {0, 0, 1, 0, 5, 2}, {1, 1, 0, 0, 6, 1},
        {0, 1, 0, 0, 8, 1}, {0, 1, 0, 1, 8, 1},  // ps_flag with mono: still 1 channel
        {1, 1, 1, 1, 6, 2},
    };
    for (const Case& c : cases) {
        SuperFrameOptions o = Layout(c.dacRate, c.sbrFlag, 2);
        o.aacChannelMode = c.channelMode;
        o.psFlag = c.psFlag;
        o.mpegSurroundConfig = 5;
        o.rfa = 1;
        const SuperFrame f = BuildSuperFrame(o);
        SuperFrameParser parser;
        parser.RequestHeaderCapture(1);
        std::int32_t length = 0;
        ASSERT_EQ(parser.ParseSuperFrame(f.bytes.data(), 220, &length), 1);
        const StreamParams& p = parser.GetStreamParams();
        EXPECT_EQ(parser.GetHeaderCaptured(), 1);
        EXPECT_EQ(p.sampleRateIndex, c.sampleRateIndex);
        EXPECT_EQ(p.channels, c.channels);
        EXPECT_EQ(p.dacRate, c.dacRate);
        EXPECT_EQ(p.sbrFlag, c.sbrFlag);
        EXPECT_EQ(p.objectType, 1);
        EXPECT_EQ(p.firstAuLength, f.auLength[0]);
    }
}

TEST(SuperFrameParser, CreationValues) {
    const SuperFrameParser parser;
    const StreamParams& p = parser.GetStreamParams();
    EXPECT_EQ(p.firstAuLength, 0);
    EXPECT_EQ(p.sampleRateIndex, 3);
    EXPECT_EQ(p.channels, 2);
    EXPECT_EQ(p.objectType, 1);
    EXPECT_EQ(p.dacRate, 0);
    EXPECT_EQ(p.sbrFlag, 0);
    EXPECT_EQ(parser.GetHeaderCaptured(), 0);
}

TEST(SuperFrameParser, CaptureRequestLifecycle) {
    SuperFrameOptions marked = Layout(1, 1, 1);
    marked.aacChannelMode = 1;
    const SuperFrame capturing = BuildSuperFrame(marked);
    SuperFrameOptions other = Layout(0, 0, 1);
    other.firstBytes = korvo_test::FirstBytes::kFirecode;
    const SuperFrame unmarked = BuildSuperFrame(other);
    ASSERT_FALSE(unmarked.bytes[0] == 0x00 && unmarked.bytes[1] == 0xFF);
    std::int32_t length = 0;

    SuperFrameParser parser;
    // No request: a marked frame captures nothing.
    ASSERT_EQ(parser.ParseSuperFrame(capturing.bytes.data(), 110, &length), 1);
    EXPECT_EQ(parser.GetHeaderCaptured(), 0);
    EXPECT_EQ(parser.GetStreamParams().sampleRateIndex, 3);

    // Pending: an unmarked frame is parsed as usual and leaves the request pending.
    parser.RequestHeaderCapture(7);
    EXPECT_EQ(parser.GetHeaderCaptured(), 0);
    ASSERT_EQ(parser.ParseSuperFrame(unmarked.bytes.data(), 110, &length), 1);
    EXPECT_EQ(parser.GetHeaderCaptured(), 0);
    EXPECT_EQ(parser.GetStreamParams().sampleRateIndex, 3);

    // A marked frame that then fails its CRC still captures.
    std::vector<std::uint8_t> damaged = capturing.bytes;
    korvo_test::FlipBit(damaged, 50, 3);
    EXPECT_EQ(parser.ParseSuperFrame(damaged.data(), 110, &length), 0);
    EXPECT_EQ(parser.GetHeaderCaptured(), 1);
    EXPECT_EQ(parser.GetStreamParams().sampleRateIndex, 6);
    EXPECT_EQ(parser.GetStreamParams().channels, 2);

    // Each capture needs a new request.
    SuperFrameOptions again = Layout(0, 1, 1);
    const SuperFrame second = BuildSuperFrame(again);
    ASSERT_EQ(parser.ParseSuperFrame(second.bytes.data(), 110, &length), 1);
    EXPECT_EQ(parser.GetHeaderCaptured(), 1);
    EXPECT_EQ(parser.GetStreamParams().sampleRateIndex, 6);

    // A new request clears headerCaptured; withdrawing it clears it too and stops the capture.
    parser.RequestHeaderCapture(1);
    EXPECT_EQ(parser.GetHeaderCaptured(), 0);
    parser.RequestHeaderCapture(0);
    EXPECT_EQ(parser.GetHeaderCaptured(), 0);
    ASSERT_EQ(parser.ParseSuperFrame(second.bytes.data(), 110, &length), 1);
    EXPECT_EQ(parser.GetHeaderCaptured(), 0);
    EXPECT_EQ(parser.GetStreamParams().sampleRateIndex, 6);
}

TEST(SuperFrameParser, CaptureNeedsBothMarkerBytes) {
    // Bytes 0 and 1 lie outside every AU and CRC, so each variant still parses as accepted.
    const SuperFrame f = BuildSuperFrame(Layout(1, 1, 1));
    const struct {
        std::uint8_t first, second;
        bool captures;
    } cases[] = {
        {0x00, 0xFF, true},  {0x00, 0xFE, false}, {0x00, 0x7F, false}, {0x01, 0xFF, false},
        {0x80, 0xFF, false}, {0xFF, 0x00, false}, {0x00, 0x00, false}, {0xFF, 0xFF, false},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> bytes = f.bytes;
        bytes[0] = c.first;
        bytes[1] = c.second;
        SuperFrameParser parser;
        parser.RequestHeaderCapture(1);
        std::int32_t length = 0;
        ASSERT_EQ(parser.ParseSuperFrame(bytes.data(), 110, &length), 1);
        EXPECT_EQ(parser.GetHeaderCaptured(), c.captures ? 1 : 0)
            << std::hex << int{c.first} << " " << int{c.second};
        EXPECT_EQ(parser.GetStreamParams().sampleRateIndex, c.captures ? 6 : 3);
        if (!c.captures) {
            // Still pending: the next marked frame is captured.
            ASSERT_EQ(parser.ParseSuperFrame(f.bytes.data(), 110, &length), 1);
            EXPECT_EQ(parser.GetHeaderCaptured(), 1);
        }
    }
}

TEST(SuperFrameParser, HostThatSeesTheCaptureFlagSeesTheParameters) {
    // The parser's thread and the host's share nothing but the parser: the host learns of each
    // capture only through GetHeaderCaptured. Under ThreadSanitizer a flag set before the
    // parameters are written shows as a data race; elsewhere as stale parameters.
    struct Round {
        SuperFrame frame;
        std::uint8_t sampleRateIndex, channels, dacRate, sbrFlag;
    };
    std::vector<Round> rounds;
    for (std::uint8_t layout = 0; layout < 4; ++layout) {
        SuperFrameOptions o = Layout(layout >> 1, layout & 1, 1);
        o.aacChannelMode = layout & 1;
        const std::uint8_t index = static_cast<std::uint8_t>((o.dacRate ? 3 : 5) + o.sbrFlag * 3);
        rounds.push_back({BuildSuperFrame(o), index,
                          static_cast<std::uint8_t>(1 + o.aacChannelMode), o.dacRate, o.sbrFlag});
    }
    constexpr int kRounds = 400;
    SuperFrameParser parser;
    // Host to parser only: "round n is requested". The reply goes through the flag alone.
    std::atomic<int> requested{-1};
    std::thread streaming([&] {
        for (int n = 0; n < kRounds; ++n) {
            while (requested.load() < n) {
                std::this_thread::yield();
            }
            std::int32_t length = 0;
            parser.ParseSuperFrame(rounds[n % 4].frame.bytes.data(), 110, &length);
        }
    });
    int wrong = 0;
    for (int n = 0; n < kRounds; ++n) {
        parser.RequestHeaderCapture(1);
        requested.store(n);
        while (parser.GetHeaderCaptured() == 0) {
            std::this_thread::yield();
        }
        const StreamParams& p = parser.GetStreamParams();
        const Round& r = rounds[n % 4];
        if (p.sampleRateIndex != r.sampleRateIndex || p.channels != r.channels ||
            p.dacRate != r.dacRate || p.sbrFlag != r.sbrFlag ||
            p.firstAuLength != r.frame.auLength[0]) {
            ++wrong;
        }
    }
    streaming.join();
    EXPECT_EQ(wrong, 0);
}

TEST(SuperFrameParser, CaptureFlagsMayBeUsedFromAnotherThread) {
    // Run under ThreadSanitizer, this shows the flags are free of data races with the parse.
    const SuperFrame f = BuildSuperFrame(Layout(1, 1, 1));
    SuperFrameParser parser;
    std::atomic<bool> stop{false};
    std::thread host([&] {
        while (!stop.load()) {
            parser.RequestHeaderCapture(1);
            (void)parser.GetHeaderCaptured();
        }
    });
    std::int32_t length = 0;
    int accepted = 0;
    for (int i = 0; i < 2000; ++i) {
        accepted += parser.ParseSuperFrame(f.bytes.data(), 110, &length);
    }
    stop.store(true);
    host.join();
    EXPECT_EQ(accepted, 2000);
}

}  // namespace
