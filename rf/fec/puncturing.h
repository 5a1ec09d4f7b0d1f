#pragma once
// Punctured convolutional coding of DAB channels: which mother-code bits are sent.
//
// A puncturing vector PI (1..24) keeps 8 + PI of every 32 mother-code bits (8 input bits); bit
// 31 of kPuncturingVectors[PI] is the first of the 32, and 1 means "sent". A channel's block is
//
//   | L1 x 128 bits under PI1 | L2 x 128 under PI2 | .. L4 | 24 tail bits under 1100 x 6 | pad |
//     (each 128 = the vector four times)                      (12 sent)                  (UEP)
//
// and is that many bits long on the channel. The FIC in transmission mode I is 21 x 128 under
// PI 16 and 3 x 128 under PI 15: 2304 bits for its 768. A sub-channel is either
//   EEP  (long form):  L1, L2, PI1, PI2 from the option (A, B), the level and n, where the size
//                      is n x {12, 8, 6, 4} CUs (A, levels 1..4) or n x {27, 21, 18, 15} (B)
//                      and the bit rate 8n (A) or 32n (B) kbit/s; or
//   UEP  (short form): one of the 64 entries of the standard's table.
// Either way, blocks x 32 = the bits of one CIF (bit rate x 24), and the coded size equals the
// sub-channel's size in CUs x 64.

#include <array>
#include <cstdint>
#include <optional>

#include "rf/fec/convolutional_code.h"
#include "rf/ofdm/demodulated_frame.h"

namespace korvo::rf {

inline constexpr int kMaxPuncturingIndex = 24;
extern const std::array<std::uint32_t, kMaxPuncturingIndex + 1> kPuncturingVectors;  // [0] unused
inline constexpr std::uint32_t kTailPuncturing = 0xCCCCCC;  // 24 bits, bit 23 first
inline constexpr int kCuBits = 64;
inline constexpr int kCusPerCif = 864;

struct PunctureProfile {
    std::array<std::uint16_t, 4> blocks{};  // L1..L4: 128-bit mother blocks
    std::array<std::uint8_t, 4> vectors{};  // PI1..PI4 (0 where the block count is 0)
    std::uint8_t paddingBits = 0;           // after the tail (UEP)

    int InputBits() const;  // bits before coding, without the tail: 32 x sum of L
    int CodedBits() const;  // bits on the channel, tail and padding included
    int MotherBits() const { return kMotherRate * (InputBits() + kTailBits); }
};

// The FIC of transmission mode I, per CIF.
PunctureProfile FicProfile();

enum class EepOption : std::uint8_t { kA = 0, kB = 1 };

struct UepEntry {
    std::uint16_t sizeCu;
    std::uint16_t bitrateKbps;
    std::uint8_t level;  // 1 (strongest) .. 5
    PunctureProfile profile;
};
inline constexpr int kUepEntries = 64;
extern const std::array<UepEntry, kUepEntries> kUepTable;

// The EEP profile of a sub-channel of `sizeCu` CUs, or nothing when the size is not a positive
// multiple of the option's and level's unit (or the level is outside 1..4).
std::optional<PunctureProfile> EepProfile(EepOption option, int level, int sizeCu);
// Bit rate in kbit/s of that sub-channel (0 when the profile does not exist).
int EepBitrateKbps(EepOption option, int level, int sizeCu);

// Expands one punctured block of `profile.CodedBits()` soft bits at `coded` to the mother code
// (profile.MotherBits() soft bits at `mother`), with 0 (erasure) where nothing was sent. The
// padding at the end of the coded block is not read.
void Depuncture(const SoftBit* coded, const PunctureProfile& profile, SoftBit* mother);
// The reverse, for encoders: keeps the sent mother-code bits; returns the number written
// (CodedBits() - paddingBits).
int Puncture(const std::uint8_t* motherBits, const PunctureProfile& profile, std::uint8_t* coded);

}  // namespace korvo::rf
