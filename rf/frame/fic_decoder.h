#pragma once
// The FIC of one CIF in transmission mode I: 2304 soft bits (a quarter of the frame's three FIC
// symbols, in order) -> de-punctured to 3096 mother-code bits -> Viterbi -> 768 bits -> energy
// dispersal undone -> three FIBs of 32 bytes:
//
//   FIB: | 30 bytes of FIGs (0xFF ends them early) | CRC hi | CRC lo |   CRC-16 as core/au_crc.h
//
// A FIB whose CRC fails is reported as such and its bytes are still given (an ETI-NI frame
// carries them as received).

#include <array>
#include <cstdint>

#include "rf/fec/puncturing.h"
#include "rf/fec/viterbi.h"
#include "rf/ofdm/demodulated_frame.h"

namespace korvo::rf {

inline constexpr int kFibBytes = 32;
inline constexpr int kFibsPerCif = 3;
inline constexpr int kFicBytesPerCif = kFibBytes * kFibsPerCif;  // 96

struct FicBlock {
    std::array<std::uint8_t, kFicBytesPerCif> bytes{};
    std::array<bool, kFibsPerCif> fibOk{};
    BitErrorCount channel;  // hard decisions against the re-encoded block
};

// True when the FIB's CRC is good.
bool FibCrcOk(const std::uint8_t* fib);
// Writes the CRC of the first 30 bytes into bytes 30 and 31 (for encoders).
void SetFibCrc(std::uint8_t* fib);

class FicDecoder {
  public:
    explicit FicDecoder(ViterbiPath path = ChosenViterbiPath());
    // Decodes the kFicBitsPerCif soft bits at `bits` into *out.
    void Decode(const SoftBit* bits, FicBlock* out);

  private:
    PunctureProfile profile_;
    ViterbiDecoder viterbi_;
    std::array<SoftBit, 4 * (kFicBytesPerCif * 8 + 6)> mother_{};
};

}  // namespace korvo::rf
