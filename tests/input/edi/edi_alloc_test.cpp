// EDI decoding allocates nothing per packet once running: PFT reassembly, its FEC, the TAG items
// and the sources behind them, also while fragments are lost, repaired, duplicated and given up.
// Its own program, because it replaces operator new to count.
#include <gtest/gtest.h>

#include <filesystem>

#include "input/edi/edi_reader.h"
#include "input/gen/stream_generator.h"
#include "input/source/super_frame_source.h"
#include "tests/input/allocation_count.h"
#include "tests/input/edi_builders.h"

namespace korvo::input {
namespace {

using edi_test::Bytes;

constexpr int kWarmUpPackets = 300;  // every slot and queue entry used twice over

class EdiAllocationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!KORVO_COUNT_ALLOCATIONS) {
            GTEST_SKIP() << "allocations are not counted under sanitizers";
        }
    }
};

// A long PFT stream with FEC, damaged: a fragment lost in every 7th packet (restored), five in
// every 50th (given up), one fragment in 11 sent twice, neighbours swapped now and then.
std::vector<Bytes> DamagedPftUnits(int superFrames) {
    StreamSettings a;
    a.s = 8;
    a.auCount = 6;
    StreamSettings b;
    b.s = 3;
    const Bytes eti = MakeEtiEnsemble(DefaultEnsemble({a, b}), superFrames, {}, 2);
    PftSendOptions send;
    send.fec = true;
    send.rsK = 180;
    send.fragments = 10;
    const std::vector<Bytes> units = edi_test::EdiUnitsFromEti(eti, true, send);
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const std::size_t packet = i / 10;
        const std::size_t findex = i % 10;
        if ((packet % 7 == 3 && findex == packet % 10) || (packet % 50 == 20 && findex < 5)) {
            continue;
        }
        out.push_back(units[i]);
        if (i % 11 == 4) {
            out.push_back(units[i]);
        }
        if (i % 13 == 6 && out.size() >= 2) {
            std::swap(out[out.size() - 1], out[out.size() - 2]);
        }
    }
    return out;
}

TEST_F(EdiAllocationTest, DatagramDecodingOnceRunning) {
    const std::vector<Bytes> units = DamagedPftUnits(200);  // 1000 packets
    EdiDecoder decoder;
    EtiFrame frame;
    long during = 0;
    int frames = 0;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const long before = test::AllocationCount();
        decoder.PushDatagram(units[i]);
        while (decoder.NextFrame(&frame)) {
            ++frames;
        }
        if (i >= static_cast<std::size_t>(kWarmUpPackets) * 10) {
            during += test::AllocationCount() - before;
        }
    }
    EXPECT_EQ(during, 0);
    const EdiCounters& c = decoder.Counters();
    EXPECT_GT(c.pftRecoveredFragments, 100);
    EXPECT_GT(c.pftGivenUp, 10);
    EXPECT_GT(c.pftDuplicates, 500);
    EXPECT_GT(frames, 900);
}

TEST_F(EdiAllocationTest, SuperFramesFromEdiOnceRunning) {
    const Bytes bytes = edi_test::Concat(DamagedPftUnits(200));
    SourceOptions options;
    options.subchannelId = 1;
    OpenResult opened = OpenSuperFrameSource(bytes, options);
    ASSERT_EQ(opened.error, OpenError::kOk) << opened.message;
    std::span<const std::uint8_t> frame;
    SuperFrameStats stats;
    int count = 0;
    for (; count < kWarmUpPackets / 5; ++count) {
        ASSERT_EQ(opened.source->Next(&frame, &stats), ReadResult::kFrame);
    }
    const long before = test::AllocationCount();
    while (opened.source->Next(&frame, &stats) == ReadResult::kFrame) {
        ++count;
    }
    EXPECT_EQ(test::AllocationCount() - before, 0);
    EXPECT_GT(count, 150);
    EXPECT_GT(opened.source->Totals().edi.pftRecoveredFragments, 100);
}

TEST_F(EdiAllocationTest, TheRecordedMultiplexerOnceRunning) {
    const std::string path = std::string(KORVO_FIXTURES_DIR) + "/mux/mux-pft.edi";
    if (!std::filesystem::exists(path)) {
        GTEST_SKIP() << path << " is absent: this part needs ../shared";
    }
    const std::vector<Bytes> units = edi_test::SplitUnits(edi_test::ReadFile(path));
    EdiDecoder decoder;
    EtiFrame frame;
    long during = 0;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const long before = test::AllocationCount();
        const Bytes& unit = units[i];
        if (unit[6] != ((unit[2] << 8) | unit[3]) % 15) {  // one lost per packet: FEC on each
            decoder.PushDatagram(unit);
        }
        while (decoder.NextFrame(&frame)) {
        }
        if (i >= static_cast<std::size_t>(kWarmUpPackets) * 15) {
            during += test::AllocationCount() - before;
        }
    }
    EXPECT_EQ(during, 0);
    decoder.Flush();
    while (decoder.NextFrame(&frame)) {
    }
    EXPECT_EQ(decoder.Counters().pftRecoveredFragments, 500);
}

}  // namespace
}  // namespace korvo::input
