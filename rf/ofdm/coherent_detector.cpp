#include "rf/ofdm/coherent_detector.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "rf/ofdm/ofdm_tables.h"

namespace korvo::rf::ofdm {

namespace {

constexpr int kChannelRadius = 5;
// Of the channel estimate, this much carries over to the next symbol.
constexpr float kChannelMemory = 0.7f;
constexpr int kNoiseRadius = 8;

// out[i] = the mean of in over [i - radius, i + radius] within the array.
void Smooth(const float* in, float* out, int radius) {
    double sum = 0;
    for (int i = 0; i < radius && i < kCarriers; ++i) {
        sum += in[i];
    }
    for (int i = 0; i < kCarriers; ++i) {
        if (i + radius < kCarriers) {
            sum += in[i + radius];
        }
        if (i - radius - 1 >= 0) {
            sum -= in[i - radius - 1];
        }
        const int count = std::min(i + radius, kCarriers - 1) - std::max(i - radius, 0) + 1;
        out[i] = static_cast<float>(sum / count);
    }
}

float Max4(float a, float b, float c, float d) {
    return std::max(std::max(a, b), std::max(c, d));
}

}  // namespace

CoherentDetector::CoherentDetector()
    : softRe_(static_cast<std::size_t>(kDataSymbols) * kCarriers),
      softIm_(static_cast<std::size_t>(kDataSymbols) * kCarriers),
      magnitude_(kCarriers),
      hRe_(kCarriers),
      hIm_(kCarriers),
      prevRe_(kCarriers),
      prevIm_(kCarriers),
      yRe_(kCarriers),
      yIm_(kCarriers),
      tRe_(kCarriers),
      tIm_(kCarriers),
      noiseSum_(kCarriers),
      noiseAvg_(kCarriers),
      weight_(kCarriers) {}

void CoherentDetector::Turn(const float* re, const float* im, double phase, double mu) {
    const double step = 2 * std::numbers::pi * mu / kFftLength;
    std::complex<double> turn = std::polar(1.0, phase + step * CarrierOfIndex(0));
    const std::complex<double> next = std::polar(1.0, step);
    for (int i = 0; i < kCarriers; ++i) {
        if (i == kCarriers / 2) {
            turn *= next;  // no carrier 0
        }
        const float cr = static_cast<float>(turn.real());
        const float ci = static_cast<float>(turn.imag());
        yRe_[i] = re[i] * cr - im[i] * ci;
        yIm_[i] = re[i] * ci + im[i] * cr;
        turn *= next;
    }
}

void CoherentDetector::Start(const float* re, const float* im, double mu) {
    const auto& prs = PrsCarriers();
    Turn(re, im, 0, mu);
    for (int i = 0; i < kCarriers; ++i) {
        const float pr = prs[static_cast<std::size_t>(i)].real();
        const float pi = prs[static_cast<std::size_t>(i)].imag();
        tRe_[i] = yRe_[i] * pr + yIm_[i] * pi;
        tIm_[i] = yIm_[i] * pr - yRe_[i] * pi;
        // The symbol before the first data symbol is known: the reference itself.
        prevRe_[i] = pr;
        prevIm_[i] = pi;
    }
    Smooth(tRe_.data(), hRe_.data(), kChannelRadius);
    Smooth(tIm_.data(), hIm_.data(), kChannelRadius);
    std::fill(magnitude_.begin(), magnitude_.end(), 0.0f);
    std::fill(noiseSum_.begin(), noiseSum_.end(), 0.0f);
    noiseTotal_ = 0;
    powerTotal_ = 0;
}

void CoherentDetector::Symbol(int row, const float* re, const float* im, double alpha, double mu) {
    // Differential QPSK steps by odd multiples of 45 degrees from the reference's multiples of
    // 90: turned back by 45 degrees a symbol, every z_l lies on 1, j, -1, -j, and so does s_l.
    Turn(re, im, alpha - std::numbers::pi / 4 * (row + 1), mu);
    std::complex<double> common(0, 0);
    for (int i = 0; i < kCarriers; ++i) {
        // The common phase left, against the nearest of H, jH, -H, -jH.
        const float br = yRe_[i] * hRe_[i] + yIm_[i] * hIm_[i];
        const float bi = yIm_[i] * hRe_[i] - yRe_[i] * hIm_[i];
        const bool real = std::abs(br) >= std::abs(bi);
        common += real ? std::complex<double>(std::abs(br), br >= 0 ? bi : -bi)
                       : std::complex<double>(std::abs(bi), bi >= 0 ? -br : br);
    }
    const double left = std::abs(common) > 0 ? std::arg(common) : 0.0;
    const float lr = static_cast<float>(std::cos(left));
    const float li = static_cast<float>(-std::sin(left));
    float* outRe = softRe_.data() + row * kCarriers;
    float* outIm = softIm_.data() + row * kCarriers;
    for (int i = 0; i < kCarriers; ++i) {
        const float yr = yRe_[i] * lr - yIm_[i] * li;
        const float yi = yRe_[i] * li + yIm_[i] * lr;
        yRe_[i] = yr;
        yIm_[i] = yi;
        const float hr = hRe_[i];
        const float hi = hIm_[i];
        // B = conj(H) Y_l, A = conj(H) Y_l-1; the metric of (z, s) is Re(conj(z) A) +
        // Re(conj(z s) B). Bit 0 is 0 for s in {1, -j}, bit 1 for s in {1, j}.
        const float br = yr * hr + yi * hi;
        const float bi = yi * hr - yr * hi;
        float b0;
        float b1;
        if (row == 0) {
            // z_0 is the reference's own carrier.
            const float pr = prevRe_[i];
            const float pi = prevIm_[i];
            const float cr = br * pr + bi * pi;
            const float ci = bi * pr - br * pi;
            b0 = std::max(cr, -ci) - std::max(ci, -cr);
            b1 = std::max(cr, ci) - std::max(-cr, -ci);
        } else {
            const float ar = prevRe_[i] * hr + prevIm_[i] * hi;
            const float ai = prevIm_[i] * hr - prevRe_[i] * hi;
            // z = 1, j, -1, -j: V = Ar, Ai, -Ar, -Ai; C = conj(z) B.
            b0 = Max4(ar + std::max(br, -bi), ai + std::max(bi, br), -ar + std::max(-br, bi),
                      -ai + std::max(-bi, -br)) -
                 Max4(ar + std::max(bi, -br), ai + std::max(-br, -bi), -ar + std::max(-bi, br),
                      -ai + std::max(br, bi));
            b1 = Max4(ar + std::max(br, bi), ai + std::max(bi, -br), -ar + std::max(-br, -bi),
                      -ai + std::max(-bi, br)) -
                 Max4(ar + std::max(-br, -bi), ai + std::max(-bi, br), -ar + std::max(br, bi),
                      -ai + std::max(bi, -br));
        }
        outRe[i] = b0;
        outIm[i] = b1;
        magnitude_[i] += std::abs(b0) + std::abs(b1);
        // Decision z_l, the noise against the prediction, and the channel seen through z_l.
        const bool real = std::abs(br) >= std::abs(bi);
        const float zr = real ? (br >= 0 ? 1.0f : -1.0f) : 0.0f;
        const float zi = real ? 0.0f : (bi >= 0 ? 1.0f : -1.0f);
        const float er = yr - (hr * zr - hi * zi);
        const float ei = yi - (hr * zi + hi * zr);
        const float noise = er * er + ei * ei;
        noiseSum_[i] += noise;
        noiseTotal_ += noise;
        powerTotal_ += hr * hr + hi * hi;
        tRe_[i] = yr * zr + yi * zi;
        tIm_[i] = yi * zr - yr * zi;
        prevRe_[i] = yr;
        prevIm_[i] = yi;
    }
    Smooth(tRe_.data(), yRe_.data(), kChannelRadius);
    Smooth(tIm_.data(), yIm_.data(), kChannelRadius);
    for (int i = 0; i < kCarriers; ++i) {
        hRe_[i] = kChannelMemory * hRe_[i] + (1 - kChannelMemory) * yRe_[i];
        hIm_[i] = kChannelMemory * hIm_[i] + (1 - kChannelMemory) * yIm_[i];
    }
}

void CoherentDetector::FinishFrame(bool fresh) {
    for (int i = 0; i < kCarriers; ++i) {
        tRe_[i] = noiseSum_[i] / kDataSymbols;
    }
    Smooth(tRe_.data(), tIm_.data(), kNoiseRadius);
    const float blend = fresh || !haveNoise_ ? 1.0f : 0.5f;
    double mean = 0;
    for (int i = 0; i < kCarriers; ++i) {
        noiseAvg_[i] += blend * (tIm_[i] - noiseAvg_[i]);
        mean += noiseAvg_[i];
    }
    haveNoise_ = true;
    mean /= kCarriers;
    const float floor = static_cast<float>(std::max(mean * 0.05, 1e-30));
    for (int i = 0; i < kCarriers; ++i) {
        weight_[i] = 1.0f / std::max(noiseAvg_[i], floor);
    }
    noiseToSignal_ = powerTotal_ > 0 ? noiseTotal_ / powerTotal_ : 1.0;
}

}  // namespace korvo::rf::ofdm
