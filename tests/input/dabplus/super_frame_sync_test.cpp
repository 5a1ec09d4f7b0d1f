#include "input/dabplus/super_frame_sync.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <vector>

#include "input/dabplus/firecode.h"
#include "input/dabplus/rs_syndromes.h"
#include "input/eti/eti_reader.h"
#include "input/gen/stream_generator.h"
#include "input/transport/byte_reader.h"

namespace korvo::input {
namespace {

// A sub-channel stream: `lead` frames of noise, then RS-protected super frames, cut into 24*s
// byte frames. Also returns the super frames as generated (110*s bytes each).
struct Stream {
    std::vector<std::vector<std::uint8_t>> frames;
    std::vector<std::vector<std::uint8_t>> superFrames;
};

Stream MakeStream(const StreamSettings& settings, int count, int lead, bool rsProtected = true,
                  const Damage& damage = {}) {
    Stream stream;
    const std::size_t frameBytes = static_cast<std::size_t>((rsProtected ? 24 : 22) * settings.s);
    std::mt19937 random(9);
    for (int i = 0; i < lead; ++i) {
        std::vector<std::uint8_t> noise(frameBytes);
        for (auto& b : noise) {
            b = static_cast<std::uint8_t>(random());
        }
        stream.frames.push_back(noise);
    }
    const auto file = MakeSuperFrameFile(settings, count, rsProtected, damage, 21);
    const auto clean = MakeSuperFrameFile(settings, count, rsProtected, {}, 21);
    for (std::size_t at = 0; at < file.size(); at += frameBytes) {
        stream.frames.emplace_back(file.begin() + at, file.begin() + at + frameBytes);
    }
    for (std::size_t at = 0; at < clean.size(); at += 5 * frameBytes) {
        stream.superFrames.emplace_back(clean.begin() + at, clean.begin() + at + 110 * settings.s);
    }
    return stream;
}

struct Output {
    std::vector<std::vector<std::uint8_t>> superFrames;
    std::vector<SyncedSuperFrame> stats;
};

Output PushAll(SuperFrameSync* sync, const std::vector<std::vector<std::uint8_t>>& frames) {
    Output out;
    for (const auto& frame : frames) {
        SyncedSuperFrame sf;
        if (sync->Push(frame, &sf)) {
            out.superFrames.emplace_back(sf.bytes.begin(), sf.bytes.end());
            out.stats.push_back(sf);
        }
    }
    return out;
}

std::vector<std::uint8_t> Marked(std::vector<std::uint8_t> superFrame) {
    superFrame[0] = 0x00;
    superFrame[1] = 0xFF;
    return superFrame;
}

// --- the check as first written, to compare the fast one with ---------------------------------

// libfec on every codeword of a copy, then the firecode; while searching, no codeword may be
// uncorrectable.
bool ReferenceCheck(std::span<const std::uint8_t> received, std::vector<std::uint8_t>* work,
                    bool rsOn, bool searching, RsResult* rs) {
    work->assign(received.begin(), received.end());
    *rs = {};
    if (rsOn) {
        RsDecoder decoder;
        const std::size_t s = received.size() / kRsCodewordSymbols;
        for (std::size_t j = 0; j < s; ++j) {
            decoder.DecodeCodeword(*work, j, rs);
        }
    }
    if (!CheckFirecode(*work) || (searching && rs->uncorrectableCodewords != 0)) {
        return false;
    }
    (*work)[0] = 0x00;
    (*work)[1] = 0xFF;
    return true;
}

// SuperFrameSync as first written: every window through ReferenceCheck.
class ReferenceSync {
  public:
    ReferenceSync(int s, bool rsProtected, bool rsOn)
        : s_(s), frameBytes_((rsProtected ? 24 : 22) * s), rsOn_(rsProtected && rsOn) {}
    void Reset() {
        window_.clear();
        locked_ = false;
    }
    std::optional<SyncedSuperFrame> Push(std::span<const std::uint8_t> frame) {
        if (frame.size() != frameBytes_) {
            Reset();
            return std::nullopt;
        }
        window_.insert(window_.end(), frame.begin(), frame.end());
        if (window_.size() < kFramesPerSuperFrame * frameBytes_) {
            return std::nullopt;
        }
        RsResult rs;
        if (ReferenceCheck(window_, &work_, rsOn_, !locked_, &rs)) {
            locked_ = true;
            window_.clear();
            return SyncedSuperFrame{std::span<const std::uint8_t>(work_).first(110 * s_),
                                    rs.correctedSymbols, rs.uncorrectableCodewords};
        }
        syncLosses += locked_ ? 1 : 0;
        locked_ = false;
        window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(frameBytes_));
        return std::nullopt;
    }
    std::int64_t syncLosses = 0;

  private:
    std::size_t s_;
    std::size_t frameBytes_;
    bool rsOn_;
    bool locked_ = false;
    std::vector<std::uint8_t> window_;
    std::vector<std::uint8_t> work_;
};

struct Delivery {
    std::vector<std::uint8_t> bytes;
    std::int32_t corrected;
    std::int32_t uncorrectable;
    bool operator==(const Delivery&) const = default;
};

// Pushes the same frames through both and compares every delivery (and every refusal).
void ExpectSameAsReference(const std::vector<std::vector<std::uint8_t>>& frames, int s, bool rsOn,
                           const std::vector<bool>& resets, const char* what) {
    SuperFrameSync sync;
    ASSERT_TRUE(sync.Configure(s, true, rsOn));
    ReferenceSync reference(s, true, rsOn);
    int delivered = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (i < resets.size() && resets[i]) {
            sync.Reset();
            reference.Reset();
        }
        SyncedSuperFrame out;
        const bool got = sync.Push(frames[i], &out);
        const std::optional<SyncedSuperFrame> want = reference.Push(frames[i]);
        ASSERT_EQ(got, want.has_value()) << what << ": frame " << i;
        if (got) {
            ++delivered;
            EXPECT_EQ((Delivery{{out.bytes.begin(), out.bytes.end()},
                                out.rsCorrectedSymbols,
                                out.rsUncorrectableCodewords}),
                      (Delivery{{want->bytes.begin(), want->bytes.end()},
                                want->rsCorrectedSymbols,
                                want->rsUncorrectableCodewords}))
                << what << ": frame " << i;
        }
    }
    EXPECT_EQ(sync.Counters().superFrames, delivered) << what;
    EXPECT_EQ(sync.Counters().syncLosses, reference.syncLosses) << what;
    EXPECT_EQ(sync.Counters().firecodeFailures, reference.syncLosses) << what;
}

// One RS-protected super frame of s codewords as generated, 120*s bytes.
std::vector<std::uint8_t> Candidate(int s, std::uint32_t seed) {
    StreamSettings settings;
    settings.s = s;
    settings.auCount = s % 2 == 0 ? 6 : 3;
    return MakeSuperFrameFile(settings, 1, true, {}, seed);
}

// Errors in codeword j at the given rows (row 0 of codewords 0..10 holds the header).
void Hit(std::vector<std::uint8_t>* frame, int s, int j, std::initializer_list<int> rows) {
    for (int row : rows) {
        (*frame)[static_cast<std::size_t>(row * s + j)] ^= 0x5A;
    }
}

TEST(SuperFrameSyncTest, CheckGivesTheVerdictBytesAndCountsOfCorrectingEverything) {
    struct Case {
        const char* what;
        int s;
        void (*damage)(std::vector<std::uint8_t>*, int s);
        bool passesSearching;
        bool passesLocked;
    };
    const Case cases[] = {
        {"intact", 16, [](std::vector<std::uint8_t>*, int) {}, true, true},
        {"correctable, header intact", 16,
         [](std::vector<std::uint8_t>* f, int s) {
             Hit(f, s, 12, {3, 50, 115});
         },
         true, true},
        {"firecode bytes damaged, RS repairs them", 16,
         [](std::vector<std::uint8_t>* f, int s) {
             Hit(f, s, 0, {0});
             Hit(f, s, 1, {0, 70});
         },
         true, true},
        {"header bytes 2-10 damaged, RS repairs them", 4,
         [](std::vector<std::uint8_t>* f, int s) {
             Hit(f, s, 2, {0, 1, 2});  // bytes 2, 6, 10
             Hit(f, s, 3, {0});        // byte 3
         },
         true, true},
        {"header codeword beyond repair", 16,
         [](std::vector<std::uint8_t>* f, int s) {
             Hit(f, s, 5, {0, 9, 20, 33, 60, 81, 100});
         },
         false, false},
        {"header codeword uncorrectable, header byte itself intact", 16,
         [](std::vector<std::uint8_t>* f, int s) {
             Hit(f, s, 0, {9, 20, 33, 60, 81, 100, 110});
         },
         false, true},
        {"uncorrectable codeword after the header", 24,
         [](std::vector<std::uint8_t>* f, int s) {
             Hit(f, s, 20, {1, 2, 3, 4, 5, 6, 7});
         },
         false, true},
        {"all zero", 3,
         [](std::vector<std::uint8_t>* f, int) { std::fill(f->begin(), f->end(), 0); }, false,
         false},
        {"noise with a matching firecode", 9,
         [](std::vector<std::uint8_t>* f, int) {
             std::mt19937 random(3);
             for (auto& b : *f) {
                 b = static_cast<std::uint8_t>(random());
             }
             WriteFirecode(*f);
         },
         false, true},
        {"noise", 9,
         [](std::vector<std::uint8_t>* f, int) {
             std::mt19937 random(4);
             for (auto& b : *f) {
                 b = static_cast<std::uint8_t>(random());
             }
         },
         false, false},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> received = Candidate(c.s, 8);
        c.damage(&received, c.s);
        const std::vector<std::uint8_t> before = received;
        for (bool searching : {true, false}) {
            std::vector<std::uint8_t> work(received.size());
            RsDecoder rs;
            RsResult counts;
            const bool passed = CheckSuperFrame(received, work, &rs, searching, &counts);
            EXPECT_EQ(passed, searching ? c.passesSearching : c.passesLocked)
                << c.what << (searching ? ", searching" : ", locked");
            std::vector<std::uint8_t> expected;
            RsResult expectedCounts;
            ASSERT_EQ(ReferenceCheck(received, &expected, true, searching, &expectedCounts), passed)
                << c.what;
            if (passed) {
                EXPECT_EQ(work, expected) << c.what;
                EXPECT_EQ(counts.correctedSymbols, expectedCounts.correctedSymbols) << c.what;
                EXPECT_EQ(counts.uncorrectableCodewords, expectedCounts.uncorrectableCodewords)
                    << c.what;
            }
            EXPECT_EQ(received, before) << c.what;
        }
    }
}

// Random damage, heavier on the header, against the reference: every verdict, every byte and every
// count, for every syndrome path and every s.
TEST(SuperFrameSyncTest, CheckMatchesTheReferenceOnRandomDamage) {
    std::mt19937 random(17);
    for (RsSyndromePath path :
         {RsSyndromePath::kPortable, RsSyndromePath::kAvx2, RsSyndromePath::kGfni}) {
        if (RsSyndromeFunction(path) == nullptr) {
            continue;
        }
        RsDecoder rs(path);
        for (int s = 1; s <= kMaxS; ++s) {
            for (int round = 0; round < 60; ++round) {
                std::vector<std::uint8_t> received =
                    Candidate(s, static_cast<std::uint32_t>(round % 7));
                const int damaged = static_cast<int>(random() % (s + 1));
                for (int n = 0; n < damaged; ++n) {
                    const int j = static_cast<int>(random() % s);
                    const int errors = static_cast<int>(random() % 8);
                    for (int e = 0; e < errors; ++e) {
                        const int row = random() % 3 == 0 ? 0 : static_cast<int>(random() % 120);
                        received[static_cast<std::size_t>(row * s + j)] ^=
                            static_cast<std::uint8_t>(1 + random() % 255);
                    }
                }
                if (round % 10 == 9) {
                    WriteFirecode(received);  // a header that matches as received
                }
                for (bool searching : {true, false}) {
                    std::vector<std::uint8_t> work(received.size());
                    RsResult counts;
                    const bool passed = CheckSuperFrame(received, work, &rs, searching, &counts);
                    std::vector<std::uint8_t> expected;
                    RsResult expectedCounts;
                    ASSERT_EQ(passed,
                              ReferenceCheck(received, &expected, true, searching, &expectedCounts))
                        << RsSyndromePathName(path) << " s " << s << " round " << round;
                    if (passed) {
                        ASSERT_EQ(work, expected) << "s " << s << " round " << round;
                        ASSERT_EQ(counts.correctedSymbols, expectedCounts.correctedSymbols);
                        ASSERT_EQ(counts.uncorrectableCodewords,
                                  expectedCounts.uncorrectableCodewords);
                    }
                }
            }
        }
    }
}

TEST(SuperFrameSyncTest, SyncMatchesTheReferenceOnDamagedStreams) {
    struct Case {
        const char* what;
        int s;
        int aus;
        Damage damage;
        int lead;  // frames of noise first
    };
    Damage ber;
    ber.bitErrorRate = 2e-3;
    Damage heavy;
    heavy.bitErrorRate = 6e-3;
    Damage bursts;
    bursts.correctableBurstEvery = 2;
    bursts.uncorrectableBurstEvery = 3;
    bursts.bitErrorRate = 5e-4;
    const Case cases[] = {
        {"clean, late start", 16, 6, {}, 3},   {"bit errors", 16, 6, ber, 2},
        {"bit errors, small s", 3, 2, ber, 4}, {"heavy bit errors", 9, 3, heavy, 1},
        {"bursts", 6, 3, bursts, 0},           {"bursts, s = 24", 24, 4, bursts, 2},
    };
    for (const Case& c : cases) {
        StreamSettings settings;
        settings.s = c.s;
        settings.auCount = c.aus;
        Stream stream = MakeStream(settings, 30, c.lead, true, c.damage);
        // A lost frame in the middle and a frame dropped at random, as a cut would.
        stream.frames.erase(stream.frames.begin() + 41);
        stream.frames.erase(stream.frames.begin() + 97);
        for (bool rsOn : {true, false}) {
            ExpectSameAsReference(stream.frames, c.s, rsOn, {}, c.what);
        }
    }
}

TEST(SuperFrameSyncTest, SyncMatchesTheReferenceOnTheRecordedEnsemble) {
    const char* const path = KORVO_FIXTURES_DIR "/broadcast.eti";
    if (!std::filesystem::exists(path)) {
        GTEST_SKIP() << path << " is absent: the recorded-broadcast tests need ../shared";
    }
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    // Twice, so that the seam between the copies is searched across as well.
    bytes.insert(bytes.end(), bytes.begin(), bytes.end());
    for (int id : {0, 4, 5, 7, 8, 9, 10, 15}) {
        ByteReader reader(bytes);
        EtiReader eti(&reader);
        EtiFrame frame;
        std::vector<std::vector<std::uint8_t>> frames;
        std::vector<bool> resets;
        while (eti.Next(&frame) == EtiResult::kFrame) {
            const EtiStream* stream = frame.headerOk ? frame.FindStream(id) : nullptr;
            if (stream != nullptr) {
                resets.push_back(!frame.continuous);
                frames.emplace_back(stream->data.begin(), stream->data.end());
            }
        }
        ASSERT_FALSE(frames.empty());
        const int s = static_cast<int>(frames[0].size() / 24);
        for (bool rsOn : {true, false}) {
            ExpectSameAsReference(frames, s, rsOn, resets, "recorded ensemble");
        }
    }
}

TEST(SuperFrameSyncTest, FindsTheFirstSuperFrameAtEveryPhase) {
    StreamSettings settings;
    settings.s = 3;
    for (int lead = 0; lead < 5; ++lead) {
        for (bool rs : {true, false}) {
            const Stream stream = MakeStream(settings, 4, lead, rs);
            SuperFrameSync sync;
            ASSERT_TRUE(sync.Configure(3, rs, true));
            const Output out = PushAll(&sync, stream.frames);
            ASSERT_EQ(out.superFrames.size(), 4u) << "lead " << lead;
            for (std::size_t i = 0; i < 4; ++i) {
                // The first 110*s bytes, firecode replaced by the marker.
                EXPECT_EQ(out.superFrames[i], Marked(stream.superFrames[i])) << "lead " << lead;
            }
            EXPECT_TRUE(sync.Locked());
            EXPECT_EQ(sync.Counters().syncLosses, 0);
        }
    }
}

TEST(SuperFrameSyncTest, CorrectsWithRsOrPassesDamageOnWithout) {
    StreamSettings settings;
    settings.s = 4;
    Damage damage;
    damage.correctableBurstEvery = 3;    // super frame 2
    damage.uncorrectableBurstEvery = 4;  // super frame 3
    const Stream stream = MakeStream(settings, 4, 2, true, damage);
    SuperFrameSync on;
    on.Configure(4, true, true);
    const Output corrected = PushAll(&on, stream.frames);
    ASSERT_EQ(corrected.superFrames.size(), 4u);
    EXPECT_EQ(corrected.superFrames[2], Marked(stream.superFrames[2]));
    EXPECT_EQ(corrected.stats[2].rsCorrectedSymbols, 12);
    EXPECT_EQ(corrected.stats[2].rsUncorrectableCodewords, 0);
    EXPECT_EQ(corrected.stats[3].rsUncorrectableCodewords, 4);  // delivered, for the AU CRCs
    EXPECT_FALSE(AccessUnitsPass(corrected.superFrames[3]));
    EXPECT_TRUE(AccessUnitsPass(corrected.superFrames[0]));
    EXPECT_EQ(on.Counters().rsCorrectedSymbols, 12);

    SuperFrameSync off;
    off.Configure(4, true, false);
    const Output raw = PushAll(&off, stream.frames);
    ASSERT_EQ(raw.superFrames.size(), 4u);
    EXPECT_NE(raw.superFrames[2], Marked(stream.superFrames[2]));
    EXPECT_FALSE(AccessUnitsPass(raw.superFrames[2]));
    EXPECT_EQ(raw.stats[2].rsCorrectedSymbols, 0);
}

TEST(SuperFrameSyncTest, ResyncsAfterALostFrameAndAfterReset) {
    StreamSettings settings;
    settings.s = 2;
    Stream stream = MakeStream(settings, 6, 0);
    // A cut in the middle of super frame 2: its third frame is gone.
    stream.frames.erase(stream.frames.begin() + 12);
    SuperFrameSync sync;
    sync.Configure(2, true, true);
    const Output out = PushAll(&sync, stream.frames);
    // Super frames 0, 1 are read. The window of 2 still has its header, so it goes out with
    // uncorrectable codewords for the AU CRCs to reject, and takes the first frame of 3 with it.
    // The next window fails, the search moves a frame at a time and finds 4 and 5.
    ASSERT_EQ(out.superFrames.size(), 5u);
    EXPECT_GT(out.stats[2].rsUncorrectableCodewords, 0);
    EXPECT_FALSE(AccessUnitsPass(out.superFrames[2]));
    EXPECT_EQ(out.superFrames[3], Marked(stream.superFrames[4]));
    EXPECT_EQ(out.superFrames[4], Marked(stream.superFrames[5]));
    EXPECT_EQ(sync.Counters().syncLosses, 1);

    // Told about the loss (as the ETI reader is, by FCT), the stage starts over at once.
    SuperFrameSync told;
    told.Configure(2, true, true);
    Output again;
    for (std::size_t i = 0; i < stream.frames.size(); ++i) {
        if (i == 12) {
            told.Reset();
        }
        SyncedSuperFrame sf;
        if (told.Push(stream.frames[i], &sf)) {
            again.superFrames.emplace_back(sf.bytes.begin(), sf.bytes.end());
        }
    }
    // Told about the loss, it loses only super frame 2.
    ASSERT_EQ(again.superFrames.size(), 5u);
    EXPECT_EQ(again.superFrames[2], Marked(stream.superFrames[3]));
}

TEST(SuperFrameSyncTest, SilenceWrongSizesAndBadConfigurationGiveNothing) {
    SuperFrameSync sync;
    EXPECT_FALSE(sync.Configure(0, true, true));
    EXPECT_FALSE(sync.Configure(25, true, true));
    SyncedSuperFrame sf;
    EXPECT_FALSE(sync.Push(std::vector<std::uint8_t>(24, 0), &sf));  // unconfigured
    ASSERT_TRUE(sync.Configure(1, true, true));
    const std::vector<std::uint8_t> zeros(24, 0);  // zeros pass the firecode and RS: no sync
    for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(sync.Push(zeros, &sf));
    }
    StreamSettings settings;
    settings.s = 1;
    const Stream stream = MakeStream(settings, 1, 0);
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(sync.Push(stream.frames[i], &sf));
    }
    EXPECT_FALSE(sync.Push(std::vector<std::uint8_t>(23, 0), &sf));  // wrong size: a break
    EXPECT_FALSE(sync.Push(stream.frames[4], &sf));
    EXPECT_EQ(sync.Counters().superFrames, 0);
}

TEST(SuperFrameSyncTest, AccessUnitCheckReadsEveryLayout) {
    for (int aus : {2, 3, 4, 6}) {
        StreamSettings settings;
        settings.auCount = aus;
        settings.s = 2;
        auto frame = MakeSuperFrameFile(settings, 1, false, {}, 4);
        EXPECT_TRUE(AccessUnitsPass(frame)) << aus;
        frame[150] ^= 1;
        EXPECT_FALSE(AccessUnitsPass(frame)) << aus;
    }
    EXPECT_FALSE(AccessUnitsPass(std::vector<std::uint8_t>(10, 0)));
}

}  // namespace
}  // namespace korvo::input
