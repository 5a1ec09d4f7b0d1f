// The order of an ensemble's frames by their counters: a table of arrival orders (duplicates,
// swaps, losses, jumps, strays, SEQ and ATST) and what comes out of each; then the same damage
// to whole streams of ETI-NI, EDI AF and PFT through the super-frame source, whose time line must
// keep the losses and nothing else.
#include "input/eti/frame_order.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "input/eti/eti_reader.h"
#include "input/gen/stream_generator.h"
#include "input/source/super_frame_source.h"
#include "tests/input/edi_builders.h"

namespace korvo::input {
namespace {

using edi_test::Bytes;
using edi_test::Concat;
using edi_test::EdiUnitsFromEti;

// One arrival: its FCT, and optionally SEQ and ATST (in frames); -1 leaves it out.
struct Arrival {
    int fct;
    int seq = -1;
    std::int64_t time = -1;
};

struct Delivered {
    int fct;
    int lostBefore;
    bool continuous;
    bool discontinuity;
    bool operator==(const Delivered&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Delivered& d) {
    return out << "{" << d.fct << " lost " << d.lostBefore << (d.continuous ? " cont" : "")
               << (d.discontinuity ? " jump" : "") << "}";
}

FramePlace PlaceOf(const Arrival& a) {
    FramePlace place;
    place.known = a.fct >= 0;
    place.fct = a.fct;
    place.haveSeq = a.seq >= 0;
    place.seq = static_cast<std::uint16_t>(a.seq);
    place.haveTime = a.time >= 0;
    place.timeFrames = a.time;
    return place;
}

// Offers each arrival (its bytes: the FCT, so that what comes out can be told apart) and
// collects what the order delivers, the end of the input included.
std::vector<Delivered> Order(const std::vector<Arrival>& arrivals, EtiCounters* counters,
                             bool live = false) {
    FrameOrder order(counters, 16);
    order.SetLive(live);
    std::vector<Delivered> out;
    auto take = [&](std::span<const std::uint8_t> bytes, const FrameContinuity& c) {
        out.push_back({bytes.empty() ? -1 : bytes[0], c.lostBefore, c.continuous, c.discontinuity});
    };
    auto drain = [&] {
        std::span<const std::uint8_t> bytes;
        FrameContinuity c;
        FramePlace place;
        while (order.Next(&bytes, &c, &place)) {
            take(bytes, c);
        }
    };
    for (const Arrival& a : arrivals) {
        const std::uint8_t bytes[1] = {static_cast<std::uint8_t>(a.fct)};
        FrameContinuity c;
        if (order.Offer(PlaceOf(a), bytes, &c) == FrameOrder::Verdict::kDeliverNow) {
            take(bytes, c);
        }
        drain();
    }
    order.Flush();
    drain();
    return out;
}

std::vector<Arrival> Frames(int from, int count) {
    std::vector<Arrival> out;
    for (int i = 0; i < count; ++i) {
        out.push_back({(from + i) % 250});
    }
    return out;
}

std::vector<Arrival> Join(std::vector<std::vector<Arrival>> parts) {
    std::vector<Arrival> out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// The run from..from+count-1 as delivered without loss, the first one starting a run.
std::vector<Delivered> Clean(int from, int count, bool first = true) {
    std::vector<Delivered> out;
    for (int i = 0; i < count; ++i) {
        out.push_back({(from + i) % 250, 0, !(first && i == 0), false});
    }
    return out;
}

std::vector<Delivered> JoinOut(std::vector<std::vector<Delivered>> parts) {
    std::vector<Delivered> out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

TEST(FrameOrderTest, ArrivalOrdersAndWhatComesOfThem) {
    struct Case {
        const char* what;
        std::vector<Arrival> arrivals;
        std::vector<Delivered> delivered;
        EtiCounters counts;  // gaps, lostFrames and the order's counts are compared
    };
    auto counts = [](int gaps, int lost, int dup, int reordered, int late, int stray, int jumps) {
        EtiCounters c;
        c.gaps = gaps;
        c.lostFrames = lost;
        c.duplicateFrames = dup;
        c.reorderedFrames = reordered;
        c.lateFrames = late;
        c.strayFrames = stray;
        c.discontinuities = jumps;
        return c;
    };
    const Case cases[] = {
        {"in order, across the wrap of FCT", Frames(245, 10), Clean(245, 10),
         counts(0, 0, 0, 0, 0, 0, 0)},
        {"one frame twice", Join({Frames(0, 5), {{4}}, Frames(5, 5)}), Clean(0, 10),
         counts(0, 0, 1, 0, 0, 0, 0)},
        {"a frame again, later", Join({Frames(0, 6), {{3}}, Frames(6, 4)}), Clean(0, 10),
         counts(0, 0, 0, 0, 1, 0, 0)},
        {"a swapped pair", Join({Frames(0, 5), {{6}, {5}}, Frames(7, 3)}), Clean(0, 10),
         counts(0, 0, 0, 1, 0, 0, 0)},
        {"one frame three places late", Join({Frames(0, 5), {{6}, {7}, {8}, {5}}, Frames(9, 3)}),
         Clean(0, 12), counts(0, 0, 0, 1, 0, 0, 0)},
        {"too late: its place has passed", Join({Frames(0, 5), Frames(6, 6), {{5}}, Frames(12, 2)}),
         JoinOut({Clean(0, 5), {{6, 1, false, false}}, Clean(7, 7, false)}),
         counts(1, 1, 0, 0, 1, 0, 0)},
        {"three frames lost", Join({Frames(0, 5), Frames(8, 7)}),
         JoinOut({Clean(0, 5), {{8, 3, false, false}}, Clean(9, 6, false)}),
         counts(1, 3, 0, 0, 0, 0, 0)},
        {"a loss of 83 frames (2 s) keeps its time", Join({Frames(0, 3), Frames(86, 6)}),
         JoinOut({Clean(0, 3), {{86, 83, false, false}}, Clean(87, 5, false)}),
         counts(1, 83, 0, 0, 0, 0, 0)},
        {"a jump of 84 frames is a discontinuity", Join({Frames(0, 3), Frames(87, 6)}),
         JoinOut({Clean(0, 3), {{87, 0, false, true}}, Clean(88, 5, false)}),
         counts(0, 0, 0, 0, 0, 0, 1)},
        {"a jump back (a recording spliced to itself)", Join({Frames(0, 20), Frames(3, 6)}),
         JoinOut({Clean(0, 20), {{3, 0, false, true}}, Clean(4, 5, false)}),
         counts(0, 0, 0, 0, 0, 0, 1)},
        {"one stray frame far ahead", Join({Frames(0, 5), {{200}}, Frames(5, 5)}), Clean(0, 10),
         counts(0, 0, 0, 0, 0, 1, 0)},
        {"a frame with a damaged header starts a new run",
         Join({Frames(0, 3), {{-1}}, Frames(4, 3)}),
         JoinOut({Clean(0, 3), {{255, 0, false, false}}, Clean(4, 3)}),
         counts(0, 0, 0, 0, 0, 0, 0)},
        {"SEQ tells what FCT cannot: 250 frames lost",
         {{0, 0}, {1, 1}, {2, 252}, {3, 253}, {4, 254}},
         {{0, 0, false, false},
          {1, 0, true, false},
          {2, 0, false, true},
          {3, 0, true, false},
          {4, 0, true, false}},
         counts(0, 0, 0, 0, 0, 0, 1)},
        {"one packet's stray SEQ changes nothing",
         {{0, 0}, {1, 1}, {2, 30002}, {3, 3}, {4, 4}},
         Clean(0, 5),
         counts(0, 0, 0, 0, 0, 0, 0)},
        {"a stray SEQ on the frame after a loss: FCT stands",
         {{0, 0}, {1, 1}, {4, 9000}, {5, 5}},
         JoinOut({Clean(0, 2), {{4, 2, false, false}, {5, 0, true, false}}}),
         counts(1, 2, 0, 0, 0, 0, 0)},
        {"SEQ goes on elsewhere where FCT tells a loss: a splice",
         {{0, 0}, {1, 1}, {4, 9000}, {5, 9001}},
         JoinOut({Clean(0, 2), {{4, 0, false, true}, {5, 0, true, false}}}),
         counts(0, 0, 0, 0, 0, 0, 1)},
        {"ATST decides: 2.4 s went by although FCT says 1 frame",
         {{0, -1, 1000}, {1, -1, 1001}, {2, -1, 1101}, {3, -1, 1102}},
         {{0, 0, false, false}, {1, 0, true, false}, {2, 0, false, true}, {3, 0, true, false}},
         counts(0, 0, 0, 0, 0, 0, 1)},
    };
    for (const Case& c : cases) {
        EtiCounters counters;
        EXPECT_EQ(Order(c.arrivals, &counters), c.delivered) << c.what;
        EXPECT_EQ(counters.gaps, c.counts.gaps) << c.what;
        EXPECT_EQ(counters.lostFrames, c.counts.lostFrames) << c.what;
        EXPECT_EQ(counters.duplicateFrames, c.counts.duplicateFrames) << c.what;
        EXPECT_EQ(counters.reorderedFrames, c.counts.reorderedFrames) << c.what;
        EXPECT_EQ(counters.lateFrames, c.counts.lateFrames) << c.what;
        EXPECT_EQ(counters.strayFrames, c.counts.strayFrames) << c.what;
        EXPECT_EQ(counters.discontinuities, c.counts.discontinuities) << c.what;
    }
}

TEST(FrameOrderTest, RandomDamageNeverCountsMoreTimeThanWasSent) {
    // Duplicates, swaps, losses and strays (after the first frame, which starts the line) at
    // random: most frames come out, and the frames counted (lost ones included) do not exceed
    // those sent.
    std::mt19937 random(7);
    for (int round = 0; round < 50; ++round) {
        std::vector<Arrival> arrivals;
        int sent = 0;
        for (int i = 0; i < 2000; ++i) {
            const int roll = static_cast<int>(random() % 100);
            if (roll < 3 && !arrivals.empty()) {
                arrivals.push_back(arrivals.back());  // twice
            } else if (roll < 6 && !arrivals.empty()) {
                arrivals.push_back({i % 250});
                std::swap(arrivals.back(), arrivals[arrivals.size() - 2]);
            } else if (roll < 8 && i > 0) {
                arrivals.push_back({static_cast<int>(random() % 250)});  // a stray
                arrivals.push_back({i % 250});
            } else if (roll < 10) {
                continue;  // lost
            } else {
                arrivals.push_back({i % 250});
            }
            sent = i + 1;
        }
        EtiCounters counters;
        const std::vector<Delivered> out = Order(arrivals, &counters);
        std::int64_t counted = 0;
        for (const Delivered& d : out) {
            counted += 1 + d.lostBefore;
        }
        // A stray just ahead of the last frame of all cannot be told from a loss there.
        EXPECT_LE(counted, sent + FrameOrder::kReorderFrames + 1) << round;
        EXPECT_GE(static_cast<int>(out.size()), sent * 85 / 100) << round;
    }
}

TEST(FrameOrderTest, ALiveInputLosesNoMoreTimeThanPassed) {
    // Frames that come at once (no time passes) with jumps that would be losses: what is counted
    // stays within the time that passed and the 2 s of slack.
    const auto start = std::chrono::steady_clock::now();
    std::vector<Arrival> arrivals = Join({Frames(0, 10), Frames(90, 10), Frames(180, 10)});
    EtiCounters counters;
    const std::vector<Delivered> out = Order(arrivals, &counters, true);
    const auto passed = (std::chrono::steady_clock::now() - start) / std::chrono::milliseconds(24);
    ASSERT_EQ(out.size(), 30u);
    std::int64_t lost = 0;
    for (const Delivered& d : out) {
        lost += d.lostBefore;
    }
    EXPECT_LE(lost, passed + FrameOrder::kMaxGapFrames);
    EXPECT_EQ(counters.lostFrames, lost);
    EtiCounters file;
    Order(arrivals, &file);
    EXPECT_EQ(file.lostFrames, 2 * 80);  // a file has no clock to go by: the counter's word
}

// --- whole streams through the super-frame source ---------------------------------------------

struct Streamed {
    int superFrames = 0;
    std::int64_t lost = 0;  // super frames of time between them
    SourceTotals totals;
};

Streamed Stream(const Bytes& bytes) {
    Streamed out;
    SourceOptions options;
    options.subchannelId = 1;
    OpenResult opened = OpenSuperFrameSource(bytes, options);
    EXPECT_EQ(opened.error, OpenError::kOk) << opened.message;
    if (opened.source == nullptr) {
        return out;
    }
    std::span<const std::uint8_t> frame;
    SuperFrameStats stats;
    while (opened.source->Next(&frame, &stats) == ReadResult::kFrame) {
        ++out.superFrames;
        out.lost += stats.lostBefore;
    }
    out.totals = opened.source->Totals();
    return out;
}

// The units of a stream (ETI frames, AF packets, or a packet's PFT fragments) with damage: a
// list of unit indices in the order sent, made from the clean order.
using Reorder = std::vector<std::size_t> (*)(std::size_t units);

std::vector<std::size_t> Identity(std::size_t n) {
    std::vector<std::size_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = i;
    }
    return out;
}

TEST(FrameOrderTest, DamagedStreamsKeepTheirTimeAndNoMore) {
    StreamSettings settings;
    settings.s = 4;
    settings.auCount = 3;
    const int superFrames = 30;  // 150 ETI frames: FCT does not come round
    const Bytes eti = MakeEtiEnsemble(DefaultEnsemble({settings}), superFrames, {}, 3);
    std::vector<Bytes> etiFrames;
    for (std::size_t at = 0; at + kEtiFrameBytes <= eti.size(); at += kEtiFrameBytes) {
        etiFrames.emplace_back(eti.begin() + static_cast<std::ptrdiff_t>(at),
                               eti.begin() + static_cast<std::ptrdiff_t>(at + kEtiFrameBytes));
    }
    const std::size_t n = etiFrames.size();
    struct Case {
        const char* what;
        std::vector<std::size_t> order;  // frame indices as sent
        int superFrames;                 // delivered
        std::int64_t lost;               // super frames of time lost
        std::int64_t discontinuities;
    };
    auto with = [&](auto change) {
        std::vector<std::size_t> order = Identity(n);
        change(order);
        return order;
    };
    const std::size_t mid = 52;  // inside super frame 10
    const Case cases[] = {
        {"as sent", Identity(n), superFrames, 0, 0},
        {"a frame twice", with([&](auto& o) { o.insert(o.begin() + mid, mid); }), superFrames, 0,
         0},
        {"a swapped pair", with([&](auto& o) { std::swap(o[mid], o[mid + 1]); }), superFrames, 0,
         0},
        {"five frames lost (one super frame)",
         with([&](auto& o) { o.erase(o.begin() + 50, o.begin() + 55); }), superFrames - 1, 1, 0},
        {"a jump ahead of 2.16 s", with([&](auto& o) { o.erase(o.begin() + 30, o.begin() + 120); }),
         superFrames - 18, 0, 1},
        {"a jump back: the recording twice over", with([&](auto& o) {
             const std::vector<std::size_t> again = o;
             o.insert(o.end(), again.begin(), again.end());
         }),
         2 * superFrames, 0, 1},
    };
    PftSendOptions pft;
    pft.fec = true;
    pft.rsK = 207;
    pft.fragments = 6;
    for (const Case& c : cases) {
        for (const char* form : {"ETI-NI", "EDI AF", "EDI PFT"}) {
            SCOPED_TRACE(std::string(c.what) + ", " + form);
            Bytes stream;
            if (std::string(form) == "ETI-NI") {
                std::vector<Bytes> sent;
                for (std::size_t i : c.order) {
                    sent.push_back(etiFrames[i]);
                }
                stream = Concat(sent);
            } else {
                // Each frame's AF packet with its SEQ (and as PFT its Pseq) as sent the first
                // time; a frame sent again is the same packet again.
                const bool asPft = std::string(form) == "EDI PFT";
                const std::vector<Bytes> units = EdiUnitsFromEti(eti, asPft, pft);
                const std::size_t perFrame = units.size() / n;
                std::vector<Bytes> sent;
                for (std::size_t i : c.order) {
                    for (std::size_t k = 0; k < perFrame; ++k) {
                        sent.push_back(units[i * perFrame + k]);
                    }
                }
                stream = Concat(sent);
            }
            const Streamed out = Stream(stream);
            EXPECT_EQ(out.superFrames, c.superFrames);
            EXPECT_EQ(out.lost, c.lost);
            EXPECT_EQ(out.totals.etiDiscontinuities, c.discontinuities);
        }
    }
}

}  // namespace
}  // namespace korvo::input
