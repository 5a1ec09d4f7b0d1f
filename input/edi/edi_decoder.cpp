#include "input/edi/edi_decoder.h"

namespace korvo::input {
namespace {

constexpr int kSeqHalf = 1 << 15;

}  // namespace

EdiDecoder::EdiDecoder(PftSettings pft) : queue_(pft.windowPackets + 1), pft_(pft) {}

EdiDatagram EdiDecoder::PushDatagram(std::span<const std::uint8_t> datagram) {
    if (datagram.size() >= 2 && datagram[0] == 'A' && datagram[1] == 'F') {
        AfPacket af;
        switch (ParseAfPacket(datagram, &af)) {
            case AfStatus::kOk:
                queue_.Push(af.bytes);
                return EdiDatagram::kAfPacket;
            case AfStatus::kCrcError:
                ++counters_.afCrcErrors;
                return EdiDatagram::kDamaged;
            default:
                ++counters_.afMalformed;
                return EdiDatagram::kDamaged;
        }
    }
    if (datagram.size() >= 2 && datagram[0] == 'P' && datagram[1] == 'F') {
        PftFragment fragment;
        if (ParsePftFragment(datagram, &fragment) != PftStatus::kOk) {
            ++counters_.pftHeaderErrors;
            return EdiDatagram::kDamaged;
        }
        ++counters_.pftFragments;
        pft_.Push(fragment, &queue_);
        return EdiDatagram::kPftFragment;
    }
    ++counters_.notEdi;
    return EdiDatagram::kNotEdi;
}

namespace {

// ATST in 24 ms frames: seconds and TSTA (1/16.384 MHz ticks within the second, 0xFFFFFF none).
constexpr std::int64_t kTstaPerSecond = 16384000;
constexpr std::int64_t kTstaPerFrame = kTstaPerSecond * 24 / 1000;

bool FrameTime(const DetiFields& deti, std::int64_t* frames) {
    if (!deti.timeStamp || deti.tsta >= kTstaPerSecond) {
        return false;
    }
    const std::int64_t ticks = std::int64_t{deti.seconds} * kTstaPerSecond + deti.tsta;
    *frames = (ticks + kTstaPerFrame / 2) / kTstaPerFrame;
    return true;
}

void SetContinuity(const FrameContinuity& c, EtiFrame* frame) {
    frame->continuous = c.continuous && frame->headerOk;
    frame->lostBefore = c.lostBefore;
    frame->discontinuity = c.discontinuity;
    frame->previousFct = c.previousFct;
}

}  // namespace

bool EdiDecoder::NextFrame(EtiFrame* frame) {
    for (;;) {
        std::span<const std::uint8_t> kept;
        FrameContinuity continuity;
        FramePlace place;
        if (order_.Next(&kept, &continuity, &place)) {
            // A packet the order kept: read again from its copy (it passed every check before).
            AfPacket af;
            ParseAfPacket(kept, &af);
            ParseTagPacket(af.payload, frame, &deti_);
            frame->offset = -1;
            frame->fsync = 0;
            if (frame->headerOk) {
                frame->mstCrcOk = af.crcFlag;
            }
            SetContinuity(continuity, frame);
            ++frameCounters_.frames;
            return true;
        }
        std::span<const std::uint8_t> packet;
        if (!queue_.Pop(&packet)) {
            if (!flushing_) {
                return false;
            }
            flushing_ = false;
            order_.Flush();
            continue;
        }
        // Packets straight from a datagram passed this already; reassembled ones have not.
        AfPacket af;
        const AfStatus status = ParseAfPacket(packet, &af);
        if (status == AfStatus::kCrcError) {
            ++counters_.afCrcErrors;
            continue;
        }
        if (status != AfStatus::kOk) {
            ++counters_.afMalformed;
            continue;
        }
        if (haveSeq_ && af.seq == lastSeq_) {
            ++counters_.afDuplicates;  // the same packet again (a network may deliver it twice)
            ++frameCounters_.duplicateFrames;
            continue;
        }
        ++counters_.afPackets;
        if (haveSeq_) {
            const std::uint16_t gap = static_cast<std::uint16_t>(af.seq - lastSeq_ - 1);
            if (gap != 0) {
                ++counters_.seqGaps;
                if (gap < kSeqHalf) {
                    counters_.seqLostPackets += gap;
                }
            }
        }
        haveSeq_ = true;
        lastSeq_ = af.seq;
        // A packet that is no ETI frame of ours leaves the last FCT standing: the next frame then
        // shows the gap it leaves.
        if (af.major != kAfMajorRevision || af.protocol != kAfProtocolTags) {
            ++counters_.unsupported;
            continue;
        }
        const TagPacketResult tags = ParseTagPacket(af.payload, frame, &deti_);
        if (tags.overrun) {
            ++counters_.tagOverruns;
        }
        if (tags.otherProtocol) {
            ++counters_.unsupported;
            continue;
        }
        frame->offset = -1;
        frame->fsync = 0;
        if (!frame->headerOk) {
            ++counters_.framesWithoutDeti;
        } else {
            frame->mstCrcOk = af.crcFlag;
        }
        // Frames go in the order of their FCT, told apart further by ATST and SEQ.
        place.known = frame->headerOk;
        place.fct = frame->fct;
        place.haveSeq = true;
        place.seq = af.seq;
        place.haveTime = frame->headerOk && FrameTime(deti_, &place.timeFrames);
        if (order_.Offer(place, af.bytes, &continuity) == FrameOrder::Verdict::kDeliverNow) {
            SetContinuity(continuity, frame);
            ++frameCounters_.frames;
            return true;
        }
    }
}

void EdiDecoder::Flush() {
    pft_.Flush(&queue_);
    flushing_ = true;
}

void EdiDecoder::Reset() {
    queue_.Clear();
    pft_.Reset();
    order_.Reset();
    haveSeq_ = false;
    flushing_ = false;
}

const EdiCounters& EdiDecoder::Counters() const {
    const PftCounters& p = pft_.Counters();
    counters_.pftDuplicates = p.duplicates;
    counters_.pftInconsistent = p.inconsistent;
    counters_.pftRecoveredFragments = p.fecRecoveredFragments;
    counters_.pftRecoveredPackets = p.fecRecoveredPackets;
    counters_.pftCorrectedPackets = p.fecCorrectedPackets;
    counters_.pftGivenUp = p.givenUp;
    counters_.pftRestarts = p.restarts;
    counters_.pftOutOfWindow = p.outOfWindow;
    counters_.queueOverflows = queue_.Dropped();
    return counters_;
}

}  // namespace korvo::input
