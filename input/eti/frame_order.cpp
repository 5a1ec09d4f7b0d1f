// The order is kept in a few fixed slots: a frame is copied only when it cannot be delivered at
// once, so that a stream in order costs no copy at all.
#include "input/eti/frame_order.h"

#include <algorithm>

#include "input/eti/eti_reader.h"

namespace korvo::input {
namespace {

constexpr int kSeqHalf = 1 << 15;
constexpr auto kFrameDuration = std::chrono::milliseconds(24);

}  // namespace

FrameOrder::FrameOrder(EtiCounters* counters, std::size_t slotBytes) : counters_(counters) {
    for (Slot& slot : slots_) {
        slot.bytes.reserve(slotBytes);
    }
}

FrameOrder::Verdict FrameOrder::Offer(const FramePlace& place, std::span<const std::uint8_t> bytes,
                                      FrameContinuity* continuity) {
    if (delivered_ >= 0) {
        FreeSlot(delivered_);
        delivered_ = -1;
    }
    if (!place.known && seqJump_ >= 0) {
        ResolveSeqJump(false);
    }
    const bool idle = heldCount_ == 0 && readyCount_ == 0 && jump_ < 0 && seqJump_ < 0;
    if (!place.known) {
        // Nothing of its place is known: what is held goes first, and the next frame starts over.
        if (jump_ >= 0) {
            FreeSlot(jump_);
            jump_ = -1;
            ++counters_->strayFrames;
        }
        ReleaseAll();
        FrameContinuity broken;
        broken.previousFct = haveLast_ ? last_.fct : -1;
        haveLast_ = false;
        if (readyCount_ == 0) {
            *continuity = broken;
            return Verdict::kDeliverNow;
        }
        const int slot = TakeSlot(place, bytes);
        if (slot >= 0) {
            slots_[slot].continuity = broken;
            MakeReady(slot);
        }
        return Verdict::kKept;
    }
    if (idle && (!haveLast_ || Distance(last_.fct, place.fct) == 1)) {
        if (haveLast_ && SeqAliased(place)) {
            // FCT goes on, SEQ says 250 frames or more went by: wait for the next packet to see
            // which of the two goes on.
            seqJump_ = TakeSlot(place, bytes);
            return Verdict::kKept;
        }
        *continuity = Follow(place);
        return Verdict::kDeliverNow;
    }
    if (!haveLast_) {
        const int slot = TakeSlot(place, bytes);
        if (slot >= 0) {
            slots_[slot].continuity = Follow(place);
            MakeReady(slot);
        }
        return Verdict::kKept;
    }
    OfferKnown(place, bytes);
    return Verdict::kKept;
}

void FrameOrder::OfferKnown(const FramePlace& arrived, std::span<const std::uint8_t> bytes) {
    if (seqJump_ >= 0) {
        const FramePlace& waiting = slots_[seqJump_].place;
        const int fromWaiting = Distance(waiting.fct, arrived.fct);
        ResolveSeqJump(arrived.haveSeq && fromWaiting >= 1 && fromWaiting <= kMaxGapFrames + 1 &&
                       static_cast<std::uint16_t>(arrived.seq - waiting.seq) == fromWaiting);
    }
    FramePlace place = arrived;
    if (Distance(last_.fct, place.fct) == 1 && SeqAliased(place)) {
        place.haveSeq = false;  // frames are held before it: go by FCT alone
    }
    for (int i = 0; i < heldCount_; ++i) {
        if (slots_[held_[i]].place.fct == place.fct) {
            ++counters_->duplicateFrames;
            return;
        }
    }
    if (jump_ >= 0 && slots_[jump_].place.fct == place.fct) {
        ++counters_->duplicateFrames;
        return;
    }
    const int d = Distance(last_.fct, place.fct);
    if (d == 0) {
        ++counters_->duplicateFrames;
        return;
    }
    if (kFctModulo - d <= kLateFrames) {
        ++counters_->lateFrames;  // its place has passed (or it is one delivered before, again)
        return;
    }
    // Near: a loss, or within reach of the frames held behind one (Follow tells a loss from a
    // discontinuity when it is delivered).
    if (d <= kMaxGapFrames + kReorderFrames + 2) {
        if (jump_ >= 0) {
            // The old line goes on: the frame far from it was a stray.
            FreeSlot(jump_);
            jump_ = -1;
            ++counters_->strayFrames;
        }
        if (heldCount_ == 0 && d > 1 && SeqDisagrees(place, d)) {
            // FCT says frames were lost, SEQ says otherwise (a splice, or a stray SEQ): the next
            // packet decides, as for a SEQ that jumps.
            seqJump_ = TakeSlot(place, bytes);
            return;
        }
        int at = heldCount_;
        while (at > 0 && Distance(last_.fct, slots_[held_[at - 1]].place.fct) > d) {
            --at;
        }
        const int slot = TakeSlot(place, bytes);
        if (slot < 0) {
            return;
        }
        if (at < heldCount_) {
            ++counters_->reorderedFrames;
        }
        for (int i = heldCount_; i > at; --i) {
            held_[i] = held_[i - 1];
        }
        held_[at] = slot;
        ++heldCount_;
        while (ReleaseOne(false)) {
        }
        return;
    }
    if (jump_ >= 0) {
        const int fromJump = Distance(slots_[jump_].place.fct, place.fct);
        if (fromJump >= 1 && fromJump <= kReorderFrames + 1) {
            // The new line goes on: a discontinuity, and the frames held of the old line first.
            ReleaseAll();
            Slot& start = slots_[jump_];
            FrameContinuity jumped;
            jumped.discontinuity = true;
            jumped.previousFct = last_.fct;
            ++counters_->discontinuities;
            start.continuity = jumped;
            last_ = start.place;
            lastSeqTrusted_ = true;
            ++counted_;
            MakeReady(jump_);
            jump_ = -1;
            OfferKnown(place, bytes);
            return;
        }
        FreeSlot(jump_);
        jump_ = -1;
        ++counters_->strayFrames;
    }
    jump_ = TakeSlot(place, bytes);
}

bool FrameOrder::Next(std::span<const std::uint8_t>* bytes, FrameContinuity* continuity,
                      FramePlace* place) {
    if (delivered_ >= 0) {
        FreeSlot(delivered_);
        delivered_ = -1;
    }
    if (readyCount_ == 0) {
        return false;
    }
    const int slot = ready_[readyHead_];
    readyHead_ = (readyHead_ + 1) % kSlots;
    --readyCount_;
    *bytes = slots_[slot].bytes;
    *continuity = slots_[slot].continuity;
    *place = slots_[slot].place;
    delivered_ = slot;
    return true;
}

void FrameOrder::Flush() {
    if (seqJump_ >= 0) {
        ResolveSeqJump(false);
    }
    // What is held far ahead with nothing after it to confirm it is taken for a stray: a loss
    // at the very end costs the few frames after it, a stray would cost its whole distance.
    while (heldCount_ > 0 &&
           Distance(last_.fct, slots_[held_[0]].place.fct) <= kReorderFrames + 1) {
        ReleaseOne(true);
    }
    counters_->strayFrames += heldCount_;
    for (int i = 0; i < heldCount_; ++i) {
        FreeSlot(held_[i]);
    }
    heldCount_ = 0;
    if (jump_ >= 0) {
        FreeSlot(jump_);  // nothing followed it
        jump_ = -1;
        ++counters_->strayFrames;
    }
}

void FrameOrder::Reset() {
    used_.fill(false);
    heldCount_ = 0;
    readyHead_ = 0;
    readyCount_ = 0;
    delivered_ = -1;
    jump_ = -1;
    seqJump_ = -1;
    haveLast_ = false;
    clockStarted_ = false;
    counted_ = 0;
}

int FrameOrder::TakeSlot(const FramePlace& place, std::span<const std::uint8_t> bytes) {
    for (int i = 0; i < kSlots; ++i) {
        if (!used_[i]) {
            used_[i] = true;
            slots_[i].bytes.assign(bytes.begin(), bytes.end());
            slots_[i].place = place;
            slots_[i].continuity = {};
            return i;
        }
    }
    return -1;  // cannot happen: the slots outnumber what is held, ready and out at once
}

void FrameOrder::FreeSlot(int slot) {
    used_[slot] = false;
}

void FrameOrder::MakeReady(int slot) {
    ready_[(readyHead_ + readyCount_) % kSlots] = slot;
    ++readyCount_;
}

bool FrameOrder::ReleaseOne(bool force) {
    if (heldCount_ == 0) {
        return false;
    }
    const int slot = held_[0];
    if (!force && heldCount_ <= kReorderFrames &&
        Distance(last_.fct, slots_[slot].place.fct) != 1) {
        return false;
    }
    for (int i = 1; i < heldCount_; ++i) {
        held_[i - 1] = held_[i];
    }
    --heldCount_;
    slots_[slot].continuity = Follow(slots_[slot].place);
    MakeReady(slot);
    return true;
}

void FrameOrder::ReleaseAll() {
    while (ReleaseOne(true)) {
    }
}

bool FrameOrder::SeqAliased(const FramePlace& place) const {
    const int d = Distance(last_.fct, place.fct);
    return !(place.haveTime && last_.haveTime) && Span(place, d) != d;
}

bool FrameOrder::SeqDisagrees(const FramePlace& place, int fctDistance) const {
    return place.haveSeq && last_.haveSeq && lastSeqTrusted_ &&
           !(place.haveTime && last_.haveTime) &&
           static_cast<std::uint16_t>(place.seq - last_.seq) != fctDistance;
}

void FrameOrder::ResolveSeqJump(bool confirmed) {
    const int slot = seqJump_;
    seqJump_ = -1;
    FramePlace& place = slots_[slot].place;
    if (!confirmed) {
        place.haveSeq = false;  // its SEQ was the odd one: FCT says how it follows on
    }
    // SEQ went on from it: a new line, unless SEQ itself tells a loss FCT came round on.
    const bool jumped =
        confirmed && Span(place, Distance(last_.fct, place.fct)) - 1 <= kMaxGapFrames;
    slots_[slot].continuity = Follow(place);
    if (jumped) {
        FrameContinuity& c = slots_[slot].continuity;
        if (c.lostBefore > 0) {
            --counters_->gaps;
            counters_->lostFrames -= c.lostBefore;
        }
        c.continuous = false;
        c.lostBefore = 0;
        c.discontinuity = true;
        ++counters_->discontinuities;
        lastSeqTrusted_ = true;
    }
    MakeReady(slot);
}

std::int64_t FrameOrder::Span(const FramePlace& place, int fctDistance) const {
    if (place.haveTime && last_.haveTime) {
        return place.timeFrames - last_.timeFrames;
    }
    if (place.haveSeq && last_.haveSeq && lastSeqTrusted_) {
        const int seq = static_cast<std::uint16_t>(place.seq - last_.seq);
        if (seq < kSeqHalf && seq > fctDistance && seq % kFctModulo == fctDistance) {
            return seq;  // FCT came round: SEQ tells how far
        }
    }
    return fctDistance;
}

FrameContinuity FrameOrder::Follow(const FramePlace& place) {
    FrameContinuity c;
    c.previousFct = haveLast_ ? last_.fct : -1;
    const Clock::time_point now = live_ ? Clock::now() : Clock::time_point{};
    if (live_ && !clockStarted_) {
        clockStarted_ = true;
        firstArrival_ = now;
        counted_ = 0;
    }
    bool seqTrusted = true;
    if (haveLast_) {
        const std::int64_t span = Span(place, Distance(last_.fct, place.fct));
        // A SEQ that did not go on as the frames did tells nothing of the next frame either.
        seqTrusted = place.haveSeq && last_.haveSeq &&
                     static_cast<std::uint16_t>(place.seq - last_.seq) == span;
        const std::int64_t lost = span - 1;
        if (lost == 0) {
            c.continuous = !place.afterBreak;
        } else if (lost < 0 || lost > kMaxGapFrames) {
            c.discontinuity = true;
            ++counters_->discontinuities;
        } else {
            std::int64_t bounded = lost;
            if (live_) {
                // Never more time than passed since the first frame, give or take the slack.
                const std::int64_t passed = (now - firstArrival_) / kFrameDuration;
                bounded = std::clamp<std::int64_t>(passed + kMaxGapFrames - counted_ - 1, 0, lost);
            }
            if (bounded > 0) {
                ++counters_->gaps;
                counters_->lostFrames += bounded;
                c.lostBefore = static_cast<int>(bounded);
            }
        }
    }
    counted_ += 1 + c.lostBefore;
    lastSeqTrusted_ = seqTrusted;
    last_ = place;
    haveLast_ = true;
    return c;
}

}  // namespace korvo::input
