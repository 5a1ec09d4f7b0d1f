#pragma once
// The order and the time of an ensemble's 24 ms frames, as their counters tell them: what is a
// frame lost, what is the same frame again or one that came late, and what is no loss at all but
// a counter that jumped (a spliced or looped recording, a sender that started over, a stray
// packet).
//
//   arrivals (FCT):   10  11  11  13  12  14  17  18  90  19 ...
//   delivered:        10  11      12  13  14  17  18      19
//                             |   '-----'       |     |
//                     duplicate  put back   gap of 2  a lone far jump: dropped
//                     (dropped)  in order   (48 ms)   (the next one continues at 19)
//
// A frame is held back while frames before it may still come: at most kReorderFrames of them,
// after which the earliest held one is delivered and what is missing before it counts as lost.
// A frame whose place has passed (at most kLateFrames behind the last one delivered) is dropped.
// A forward jump of more than kMaxGapFrames, or a backward one beyond kLateFrames, is held as the
// start of a new time line: when the next frame follows it, the jump is a discontinuity (counted,
// no time lost: the frames join up as if nothing were missing); when the next frame follows the
// old line instead, the lone frame is dropped as a stray.
//
// How far apart two frames lie: FCT counts modulo 250 (6 s), so a longer count confirms or
// extends what it says, where the frames carry one. EDI's ATST (the frame's time) decides when
// both frames have it; EDI's SEQ when it agrees with FCT modulo 250 (a counter that says
// otherwise is not trusted). Where FCT follows on but SEQ says 250 frames or more went by, or FCT
// says frames were lost and SEQ says otherwise, the next packet decides: its SEQ going on from
// the jump makes it a discontinuity, else the one packet's SEQ was the stray and FCT stands. A
// real-time input (UDP) is bounded by the wall clock too: the frames counted (lost ones included)
// never run more than kMaxGapFrames ahead of the time that passed since the first one arrived,
// so that no more is counted as lost than the time that really passed.
//
// What the reader gives each frame: its place (FramePlace), and its bytes only when the order
// needs to keep them (Offer copies them then, into slots made up front for frames of a given
// size).
// One thread at a time.

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace korvo::input {

struct EtiCounters;

// Where a frame belongs. `known` is false for a frame whose header cannot be read: it breaks
// the order (what is held goes first) and the next known frame starts a new run.
struct FramePlace {
    bool known = false;
    int fct = 0;  // 0 .. 249
    bool haveSeq = false;
    std::uint16_t seq = 0;  // EDI: the AF packet's SEQ
    bool haveTime = false;
    std::int64_t timeFrames = 0;  // EDI: ATST in 24 ms frames
    // The bytes before it were no frame (a loss of sync): not continuous, whatever the counter.
    bool afterBreak = false;
    std::int64_t tag = 0;  // the caller's (an offset in the input), given back with the frame
};

// What the order says of a frame it delivers.
struct FrameContinuity {
    bool continuous = false;     // follows the frame delivered before without a loss
    int lostBefore = 0;          // frames lost just before it (0 when not known)
    bool discontinuity = false;  // the counter jumped: a new time line starts here
    int previousFct = -1;        // the FCT of the frame delivered before, -1 when none
};

class FrameOrder {
  public:
    static constexpr int kFctModulo = 250;
    static constexpr int kReorderFrames = 4;  // held back at most, waiting for an earlier one
    static constexpr int kLateFrames = 8;     // behind the last delivered: a late one, dropped
    // The longest run of lost frames taken as a loss: 2 s (83 * 24 ms = 1.992 s). A longer jump
    // is a discontinuity.
    static constexpr int kMaxGapFrames = 83;

    enum class Verdict {
        kDeliverNow,  // in order and nothing held: deliver it as it is, with *continuity
        kKept,        // copied, or dropped as a duplicate, late or stray (counted): see Next
    };

    // `counters`: where the frames' gaps, duplicates and discontinuities are counted (kept by
    // the caller, outliving this object).
    // `slotBytes`: the frame size the slots are made for up front, so that streaming allocates
    // nothing while frames are no larger.
    FrameOrder(EtiCounters* counters, std::size_t slotBytes);

    // Bound lost time by the wall clock (a real-time input).
    void SetLive(bool live) { live_ = live; }

    // Takes a frame that arrived. kDeliverNow: the caller delivers it directly (its bytes are not
    // copied). Otherwise its bytes were kept (or it was dropped); take what is ready with Next.
    Verdict Offer(const FramePlace& place, std::span<const std::uint8_t> bytes,
                  FrameContinuity* continuity);
    // The next frame ready from those kept, its bytes valid until the next call of Offer, Next,
    // Flush or Reset; false when none is ready.
    bool Next(std::span<const std::uint8_t>* bytes, FrameContinuity* continuity, FramePlace* place);
    // The input ended: the frames held become ready, in order, up to the first that lies more than
    // kReorderFrames + 1 ahead (those from there on are dropped as strays).
    void Flush();
    // Forgets everything held and the last place (after a rewind); keeps the counts.
    void Reset();

  private:
    struct Slot {
        std::vector<std::uint8_t> bytes;
        FramePlace place;
        FrameContinuity continuity;  // once ready
    };
    static constexpr int kSlots = kReorderFrames + 4;

    using Clock = std::chrono::steady_clock;

    static int Distance(int fromFct, int toFct) {
        return (toFct - fromFct + kFctModulo) % kFctModulo;
    }
    int TakeSlot(const FramePlace& place, std::span<const std::uint8_t> bytes);
    void FreeSlot(int slot);
    void MakeReady(int slot);
    // Delivers the first held frame when it is next, or when too many are held (`force`: any).
    bool ReleaseOne(bool force);
    void ReleaseAll();
    // The continuity of `place` after the last delivered frame, counted; sets the last place.
    FrameContinuity Follow(const FramePlace& place);
    // Frames between the last delivered and `place`, by the longest count both have.
    std::int64_t Span(const FramePlace& place, int fctDistance) const;
    void OfferKnown(const FramePlace& arrived, std::span<const std::uint8_t> bytes);
    // True when SEQ tells a longer way from the last frame than FCT does.
    bool SeqAliased(const FramePlace& place) const;
    // True when a trusted SEQ does not go on as FCT does.
    bool SeqDisagrees(const FramePlace& place, int fctDistance) const;
    // Delivers the frame whose SEQ jumped: as a discontinuity when the next packet's SEQ went
    // on from it, else as following on by FCT (its SEQ was the stray).
    void ResolveSeqJump(bool confirmed);

    EtiCounters* counters_;
    bool live_ = false;
    std::array<Slot, kSlots> slots_{};
    std::array<bool, kSlots> used_{};
    std::array<int, kReorderFrames + 2> held_{};  // slots, in order of their place
    int heldCount_ = 0;
    std::array<int, kSlots> ready_{};  // slots, FIFO
    int readyHead_ = 0;
    int readyCount_ = 0;
    int delivered_ = -1;  // the slot handed out by Next, freed on the next call
    int jump_ = -1;       // a frame far from the line, waiting to see which line goes on
    int seqJump_ = -1;    // a frame next by FCT whose SEQ jumped, waiting likewise
    bool haveLast_ = false;
    FramePlace last_;
    bool lastSeqTrusted_ = true;  // last_'s SEQ went on from the one before as its FCT did
    // For the wall-clock bound of a live input.
    bool clockStarted_ = false;
    Clock::time_point firstArrival_{};
    std::int64_t counted_ = 0;  // frames delivered and lost since the first
};

}  // namespace korvo::input
