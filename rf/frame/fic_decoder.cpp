#include "rf/frame/fic_decoder.h"

#include "core/au_crc.h"
#include "rf/fec/energy_dispersal.h"

namespace korvo::rf {

bool FibCrcOk(const std::uint8_t* fib) {
    return CheckAuCrc(fib, fib + kFibBytes - 2, kFibBytes - 2) != 0;
}

void SetFibCrc(std::uint8_t* fib) {
    const std::uint16_t crc = static_cast<std::uint16_t>(~AuCrcRegister(fib, kFibBytes - 2));
    fib[kFibBytes - 2] = static_cast<std::uint8_t>(crc >> 8);
    fib[kFibBytes - 1] = static_cast<std::uint8_t>(crc);
}

FicDecoder::FicDecoder(ViterbiPath path)
    : profile_(FicProfile()), viterbi_(kFicBytesPerCif * 8, path) {}

void FicDecoder::Decode(const SoftBit* bits, FicBlock* out) {
    Depuncture(bits, profile_, mother_.data());
    viterbi_.Decode(mother_.data(), kFicBytesPerCif * 8, out->bytes.data());
    out->channel = CountChannelBitErrors(mother_.data(), out->bytes.data(), kFicBytesPerCif * 8);
    ApplyEnergyDispersal(out->bytes);
    for (int i = 0; i < kFibsPerCif; ++i) {
        out->fibOk[static_cast<std::size_t>(i)] = FibCrcOk(out->bytes.data() + i * kFibBytes);
    }
}

}  // namespace korvo::rf
