#include "rf/ofdm/coherent_detector.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "rf/ofdm/ofdm_tables.h"

// AVX2 clones, picked at load time by an ifunc resolver; not under ThreadSanitizer, whose
// runtime is not up yet when resolvers run.
#if defined(__SANITIZE_THREAD__)
#define KORVO_AVX2_CLONES
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KORVO_AVX2_CLONES
#endif
#endif
#if !defined(KORVO_AVX2_CLONES) && defined(__x86_64__)
#define KORVO_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#elif !defined(KORVO_AVX2_CLONES)
#define KORVO_AVX2_CLONES
#endif

namespace korvo::rf::ofdm {

namespace {

constexpr int kChannelRadius = 5;
// Of the channel estimate, this much carries over to the next symbol.
constexpr float kChannelMemory = 0.7f;
constexpr int kNoiseRadius = 8;

// out[i] = the mean of in over [i - radius, i + radius] within the array: the interior as
// 2 radius + 1 shifted sums (which vectorise), the edges one by one.
KORVO_AVX2_CLONES void Smooth(const float* __restrict in, float* __restrict out, int radius) {
    const int width = 2 * radius + 1;
    for (int i = radius; i < kCarriers - radius; ++i) {
        out[i] = 0;
    }
    for (int d = -radius; d <= radius; ++d) {
        const float* __restrict shifted = in + d;
        for (int i = radius; i < kCarriers - radius; ++i) {
            out[i] += shifted[i];
        }
    }
    const float scale = 1.0f / static_cast<float>(width);
    for (int i = radius; i < kCarriers - radius; ++i) {
        out[i] *= scale;
    }
    for (int i = 0; i < radius; ++i) {
        for (const int at : {i, kCarriers - 1 - i}) {
            float sum = 0;
            int count = 0;
            for (int j = std::max(at - radius, 0); j <= std::min(at + radius, kCarriers - 1); ++j) {
                sum += in[j];
                ++count;
            }
            out[at] = sum / static_cast<float>(count);
        }
    }
}

// Without NaN rescue or references, so that the loops vectorise.
float Max(float a, float b) {
    return a > b ? a : b;
}

float Sign(float v) {
    return v >= 0 ? 1.0f : -1.0f;
}

float Max4(float a, float b, float c, float d) {
    return Max(Max(a, b), Max(c, d));
}

// One symbol's carriers (see Detect); restrict parameters, so that the loop vectorises.
template <bool kFirst>
[[gnu::always_inline]] inline void DetectCarriers(
    float lr, float li, const float* __restrict hRe, const float* __restrict hIm,
    float* __restrict yRe, float* __restrict yIm, float* __restrict prevRe,
    float* __restrict prevIm, float* __restrict outRe, float* __restrict outIm,
    float* __restrict tRe, float* __restrict tIm, float* __restrict magnitude,
    float* __restrict noiseSum, float* __restrict powerSum) {
    for (int i = 0; i < kCarriers; ++i) {
        const float yr = yRe[i] * lr - yIm[i] * li;
        const float yi = yRe[i] * li + yIm[i] * lr;
        const float hr = hRe[i];
        const float hi = hIm[i];
        // B = conj(H) Y_l, A = conj(H) Y_l-1; the metric of (z, s) is Re(conj(z) A) +
        // Re(conj(z s) B). Bit 0 is 0 for s in {1, -j}, bit 1 for s in {1, j}.
        const float br = yr * hr + yi * hi;
        const float bi = yi * hr - yr * hi;
        float b0;
        float b1;
        if constexpr (kFirst) {
            // z_0 is the reference's own carrier.
            const float pr = prevRe[i];
            const float pi = prevIm[i];
            const float cr = br * pr + bi * pi;
            const float ci = bi * pr - br * pi;
            b0 = Max(cr, -ci) - Max(ci, -cr);
            b1 = Max(cr, ci) - Max(-cr, -ci);
        } else {
            const float ar = prevRe[i] * hr + prevIm[i] * hi;
            const float ai = prevIm[i] * hr - prevRe[i] * hi;
            // z = 1, j, -1, -j: V = Ar, Ai, -Ar, -Ai; C = conj(z) B.
            b0 =
                Max4(ar + Max(br, -bi), ai + Max(bi, br), -ar + Max(-br, bi), -ai + Max(-bi, -br)) -
                Max4(ar + Max(bi, -br), ai + Max(-br, -bi), -ar + Max(-bi, br), -ai + Max(br, bi));
            b1 =
                Max4(ar + Max(br, bi), ai + Max(bi, -br), -ar + Max(-br, -bi), -ai + Max(-bi, br)) -
                Max4(ar + Max(-br, -bi), ai + Max(-bi, br), -ar + Max(br, bi), -ai + Max(bi, -br));
        }
        outRe[i] = b0;
        outIm[i] = b1;
        magnitude[i] += std::abs(b0) + std::abs(b1);
        // Decision z_l, the noise against the prediction, and the channel seen through z_l.
        const float real = std::abs(br) >= std::abs(bi) ? 1.0f : 0.0f;
        const float zr = real * Sign(br);
        const float zi = (1 - real) * Sign(bi);
        const float er = yr - (hr * zr - hi * zi);
        const float ei = yi - (hr * zi + hi * zr);
        noiseSum[i] += er * er + ei * ei;
        powerSum[i] += hr * hr + hi * hi;
        tRe[i] = yr * zr + yi * zi;
        tIm[i] = yi * zr - yr * zi;
        prevRe[i] = yr;
        prevIm[i] = yi;
    }
}

// Every symbol but the first, with an AVX2 clone where the CPU has it.
KORVO_AVX2_CLONES void DetectLaterCarriers(float lr, float li, const float* __restrict hRe,
                                           const float* __restrict hIm, float* __restrict yRe,
                                           float* __restrict yIm, float* __restrict prevRe,
                                           float* __restrict prevIm, float* __restrict outRe,
                                           float* __restrict outIm, float* __restrict tRe,
                                           float* __restrict tIm, float* __restrict magnitude,
                                           float* __restrict noiseSum, float* __restrict powerSum) {
    DetectCarriers<false>(lr, li, hRe, hIm, yRe, yIm, prevRe, prevIm, outRe, outIm, tRe, tIm,
                          magnitude, noiseSum, powerSum);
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
      rampRe_(kCarriers),
      rampIm_(kCarriers),
      noiseSum_(kCarriers),
      powerSum_(kCarriers),
      noiseAvg_(kCarriers),
      weight_(kCarriers) {}

void CoherentDetector::Turn(const float* re, const float* im, double phase, double mu) {
    FillCarrierRamp(phase, 2 * std::numbers::pi * mu / kFftLength, rampRe_.data(), rampIm_.data());
    for (int i = 0; i < kCarriers; ++i) {
        yRe_[i] = re[i] * rampRe_[i] - im[i] * rampIm_[i];
        yIm_[i] = re[i] * rampIm_[i] + im[i] * rampRe_[i];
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
    std::fill(powerSum_.begin(), powerSum_.end(), 0.0f);
}

void CoherentDetector::Symbol(int row, const float* re, const float* im, double alpha, double mu) {
    // Differential QPSK steps by odd multiples of 45 degrees from the reference's multiples of
    // 90: turned back by 45 degrees a symbol, every z_l lies on 1, j, -1, -j, and so does s_l.
    Turn(re, im, alpha - std::numbers::pi / 4 * (row + 1), mu);
    // The common phase left, against the nearest of H, jH, -H, -jH (selects, not branches: on
    // noisy carriers they would go either way).
    constexpr int kLanes = 8;
    float sumRe[kLanes] = {};
    float sumIm[kLanes] = {};
    for (int i = 0; i < kCarriers; i += kLanes) {
        for (int lane = 0; lane < kLanes; ++lane) {
            const int j = i + lane;
            const float br = yRe_[j] * hRe_[j] + yIm_[j] * hIm_[j];
            const float bi = yIm_[j] * hRe_[j] - yRe_[j] * hIm_[j];
            const float real = std::abs(br) >= std::abs(bi) ? 1.0f : 0.0f;
            sumRe[lane] += real * std::abs(br) + (1 - real) * std::abs(bi);
            sumIm[lane] += real * Sign(br) * bi - (1 - real) * Sign(bi) * br;
        }
    }
    double commonRe = 0;
    double commonIm = 0;
    for (int lane = 0; lane < kLanes; ++lane) {
        commonRe += sumRe[lane];
        commonIm += sumIm[lane];
    }
    const double left = commonRe != 0 || commonIm != 0 ? std::atan2(commonIm, commonRe) : 0.0;
    if (row == 0) {
        Detect<true>(row, static_cast<float>(std::cos(left)), static_cast<float>(-std::sin(left)));
    } else {
        Detect<false>(row, static_cast<float>(std::cos(left)), static_cast<float>(-std::sin(left)));
    }
    Smooth(tRe_.data(), yRe_.data(), kChannelRadius);
    Smooth(tIm_.data(), yIm_.data(), kChannelRadius);
    for (int i = 0; i < kCarriers; ++i) {
        hRe_[i] = kChannelMemory * hRe_[i] + (1 - kChannelMemory) * yRe_[i];
        hIm_[i] = kChannelMemory * hIm_[i] + (1 - kChannelMemory) * yIm_[i];
    }
}

template <bool kFirst>
void CoherentDetector::Detect(int row, float lr, float li) {
    (kFirst ? DetectCarriers<true> : DetectLaterCarriers)(
        lr, li, hRe_.data(), hIm_.data(), yRe_.data(), yIm_.data(), prevRe_.data(), prevIm_.data(),
        softRe_.data() + row * kCarriers, softIm_.data() + row * kCarriers, tRe_.data(),
        tIm_.data(), magnitude_.data(), noiseSum_.data(), powerSum_.data());
}

void CoherentDetector::FinishFrame(bool fresh) {
    for (int i = 0; i < kCarriers; ++i) {
        tRe_[i] = noiseSum_[i] / kDataSymbols;
    }
    Smooth(tRe_.data(), tIm_.data(), kNoiseRadius);
    const float blend = fresh || !haveNoise_ ? 1.0f : 0.5f;
    double mean = 0;
    double noiseTotal = 0;
    double powerTotal = 0;
    for (int i = 0; i < kCarriers; ++i) {
        noiseAvg_[i] += blend * (tIm_[i] - noiseAvg_[i]);
        mean += noiseAvg_[i];
        noiseTotal += noiseSum_[i];
        powerTotal += powerSum_[i];
    }
    haveNoise_ = true;
    mean /= kCarriers;
    const float floor = static_cast<float>(std::max(mean * 0.05, 1e-30));
    for (int i = 0; i < kCarriers; ++i) {
        weight_[i] = 1.0f / std::max(noiseAvg_[i], floor);
    }
    noiseToSignal_ = powerTotal > 0 ? noiseTotal / powerTotal : 1.0;
}

}  // namespace korvo::rf::ofdm
