#include "tests/rf/support/channel_encoder.h"

#include <algorithm>
#include <cmath>

#include "rf/fec/energy_dispersal.h"
#include "rf/fec/time_interleaving.h"
#include "rf/fec/viterbi.h"
#include "rf/frame/fic_decoder.h"

namespace korvo::rf::test {

std::vector<std::uint8_t> EncodeBlock(std::span<const std::uint8_t> bytes,
                                      const PunctureProfile& profile, bool disperse) {
    std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
    data.resize(static_cast<std::size_t>(profile.InputBits() / 8), 0);
    if (disperse) {
        ApplyEnergyDispersal(data);
    }
    std::vector<std::uint8_t> mother(static_cast<std::size_t>(profile.MotherBits()));
    ConvolutionalEncode(data.data(), profile.InputBits(), mother.data());
    std::vector<std::uint8_t> coded(static_cast<std::size_t>(profile.CodedBits()), 0);
    Puncture(mother.data(), profile, coded.data());
    return coded;
}

SoftBitChannel::SoftBitChannel(int magnitude, double noiseSigma, std::uint32_t seed)
    : magnitude_(magnitude), sigma_(noiseSigma), random_(seed) {}

SoftBit SoftBitChannel::operator()(std::uint8_t bit) {
    double value = bit ? -magnitude_ : magnitude_;
    if (sigma_ > 0) {
        value += sigma_ * noise_(random_);
    }
    return static_cast<SoftBit>(std::clamp(std::lround(value), -127L, 127L));
}

Subchannel EepSubchannel(int id, int startCu, EepOption option, int level, int sizeCu) {
    Subchannel sub;
    sub.id = static_cast<std::uint8_t>(id);
    sub.startCu = static_cast<std::uint16_t>(startCu);
    sub.sizeCu = static_cast<std::uint16_t>(sizeCu);
    sub.option = option;
    sub.level = static_cast<std::uint8_t>(level);
    sub.profile = EepProfile(option, level, sizeCu).value_or(PunctureProfile{});
    sub.bitrateKbps = static_cast<std::uint16_t>(EepBitrateKbps(option, level, sizeCu));
    return sub;
}

Subchannel UepSubchannel(int id, int startCu, int tableIndex) {
    const UepEntry& entry = kUepTable[static_cast<std::size_t>(tableIndex)];
    Subchannel sub;
    sub.id = static_cast<std::uint8_t>(id);
    sub.startCu = static_cast<std::uint16_t>(startCu);
    sub.uep = true;
    sub.uepIndex = static_cast<std::uint8_t>(tableIndex);
    sub.sizeCu = entry.sizeCu;
    sub.level = entry.level;
    sub.bitrateKbps = entry.bitrateKbps;
    sub.profile = entry.profile;
    return sub;
}

std::optional<Subchannel> SubchannelFromEti(int id, int startCu, int tpl, int stl) {
    if (stl * 8 % 3 != 0) {
        return std::nullopt;
    }
    const int bitrate = stl * 8 / 3;
    if (tpl & 0x20) {
        const auto option = static_cast<EepOption>((tpl >> 2) & 7);
        const int level = (tpl & 3) + 1;
        const int unitRate = option == EepOption::kA ? 8 : 32;
        static constexpr int kUnitA[4] = {12, 8, 6, 4};
        static constexpr int kUnitB[4] = {27, 21, 18, 15};
        const int unit = option == EepOption::kA ? kUnitA[level - 1] : kUnitB[level - 1];
        if (bitrate % unitRate != 0) {
            return std::nullopt;
        }
        return EepSubchannel(id, startCu, option, level, bitrate / unitRate * unit);
    }
    const int level = (tpl & 7) + 1;
    for (int i = 0; i < kUepEntries; ++i) {
        if (kUepTable[static_cast<std::size_t>(i)].bitrateKbps == bitrate &&
            kUepTable[static_cast<std::size_t>(i)].level == level) {
            return UepSubchannel(id, startCu, i);
        }
    }
    return std::nullopt;
}

std::vector<std::uint8_t> Fig01(std::span<const Subchannel> subchannels) {
    std::vector<std::uint8_t> body{0x01};  // C/N 0, OE 0, P/D 0, extension 1
    for (const Subchannel& sub : subchannels) {
        body.push_back(static_cast<std::uint8_t>((sub.id << 2) | (sub.startCu >> 8)));
        body.push_back(static_cast<std::uint8_t>(sub.startCu));
        if (sub.uep) {
            body.push_back(sub.uepIndex);
        } else {
            body.push_back(static_cast<std::uint8_t>(0x80 | (static_cast<int>(sub.option) << 4) |
                                                     ((sub.level - 1) << 2) | (sub.sizeCu >> 8)));
            body.push_back(static_cast<std::uint8_t>(sub.sizeCu));
        }
    }
    body.insert(body.begin(), static_cast<std::uint8_t>(body.size()));  // FIG type 0
    return body;
}

std::vector<std::uint8_t> MakeFib(std::span<const std::uint8_t> figs) {
    std::vector<std::uint8_t> fib(kFibBytes, 0);
    std::copy_n(figs.begin(), std::min<std::size_t>(figs.size(), 30), fib.begin());
    if (figs.size() < 30) {
        fib[figs.size()] = 0xFF;
    }
    SetFibCrc(fib.data());
    return fib;
}

std::optional<CifContent> CifFromEti(std::span<const std::uint8_t> eti) {
    if (eti.size() < 6144 || (eti[5] & 0x80) == 0) {
        return std::nullopt;
    }
    const int streams = eti[5] & 0x7F;
    CifContent cif;
    std::size_t offset = 8 + 4 * static_cast<std::size_t>(streams) + 4;
    cif.fic.assign(eti.begin() + static_cast<std::ptrdiff_t>(offset),
                   eti.begin() + static_cast<std::ptrdiff_t>(offset + kFicBytesPerCif));
    offset += kFicBytesPerCif;
    for (int i = 0; i < streams; ++i) {
        const std::uint8_t* stc = eti.data() + 8 + 4 * i;
        const int id = stc[0] >> 2;
        const int start = ((stc[0] & 3) << 8) | stc[1];
        const int tpl = stc[2] >> 2;
        const int stl = ((stc[2] & 3) << 8) | stc[3];
        const auto sub = SubchannelFromEti(id, start, tpl, stl);
        if (!sub || offset + static_cast<std::size_t>(stl) * 8 > eti.size()) {
            return std::nullopt;
        }
        CifContent::Stream stream{*sub, {}};
        stream.bytes.assign(
            eti.begin() + static_cast<std::ptrdiff_t>(offset),
            eti.begin() + static_cast<std::ptrdiff_t>(offset + static_cast<std::size_t>(stl) * 8));
        offset += static_cast<std::size_t>(stl) * 8;
        cif.streams.push_back(std::move(stream));
    }
    return cif;
}

ChannelEncoder::ChannelEncoder(int magnitude, double noiseSigma, std::uint32_t seed)
    : channel_(magnitude, noiseSigma, seed),
      history_(kInterleavingDepth, std::vector<std::uint8_t>(kCifBits, 0)) {}

std::unique_ptr<DemodulatedFrame> ChannelEncoder::PushCif(const CifContent& cif) {
    if (!building_) {
        building_ = std::make_unique<DemodulatedFrame>();
    }
    const int c = static_cast<int>(cifCount_ % kCifsPerFrame);
    // FIC: not interleaved in time.
    const auto ficBits = EncodeBlock(cif.fic, FicProfile());
    SoftBit* fic = building_->bits.data() + c * kFicBitsPerCif;
    for (int i = 0; i < kFicBitsPerCif; ++i) {
        fic[i] = channel_(ficBits[static_cast<std::size_t>(i)]);
    }
    // MSC: this CIF's logical frame, then bit i from the logical frame delay(i) CIFs back.
    std::vector<std::uint8_t>& logical = history_[cifCount_ % kInterleavingDepth];
    std::fill(logical.begin(), logical.end(), 0);
    for (const CifContent::Stream& stream : cif.streams) {
        const auto coded = EncodeBlock(stream.bytes, stream.sub.profile);
        std::copy(coded.begin(), coded.end(), logical.begin() + stream.sub.startCu * kCuBits);
    }
    SoftBit* msc = building_->bits.data() + kFicSymbols * kBitsPerSymbol +
                   static_cast<std::ptrdiff_t>(c) * kCifBits;
    for (int i = 0; i < kCifBits; ++i) {
        const int delay = kInterleavingDelay[static_cast<std::size_t>(i % kInterleavingDepth)];
        std::uint8_t bit = 0;
        if (cifCount_ >= static_cast<std::uint64_t>(delay)) {
            bit = history_[(cifCount_ - static_cast<std::uint64_t>(delay)) % kInterleavingDepth]
                          [static_cast<std::size_t>(i)];
        }
        msc[i] = channel_(bit);
    }
    ++cifCount_;
    if (cifCount_ % kCifsPerFrame != 0) {
        return nullptr;
    }
    building_->index = frameIndex_++;
    return std::move(building_);
}

}  // namespace korvo::rf::test
