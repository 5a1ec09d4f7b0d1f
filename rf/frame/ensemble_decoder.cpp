#include "rf/frame/ensemble_decoder.h"

#include <algorithm>
#include <cstring>

#include "rf/fec/energy_dispersal.h"
#include "rf/fec/time_interleaving.h"

namespace korvo::rf {

namespace {

std::size_t SlotOf(std::int64_t cif) {
    return static_cast<std::size_t>(((cif % kInterleavingDepth) + kInterleavingDepth) %
                                    kInterleavingDepth);
}

// No profile needs more input bits than a whole CIF carries.
constexpr int kMaxSubchannelBits = kCifBits;

}  // namespace

EnsembleDecoder::EnsembleDecoder() : EnsembleDecoder(ChosenViterbiPath()) {}

EnsembleDecoder::EnsembleDecoder(ViterbiPath path)
    : fic_(path),
      viterbi_(kMaxSubchannelBits, path),
      ring_(static_cast<std::size_t>(kInterleavingDepth) * kCifBits, 0),
      coded_(kCifBits, 0),
      mother_(static_cast<std::size_t>(kMotherRate) * (kMaxSubchannelBits + kTailBits), 0) {}

SoftBit* EnsembleDecoder::RingCif(std::int64_t cif) {
    return ring_.data() + SlotOf(cif) * kCifBits;
}

void EnsembleDecoder::Restart() {
    std::fill(ring_.begin(), ring_.end(), SoftBit{0});
    for (Slot& slot : slots_) {
        slot.received = false;
        slot.haveTable = false;
    }
    firstCif_ = nextCif_;
}

void EnsembleDecoder::EraseCif(std::int64_t cif) {
    std::memset(RingCif(cif), 0, kCifBits);
    slots_[SlotOf(cif)].received = false;
}

void EnsembleDecoder::Decode(const DemodulatedFrame& frame,
                             std::vector<std::array<std::uint8_t, 6144>>& out) {
    frameErrors_ = {};
    if (!started_) {
        started_ = true;
        nextCif_ = static_cast<std::int64_t>(frame.index % 1000000) * kCifsPerFrame;
        Restart();
    } else if (frame.index <= lastIndex_) {
        // The demodulator counted from the start again: nothing before fits with what follows.
        Restart();
    } else if (frame.index > lastIndex_ + 1) {
        const std::uint64_t lostFrames = frame.index - lastIndex_ - 1;
        const std::uint64_t lostCifs = lostFrames * kCifsPerFrame;
        stats_.cifsLost += lostCifs;
        // Past 16 CIFs the de-interleaver holds nothing of before the gap.
        const std::int64_t erased =
            static_cast<std::int64_t>(std::min<std::uint64_t>(lostCifs, kInterleavingDepth));
        for (std::int64_t k = 0; k < erased; ++k) {
            EraseCif(nextCif_ + k);
            EmitDue(nextCif_ + k, out);
        }
        nextCif_ += static_cast<std::int64_t>(lostCifs % 1000000000);
    }
    lastIndex_ = frame.index;

    for (int c = 0; c < kCifsPerFrame; ++c) {
        const std::int64_t cif = nextCif_ + c;
        fic_.Decode(frame.FicBits() + c * kFicBitsPerCif, &block_);
        frameErrors_.errors += block_.channel.errors;
        frameErrors_.compared += block_.channel.compared;
        for (int f = 0; f < kFibsPerCif; ++f) {
            ++stats_.fibs;
            if (block_.fibOk[static_cast<std::size_t>(f)]) {
                organisation_.ReadFib(
                    std::span<const std::uint8_t>(block_.bytes)
                        .subspan(static_cast<std::size_t>(f * kFibBytes), kFibBytes - 2));
            } else {
                ++stats_.fibCrcFailures;
            }
        }
        Slot& slot = slots_[SlotOf(cif)];
        slot.received = true;
        slot.fic = block_.bytes;
        slot.haveTable = organisation_.Current().count > 0;
        if (slot.haveTable) {
            slot.table = organisation_.Current();
        }
        std::memcpy(RingCif(cif), frame.MscBits() + static_cast<std::ptrdiff_t>(c) * kCifBits,
                    kCifBits);
        ++stats_.cifs;
        EmitDue(cif, out);
    }
    nextCif_ += kCifsPerFrame;
    if (frameErrors_.compared > 0) {
        stats_.bitErrorRate =
            static_cast<double>(frameErrors_.errors) / static_cast<double>(frameErrors_.compared);
    }
}

void EnsembleDecoder::EmitDue(std::int64_t cif, std::vector<std::array<std::uint8_t, 6144>>& out) {
    const std::int64_t logical = cif - (kInterleavingDepth - 1);
    const SubchannelTable* table = nullptr;
    const std::uint8_t* fic = nullptr;
    const Slot& slot = slots_[SlotOf(logical)];
    if (logical >= firstCif_) {
        if (!slot.received) {
            return;
        }
        fic = slot.fic.data();
        // The organisation as CIF `logical` signalled it, completed by what the FIC has shown
        // since where that does not clash (at the start, FIG 0/1 takes a few CIFs to be complete).
        if (slot.haveTable) {
            MergeSubchannelTables(slot.table, organisation_.Current(), &merged_);
            table = &merged_;
        } else {
            table = &organisation_.Current();
        }
    } else {
        if (logical < firstCif_ - kLeadInFrames) {
            return;
        }
        table = &organisation_.Current();
    }
    if (table->count == 0) {
        return;
    }
    EtiFrameBytes& frame = out.emplace_back();
    const EtiLayout layout =
        WriteEtiHeader(static_cast<std::uint64_t>(logical + 250LL * 1000000), *table, &frame);
    if (!layout.fits) {
        out.pop_back();
        return;
    }
    if (fic != nullptr) {
        std::memcpy(frame.data() + layout.mstOffset, fic, kFicBytesPerCif);
    } else {
        std::memset(frame.data() + layout.mstOffset, 0, kFicBytesPerCif);
    }
    for (int i = 0; i < table->count; ++i) {
        DecodeSubchannel(logical, table->entries[static_cast<std::size_t>(i)],
                         frame.data() + layout.streamOffset[static_cast<std::size_t>(i)]);
    }
    FinishEtiFrame(layout, &frame);
}

void EnsembleDecoder::DecodeSubchannel(std::int64_t logicalFrame, const Subchannel& sub,
                                       std::uint8_t* out) {
    const int bits = sub.profile.InputBits();
    const int codedBits = sub.profile.CodedBits();
    const std::size_t base = static_cast<std::size_t>(sub.startCu) * kCuBits;
    if (bits > kMaxSubchannelBits ||
        base + static_cast<std::size_t>(codedBits) > static_cast<std::size_t>(kCifBits)) {
        std::memset(out, 0, static_cast<std::size_t>(sub.BytesPerCif()));
        return;
    }
    // Bit i of the logical frame went out kInterleavingDelay[i mod 16] CIFs after it.
    std::array<const SoftBit*, kInterleavingDepth> source;
    for (int k = 0; k < kInterleavingDepth; ++k) {
        source[static_cast<std::size_t>(k)] =
            RingCif(logicalFrame + kInterleavingDelay[static_cast<std::size_t>(k)]) + base;
    }
    SoftBit* coded = coded_.data();
    const int whole = codedBits / kInterleavingDepth * kInterleavingDepth;
    for (int i = 0; i < whole; i += kInterleavingDepth) {
        for (int k = 0; k < kInterleavingDepth; ++k) {
            coded[i + k] = source[static_cast<std::size_t>(k)][i + k];
        }
    }
    for (int i = whole; i < codedBits; ++i) {
        coded[i] = source[static_cast<std::size_t>(i % kInterleavingDepth)][i];
    }
    Depuncture(coded, sub.profile, mother_.data());
    viterbi_.Decode(mother_.data(), bits, out);
    const BitErrorCount count = CountChannelBitErrors(mother_.data(), out, bits);
    frameErrors_.errors += count.errors;
    frameErrors_.compared += count.compared;
    ApplyEnergyDispersal(std::span<std::uint8_t>(out, static_cast<std::size_t>(bits / 8)));
}

}  // namespace korvo::rf
