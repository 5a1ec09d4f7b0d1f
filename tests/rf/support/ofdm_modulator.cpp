#include "tests/rf/support/ofdm_modulator.h"

#include <cmath>
#include <random>

#include "rf/ofdm/ofdm_tables.h"

namespace korvo::rf::test {

OfdmModulator::OfdmModulator(const Options& options)
    : options_(options),
      inverse_(ofdm::FftDirection::kBackward),
      bins_(kFftLength),
      time_(kFftLength),
      carriers_(kCarriers),
      bitScratch_(kFrameBits) {}

void OfdmModulator::AppendSymbol(const Sample* carriers, int prefix, std::vector<Sample>& out) {
    for (int n = 0; n < kFftLength; ++n) {
        bins_[n] = Sample(0, 0);
    }
    for (int i = 0; i < kCarriers; ++i) {
        bins_[ofdm::BinOfCarrier(ofdm::CarrierOfIndex(i))] = carriers[i];
    }
    inverse_.Execute(bins_, time_);
    const float scale = static_cast<float>(options_.rms / std::sqrt(double{kCarriers}));
    for (int n = kFftLength - prefix; n < kFftLength; ++n) {
        out.push_back(time_[n] * scale);
    }
    for (int n = 0; n < kFftLength; ++n) {
        out.push_back(time_[n] * scale);
    }
}

void OfdmModulator::AppendFrame(std::span<const std::uint8_t> bits, std::vector<Sample>& out) {
    out.reserve(out.size() + kFrameLength);
    // Null symbol.
    std::vector<Sample> null(kCarriers, Sample(0, 0));
    if (options_.tii) {
        const std::uint8_t mask = ofdm::TiiGroupMask(options_.tii->main);
        for (int b = 0; b < ofdm::kTiiGroups; ++b) {
            if (!(mask & (1u << b))) {
                continue;
            }
            for (int q = 0; q < ofdm::kTiiQuarters; ++q) {
                const int k = ofdm::TiiFirstCarrier(options_.tii->sub, b, q);
                // Both carriers of the pair in the lower one's phase reference phase.
                const Sample phase = ofdm::PrsCarriers()[ofdm::IndexOfCarrier(k)];
                null[ofdm::IndexOfCarrier(k)] = phase;
                null[ofdm::IndexOfCarrier(k + 1)] = phase;
            }
        }
    }
    AppendSymbol(null.data(), kNullLength - kFftLength, out);
    // Phase reference, then differential QPSK on the interleaved carriers.
    for (int i = 0; i < kCarriers; ++i) {
        carriers_[i] = ofdm::PrsCarriers()[i];
    }
    AppendSymbol(carriers_.data(), kGuardLength, out);
    const float h = static_cast<float>(1 / std::sqrt(2.0));
    const auto& interleaver = ofdm::FrequencyInterleaver();
    for (int l = 0; l < kDataSymbols; ++l) {
        const std::uint8_t* p = bits.data() + static_cast<std::size_t>(l) * kBitsPerSymbol;
        for (int n = 0; n < kCarriers; ++n) {
            const Sample q(p[n] ? -h : h, p[n + kCarriers] ? -h : h);
            Sample& z = carriers_[ofdm::IndexOfCarrier(interleaver[n])];
            z *= q;
            // Renormalised so that rounding does not build up over 75 symbols.
            z /= std::abs(z);
        }
        AppendSymbol(carriers_.data(), kGuardLength, out);
    }
}

void OfdmModulator::AppendFrame(const DemodulatedFrame& frame, std::vector<Sample>& out) {
    for (std::size_t i = 0; i < kFrameBits; ++i) {
        bitScratch_[i] = frame.bits[i] < 0 ? 1 : 0;
    }
    AppendFrame(bitScratch_, out);
}

std::vector<std::uint8_t> RandomBits(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::uint8_t> bits(count);
    for (std::size_t i = 0; i < count; i += 64) {
        const std::uint64_t word = rng();
        for (std::size_t j = 0; j < 64 && i + j < count; ++j) {
            bits[i + j] = static_cast<std::uint8_t>((word >> j) & 1);
        }
    }
    return bits;
}

}  // namespace korvo::rf::test
