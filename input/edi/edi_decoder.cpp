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

bool EdiDecoder::NextFrame(EtiFrame* frame) {
    std::span<const std::uint8_t> packet;
    while (queue_.Pop(&packet)) {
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
            continue;
        }
        ++counters_.afPackets;
        bool seqContinuous = haveSeq_;
        int seqLost = 0;
        if (haveSeq_) {
            const std::uint16_t gap = static_cast<std::uint16_t>(af.seq - lastSeq_ - 1);
            if (gap != 0) {
                ++counters_.seqGaps;
                seqContinuous = false;
                if (gap < kSeqHalf) {
                    counters_.seqLostPackets += gap;
                    seqLost = gap;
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
        frame->lostBefore = 0;
        ++frameCounters_.frames;
        bool continuous = seqContinuous;
        if (!frame->headerOk) {
            ++counters_.framesWithoutDeti;
            continuous = false;
            haveFct_ = false;
        } else {
            frame->mstCrcOk = af.crcFlag;
            if (haveFct_) {
                const int expected = (lastFct_ + 1) % kEtiFctModulo;
                const int lost = (frame->fct - expected + kEtiFctModulo) % kEtiFctModulo;
                if (lost != 0) {
                    ++frameCounters_.gaps;
                    frameCounters_.lostFrames += lost;
                    frame->lostBefore = lost;
                    continuous = false;
                }
            } else {
                continuous = false;
            }
            haveFct_ = true;
            lastFct_ = frame->fct;
            if (frame->lostBefore == 0) {
                frame->lostBefore = seqLost;
            }
        }
        frame->continuous = continuous;
        return true;
    }
    return false;
}

void EdiDecoder::Flush() {
    pft_.Flush(&queue_);
}

void EdiDecoder::Reset() {
    queue_.Clear();
    pft_.Reset();
    haveSeq_ = false;
    haveFct_ = false;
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
    counters_.queueOverflows = queue_.Dropped();
    return counters_;
}

}  // namespace korvo::input
