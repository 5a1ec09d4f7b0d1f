#pragma once
// Synthetic DAB+ streams for tests, benchmarks and korvo-gen: super frames of any layout and
// bitrate with correct AU CRCs and firecode, in every container this folder reads, with damage
// on request, and ensembles that also carry given MPEG Layer II frames. Everything is
// reproducible from the seed.
//
// Super frame (110*s bytes) as written:
//
//   0-1  firecode | 2: 0 dac_rate sbr_flag aac_channel_mode ps_flag 000 | 3..: au_start[1..n-1],
//   12 bits each | AU 0 | CRC | AU 1 | CRC | ... | AU n-1 | CRC   (AUs share the space evenly)

#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "input/dabplus/rs_decoder.h"

namespace korvo::input {

enum class AuPayload {
    kRandom,     // random bytes
    kSilentAac,  // a silent AAC-LC raw_data_block (SCE or CPE, FIL padding, END) per AU
};

struct StreamSettings {
    int auCount = 2;      // 2, 3, 4 or 6; selects dac_rate and sbr_flag
    bool stereo = false;  // aac_channel_mode
    bool ps = false;      // ps_flag
    int s = 4;            // bitrate / 8, 1..24
    AuPayload payload = AuPayload::kRandom;
};

// dac_rate and sbr_flag of an AU count (2: 0/1, 3: 1/1, 4: 0/0, 6: 1/0); false for other counts.
bool LayoutForAuCount(int auCount, std::uint8_t* dacRate, std::uint8_t* sbrFlag);
// True for settings the generator can write (AU count, s in 1..24).
bool ValidSettings(const StreamSettings& settings);

// Writes a silent AAC-LC raw_data_block of exactly `out.size()` bytes: an SCE (mono) or a CPE
// with a common window (stereo), max_sfb 0, FIL elements for the room left, END, zero bits to the
// byte boundary. False when the block does not fit (under 4 bytes mono, 6 stereo).
bool WriteSilentRawDataBlock(bool stereo, std::span<std::uint8_t> out);

class SuperFrameGenerator {
  public:
    SuperFrameGenerator(const StreamSettings& settings, std::uint32_t seed);
    // One super frame of 110*s bytes into `out` (which must hold that many).
    void Next(std::span<std::uint8_t> out);
    std::size_t Bytes() const { return static_cast<std::size_t>(110 * spec_.s); }

  private:
    StreamSettings spec_;
    std::mt19937 random_;
};

// Damage, applied to each super frame as transmitted (with its parity, when it has any).
struct Damage {
    double bitErrorRate = 0;          // each bit flips with this probability
    int correctableBurstEvery = 0;    // every n-th super frame: 3 wrong bytes per codeword
    int uncorrectableBurstEvery = 0;  // every n-th super frame: 6 wrong bytes per codeword
    std::vector<int> dropEtiFrames;   // ETI frame numbers left out of the output
    std::size_t garbagePrefix = 0;    // random bytes before the stream
};

// Applies Damage's byte errors to super frame number `index` (0-based) in place; `rsFrame` tells
// whether `bytes` is 120*s (bursts hit codewords) or 110*s bytes.
void DamageSuperFrame(std::span<std::uint8_t> bytes, int s, std::int64_t index,
                      const Damage& damage, std::mt19937* random);

// `count` super frames back to back: 120*s bytes each (RS-protected) or 110*s (plain).
std::vector<std::uint8_t> MakeSuperFrameFile(const StreamSettings& settings, int count,
                                             bool rsProtected, const Damage& damage,
                                             std::uint32_t seed);

struct EnsembleService {
    std::uint32_t serviceId = 0;  // 16-bit SId
    std::string label;            // UTF-8; written as EBU Latin, at most 16 characters
    int subchannelId = 0;
    StreamSettings settings;  // a DAB+ service's super frames
    int phase = 0;  // ETI frames (0..4) before this sub-channel's first super frame (or MPEG frame)
    // A DAB (MPEG Layer II) service when not empty: its sub-channel carries these frames back to
    // back, from the first again when they run out, at the bitrate of the first frame's header
    // (3 bytes per kbit/s in each ETI frame: one frame per ETI frame at 48 kHz). `settings` then
    // plays no part. The generator takes the frames as they are; korvo-gen encodes them.
    std::vector<std::vector<std::uint8_t>> mpegFrames = {};
    // A DAB+ service carrying recorded super frames when not empty: RS-protected, 120 * s bytes
    // each (s from `settings`), sent as they are, from the first again when they run out.
    std::vector<std::vector<std::uint8_t>> superFrames = {};
    // FIG 1 character flags: the characters of the short label (bit 15 the first).
    std::uint16_t shortLabelFlags = 0xFF00;
};

struct EnsembleSettings {
    std::uint16_t ensembleId = 0xCE15;
    std::string label = "Korvo Test";
    std::uint8_t mid = 1;    // transmission mode: 1, 2, 3 (a FIC of 4 FIBs), 0 for mode IV
    bool ficPresent = true;  // FICF; without a FIC nothing names the services
    std::vector<EnsembleService> services;
    // The time of the first ETI frame, in ms since 1970-01-01 UTC. When set, the first FIB of
    // every 25th frame (the 25th, the 50th, ...) starts with a FIG 0/10 of its own time (long
    // form, first frame + 24 ms a frame); when not, the ensemble sends no time.
    std::optional<std::int64_t> startUtcMs;
};

// An ETI-NI recording (6144-byte frames, mode I unless the ensemble says otherwise) of
// `superFrames` super frames per service, with a FIC naming everything (FIG 0/0, 0/1 long form EEP
// 3-A, 0/2 with ASCTy 63 for DAB+ and 0 for MPEG Layer II, 1/0, 1/1) and correct header, MST and
// FIB CRCs. Sub-channel bytes before a service's phase are random. An MPEG service's sub-channel
// runs for the same ETI frames (EtiFramesOfEnsemble); Damage's bit errors hit its bytes too, the
// bursts only super frames. Empty for settings it cannot write (an MPEG service whose first frame
// has no Layer II header, or an empty frame).
std::vector<std::uint8_t> MakeEtiEnsemble(const EnsembleSettings& ensemble, int superFrames,
                                          const Damage& damage, std::uint32_t seed);

// The ETI frames MakeEtiEnsemble writes before dropping any: 5 per super frame, plus the largest
// phase.
int EtiFramesOfEnsemble(const EnsembleSettings& ensemble, int superFrames);

// The default test ensemble: one DAB+ service per given settings, SIds 0xF001, 0xF002, ...,
// sub-channels 1, 2, ..., labels "Korvo 1", "Korvo 2", ..., phases 0, 1, 2, ...
EnsembleSettings DefaultEnsemble(const std::vector<StreamSettings>& settingsList);
// Adds a DAB (MPEG Layer II) service carrying `frames`, named and placed as DefaultEnsemble names
// the next one (SId, sub-channel, label and phase by its position).
void AppendMpegService(EnsembleSettings* ensemble, std::vector<std::vector<std::uint8_t>> frames);

// Best-effort EBU Latin form of a UTF-8 label, padded with spaces to 16 bytes.
std::vector<std::uint8_t> LabelToEbuLatin(const std::string& utf8);

}  // namespace korvo::input
