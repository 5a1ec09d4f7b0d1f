// EDI through the super-frame sources: the same super frames and service list as the ETI-NI the
// EDI carries, from a generated ensemble and from the recorded multiplexer's three files, also
// when the EDI is damaged in the ways a network or a disk damages it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "core/au_crc.h"
#include "input/edi/edi_reader.h"
#include "input/gen/stream_generator.h"
#include "input/source/super_frame_source.h"
#include "tests/input/edi_builders.h"

namespace korvo::input {
namespace {

using edi_test::Bytes;
using edi_test::Concat;
using edi_test::EdiUnitsFromEti;
using edi_test::ReadFile;
using edi_test::SplitUnits;

struct Drained {
    std::vector<Bytes> superFrames;
    SourceTotals totals;
    StreamInfo info;
};

Drained SuperFrames(const Bytes& bytes, SourceOptions options) {
    Drained out;
    OpenResult opened = OpenSuperFrameSource(bytes, options);
    EXPECT_EQ(opened.error, OpenError::kOk) << opened.message;
    if (opened.source == nullptr) {
        return out;
    }
    std::span<const std::uint8_t> frame;
    SuperFrameStats stats;
    while (opened.source->Next(&frame, &stats) == ReadResult::kFrame) {
        out.superFrames.emplace_back(frame.begin(), frame.end());
    }
    out.totals = opened.source->Totals();
    out.info = opened.source->Info();
    return out;
}

Drained SuperFramesOf(const Bytes& bytes, int subchannel) {
    SourceOptions options;
    options.subchannelId = subchannel;
    return SuperFrames(bytes, options);
}

EnsembleListing Listing(const Bytes& bytes) {
    EnsembleListing listing;
    std::string message;
    EXPECT_EQ(ListServices(bytes, &listing, &message), OpenError::kOk) << message;
    return listing;
}

void ExpectSameListing(const EnsembleListing& a, const EnsembleListing& b, const char* what) {
    EXPECT_EQ(a.ensembleId, b.ensembleId) << what;
    EXPECT_EQ(a.ensembleLabel, b.ensembleLabel) << what;
    ASSERT_EQ(a.services.size(), b.services.size()) << what;
    for (std::size_t i = 0; i < a.services.size(); ++i) {
        EXPECT_EQ(a.services[i].serviceId, b.services[i].serviceId) << what;
        EXPECT_EQ(a.services[i].label, b.services[i].label) << what;
        EXPECT_EQ(a.services[i].subchannelId, b.services[i].subchannelId) << what;
        EXPECT_EQ(a.services[i].bitrateKbps, b.services[i].bitrateKbps) << what;
        EXPECT_EQ(a.services[i].dabPlus, b.services[i].dabPlus) << what;
    }
}

bool IsSubsequence(const std::vector<Bytes>& part, const std::vector<Bytes>& whole) {
    auto at = whole.begin();
    for (const Bytes& item : part) {
        at = std::find(at, whole.end(), item);
        if (at == whole.end()) {
            return false;
        }
        ++at;
    }
    return true;
}

// --- a generated ensemble ---------------------------------------------------------------------

TEST(EdiSourceTest, EdiOfAnEnsembleGivesTheSuperFramesOfItsEtiNi) {
    StreamSettings a;
    a.s = 4;
    a.auCount = 6;
    StreamSettings b;
    b.s = 6;
    b.auCount = 3;
    const Bytes eti = MakeEtiEnsemble(DefaultEnsemble({a, b}), 8, {}, 21);
    PftSendOptions fec;
    fec.fec = true;
    fec.rsK = 207;
    fec.fragments = 12;
    const struct {
        const char* what;
        Bytes bytes;
    } forms[] = {{"AF", Concat(EdiUnitsFromEti(eti, false))},
                 {"PFT with FEC", Concat(EdiUnitsFromEti(eti, true, fec))}};
    for (const auto& form : forms) {
        ExpectSameListing(Listing(form.bytes), Listing(eti), form.what);
        // The service taken by default, then each sub-channel.
        const Drained byDefault = SuperFrames(form.bytes, {});
        EXPECT_EQ(byDefault.info.format, InputFormat::kEdi) << form.what;
        EXPECT_EQ(byDefault.info.serviceLabel, "Korvo 1") << form.what;
        EXPECT_EQ(byDefault.superFrames, SuperFrames(eti, {}).superFrames) << form.what;
        for (int subchannel : {1, 2}) {
            const Drained edi = SuperFramesOf(form.bytes, subchannel);
            const Drained reference = SuperFramesOf(eti, subchannel);
            EXPECT_EQ(edi.superFrames.size(), 8u) << form.what;
            EXPECT_EQ(edi.superFrames, reference.superFrames) << form.what << " " << subchannel;
            EXPECT_EQ(edi.info.bitrateKbps, reference.info.bitrateKbps) << form.what;
            EXPECT_EQ(edi.info.layout.auCount, reference.info.layout.auCount) << form.what;
            EXPECT_EQ(edi.totals.etiFrames, reference.totals.etiFrames) << form.what;
            EXPECT_EQ(edi.totals.edi.afPackets, reference.totals.etiFrames) << form.what;
            EXPECT_EQ(edi.totals.edi.afCrcErrors, 0) << form.what;
        }
    }
    EXPECT_EQ(std::string(InputFormatName(InputFormat::kEdi)), "edi");
}

TEST(EdiSourceTest, ForcedFormatsAndOptionsSayWhatIsWrong) {
    StreamSettings settings;
    settings.s = 2;
    const Bytes eti = MakeEtiEnsemble(DefaultEnsemble({settings}), 2, {}, 1);
    const Bytes edi = Concat(EdiUnitsFromEti(eti, false));
    auto with = [](InputFormat format, int bitrate = 0) {
        SourceOptions options;
        options.format = format;
        options.bitrateKbps = bitrate;
        return options;
    };
    const struct {
        const char* what;
        const Bytes& bytes;
        SourceOptions options;
        OpenError error;
        const char* words;
    } cases[] = {
        {"ETI-NI read as EDI", eti, with(InputFormat::kEdi), OpenError::kUnknownFormat,
         "no EDI sync"},
        {"EDI read as ETI-NI", edi, with(InputFormat::kEti), OpenError::kUnknownFormat, "FSYNC"},
        {"a bitrate for EDI", edi, with(InputFormat::kAuto, 24), OpenError::kInvalidOptions,
         "EDI gives it"},
    };
    for (const auto& c : cases) {
        const OpenResult opened = OpenSuperFrameSource(c.bytes, c.options, "in.edi");
        EXPECT_EQ(opened.error, c.error) << c.what;
        EXPECT_NE(opened.message.find(c.words), std::string::npos) << opened.message;
    }
    EXPECT_EQ(SuperFrames(edi, with(InputFormat::kEdi)).superFrames.size(), 2u);
    // An AF packet without deti carries no frame to read.
    const Bytes noFrames = Concat({edi_test::MakeAfPacket(0, edi_test::TagItem("xxxx", {})),
                                   edi_test::MakeAfPacket(1, edi_test::TagItem("xxxx", {}))});
    const OpenResult opened = OpenSuperFrameSource(noFrames, {}, "in.edi");
    EXPECT_EQ(opened.error, OpenError::kNoSuperFrameSync);
    EXPECT_NE(opened.message.find("deti"), std::string::npos) << opened.message;
    EnsembleListing listing;
    std::string message;
    EXPECT_EQ(ListServices(Bytes(1000, 0x55), &listing, &message), OpenError::kUnknownFormat);
    EXPECT_NE(message.find("neither ETI-NI nor EDI"), std::string::npos) << message;
}

// --- the recorded multiplexer -----------------------------------------------------------------

const std::string kMux = std::string(KORVO_FIXTURES_DIR) + "/mux/";
constexpr int kFrames = 500;
constexpr int kFragmentsPerPacket = 15;

class MuxFixtureTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!std::filesystem::exists(kMux + "mux-pft.edi")) {
            return;
        }
        eti_ = new Bytes(ReadFile(kMux + "mux.eti"));
        af_ = new Bytes(ReadFile(kMux + "mux-af.edi"));
        pft_ = new Bytes(ReadFile(kMux + "mux-pft.edi"));
    }
    static void TearDownTestSuite() {
        delete eti_;
        delete af_;
        delete pft_;
        eti_ = af_ = pft_ = nullptr;
    }
    void SetUp() override {
        if (pft_ == nullptr) {
            GTEST_SKIP() << kMux << " is absent: the recorded-multiplexer tests need ../shared";
        }
    }

    // The ETI-NI recording with these frames left out, for what a lost AF packet must give.
    static Bytes EtiWithout(std::vector<int> frames) {
        Bytes out;
        for (int i = 0; i < kFrames; ++i) {
            if (std::find(frames.begin(), frames.end(), i) == frames.end()) {
                out.insert(out.end(), eti_->begin() + i * kEtiFrameBytes,
                           eti_->begin() + (i + 1) * kEtiFrameBytes);
            }
        }
        return out;
    }

    // The PFT fragments by (Pseq, Findex), in the order of the file.
    struct Fragment {
        int pseq;
        int findex;
        Bytes bytes;
    };
    static std::vector<Fragment> PftFragments() {
        std::vector<Fragment> out;
        for (Bytes& unit : SplitUnits(*pft_)) {
            out.push_back({(unit[2] << 8) | unit[3], unit[6], std::move(unit)});
        }
        return out;
    }
    static Bytes Join(const std::vector<Fragment>& fragments) {
        Bytes out;
        for (const Fragment& f : fragments) {
            out.insert(out.end(), f.bytes.begin(), f.bytes.end());
        }
        return out;
    }

    static Bytes* eti_;
    static Bytes* af_;
    static Bytes* pft_;
};

Bytes* MuxFixtureTest::eti_ = nullptr;
Bytes* MuxFixtureTest::af_ = nullptr;
Bytes* MuxFixtureTest::pft_ = nullptr;

TEST_F(MuxFixtureTest, EverySubchannelOfEitherEdiFileEqualsTheEtiRecording) {
    for (int subchannel = 1; subchannel <= 4; ++subchannel) {
        const Drained reference = SuperFramesOf(*eti_, subchannel);
        ASSERT_EQ(reference.superFrames.size(), 100u) << subchannel;
        for (const auto* file : {af_, pft_}) {
            const char* what = file == af_ ? "AF" : "PFT";
            const Drained edi = SuperFramesOf(*file, subchannel);
            EXPECT_EQ(edi.info.format, InputFormat::kEdi) << what;
            EXPECT_EQ(edi.superFrames, reference.superFrames) << what << " " << subchannel;
            EXPECT_EQ(edi.info.serviceId, reference.info.serviceId) << what;
            EXPECT_EQ(edi.info.serviceLabel, reference.info.serviceLabel) << what;
            EXPECT_EQ(edi.totals.rsCorrectedSymbols, reference.totals.rsCorrectedSymbols) << what;
            EXPECT_EQ(edi.totals.edi.afPackets, kFrames) << what;
            EXPECT_EQ(edi.totals.edi.seqGaps, 0) << what;
            EXPECT_EQ(edi.totals.edi.pftFragments, file == pft_ ? 7500 : 0) << what;
            EXPECT_EQ(edi.totals.edi.pftRecoveredFragments, 0) << what;
            EXPECT_EQ(edi.totals.edi.pftPacketsGivenUp, 0) << what;
        }
    }
}

TEST_F(MuxFixtureTest, ServiceListsAgree) {
    const EnsembleListing reference = Listing(*eti_);
    EXPECT_EQ(reference.ensembleLabel, "Lab Mux");
    ASSERT_EQ(reference.services.size(), 4u);
    ExpectSameListing(Listing(*af_), reference, "AF");
    ExpectSameListing(Listing(*pft_), reference, "PFT");
}

TEST_F(MuxFixtureTest, LostFragmentsWithinTheParityAreRecovered) {
    // Three of fifteen fragments of every packet, at places that move from packet to packet:
    // 48 erasures in each chunk, all the parity there is.
    std::vector<Fragment> kept;
    for (Fragment& f : PftFragments()) {
        const int slot = (f.findex + f.pseq) % kFragmentsPerPacket;
        if (slot != 0 && slot != 6 && slot != 11) {
            kept.push_back(std::move(f));
        }
    }
    const Bytes damaged = Join(kept);
    for (int subchannel = 1; subchannel <= 4; ++subchannel) {
        const Drained edi = SuperFramesOf(damaged, subchannel);
        EXPECT_EQ(edi.superFrames, SuperFramesOf(*eti_, subchannel).superFrames) << subchannel;
        EXPECT_EQ(edi.totals.edi.pftRecoveredFragments, 3 * kFrames);
        EXPECT_EQ(edi.totals.edi.pftPacketsGivenUp, 0);
    }
}

TEST_F(MuxFixtureTest, APacketBeyondTheParityCostsOnlyTheSuperFramesThatNeedIt) {
    // Four fragments of packets 37 and 333 lost: one more than the parity fills.
    std::vector<Fragment> kept;
    for (Fragment& f : PftFragments()) {
        if (!((f.pseq == 37 || f.pseq == 333) && f.findex % 4 == 1)) {
            kept.push_back(std::move(f));
        }
    }
    const Bytes damaged = Join(kept);
    const Bytes etiLosing = EtiWithout({37, 333});
    for (int subchannel = 1; subchannel <= 4; ++subchannel) {
        const Drained edi = SuperFramesOf(damaged, subchannel);
        const Drained reference = SuperFramesOf(*eti_, subchannel);
        // Exactly what ETI-NI missing those frames gives: each lost frame takes the one super
        // frame it belongs to, and sync goes on with the next.
        EXPECT_EQ(edi.superFrames, SuperFramesOf(etiLosing, subchannel).superFrames);
        ASSERT_EQ(edi.superFrames.size(), reference.superFrames.size() - 2) << subchannel;
        EXPECT_TRUE(IsSubsequence(edi.superFrames, reference.superFrames)) << subchannel;
        EXPECT_EQ(edi.totals.edi.pftPacketsGivenUp, 2);
        EXPECT_EQ(edi.totals.edi.seqGaps, 2);
        EXPECT_EQ(edi.totals.etiLostFrames, 2);
    }
}

TEST_F(MuxFixtureTest, ReorderedAndDuplicatedFragmentsChangeNothing) {
    // On top of the multiplexer's own interleaving: fragments moved by up to 29 places, and
    // one in ten sent a second time up to 40 places later. Not in the last 1500 fragments, where
    // the multiplexer emptied its interleaver at the end of the recording and packets complete
    // a few fragments apart: no receiver could tell reordering there from loss.
    std::vector<Fragment> fragments = PftFragments();
    std::mt19937 random(5);
    for (std::size_t at = 0; at + 30 <= fragments.size() - 1500; at += 30) {
        std::shuffle(fragments.begin() + static_cast<std::ptrdiff_t>(at),
                     fragments.begin() + static_cast<std::ptrdiff_t>(at + 30), random);
    }
    std::vector<Fragment> sent;
    std::vector<std::pair<std::size_t, Fragment>> again;
    for (std::size_t i = 0; i < fragments.size(); ++i) {
        sent.push_back(fragments[i]);
        if (i % 10 == 3) {
            again.emplace_back(i + 1 + random() % 40, fragments[i]);
        }
        for (auto it = again.begin(); it != again.end();) {
            if (it->first == i) {
                sent.push_back(it->second);
                it = again.erase(it);
            } else {
                ++it;
            }
        }
    }
    const Bytes shuffled = Join(sent);
    for (int subchannel = 1; subchannel <= 4; ++subchannel) {
        const Drained edi = SuperFramesOf(shuffled, subchannel);
        EXPECT_EQ(edi.superFrames, SuperFramesOf(*eti_, subchannel).superFrames) << subchannel;
        EXPECT_EQ(edi.totals.edi.pftPacketsGivenUp, 0);
        EXPECT_EQ(edi.totals.edi.pftRecoveredFragments, 0);
    }
    // The duplicates are seen and ignored.
    ByteReader reader(shuffled);
    EdiReader edi(&reader);
    EtiFrame frame;
    int frames = 0;
    while (edi.Next(&frame) == EtiResult::kFrame) {
        ++frames;
    }
    EXPECT_EQ(frames, kFrames);
    EXPECT_EQ(edi.Edi().pftDuplicates, static_cast<std::int64_t>(sent.size() - fragments.size()));
}

TEST_F(MuxFixtureTest, StrayFragmentsChangeNothing) {
    // One fragment of the recording sent again under a Pseq far ahead; then one in twenty
    // followed by such a stray (another sender's datagrams on the same port). Every super frame
    // comes out as from the ETI-NI recording, and the strays are counted, not given up.
    const std::vector<Fragment> fragments = PftFragments();
    auto strayOf = [](const Fragment& f, std::uint16_t pseq) {
        PftFragment parsed;
        EXPECT_EQ(ParsePftFragment(f.bytes, &parsed), PftStatus::kOk);
        // The same fragment under another Pseq, its HCRC made again.
        Bytes stray = f.bytes;
        stray[2] = static_cast<std::uint8_t>(pseq >> 8);
        stray[3] = static_cast<std::uint8_t>(pseq);
        const std::size_t header = f.bytes.size() - parsed.plen;
        const std::uint16_t crc = static_cast<std::uint16_t>(
            ~AuCrcRegister(stray.data(), static_cast<std::int32_t>(header - 2)));
        stray[header - 2] = static_cast<std::uint8_t>(crc >> 8);
        stray[header - 1] = static_cast<std::uint8_t>(crc);
        return Fragment{pseq, f.findex, stray};
    };
    std::mt19937 random(11);
    for (const int every : {0, 20}) {
        std::vector<Fragment> sent;
        std::int64_t strays = 0;
        for (std::size_t i = 0; i < fragments.size(); ++i) {
            sent.push_back(fragments[i]);
            if (every == 0 ? i == 1500 : i % every == 0) {
                const auto pseq =
                    static_cast<std::uint16_t>(fragments[i].pseq + 1000 + random() % 60000);
                sent.push_back(strayOf(fragments[random() % fragments.size()], pseq));
                ++strays;
            }
        }
        const Bytes mixed = Join(sent);
        for (int subchannel = 1; subchannel <= 4; ++subchannel) {
            const Drained edi = SuperFramesOf(mixed, subchannel);
            EXPECT_EQ(edi.superFrames, SuperFramesOf(*eti_, subchannel).superFrames)
                << every << " " << subchannel;
            EXPECT_EQ(edi.totals.edi.pftPacketsGivenUp, 0) << every;
            EXPECT_EQ(edi.totals.edi.pftOutOfWindow, strays) << every;
            EXPECT_EQ(edi.totals.edi.afPackets, kFrames) << every;
        }
    }
}

TEST_F(MuxFixtureTest, FlippedBitsAreCountedAndRepairedWherePossible) {
    std::vector<Fragment> fragments = PftFragments();
    fragments[1000].bytes[5] ^= 0x04;  // in Findex: the HCRC fails, the fragment is lost
    for (int i = 0; i < 20; ++i) {
        fragments[5000].bytes[16 + 3 * i] ^= 0x81;  // 20 bytes of one payload: 4 per chunk
    }
    const Bytes damagedPft = Join(fragments);
    Bytes damagedAf = *af_;
    const std::size_t packet = damagedAf.size() / kFrames;  // all 956 bytes
    damagedAf[100 * packet + 500] ^= 0x10;                  // packet 100's payload
    damagedAf[250 * packet + packet - 1] ^= 0x01;           // packet 250's CRC
    const Bytes etiLosing = EtiWithout({100, 250});
    for (int subchannel = 1; subchannel <= 4; ++subchannel) {
        const Drained pft = SuperFramesOf(damagedPft, subchannel);
        EXPECT_EQ(pft.superFrames, SuperFramesOf(*eti_, subchannel).superFrames);
        EXPECT_EQ(pft.totals.edi.pftHeaderErrors, 1);
        EXPECT_EQ(pft.totals.edi.pftRecoveredFragments, 1);
        const Drained af = SuperFramesOf(damagedAf, subchannel);
        EXPECT_EQ(af.superFrames, SuperFramesOf(etiLosing, subchannel).superFrames);
        EXPECT_EQ(af.totals.edi.afCrcErrors, 2);
        EXPECT_EQ(af.totals.edi.seqGaps, 2);
    }
    ByteReader reader(damagedPft);
    EdiReader edi(&reader);
    EtiFrame frame;
    while (edi.Next(&frame) == EtiResult::kFrame) {
    }
    EXPECT_EQ(edi.Edi().pftCorrectedPackets, 1);
}

TEST_F(MuxFixtureTest, CutPacketsAndFragments) {
    // AF packet 200 loses its second half: the search finds packet 201, and frame 200 is lost.
    const std::size_t packet = af_->size() / kFrames;
    Bytes cutAf(af_->begin(), af_->begin() + static_cast<std::ptrdiff_t>(200 * packet + 400));
    cutAf.insert(cutAf.end(), af_->begin() + static_cast<std::ptrdiff_t>(201 * packet), af_->end());
    // A fragment that loses 40 payload bytes takes 40 bytes of the next one as its own: the RS
    // decoder repairs the first packet, the FEC restores the next fragment's packet.
    std::vector<Fragment> fragments = PftFragments();
    fragments[3000].bytes.resize(fragments[3000].bytes.size() - 40);
    const Bytes cutPft = Join(fragments);
    const Bytes etiLosing = EtiWithout({200});
    for (int subchannel = 1; subchannel <= 4; ++subchannel) {
        const Drained af = SuperFramesOf(cutAf, subchannel);
        EXPECT_EQ(af.superFrames, SuperFramesOf(etiLosing, subchannel).superFrames);
        EXPECT_EQ(af.totals.edi.seqGaps, 1);
        const Drained pft = SuperFramesOf(cutPft, subchannel);
        EXPECT_EQ(pft.superFrames, SuperFramesOf(*eti_, subchannel).superFrames);
        EXPECT_EQ(pft.totals.edi.pftRecoveredFragments, 1);
        EXPECT_EQ(pft.totals.edi.pftPacketsGivenUp, 0);
    }
}

TEST_F(MuxFixtureTest, ATagRunningPastItsPacketEndsThePacket) {
    // Packet 120 rebuilt with the length of est4, its last item, 100 bytes too long.
    std::vector<Bytes> packets = SplitUnits(*af_);
    ASSERT_EQ(packets.size(), static_cast<std::size_t>(kFrames));
    Bytes& packet = packets[120];
    Bytes payload(packet.begin() + kAfHeaderBytes, packet.end() - kAfCrcBytes);
    const Bytes est4 = {'e', 's', 't', 4};
    const auto at = std::search(payload.begin(), payload.end(), est4.begin(), est4.end());
    ASSERT_NE(at, payload.end());
    const std::size_t length = static_cast<std::size_t>(at - payload.begin()) + 4;
    const std::uint32_t bits = ((payload[length] << 24) | (payload[length + 1] << 16) |
                                (payload[length + 2] << 8) | payload[length + 3]) +
                               800;
    for (int i = 0; i < 4; ++i) {
        payload[length + static_cast<std::size_t>(i)] =
            static_cast<std::uint8_t>(bits >> (24 - 8 * i));
    }
    packet =
        edi_test::MakeAfPacket(static_cast<std::uint16_t>((packet[6] << 8) | packet[7]), payload);
    const Bytes damaged = Concat(packets);
    // Sub-channels 1 to 3 come before est4 and keep every super frame; sub-channel 4 loses
    // the one that frame 120 belongs to, as if the frame were lost.
    for (int subchannel = 1; subchannel <= 3; ++subchannel) {
        const Drained edi = SuperFramesOf(damaged, subchannel);
        EXPECT_EQ(edi.superFrames, SuperFramesOf(*eti_, subchannel).superFrames) << subchannel;
        EXPECT_EQ(edi.totals.edi.tagOverruns, 1);
    }
    const Drained edi = SuperFramesOf(damaged, 4);
    EXPECT_EQ(edi.superFrames, SuperFramesOf(EtiWithout({120}), 4).superFrames);
    EXPECT_EQ(edi.superFrames.size(), 99u);
}

TEST_F(MuxFixtureTest, DatagramsOneByOneGiveTheEtiFrames) {
    ByteReader etiBytes(*eti_);
    EtiReader eti(&etiBytes);
    std::vector<edi_test::FrameRecord> reference;
    EtiFrame frame;
    while (eti.Next(&frame) == EtiResult::kFrame) {
        reference.push_back(edi_test::Record(frame));
    }
    EdiDecoder decoder;
    std::vector<edi_test::FrameRecord> records;
    for (const Fragment& f : PftFragments()) {
        ASSERT_EQ(decoder.PushDatagram(f.bytes), EdiDatagram::kPftFragment);
        while (decoder.NextFrame(&frame)) {
            records.push_back(edi_test::Record(frame));
            EXPECT_EQ(frame.continuous, records.size() > 1);
        }
    }
    decoder.Flush();
    EXPECT_FALSE(decoder.NextFrame(&frame));
    EXPECT_EQ(records, reference);  // the same run: FIC and FCT included
    EXPECT_EQ(decoder.Counters().pftFragments, 7500);
}

}  // namespace
}  // namespace korvo::input
