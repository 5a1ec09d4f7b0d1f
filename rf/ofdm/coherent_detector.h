#pragma once
// Coherent detection of one transmission frame's differential QPSK, from a channel estimate
// that starts on the phase reference symbol and follows the frame by decisions:
//
//   PRS:       H = smooth(Y_0 conj(P))                      P the known reference carriers
//   symbol l:  Y'_l = Y_l rotated back by the common phase and timing ramp since the PRS and
//                     by 45 degrees a symbol (so that every z_l is one of 1, j, -1, -j), and by
//                     the common phase left against H z_l (z_l the point nearest Y'_l / H)
//              soft bits of s_l = z_l conj(z_l-1): max-log over z_l-1 (z_0 = P, known) of
//                     Re(conj(z_l-1) conj(H) Y'_l-1) + Re(conj(z_l-1 s_l) conj(H) Y'_l)
//              H <- 0.7 H + 0.3 smooth(Y'_l conj(z_l)),  noise += |Y'_l - H z_l|^2 (H before)
//
// `smooth` averages 11 neighbouring carriers: flat enough for echoes up to some 20 us; where
// longer echoes or fading make the estimate wrong, its noise says so (below). The soft
// bits are per-carrier log-likelihood ratios up to the factor 2 / noise, which Weight() gives
// (the noise smoothed over 17 carriers and over this frame and the one before). Against
// differential detection this takes the noise of one symbol instead of two; where the channel
// changes within a few symbols its noise estimate, and NoiseToSignal(), grow, so that the
// caller can fall back to differential detection.
//
// Carriers are in natural order (ofdm_tables.h), as separate real and imaginary arrays of
// kCarriers floats. Any finite values are accepted; zeros give zero soft bits.

#include <vector>

#include "rf/ofdm/demodulated_frame.h"

namespace korvo::rf::ofdm {

class CoherentDetector {
  public:
    CoherentDetector();

    // A new frame from its phase reference symbol's carriers, as the FFT gave them, `mu` the
    // samples by which the signal lies late in the FFT window (turned back by a ramp of
    // 2 pi mu k / kFftLength over carrier k, so that the channel is smooth across carriers).
    void Start(const float* re, const float* im, double mu);
    // Data symbol `row` (0..kDataSymbols - 1, in order after Start): its carriers, `alpha` the
    // common phase (radians) by which it is turned back to match the phase reference, `mu` as
    // for Start.
    void Symbol(int row, const float* re, const float* im, double alpha, double mu);
    // After the frame's last symbol: the noise estimate per carrier, blended with the frame
    // before unless `fresh`.
    void FinishFrame(bool fresh);

    // The unweighted soft bits of symbol `row` (real part: the first bit of each carrier).
    const float* Re(int row) const { return softRe_.data() + row * kCarriers; }
    const float* Im(int row) const { return softIm_.data() + row * kCarriers; }
    // Sum over the frame of |Re| + |Im| per carrier.
    const float* MagnitudeSum() const { return magnitude_.data(); }
    // The reliability of carrier i: 1 / its noise power (after FinishFrame).
    const float* Weight() const { return weight_.data(); }
    // The frame's prediction noise against the channel's power (after FinishFrame).
    double NoiseToSignal() const { return noiseToSignal_; }

  private:
    // yRe_/yIm_ = (re, im) turned by phase + 2 pi mu k / kFftLength.
    void Turn(const float* re, const float* im, double phase, double mu);
    // Soft bits, decisions, noise and the channel seen, of yRe_/yIm_ turned by lr + j li.
    template <bool kFirst>
    void Detect(int row, float lr, float li);

    std::vector<float> softRe_;
    std::vector<float> softIm_;
    std::vector<float> magnitude_;
    std::vector<float> hRe_;
    std::vector<float> hIm_;
    std::vector<float> prevRe_;
    std::vector<float> prevIm_;
    std::vector<float> yRe_;
    std::vector<float> yIm_;
    std::vector<float> tRe_;
    std::vector<float> tIm_;
    std::vector<float> rampRe_;
    std::vector<float> rampIm_;
    std::vector<float> noiseSum_;
    std::vector<float> powerSum_;
    std::vector<float> noiseAvg_;
    std::vector<float> weight_;
    double noiseToSignal_ = 0;
    bool haveNoise_ = false;
};

}  // namespace korvo::rf::ofdm
