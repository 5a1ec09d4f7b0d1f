#pragma once
// Transmission frames of soft bits in, ETI-NI frames out: the whole channel decoding of an
// ensemble in transmission mode I.
//
//   frame (4 CIFs) -> FIC: 4 x (de-puncture, Viterbi, energy dispersal, 3 FIBs) -> FIG 0/1
//                  -> MSC: 4 x 55296 soft bits into the time de-interleaver (16 CIFs deep)
//   CIF n arrives  -> logical frame n - 15 is complete: each sub-channel is cut from it by start
//                     and size, de-punctured, decoded and descrambled; its ETI-NI frame carries
//                     the FIC of CIF n - 15 beside it (FCT = CIF number mod 250)
//
// So the ETI-NI frames run 15 CIFs (360 ms) behind the air. After the start (or a restart of the
// frame index), the logical frames begun before it have their earlier CIFs missing: the last
// kLeadInFrames of them, with at most a quarter of their bits erased, are still decoded and sent,
// with a FIC of zeros (its FIB CRCs fail), once the organisation is known; the checks downstream
// judge them. An index jump loses frames: their CIFs enter the de-interleaver as erasures, the
// logical frames already under way are decoded and sent with what they have (so one call may
// append up to 19 frames), the lost CIFs' own frames are not sent, and the FCT moves on by 4 a
// lost frame. A sub-channel is always delivered, decoded as well as it goes.
//
// No allocation per frame: every buffer is taken at construction (the caller's `out` grows as it
// must; reuse it).

#include <array>
#include <cstdint>
#include <vector>

#include "rf/fec/viterbi.h"
#include "rf/frame/eti_builder.h"
#include "rf/frame/fic_decoder.h"
#include "rf/frame/subchannel_organisation.h"
#include "rf/ofdm/demodulated_frame.h"

namespace korvo::rf {

struct ChannelStats {
    std::uint64_t fibs = 0;
    std::uint64_t fibCrcFailures = 0;
    double bitErrorRate = 0;  // before Viterbi, by re-encoding, over the last frame's sent bits
    std::uint64_t cifs = 0;
    std::uint64_t cifsLost = 0;
};

class EnsembleDecoder {
  public:
    static constexpr int kLeadInFrames = 4;

    EnsembleDecoder();
    explicit EnsembleDecoder(ViterbiPath path);

    // One transmission frame in; appends the ETI-NI frames now complete to `out`, in order.
    void Decode(const DemodulatedFrame& frame, std::vector<std::array<std::uint8_t, 6144>>& out);
    ChannelStats Stats() const { return stats_; }
    // The organisation in use.
    const SubchannelTable& Organisation() const { return organisation_.Current(); }

  private:
    struct Slot {
        bool received = false;
        bool haveTable = false;
        std::array<std::uint8_t, kFicBytesPerCif> fic{};
        SubchannelTable table;
    };
    void Restart();
    void EraseCif(std::int64_t cif);
    void EmitDue(std::int64_t cif, std::vector<std::array<std::uint8_t, 6144>>& out);
    void DecodeSubchannel(std::int64_t logicalFrame, const Subchannel& sub, std::uint8_t* out);
    SoftBit* RingCif(std::int64_t cif);

    FicDecoder fic_;
    SubchannelOrganisation organisation_;
    ViterbiDecoder viterbi_;
    std::vector<SoftBit> ring_;    // 16 CIFs of MSC soft bits
    std::vector<SoftBit> coded_;   // one sub-channel's bits of a logical frame
    std::vector<SoftBit> mother_;  // the same de-punctured
    std::array<Slot, 16> slots_{};
    FicBlock block_;
    SubchannelTable merged_;
    bool started_ = false;
    std::uint64_t lastIndex_ = 0;
    std::int64_t nextCif_ = 0;
    std::int64_t firstCif_ = 0;
    BitErrorCount frameErrors_;
    ChannelStats stats_;
};

}  // namespace korvo::rf
