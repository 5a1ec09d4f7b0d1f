#include "input/edi/edi_pft.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "core/au_crc.h"

namespace korvo::input {
namespace {

constexpr int kSeqHalf = 1 << 15;  // Pseq distances beyond this point backwards

std::uint16_t Distance(std::uint16_t from, std::uint16_t to) {
    return static_cast<std::uint16_t>(to - from);
}

// True when an AF packet restored by FEC is the packet it claims to be.
bool Intact(std::span<const std::uint8_t> packet) {
    AfPacket af;
    return ParseAfPacket(packet, &af) == AfStatus::kOk && af.bytes.size() == packet.size();
}

int PowerOfTwoAtMost(int value) {
    int power = 1;
    while (power * 2 <= value) {
        power *= 2;
    }
    return power;
}

}  // namespace

std::size_t PftFragmentBytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 12 || bytes[0] != 'P' || bytes[1] != 'F') {
        return 0;
    }
    const bool fec = (bytes[10] & 0x80) != 0;
    const bool addressed = (bytes[10] & 0x40) != 0;
    const std::size_t plen = static_cast<std::size_t>(((bytes[10] & 0x3F) << 8) | bytes[11]);
    return kPftMinHeaderBytes + (fec ? 2 : 0) + (addressed ? 4 : 0) + plen;
}

PftStatus ParsePftFragment(std::span<const std::uint8_t> bytes, PftFragment* out) {
    if (bytes.size() >= 2 && (bytes[0] != 'P' || bytes[1] != 'F')) {
        return PftStatus::kNotPft;
    }
    if (bytes.size() < 12) {
        return PftStatus::kTruncated;
    }
    const std::uint8_t* p = bytes.data();
    const bool fec = (p[10] & 0x80) != 0;
    const bool addressed = (p[10] & 0x40) != 0;
    const std::size_t header = kPftMinHeaderBytes + (fec ? 2 : 0) + (addressed ? 4 : 0);
    if (bytes.size() < header) {
        return PftStatus::kTruncated;
    }
    if (!DcpCrcMatches(bytes.first(header - 2), p + header - 2)) {
        return PftStatus::kHeaderCrcError;
    }
    PftFragment fragment;
    fragment.pseq = static_cast<std::uint16_t>((p[2] << 8) | p[3]);
    fragment.findex = (std::uint32_t{p[4]} << 16) | (std::uint32_t{p[5]} << 8) | p[6];
    fragment.fcount = (std::uint32_t{p[7]} << 16) | (std::uint32_t{p[8]} << 8) | p[9];
    fragment.fec = fec;
    fragment.addressed = addressed;
    fragment.plen = static_cast<std::uint16_t>(((p[10] & 0x3F) << 8) | p[11]);
    std::size_t at = 12;
    if (fec) {
        fragment.rsK = p[at];
        fragment.rsZ = p[at + 1];
        at += 2;
    }
    if (addressed) {
        fragment.source = static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
        fragment.dest = static_cast<std::uint16_t>((p[at + 2] << 8) | p[at + 3]);
    }
    if (fragment.fcount == 0 || fragment.findex >= fragment.fcount || fragment.plen == 0 ||
        (fec &&
         (fragment.rsK == 0 || fragment.rsK > kPftMaxDataBytes || fragment.rsZ >= fragment.rsK))) {
        return PftStatus::kImpossibleField;
    }
    if (bytes.size() < header + fragment.plen) {
        return PftStatus::kTruncated;
    }
    fragment.payload = bytes.subspan(header, fragment.plen);
    fragment.bytes = bytes.first(header + fragment.plen);
    *out = fragment;
    return PftStatus::kOk;
}

std::vector<std::vector<std::uint8_t>> MakePftFragments(std::span<const std::uint8_t> afPacket,
                                                        std::uint16_t pseq,
                                                        const PftSendOptions& options) {
    std::vector<std::vector<std::uint8_t>> fragments;
    if (afPacket.empty() || options.fragments < 1 ||
        options.fragments > static_cast<int>(kMaxPftFragments) ||
        (options.fec && (options.rsK < 1 || options.rsK > kPftMaxDataBytes))) {
        return fragments;
    }
    std::vector<std::uint8_t> sent;  // what the fragments carry, in order
    int rsZ = 0;
    if (options.fec) {
        const std::size_t k = static_cast<std::size_t>(options.rsK);
        const std::size_t chunks = (afPacket.size() + k - 1) / k;
        rsZ = static_cast<int>(chunks * k - afPacket.size());
        std::vector<std::uint8_t> rsPacket;
        PftFecDecoder codec;
        for (std::size_t index = 0; index < chunks; ++index) {
            std::vector<std::uint8_t> data(k, 0);
            const std::size_t at = index * k;
            std::copy_n(afPacket.begin() + static_cast<std::ptrdiff_t>(at),
                        std::min(k, afPacket.size() - at), data.begin());
            std::array<std::uint8_t, kPftParityBytes> parity{};
            codec.EncodeChunk(data, parity);
            rsPacket.insert(rsPacket.end(), data.begin(), data.end());
            rsPacket.insert(rsPacket.end(), parity.begin(), parity.end());
        }
        const std::size_t f = static_cast<std::size_t>(options.fragments);
        const std::size_t s = (rsPacket.size() + f - 1) / f;
        sent.assign(f * s, 0);
        for (std::size_t j = 0; j < rsPacket.size(); ++j) {
            sent[(j % f) * s + j / f] = rsPacket[j];
        }
    } else {
        sent.assign(afPacket.begin(), afPacket.end());
    }
    const std::size_t f = std::min<std::size_t>(static_cast<std::size_t>(options.fragments),
                                                options.fec ? SIZE_MAX : sent.size());
    const std::size_t s = (sent.size() + f - 1) / f;
    const std::size_t count = (sent.size() + s - 1) / s;  // f, or fewer for a short packet
    if (s > 0x3FFF) {
        return fragments;
    }
    for (std::size_t index = 0; index * s < sent.size(); ++index) {
        const std::size_t plen = std::min(s, sent.size() - index * s);
        std::vector<std::uint8_t> out = {'P', 'F', static_cast<std::uint8_t>(pseq >> 8),
                                         static_cast<std::uint8_t>(pseq)};
        for (const std::size_t field : {index, count}) {
            out.push_back(static_cast<std::uint8_t>(field >> 16));
            out.push_back(static_cast<std::uint8_t>(field >> 8));
            out.push_back(static_cast<std::uint8_t>(field));
        }
        out.push_back(static_cast<std::uint8_t>((options.fec ? 0x80 : 0) |
                                                (options.addressed ? 0x40 : 0) | (plen >> 8)));
        out.push_back(static_cast<std::uint8_t>(plen));
        if (options.fec) {
            out.push_back(static_cast<std::uint8_t>(options.rsK));
            out.push_back(static_cast<std::uint8_t>(rsZ));
        }
        if (options.addressed) {
            for (const std::uint16_t address : {options.source, options.dest}) {
                out.push_back(static_cast<std::uint8_t>(address >> 8));
                out.push_back(static_cast<std::uint8_t>(address));
            }
        }
        const std::uint16_t crc = static_cast<std::uint16_t>(
            ~AuCrcRegister(out.data(), static_cast<std::int32_t>(out.size())));
        out.push_back(static_cast<std::uint8_t>(crc >> 8));
        out.push_back(static_cast<std::uint8_t>(crc));
        out.insert(out.end(), sent.begin() + static_cast<std::ptrdiff_t>(index * s),
                   sent.begin() + static_cast<std::ptrdiff_t>(index * s + plen));
        fragments.push_back(std::move(out));
    }
    return fragments;
}

PftReassembler::PftReassembler(PftSettings settings)
    : window_(PowerOfTwoAtMost(std::clamp(settings.windowPackets, 2, kSeqHalf))),
      settle_(std::clamp(settings.settlePackets, 1, window_ - 1)),
      slots_(static_cast<std::size_t>(window_)) {
    // Room for a typical packet in every slot, so that even the first packets allocate little.
    for (Slot& slot : slots_) {
        slot.bytes.reserve(2048);
        slot.offsets.reserve(64);
        slot.lengths.reserve(64);
    }
    gathered_.reserve(2048);
    present_.reserve(64);
    asideFragments_.resize(kMaxAside);
}

void PftReassembler::Reset() {
    for (Slot& slot : slots_) {
        slot.used = false;
    }
    gap_ = 0;
    started_ = false;
    haveComplete_ = false;
    aside_ = 0;
}

bool PftReassembler::Overdue(const Slot& slot) const {
    if (gap_ == 0) {
        return false;  // no two fragments of a packet seen yet: nothing to judge the spread by
    }
    const std::uint64_t missing = slot.fcount - slot.received;
    return arrivals_ - slot.lastArrival > gap_ * (missing + 1) + 2 * slot.fcount;
}

bool PftReassembler::NextIsDue() {
    for (int ahead = 1; ahead <= settle_; ++ahead) {
        const std::uint16_t pseq = static_cast<std::uint16_t>(head_ + ahead);
        const Slot& slot = SlotOf(pseq);
        if (slot.used && slot.pseq == pseq) {
            // Complete for a packet's worth of fragments: the head's would have begun by now (a
            // pair of packets sent the other way round still finds the head waiting).
            return slot.received == slot.fcount ? arrivals_ - slot.lastArrival >= slot.fcount
                                                : Overdue(slot);
        }
    }
    return false;
}

void PftReassembler::Push(const PftFragment& fragment, AfPacketQueue* out) {
    ++counters_.fragments;
    ++arrivals_;
    const std::uint16_t pseq = fragment.pseq;
    if (!started_) {
        // Start a little behind the first fragment, so that the first packets may arrive out of
        // order as well.
        started_ = true;
        head_ = static_cast<std::uint16_t>(pseq - settle_);
        newest_ = pseq;
        haveComplete_ = false;
    }
    const std::uint16_t ahead = Distance(head_, pseq);
    const bool behind = ahead >= kSeqHalf;
    const std::uint16_t beyondNewest = Distance(newest_, pseq);
    const bool far =
        behind ? 65536 - ahead > window_ : beyondNewest < kSeqHalf && beyondNewest > settle_;
    if (far) {
        HoldAside(fragment, behind, out);
        return;
    }
    if (behind) {
        ++counters_.duplicates;  // a packet already finished
        return;
    }
    DropAside();  // the stream goes on where it was: what lay far from it were strays
    Place(fragment, out);
}

void PftReassembler::HoldAside(const PftFragment& fragment, bool behind, AfPacketQueue* out) {
    if (aside_ > 0) {
        // One run far from the window: from a little before the first fragment to a window
        // after it.
        const std::uint16_t from = Distance(asidePseq_, fragment.pseq);
        if (from >= static_cast<std::uint16_t>(window_) &&
            Distance(fragment.pseq, asidePseq_) > static_cast<std::uint16_t>(settle_)) {
            DropAside();
        }
    }
    if (aside_ == 0) {
        asidePseq_ = fragment.pseq;
        asideBehind_ = behind;
        asideNeeded_ =
            static_cast<int>(std::clamp<std::uint32_t>(2 * fragment.fcount, 4, kMaxAside));
    }
    asideFragments_[static_cast<std::size_t>(aside_)].assign(fragment.bytes.begin(),
                                                             fragment.bytes.end());
    ++aside_;
    if (aside_ >= asideNeeded_) {
        MoveToAside(out);
    }
}

void PftReassembler::DropAside() {
    counters_.outOfWindow += aside_;
    aside_ = 0;
}

void PftReassembler::MoveToAside(AfPacketQueue* out) {
    // Nothing of the window came while these did: the sender started over, or jumped.
    if (asideBehind_) {
        ++counters_.restarts;
    }
    FinishAll(out);
    head_ = static_cast<std::uint16_t>(asidePseq_ - settle_);
    newest_ = asidePseq_;
    haveComplete_ = false;
    const int held = aside_;
    aside_ = 0;
    for (int i = 0; i < held; ++i) {
        PftFragment fragment;
        if (ParsePftFragment(asideFragments_[static_cast<std::size_t>(i)], &fragment) ==
            PftStatus::kOk) {
            Place(fragment, out);
        }
    }
}

void PftReassembler::Place(const PftFragment& fragment, AfPacketQueue* out) {
    const std::uint16_t pseq = fragment.pseq;
    if (Distance(head_, pseq) >= kSeqHalf) {
        ++counters_.duplicates;  // replayed from aside, behind where the window now starts
        return;
    }
    if (Distance(newest_, pseq) < kSeqHalf) {
        newest_ = pseq;
    }
    while (Distance(head_, pseq) >= window_) {
        FinishHead(out);
    }
    Slot& slot = SlotOf(pseq);
    if (!Accept(&slot, fragment)) {
        return;
    }
    if (slot.received == slot.fcount &&
        (!haveComplete_ || Distance(newestComplete_, pseq) < kSeqHalf)) {
        haveComplete_ = true;
        newestComplete_ = pseq;
    }
    for (;;) {
        const Slot& next = SlotOf(head_);
        const bool used = next.used && next.pseq == head_;
        const bool complete = used && next.received == next.fcount;
        const std::uint16_t lead = Distance(head_, newestComplete_);
        const bool overtaken = haveComplete_ && lead < window_ && lead >= settle_;
        if (!complete && !overtaken && !(used ? Overdue(next) : NextIsDue())) {
            break;
        }
        FinishHead(out);
    }
}

void PftReassembler::Flush(AfPacketQueue* out) {
    DropAside();  // fewer than make a run: strays
    if (started_) {
        FinishAll(out);
    }
    started_ = false;
    haveComplete_ = false;
}

bool PftReassembler::Accept(Slot* slot, const PftFragment& fragment) {
    if (!slot->used) {
        if (fragment.fcount > kMaxPftFragments ||
            (fragment.fec && std::size_t{fragment.fcount} * fragment.plen > kMaxPftPacketBytes)) {
            ++counters_.inconsistent;
            return false;
        }
        slot->used = true;
        slot->pseq = fragment.pseq;
        slot->fcount = fragment.fcount;
        slot->fec = fragment.fec;
        slot->rsK = fragment.rsK;
        slot->rsZ = fragment.rsZ;
        slot->plen = fragment.plen;
        slot->received = 0;
        slot->bytes.clear();
        slot->offsets.assign(fragment.fcount, 0);
        slot->lengths.assign(fragment.fcount, 0);
    } else if (slot->fcount != fragment.fcount || slot->fec != fragment.fec ||
               (slot->fec && (slot->rsK != fragment.rsK || slot->rsZ != fragment.rsZ ||
                              slot->plen != fragment.plen))) {
        ++counters_.inconsistent;
        return false;
    }
    if (slot->offsets[fragment.findex] != 0) {
        ++counters_.duplicates;
        return false;
    }
    if (slot->bytes.size() + fragment.plen > kMaxPftPacketBytes) {
        ++counters_.inconsistent;
        return false;
    }
    slot->offsets[fragment.findex] = static_cast<std::uint32_t>(slot->bytes.size() + 1);
    slot->lengths[fragment.findex] = fragment.plen;
    slot->bytes.insert(slot->bytes.end(), fragment.payload.begin(), fragment.payload.end());
    if (slot->received > 0) {
        // How far apart the fragments of one packet arrive: the sender's interleaving and the
        // network's jitter. The largest recent gap: a lone long one (a stall) is forgotten over
        // a few hundred fragments, and the steady spread is seen again with every fragment.
        const std::uint64_t gap = arrivals_ - slot->lastArrival;
        const std::uint64_t decayed = gap_ == 0 ? 0 : gap_ - 1 - (gap_ >> 8);
        gap_ = std::max(gap, decayed);
    }
    slot->lastArrival = arrivals_;
    ++slot->received;
    return true;
}

void PftReassembler::FinishHead(AfPacketQueue* out) {
    Slot& slot = SlotOf(head_);
    if (slot.used && slot.pseq == head_) {
        Finish(&slot, out);
        slot.used = false;
    }
    if (haveComplete_ && newestComplete_ == head_) {
        haveComplete_ = false;
    }
    ++head_;
}

void PftReassembler::FinishAll(AfPacketQueue* out) {
    for (int i = 0; i < window_; ++i) {
        FinishHead(out);
    }
}

void PftReassembler::Finish(Slot* slot, AfPacketQueue* out) {
    if (slot->fec) {
        FinishWithFec(slot, out);
        return;
    }
    if (slot->received != slot->fcount) {
        ++counters_.givenUp;
        return;
    }
    gathered_.clear();
    for (std::uint32_t i = 0; i < slot->fcount; ++i) {
        const std::uint8_t* from = slot->bytes.data() + slot->offsets[i] - 1;
        gathered_.insert(gathered_.end(), from, from + slot->lengths[i]);
    }
    ++counters_.packets;
    out->Push(gathered_);
}

void PftReassembler::FinishWithFec(Slot* slot, AfPacketQueue* out) {
    const int f = static_cast<int>(slot->fcount);
    const int s = slot->plen;
    gathered_.resize(static_cast<std::size_t>(f) * s);
    present_.assign(static_cast<std::size_t>(f), 0);
    for (int i = 0; i < f; ++i) {
        if (slot->offsets[i] != 0) {
            std::memcpy(gathered_.data() + static_cast<std::size_t>(i) * s,
                        slot->bytes.data() + slot->offsets[i] - 1, static_cast<std::size_t>(s));
            present_[i] = 1;
        }
    }
    const std::uint32_t missing = slot->fcount - slot->received;
    // First as received, chunks without erasures untouched: a packet that arrived whole and
    // passes its CRC costs no RS decoding at all. Only when that fails does every chunk go
    // through the decoder, to repair damage in the fragments that did arrive.
    PftFecResult result = fec_.Decode(gathered_, f, s, slot->rsK, slot->rsZ, present_, false);
    bool intact = result.ok && Intact(result.afPacket);
    bool corrected = false;
    if (!intact && (!result.ok || result.skippedIntactChunks)) {
        PftFecResult retry = fec_.Decode(gathered_, f, s, slot->rsK, slot->rsZ, present_, true);
        if (retry.ok && Intact(retry.afPacket)) {
            result = retry;
            intact = true;
            corrected = true;
        } else if (missing == 0 && !retry.ok) {
            result = fec_.Decode(gathered_, f, s, slot->rsK, slot->rsZ, present_, false);
        } else {
            result = retry;
        }
    }
    if (intact) {
        ++counters_.packets;
        if (missing > 0) {
            ++counters_.fecRecoveredPackets;
            counters_.fecRecoveredFragments += missing;
        } else if (corrected) {
            ++counters_.fecCorrectedPackets;
        }
        out->Push(result.afPacket);
    } else if (missing == 0 && result.ok) {
        // Every fragment arrived, and the damage is beyond the parity: the AF layer counts it.
        ++counters_.packets;
        out->Push(result.afPacket);
    } else {
        ++counters_.givenUp;
    }
}

}  // namespace korvo::input
