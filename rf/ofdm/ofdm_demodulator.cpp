#include "rf/ofdm/ofdm_demodulator.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <mutex>
#include <numbers>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "rf/ofdm/coherent_detector.h"
#include "rf/ofdm/fft.h"
#include "rf/ofdm/ofdm_tables.h"

namespace korvo::rf {
namespace {

using ofdm::CarrierOfIndex;
using ofdm::Fft;
using ofdm::FftDirection;
using ofdm::SampleBuffer;

// The input's copy and the frame's loops (those inlined there) a second time for avx2, chosen
// at load time. Without FMA, so that the two give the same bits: only the vectors are wider.
// Not under TSan, whose instrumented resolver would run before its runtime is up.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define KORVO_WIDE __attribute__((target_clones("avx2", "default")))
#else
#define KORVO_WIDE
#endif

constexpr double kTwoPi = 2 * std::numbers::pi;
constexpr std::int64_t kFrame = kFrameLength;
// FFT windows start this many samples into the guard interval before the useful part, so that
// echoes up to 464 samples late and paths up to 40 samples early stay inside the guard.
constexpr int kWindowBackoff = 40;
// The null symbol's window ends this far before the phase reference starts: far enough from
// both neighbours that late echoes of either do not reach it.
constexpr int kNullWindowLead = 300;
// The null search: block powers over 64 samples, a 40-block window inside the 2656-sample null.
constexpr int kPowerBlock = 64;
constexpr int kNullBlocks = 40;
// A phase reference counts as found when its impulse response peaks this far over its mean.
constexpr float kMinCirQuality = 24.0f;
// How far the next phase reference may sit from where it was predicted and still continue the
// frame before it (samples); the first time after acquisition, with the clock not yet measured.
constexpr double kContinuityTolerance = 48.0;
constexpr double kFirstContinuityTolerance = 100.0;
// A timing move beyond this is a change of path or a jump, not the clock.
constexpr double kClockUpdateLimit = 3.0;
constexpr double kMaxClockOffset = 400e-6;
// DC and I/Q balance are estimated over this many sampled samples at a time (one block in
// sixteen is sampled, so about every 128 ms).
constexpr std::int64_t kBalanceSpan = 16384;

// Clamped, NaN to the lower bound, so that no later sum overflows or poisons. MAXPS returns
// its second operand when either is NaN, which is what the plain loop does too.
void ClampedCopy(const float* __restrict in, float* __restrict out, std::size_t count) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128 low = _mm_set1_ps(-1e4f);
    const __m128 high = _mm_set1_ps(1e4f);
    for (; i + 4 <= count; i += 4) {
        _mm_storeu_ps(out + i, _mm_min_ps(_mm_max_ps(_mm_loadu_ps(in + i), low), high));
    }
#endif
    for (; i < count; ++i) {
        float v = in[i];
        v = v > -1e4f ? v : -1e4f;
        v = v < 1e4f ? v : 1e4f;
        out[i] = v;
    }
}

// D = y conj(p) c (times the ramp r), written to d; returns the sum of D^4. Eight partial sums
// let the reduction vectorise.
template <bool kWithRamp>
std::complex<float> DifferentialPass(const float* __restrict yr, const float* __restrict yi,
                                     const float* __restrict pr, const float* __restrict pi,
                                     const float* __restrict rr, const float* __restrict ri,
                                     float cr, float ci, float* __restrict dr,
                                     float* __restrict di) {
    constexpr int kLanes = 8;
    float fr[kLanes] = {};
    float fi[kLanes] = {};
    for (int i = 0; i < kCarriers; i += kLanes) {
        for (int lane = 0; lane < kLanes; ++lane) {
            const int j = i + lane;
            const float ur = yr[j] * pr[j] + yi[j] * pi[j];
            const float ui = yi[j] * pr[j] - yr[j] * pi[j];
            float vr = ur * cr - ui * ci;
            float vi = ur * ci + ui * cr;
            if constexpr (kWithRamp) {
                const float wr = vr * rr[j] - vi * ri[j];
                vi = vr * ri[j] + vi * rr[j];
                vr = wr;
            }
            dr[j] = vr;
            di[j] = vi;
            const float sr = vr * vr - vi * vi;
            const float si = 2 * vr * vi;
            fr[lane] += sr * sr - si * si;
            fi[lane] += 2 * sr * si;
        }
    }
    float sumRe = 0;
    float sumIm = 0;
    for (int lane = 0; lane < kLanes; ++lane) {
        sumRe += fr[lane];
        sumIm += fi[lane];
    }
    return {sumRe, sumIm};
}

float Power(Sample s) {
    return s.real() * s.real() + s.imag() * s.imag();
}

double WrapPhase(double phase) {
    return phase - kTwoPi * std::floor(phase / kTwoPi + 0.5);
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

struct PrsMeasurement {
    bool found = false;
    double position = 0;  // absolute sample where the phase reference's guard interval begins
    float quality = 0;
    float carrierPower = 0;  // mean |Y|^2 over the carriers
};

}  // namespace

struct OfdmDemodulator::Impl {
    explicit Impl(const Options& o)
        : options(o),
          forward(FftDirection::kForward),
          backward(FftDirection::kBackward),
          fftIn(kFftLength),
          fftOut(kFftLength),
          cirIn(kFftLength),
          cirOut(kFftLength),
          nco(kFftLength),
          current(kCarriers),
          nullCarriers(kCarriers),
          diffRe(static_cast<std::size_t>(kDataSymbols) * kCarriers),
          diffIm(static_cast<std::size_t>(kDataSymbols) * kCarriers),
          amplitudeSum(kCarriers),
          spreadSum(kCarriers),
          amplitudeAvg(kCarriers),
          spreadAvg(kCarriers),
          weight(kCarriers),
          tiiPower(kCarriers),
          tiiPairs(kCarriers / 2),
          tiiPairsLower(kCarriers / 2),
          scratch(kCarriers) {
        for (int n = 0; n < kCarriers; ++n) {
            deinterleave[n] =
                static_cast<std::int16_t>(ofdm::IndexOfCarrier(ofdm::FrequencyInterleaver()[n]));
        }
        for (int q = 0; q < ofdm::kTiiQuarters; ++q) {
            for (int b = 0; b < ofdm::kTiiGroups; ++b) {
                for (int c = 0; c < ofdm::kTiiSubIds; ++c) {
                    const int k = ofdm::TiiFirstCarrier(c, b, q);
                    const int pair = TiiPairIndex(c, b, q);
                    tiiFirst[pair] = static_cast<std::int16_t>(ofdm::IndexOfCarrier(k));
                    const Sample p1 = ofdm::PrsCarriers()[ofdm::IndexOfCarrier(k)];
                    const Sample p2 = ofdm::PrsCarriers()[ofdm::IndexOfCarrier(k + 1)];
                    tiiPairPhase[pair] = std::conj(p2) * p1;
                }
            }
        }
        rateSupported = std::abs(o.sampleRate - kSampleRate) < 1.0;
        // The buffer needs about two frames and a chunk; it is compacted when full.
        buffer.resize(4 * kFrame);
        SetCarrierFrequency(0);
    }

    static int TiiPairIndex(int c, int b, int q) { return (q * ofdm::kTiiGroups + b) * 24 + c; }

    // ---- input conditioning -------------------------------------------------------------

    KORVO_WIDE void Append(std::span<const Sample> samples) {
        ClampedCopy(reinterpret_cast<const float*>(samples.data()),
                    reinterpret_cast<float*>(Room(samples.size())), 2 * samples.size());
        bufferUsed += samples.size();
        // Balance statistics from one block of 1024 samples in sixteen, wherever the chunks
        // end: plenty for a DC offset and I/Q imbalance, which change slowly. Eight partial
        // sums let the loop vectorise.
        constexpr std::int64_t kBlock = 1024;
        balanceNext = std::max(balanceNext, bufferBase);
        for (; balanceNext + kBlock <= End(); balanceNext += 16 * kBlock) {
            const float* x = reinterpret_cast<const float*>(At(balanceNext));
            float sum[8] = {};
            float square[8] = {};
            float cross[4] = {};
            for (int j = 0; j < 2 * kBlock; j += 8) {
                for (int lane = 0; lane < 8; ++lane) {
                    sum[lane] += x[j + lane];
                    square[lane] += x[j + lane] * x[j + lane];
                }
                for (int lane = 0; lane < 4; ++lane) {
                    cross[lane] += x[j + 2 * lane] * x[j + 2 * lane + 1];
                }
            }
            for (int lane = 0; lane < 8; ++lane) {
                balanceSums[lane & 1] += sum[lane];
                balanceSums[2 + (lane & 1)] += square[lane];
            }
            for (int lane = 0; lane < 4; ++lane) {
                balanceSums[4] += cross[lane];
            }
            balanceCount += kBlock;
            if (balanceCount >= kBalanceSpan) {
                UpdateBalance();
            }
        }
    }

    void UpdateBalance() {
        const double n = static_cast<double>(balanceCount);
        const double mi = balanceSums[0] / n;
        const double mq = balanceSums[1] / n;
        const double vi = balanceSums[2] / n - mi * mi;
        const double vq = balanceSums[3] / n - mq * mq;
        const double cov = balanceSums[4] / n - mi * mq;
        balanceSums.fill(0);
        balanceCount = 0;
        const double alpha = balanceKnown ? 0.25 : 1.0;
        dcI += alpha * (mi - dcI);
        dcQ += alpha * (mq - dcQ);
        if (vi > 1e-12 && vq > 1e-12) {
            const double gain = std::sqrt(vq / vi);
            const double sinPhi = cov / std::sqrt(vi * vq);
            if (gain > 0.5 && gain < 2.0 && std::abs(sinPhi) < 0.5) {
                const double cosPhi = std::sqrt(1 - sinPhi * sinPhi);
                const double c1 = 1 / (gain * cosPhi);
                const double c2 = -sinPhi / cosPhi;
                iqScale += alpha * (c1 - iqScale);
                iqMix += alpha * (c2 - iqMix);
            }
        }
        balanceKnown = true;
    }

    Sample Corrected(Sample s) const {
        const float re = s.real() - static_cast<float>(dcI);
        const float im = s.imag() - static_cast<float>(dcQ);
        return Sample(re, static_cast<float>(iqScale) * im + static_cast<float>(iqMix) * re);
    }

    std::int64_t End() const { return bufferBase + static_cast<std::int64_t>(bufferUsed); }

    // Where `count` more samples go: after what is kept, compacting or growing the buffer when
    // it is full. The caller adds `count` to bufferUsed once it has written them.
    Sample* Room(std::size_t count) {
        if (bufferUsed + count > buffer.size()) {
            const std::int64_t keep = std::clamp<std::int64_t>(KeepFrom(), bufferBase, End());
            const auto drop = static_cast<std::size_t>(keep - bufferBase);
            std::memmove(static_cast<void*>(buffer.data()), buffer.data() + drop,
                         sizeof(Sample) * (bufferUsed - drop));
            bufferUsed -= drop;
            bufferBase = keep;
            if (bufferUsed + count > buffer.size()) {
                buffer.resize(bufferUsed + count + kFrame);
            }
        }
        return buffer.data() + bufferUsed;
    }
    const Sample* At(std::int64_t absolute) const {
        return buffer.data() + (absolute - bufferBase);
    }

    // ---- carrier and windows -------------------------------------------------------------

    void SetCarrierFrequency(double hz) {
        carrierHz = hz;
        const double step = -kTwoPi * hz / kSampleRate;
        for (int m = 0; m < kFftLength; ++m) {
            nco[m] = Sample(static_cast<float>(std::cos(step * m)),
                            static_cast<float>(std::sin(step * m)));
        }
    }

    // Balance-corrected, carrier-corrected samples [start, start + 2048) into fftIn, then FFT,
    // then the carriers in natural order into `carriers`.
    void TransformWindow(std::int64_t start, std::vector<Sample>& carriers) {
        const Sample* in = At(start);
        const float di = static_cast<float>(dcI);
        const float dq = static_cast<float>(dcQ);
        const float scale = static_cast<float>(iqScale);
        const float mix = static_cast<float>(iqMix);
        const float* src = reinterpret_cast<const float*>(in);
        const float* rot = reinterpret_cast<const float*>(nco.data());
        float* dst = reinterpret_cast<float*>(fftIn.data());
        for (int m = 0; m < kFftLength; ++m) {
            const float re = src[2 * m] - di;
            const float im = scale * (src[2 * m + 1] - dq) + mix * re;
            const float cr = rot[2 * m];
            const float ci = rot[2 * m + 1];
            dst[2 * m] = re * cr - im * ci;
            dst[2 * m + 1] = re * ci + im * cr;
        }
        forward.Execute(fftIn, fftOut);
        std::memcpy(carriers.data(), fftOut.data() + (kFftLength - kCarriers / 2),
                    sizeof(Sample) * (kCarriers / 2));
        std::memcpy(carriers.data() + kCarriers / 2, fftOut.data() + 1,
                    sizeof(Sample) * (kCarriers / 2));
    }

    // Cyclic-prefix correlation of the symbol whose guard starts at `start`, over guard samples
    // [from, to) in steps of four.
    std::complex<double> PrefixCorrelation(std::int64_t start, int from, int to) const {
        const float* x = reinterpret_cast<const float*>(At(start));
        const float* y = x + 2 * kFftLength;
        const float di = static_cast<float>(dcI);
        const float dq = static_cast<float>(dcQ);
        float re[4] = {};
        float im[4] = {};
        for (int m = from; m + 4 <= to; m += 4) {
            for (int lane = 0; lane < 4; ++lane) {
                const int j = 2 * (m + lane);
                const float ar = x[j] - di;
                const float ai = x[j + 1] - dq;
                const float br = y[j] - di;
                const float bi = y[j + 1] - dq;
                re[lane] += ar * br + ai * bi;
                im[lane] += ai * br - ar * bi;
            }
        }
        std::complex<double> sum(0, 0);
        for (int lane = 0; lane < 4; ++lane) {
            sum += std::complex<double>(re[lane], im[lane]);
        }
        return sum;
    }

    // The phase reference whose guard is expected to begin near `expected`: FFT, channel,
    // impulse response, the earliest strong path.
    PrsMeasurement MeasurePrs(double expected) {
        PrsMeasurement result;
        const std::int64_t window = std::llround(expected) + kGuardLength - kWindowBackoff;
        TransformWindow(window, current);
        const auto& prs = ofdm::PrsCarriers();
        std::memset(static_cast<void*>(cirIn.data()), 0, sizeof(Sample) * kFftLength);
        float carrierPower = 0;
        for (int i = 0; i < kCarriers; ++i) {
            carrierPower += Power(current[i]);
            cirIn[ofdm::BinOfCarrier(CarrierOfIndex(i))] = current[i] * std::conj(prs[i]);
        }
        backward.Execute(cirIn, cirOut);
        float peak = 0;
        int peakAt = 0;
        float total = 0;
        for (int n = 0; n < kFftLength; ++n) {
            const float p = Power(cirOut[n]);
            total += p;
            if (p > peak) {
                peak = p;
                peakAt = n;
            }
        }
        const float mean = total / kFftLength;
        result.carrierPower = carrierPower / kCarriers;
        result.quality = mean > 0 ? peak / mean : 0;
        if (!(result.quality >= kMinCirQuality)) {
            return result;
        }
        // The earliest path within 400 samples before the peak that reaches a tenth of it.
        int first = peakAt;
        for (int back = 400; back > 0; --back) {
            const int n = (peakAt - back + kFftLength) % kFftLength;
            if (Power(cirOut[n]) >= 0.1f * peak) {
                first = n;
                break;
            }
        }
        const auto magnitude = [&](int n) {
            return std::sqrt(Power(cirOut[(n + kFftLength) % kFftLength]));
        };
        double fraction = 0;
        const double a = magnitude(first - 1);
        const double b = magnitude(first);
        const double c = magnitude(first + 1);
        if (b >= a && b >= c && (a - 2 * b + c) < 0) {
            fraction = 0.5 * (a - c) / (a - 2 * b + c);
        }
        const int delay = first > kFftLength / 2 ? first - kFftLength : first;
        result.position = static_cast<double>(window) + delay + fraction - kGuardLength;
        result.found = true;
        return result;
    }

    // ---- acquisition ---------------------------------------------------------------------

    enum class Step { kNeedData, kContinue };

    // Nothing more can be done before the input reaches `position`.
    Step NeedUntil(double position) {
        wakeAt = static_cast<std::int64_t>(std::ceil(position));
        return Step::kNeedData;
    }

    Step Acquire() {
        searchFrom = std::max(searchFrom, bufferBase);
        constexpr std::int64_t kSpan = kFrame + 2 * kNullBlocks * kPowerBlock + 2 * kPowerBlock;
        if (End() - searchFrom < kSpan) {
            return NeedUntil(static_cast<double>(searchFrom + kSpan));
        }
        // Block powers and the quietest 2560-sample stretch.
        constexpr int kBlocks = static_cast<int>(kSpan / kPowerBlock);
        blockPower.resize(kBlocks);
        double totalPower = 0;
        const Sample* x = At(searchFrom);
        const Sample dc(static_cast<float>(dcI), static_cast<float>(dcQ));
        for (int b = 0; b < kBlocks; ++b) {
            float p = 0;
            for (int j = 0; j < kPowerBlock; ++j) {
                p += Power(x[b * kPowerBlock + j] - dc);
            }
            blockPower[b] = p;
            totalPower += p;
        }
        // The null's end: the boundary with the quietest 2560 samples before it against the
        // 2560 after it (which silence before a signal also passes, at the signal's start).
        ratios.resize(kBlocks);
        double quiet = 0;
        double loud = 0;
        for (int b = 0; b < kNullBlocks; ++b) {
            quiet += blockPower[b];
            loud += blockPower[b + kNullBlocks];
        }
        double bestRatio = 2;
        const int lastBoundary = kBlocks - kNullBlocks;
        for (int b = kNullBlocks; b <= lastBoundary; ++b) {
            if (b > kNullBlocks) {
                quiet += blockPower[b - 1] - blockPower[b - 1 - kNullBlocks];
                loud += blockPower[b - 1 + kNullBlocks] - blockPower[b - 1];
            }
            ratios[b] = loud > 0 ? static_cast<float>(quiet / loud) : 2.0f;
            bestRatio = std::min<double>(bestRatio, ratios[b]);
        }
        // The earliest null about as deep as the deepest (a span can hold the ends of two). A
        // null that carries TII is some 0.03 shallower than one that does not; the phase
        // reference check below rejects a dip that is no null.
        const float near = static_cast<float>(std::max(bestRatio * 1.5 + 0.02, 0.15));
        int boundary = kNullBlocks;
        while (boundary < lastBoundary && ratios[boundary] > near) {
            ++boundary;
        }
        for (int b = boundary; b <= lastBoundary && ratios[b] <= near; ++b) {
            if (ratios[b] < ratios[boundary]) {
                boundary = b;
            }
        }
        const double meanWindow = totalPower / kBlocks * kNullBlocks;
        if (!(meanWindow > 1e-20) || !(bestRatio < 0.75)) {
            searchFrom += kFrame;
            return Step::kContinue;
        }
        const double coarse = static_cast<double>(searchFrom) + boundary * kPowerBlock;
        // Ten symbols for the prefix, the phase reference's window and some slack.
        constexpr int kPrefixSymbols = 10;
        if (static_cast<double>(End()) < coarse + kPrefixSymbols * kSymbolLength + 4096) {
            // The null search is not repeated for every sample that comes in meanwhile.
            return NeedUntil(coarse + kPrefixSymbols * kSymbolLength + 4096);
        }
        const std::int64_t coarseStart = std::llround(coarse);
        std::complex<double> prefix(0, 0);
        for (int l = 0; l < kPrefixSymbols; ++l) {
            prefix += PrefixCorrelation(coarseStart + l * kSymbolLength, 100, kGuardLength - 100);
        }
        const double fraction = -std::arg(prefix) * kSampleRate / (kTwoPi * kFftLength);
        SetCarrierFrequency(fraction);
        const int shift = IntegerCarrierOffset(coarseStart);
        SetCarrierFrequency(fraction + 1000.0 * shift);
        const PrsMeasurement prs = MeasurePrs(coarse);
        if (!prs.found || std::abs(prs.position - coarse) > 600) {
            searchFrom = coarseStart;  // past this candidate
            return Step::kContinue;
        }
        locked = true;
        prsPosition = prs.position;
        finished = false;
        clockMeasuredThisLock = false;
        return Step::kContinue;
    }

    // The carrier shift (in carriers) that best matches the phase reference's differential
    // pattern, which a timing error does not disturb.
    int IntegerCarrierOffset(std::int64_t coarseStart) {
        TransformWindow(coarseStart + kGuardLength - kWindowBackoff, current);
        // The whole spectrum in frequency order (centred[j] is frequency j - 1024 carriers) and
        // the neighbour products of it and of the phase reference.
        const auto& prs = ofdm::PrsCarriers();
        for (int j = 0; j < kFftLength; ++j) {
            centred[j] = fftOut[(j + kFftLength / 2) % kFftLength];
        }
        for (int j = 0; j + 1 < kFftLength; ++j) {
            centredPairs[j] = centred[j] * std::conj(centred[j + 1]);
        }
        for (int i = 0; i + 1 < kCarriers; ++i) {
            prsPairs[i] = std::conj(prs[i] * std::conj(prs[i + 1]));
        }
        const int reach = std::min(static_cast<int>(std::ceil(options.maxCarrierOffsetHz / 1000.0)),
                                   kFftLength / 2 - 800);
        float best = -1;
        int bestShift = 0;
        // k = -768..-2 pair with k + 1, and k = 1..767 likewise (-1 and 1 are not neighbours).
        const auto run = [&](int firstCarrier, int firstIndex, int count, int s) {
            const float* a =
                reinterpret_cast<const float*>(centredPairs.data() + firstCarrier + 1024 + s);
            const float* b = reinterpret_cast<const float*>(prsPairs.data() + firstIndex);
            float re = 0;
            float im = 0;
            for (int n = 0; n < count; ++n) {
                re += a[2 * n] * b[2 * n] - a[2 * n + 1] * b[2 * n + 1];
                im += a[2 * n] * b[2 * n + 1] + a[2 * n + 1] * b[2 * n];
            }
            return std::complex<float>(re, im);
        };
        for (int s = -reach; s <= reach; ++s) {
            const std::complex<float> sum =
                run(-768, 0, kCarriers / 2 - 1, s) + run(1, kCarriers / 2, kCarriers / 2 - 1, s);
            const float metric = std::norm(sum);
            if (metric > best) {
                best = metric;
                bestShift = s;
            }
        }
        return bestShift;
    }

    // ---- tracking ------------------------------------------------------------------------

    bool OverlapsGap(std::int64_t from, std::int64_t to) const {
        for (const auto& gap : gaps) {
            if (gap.first < to && gap.second > from) {
                return true;
            }
        }
        return false;
    }

    Step Track(const std::function<void(const DemodulatedFrame&)>& onFrame) {
        const double predicted = prsPosition + kFrame * clockRatio;
        if (static_cast<double>(End()) < predicted + kSymbolLength + 1200) {
            return NeedUntil(predicted + kSymbolLength + 1200);
        }
        const PrsMeasurement next = MeasurePrs(predicted);
        const std::int64_t frameStart = std::llround(prsPosition) - kNullLength;
        const bool damaged = OverlapsGap(frameStart, std::llround(predicted));
        if (!next.found) {
            LoseSync(std::llround(predicted) - kNullLength - 2 * kSymbolLength);
            return Step::kContinue;
        }
        const double offset = next.position - predicted;
        const double tolerance =
            clockMeasuredThisLock ? kContinuityTolerance : kFirstContinuityTolerance;
        if (std::abs(offset) > tolerance) {
            // Samples went missing or came in between: the frame before is not whole.
            ++syncLosses;
            ResetTii();
            prsPosition = next.position;
            finished = false;
            return Step::kContinue;
        }
        const double measuredRatio = (next.position - prsPosition) / kFrame;
        double ratio = clockRatio;
        if (!clockMeasuredThisLock || std::abs(offset) <= kClockUpdateLimit) {
            if (std::abs(measuredRatio - 1) <= kMaxClockOffset) {
                ++clockUpdates;
                const double gain = clockMeasuredThisLock
                                        ? std::max(0.05, 1.0 / std::min<double>(clockUpdates, 20))
                                        : 1.0;
                clockRatio += gain * (measuredRatio - clockRatio);
                ratio = measuredRatio;
            }
            clockMeasuredThisLock = true;
        }
        cirShift = static_cast<int>(std::lround(offset));
        if (!damaged && !finished) {
            DemodulateFrame(ratio);
            Deliver(onFrame);
        }
        finished = false;
        prsPosition = next.position;
        return Step::kContinue;
    }

    void FinishStream(const std::function<void(const DemodulatedFrame&)>& onFrame) {
        if (!locked) {
            return;
        }
        // The last symbol's FFT window, at the clock measured so far, must be in: it ends
        // kWindowBackoff samples before the symbol, and so before the frame.
        const double lastSymbol = prsPosition + kDataSymbols * kSymbolLength * clockRatio;
        const std::int64_t needed =
            std::llround(lastSymbol + kGuardLength - kWindowBackoff) + kFftLength;
        if (End() < needed) {
            return;
        }
        const std::int64_t frameStart = std::llround(prsPosition) - kNullLength;
        if (!finished && !OverlapsGap(frameStart, needed)) {
            DemodulateFrame(clockRatio);
            Deliver(onFrame);
        }
        finished = true;
    }

    void LoseSync(std::int64_t searchAt) {
        locked = false;
        ++syncLosses;
        searchFrom = std::max(searchAt, bufferBase);
        ResetTii();
        tiiHeard.clear();
    }

    // Symbols 0..75 of the frame whose phase reference starts at prsPosition, spaced by
    // kSymbolLength * ratio.
    KORVO_WIDE void DemodulateFrame(double ratio) {
        const std::int64_t origin = std::llround(prsPosition);
        double previousAlpha = 0;
        double previousMu = 0;
        double firstAlpha = 0;
        std::fill(amplitudeSum.begin(), amplitudeSum.end(), 0.0f);
        std::fill(spreadSum.begin(), spreadSum.end(), 0.0f);
        std::complex<double> prefix(0, 0);
        float gain = 1;
        for (int l = 0; l <= kDataSymbols; ++l) {
            const double symbolStart = prsPosition + l * kSymbolLength * ratio;
            const double windowStart = symbolStart + kGuardLength - kWindowBackoff;
            const std::int64_t window = std::llround(windowStart);
            const double mu = windowStart - static_cast<double>(window);
            const double alpha =
                -kTwoPi * carrierHz * static_cast<double>(window - origin) / kSampleRate;
            prefix += PrefixCorrelation(std::llround(symbolStart), 48, kGuardLength - 48);
            TransformWindow(window, current);
            for (int i = 0; i < kCarriers; ++i) {
                curRe[i] = current[i].real();
                curIm[i] = current[i].imag();
            }
            if (l == 0) {
                float power = 0;
                for (int i = 0; i < kCarriers; ++i) {
                    power += curRe[i] * curRe[i] + curIm[i] * curIm[i];
                }
                power /= kCarriers;
                gain = power > 0 ? 1.0f / power : 1.0f;
                prsCarrierPower = power;
                coherent.Start(curRe.data(), curIm.data(), mu + kWindowBackoff);
                firstAlpha = alpha;
            } else {
                DifferentialSymbol(l - 1, WrapPhase(alpha - previousAlpha), mu - previousMu, gain);
                coherent.Symbol(l - 1, curRe.data(), curIm.data(), WrapPhase(alpha - firstAlpha),
                                mu + kWindowBackoff);
            }
            std::swap(curRe, prevRe);
            std::swap(curIm, prevIm);
            previousAlpha = alpha;
            previousMu = mu;
        }
        // Fractional carrier offset from the prefixes: the total modulo 1 kHz, nearest to
        // what the carrier correction already removes.
        const double measured = -std::arg(prefix) * kSampleRate / (kTwoPi * kFftLength);
        const double candidate = measured + 1000.0 * std::round((carrierHz - measured) / 1000.0);
        SetCarrierFrequency(carrierHz + 0.5 * (candidate - carrierHz));
        MakeSoftBits();
    }

    // D = Y_l conj(Y_l-1), turned back by the known common phase and timing ramp, then by the
    // residual common phase estimated from D^4.
    // Carriers are kept as separate real and imaginary arrays here, so that every loop
    // vectorises.
    void DifferentialSymbol(int row, double deltaAlpha, double deltaMu, float gain) {
        const std::size_t at = static_cast<std::size_t>(row) * kCarriers;
        float* __restrict dr = diffRe.data() + at;
        float* __restrict di = diffIm.data() + at;
        const float* __restrict yr = curRe.data();
        const float* __restrict yi = curIm.data();
        const float* __restrict pr = prevRe.data();
        const float* __restrict pi = prevIm.data();
        const float cr = gain * static_cast<float>(std::cos(deltaAlpha));
        const float ci = gain * static_cast<float>(std::sin(deltaAlpha));
        // D = y conj(p) common ramp, and the sum of D^4 for the residual common phase (QPSK's
        // four points all map to -1), in one pass.
        std::complex<float> fourth;
        if (std::abs(deltaMu) > 0.002) {
            ofdm::FillCarrierRamp(0, kTwoPi * deltaMu / kFftLength, rampRe.data(), rampIm.data());
            fourth = DifferentialPass<true>(yr, yi, pr, pi, rampRe.data(), rampIm.data(), cr, ci,
                                            dr, di);
        } else {
            fourth = DifferentialPass<false>(yr, yi, pr, pi, rampRe.data(), rampIm.data(), cr, ci,
                                             dr, di);
        }
        const float sumRe = fourth.real();
        const float sumIm = fourth.imag();
        const float theta = std::atan2(-sumIm, -sumRe) / 4;
        const float tr = std::cos(theta);
        const float ti = -std::sin(theta);
        float* __restrict amplitude = amplitudeSum.data();
        float* __restrict spread = spreadSum.data();
        for (int i = 0; i < kCarriers; ++i) {
            const float vr = dr[i] * tr - di[i] * ti;
            const float vi = dr[i] * ti + di[i] * tr;
            dr[i] = vr;
            di[i] = vi;
            const float re = std::abs(vr);
            const float im = std::abs(vi);
            amplitude[i] += re + im;
            spread[i] += (re - im) * (re - im);
        }
    }

    void MakeSoftBits() {
        // Per-carrier reliability from this frame and the one before.
        const float blend = haveCarrierStats ? 0.5f : 1.0f;
        double meanWeight = 0;
        double meanAmplitude = 0;
        double meanSpreadNow = 0;
        for (int i = 0; i < kCarriers; ++i) {
            const float a = amplitudeSum[i] / (2.0f * kDataSymbols);
            const float s2 = spreadSum[i] / (2.0f * kDataSymbols);
            meanAmplitude += a;
            meanSpreadNow += s2;
            amplitudeAvg[i] += blend * (a - amplitudeAvg[i]);
            spreadAvg[i] += blend * (s2 - spreadAvg[i]);
        }
        coherent.FinishFrame(!haveCarrierStats);
        haveCarrierStats = true;
        // Differential detection's noise against its signal, per complex product.
        meanAmplitude /= kCarriers;
        const double differentialNoise =
            meanAmplitude > 0 ? meanSpreadNow / kCarriers / (meanAmplitude * meanAmplitude) : 1.0;
        // Coherent detection wins unless the channel moves faster than its estimate follows.
        const bool useCoherent = coherent.NoiseToSignal() < differentialNoise;
        double meanSpread = 0;
        for (int i = 0; i < kCarriers; ++i) {
            meanSpread += spreadAvg[i];
        }
        meanSpread /= kCarriers;
        const float floor = static_cast<float>(std::max(meanSpread * 0.05, 1e-30));
        for (int i = 0; i < kCarriers; ++i) {
            weight[i] = useCoherent ? coherent.Weight()[i]
                                    : amplitudeAvg[i] / std::max(spreadAvg[i], floor);
            meanWeight += weight[i];
        }
        meanWeight /= kCarriers;
        const float cap = static_cast<float>(3 * meanWeight);
        const float* magnitudes = useCoherent ? coherent.MagnitudeSum() : amplitudeSum.data();
        double magnitude = 0;
        for (int i = 0; i < kCarriers; ++i) {
            weight[i] = std::min(weight[i], cap);
            magnitude += static_cast<double>(weight[i]) * magnitudes[i];
        }
        magnitude /= 2.0 * kDataSymbols * kCarriers;
        const float scale =
            magnitude > 0 ? static_cast<float>(kSoftBitMeanMagnitude / magnitude) : 0.0f;
        for (int i = 0; i < kCarriers; ++i) {
            weight[i] *= scale;
        }
        // Scaled and rounded in carrier order (branch-free, so that it vectorises), then
        // gathered into the de-interleaved order.
        SoftBit* bits = frame.bits.data();
        const float* w = weight.data();
        for (int l = 0; l < kDataSymbols; ++l) {
            const float* dr = useCoherent ? coherent.Re(l)
                                          : diffRe.data() + static_cast<std::size_t>(l) * kCarriers;
            const float* di = useCoherent ? coherent.Im(l)
                                          : diffIm.data() + static_cast<std::size_t>(l) * kCarriers;
            for (int i = 0; i < kCarriers; ++i) {
                softWide[i] = ToSoftBit(dr[i] * w[i]);
                softWide[kCarriers + i] = ToSoftBit(di[i] * w[i]);
            }
            for (int i = 0; i < 2 * kCarriers; ++i) {
                softNarrow[i] = static_cast<SoftBit>(softWide[i]);
            }
            const SoftBit* softRe = softNarrow.data();
            const SoftBit* softIm = softNarrow.data() + kCarriers;
            SoftBit* out = bits + static_cast<std::size_t>(l) * kBitsPerSymbol;
            for (int n = 0; n < kCarriers; ++n) {
                out[n] = softRe[deinterleave[n]];
                out[n + kCarriers] = softIm[deinterleave[n]];
            }
        }
    }

    static std::int32_t ToSoftBit(float v) {
        v = v > -127.0f ? v : -127.0f;
        v = v < 127.0f ? v : 127.0f;
        // Rounded half up through a positive range, where truncation is floor.
        return static_cast<std::int32_t>(v + 128.5f) - 128;
    }

    // ---- null symbol: SNR and TII ----------------------------------------------------------

    void ReadNullSymbol() {
        const std::int64_t window = std::llround(prsPosition) - kFftLength - kNullWindowLead;
        if (window < bufferBase) {
            return;
        }
        TransformWindow(window, nullCarriers);
        for (int i = 0; i < kCarriers; ++i) {
            scratch[i] = Power(nullCarriers[i]);
        }
        std::nth_element(scratch.begin(), scratch.begin() + kCarriers / 2, scratch.end());
        // Noise below a millionth of the signal reads as 60 dB.
        const float noise =
            std::max(scratch[kCarriers / 2] / std::numbers::ln2_v<float>, prsCarrierPower * 1e-6f);
        const float signal = std::max(prsCarrierPower - noise, 0.0f);
        if (noise > 0 && signal > 0) {
            const double snr = signal / noise;
            snrLinear = haveSnr ? snrLinear + 0.3 * (snr - snrLinear) : snr;
            haveSnr = true;
        }
        // TII: powers and the products of each pair's carriers, phase reference removed.
        for (int i = 0; i < kCarriers; ++i) {
            tiiPower[i] += Power(nullCarriers[i]);
        }
        for (int pair = 0; pair < kCarriers / 2; ++pair) {
            const int i = tiiFirst[pair];
            const Sample step = nullCarriers[i + 1] * std::conj(nullCarriers[i]);
            tiiPairs[pair] += step * tiiPairPhase[pair];
            tiiPairsLower[pair] += step;
        }
        // The impulse response of the phase reference just measured, with its reference path
        // moved to kWindowBackoff, for the transmitters' delays.
        for (int n = 0; n < kFftLength; ++n) {
            tiiCir[n] += Power(cirOut[(n + cirShift + kFftLength) % kFftLength]);
        }
        tiiNoise += noise;
        if (++tiiCount >= options.tiiFrames) {
            EvaluateTii();
            ResetTii();
        }
    }

    void ResetTii() {
        std::fill(tiiPower.begin(), tiiPower.end(), 0.0f);
        std::fill(tiiPairs.begin(), tiiPairs.end(), Sample(0, 0));
        std::fill(tiiPairsLower.begin(), tiiPairsLower.end(), Sample(0, 0));
        std::fill(tiiCir.begin(), tiiCir.end(), 0.0f);
        tiiNoise = 0;
        tiiCount = 0;
    }

    void EvaluateTii() {
        struct Heard {
            int main;
            int sub;
            double level;
            double delaySamples;
        };
        std::vector<Heard> heard;
        const double noise = tiiNoise;  // summed over the frames, as the powers are
        if (!(noise > 0)) {
            tiiHeard.clear();
            return;
        }
        // A group counts when its 8 carriers average this many times the noise floor; for
        // noise alone that mean has a standard deviation of 1/sqrt(8 frames x 8 carriers).
        constexpr double kGroupThreshold = 2.0;
        for (int c = 0; c < ofdm::kTiiSubIds; ++c) {
            std::array<std::pair<double, int>, ofdm::kTiiGroups> groups{};
            for (int b = 0; b < ofdm::kTiiGroups; ++b) {
                double sum = 0;
                for (int q = 0; q < ofdm::kTiiQuarters; ++q) {
                    const int i = tiiFirst[TiiPairIndex(c, b, q)];
                    sum += tiiPower[i] + tiiPower[i + 1];
                }
                groups[b] = {sum / (2 * ofdm::kTiiQuarters * noise), b};
            }
            std::sort(groups.begin(), groups.end(), std::greater<>());
            if (groups[3].first < kGroupThreshold) {
                continue;
            }
            // More than four groups on: two transmitters share this sub-identifier. Only a
            // clearly stronger one is named; a mix of both patterns would name neither.
            if (groups[4].first >= kGroupThreshold && groups[3].first < 2 * groups[4].first) {
                continue;
            }
            std::uint8_t mask = 0;
            double level = 0;
            // A pair's upper carrier takes either its own phase reference phase or, as the
            // standard's TII symbol has it, the lower carrier's: the one whose steps agree.
            std::complex<double> slope(0, 0);
            std::complex<double> slopeLower(0, 0);
            for (int j = 0; j < 4; ++j) {
                const int b = groups[j].second;
                mask = static_cast<std::uint8_t>(mask | (1u << b));
                level += groups[j].first - 1;
                for (int q = 0; q < ofdm::kTiiQuarters; ++q) {
                    const Sample z = tiiPairs[TiiPairIndex(c, b, q)];
                    const Sample y = tiiPairsLower[TiiPairIndex(c, b, q)];
                    slope += std::complex<double>(z.real(), z.imag());
                    slopeLower += std::complex<double>(y.real(), y.imag());
                }
            }
            if (std::abs(slopeLower) > std::abs(slope)) {
                slope = slopeLower;
            }
            const int main = ofdm::TiiMainIdOfMask(mask);
            if (main < 0) {
                continue;
            }
            // The pairs' phase steps place the transmitter to some ten samples; its path in the
            // phase reference's impulse response, near there, to a fraction of one.
            const double coarse = -std::arg(slope) * kFftLength / kTwoPi - kNullWindowLead;
            heard.push_back({main, c, level, PathNear(coarse)});
        }
        std::sort(heard.begin(), heard.end(),
                  [](const Heard& a, const Heard& b) { return a.level > b.level; });
        tiiHeard.clear();
        for (const Heard& h : heard) {
            tiiHeard.push_back({h.main, h.sub, 10 * std::log10(h.level / heard[0].level),
                                (h.delaySamples - heard[0].delaySamples) * 1e6 / kSampleRate});
        }
    }

    // The strongest path of the averaged impulse response within 32 samples of `delay`
    // (samples after the reference path), interpolated.
    double PathNear(double delay) const {
        const int centre = static_cast<int>(std::lround(delay)) + kWindowBackoff;
        int best = centre;
        float bestPower = -1;
        for (int n = centre - 32; n <= centre + 32; ++n) {
            const float p = tiiCir[(n % kFftLength + kFftLength) % kFftLength];
            if (p > bestPower) {
                bestPower = p;
                best = n;
            }
        }
        const auto at = [&](int n) {
            return std::sqrt(
                static_cast<double>(tiiCir[(n % kFftLength + kFftLength) % kFftLength]));
        };
        const double a = at(best - 1);
        const double b = at(best);
        const double c = at(best + 1);
        const double curve = a - 2 * b + c;
        const double fraction = curve < 0 ? 0.5 * (a - c) / curve : 0;
        return best + fraction - kWindowBackoff;
    }

    // ---- delivery --------------------------------------------------------------------------

    void Deliver(const std::function<void(const DemodulatedFrame&)>& onFrame) {
        const double framePeriod = kFrame * clockRatio;
        std::uint64_t index;
        if (!haveDelivered) {
            const std::int64_t start = std::llround(prsPosition) - kNullLength;
            index = static_cast<std::uint64_t>(
                std::max<std::int64_t>(0, FloorDiv(start, std::llround(framePeriod))));
        } else {
            const double frames = (prsPosition - lastDeliveredPosition) / framePeriod;
            index = lastDeliveredIndex +
                    static_cast<std::uint64_t>(std::max<std::int64_t>(1, std::llround(frames)));
            framesLost += index - lastDeliveredIndex - 1;
        }
        ReadNullSymbol();
        haveDelivered = true;
        lastDeliveredIndex = index;
        lastDeliveredPosition = prsPosition;
        ++framesDelivered;
        frame.index = index;
        PublishStats();
        if (onFrame) {
            onFrame(frame);
        }
    }

    void PublishStats() {
        std::lock_guard<std::mutex> guard(statsLock);
        stats.synced = locked;
        stats.snrDb = haveSnr ? 10 * std::log10(std::max(snrLinear, 1e-3)) : 0;
        stats.carrierOffsetHz = carrierHz;
        stats.clockOffsetPpm = (clockRatio - 1) * 1e6;
        stats.syncLosses = syncLosses;
        stats.framesDelivered = framesDelivered;
        stats.framesLost = framesLost;
        stats.tii = tiiHeard;
    }

    // The first sample still needed: a symbol before the current frame's null when synced.
    std::int64_t KeepFrom() const {
        return locked ? std::llround(prsPosition) - kNullLength - kSymbolLength : searchFrom;
    }

    void PruneGaps() {
        std::erase_if(gaps, [&](const auto& gap) { return gap.second < bufferBase; });
    }

    Options options;
    bool rateSupported = true;
    Fft forward;
    Fft backward;
    SampleBuffer fftIn;
    SampleBuffer fftOut;
    SampleBuffer cirIn;
    SampleBuffer cirOut;
    std::vector<Sample> nco;
    std::vector<Sample> current;
    std::vector<Sample> nullCarriers;
    std::vector<float> diffRe;
    std::vector<float> diffIm;
    std::vector<float> curRe = std::vector<float>(kCarriers);
    std::vector<float> curIm = std::vector<float>(kCarriers);
    std::vector<float> prevRe = std::vector<float>(kCarriers);
    std::vector<float> prevIm = std::vector<float>(kCarriers);
    std::vector<float> rampRe = std::vector<float>(kCarriers);
    std::vector<float> rampIm = std::vector<float>(kCarriers);
    std::vector<float> amplitudeSum;
    std::vector<float> spreadSum;
    std::vector<float> amplitudeAvg;
    std::vector<float> spreadAvg;
    std::vector<float> weight;
    ofdm::CoherentDetector coherent;
    std::array<std::int32_t, 2 * kCarriers> softWide{};
    std::array<SoftBit, 2 * kCarriers> softNarrow{};
    std::vector<float> tiiPower;
    std::vector<Sample> tiiPairs;
    std::vector<Sample> tiiPairsLower;
    std::vector<float> tiiCir = std::vector<float>(kFftLength);
    int cirShift = 0;
    std::vector<float> scratch;
    std::vector<float> blockPower;
    std::vector<Sample> centred = std::vector<Sample>(kFftLength);
    std::vector<Sample> centredPairs = std::vector<Sample>(kFftLength);
    std::vector<Sample> prsPairs = std::vector<Sample>(kCarriers);
    std::vector<float> ratios;
    std::array<std::int16_t, kCarriers> deinterleave{};
    std::array<std::int16_t, kCarriers / 2> tiiFirst{};
    std::array<Sample, kCarriers / 2> tiiPairPhase{};
    DemodulatedFrame frame;

    std::vector<Sample> buffer;
    std::int64_t bufferBase = 0;
    std::size_t bufferUsed = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> gaps;

    std::array<double, 5> balanceSums{};
    std::int64_t balanceCount = 0;
    std::int64_t balanceNext = 0;  // the next block sampled for the statistics
    bool balanceKnown = false;
    double dcI = 0;
    double dcQ = 0;
    double iqScale = 1;
    double iqMix = 0;

    bool locked = false;
    std::int64_t searchFrom = 0;
    std::int64_t wakeAt = 0;  // the input position the next step waits for
    double prsPosition = 0;
    double carrierHz = 0;
    double clockRatio = 1;
    bool clockMeasuredThisLock = false;
    std::uint64_t clockUpdates = 0;
    bool haveCarrierStats = false;
    float prsCarrierPower = 0;
    double snrLinear = 0;
    bool haveSnr = false;

    float tiiNoise = 0;
    int tiiCount = 0;
    std::vector<TiiTransmitter> tiiHeard;

    bool haveDelivered = false;
    bool finished = false;  // the frame at prsPosition went out by Finish
    std::uint64_t lastDeliveredIndex = 0;
    double lastDeliveredPosition = 0;
    std::uint64_t framesDelivered = 0;
    std::uint64_t framesLost = 0;
    std::uint64_t syncLosses = 0;

    mutable std::mutex statsLock;
    OfdmStats stats;
};

OfdmDemodulator::OfdmDemodulator(const Options& options) : impl_(std::make_unique<Impl>(options)) {}

OfdmDemodulator::~OfdmDemodulator() = default;

void OfdmDemodulator::Push(std::span<const Sample> samples,
                           const std::function<void(const DemodulatedFrame&)>& onFrame) {
    Impl& d = *impl_;
    if (!d.rateSupported || samples.empty()) {
        return;
    }
    d.Append(samples);
    if (d.End() < d.wakeAt) {
        return;
    }
    const bool wasLocked = d.locked;
    for (;;) {
        const Impl::Step step = d.locked ? d.Track(onFrame) : d.Acquire();
        if (step == Impl::Step::kNeedData) {
            break;
        }
    }
    if (wasLocked != d.locked) {
        d.PublishStats();
    }
    d.PruneGaps();
}

void OfdmDemodulator::Finish(const std::function<void(const DemodulatedFrame&)>& onFrame) {
    Impl& d = *impl_;
    if (!d.rateSupported) {
        return;
    }
    d.FinishStream(onFrame);
}

void OfdmDemodulator::SkipSamples(std::uint64_t count) {
    Impl& d = *impl_;
    if (count == 0 || !d.rateSupported) {
        return;
    }
    // Beyond a few days of samples it makes no difference, and the positions stay in range.
    count = std::min<std::uint64_t>(count, std::uint64_t{1} << 40);
    const std::int64_t from = d.End();
    if (count <= static_cast<std::uint64_t>(2 * kFrame)) {
        // Zeros keep the timing; the frames over them are not delivered.
        d.gaps.emplace_back(from, from + static_cast<std::int64_t>(count));
        Sample* zeros = d.Room(count);
        std::fill(zeros, zeros + count, Sample(0, 0));
        d.bufferUsed += count;
        d.balanceNext = std::max(d.balanceNext, d.End());  // the zeros say nothing of the tuner
        return;
    }
    // A long gap: start over after it, counting on from the positions.
    d.bufferUsed = 0;
    d.bufferBase = from + static_cast<std::int64_t>(count);
    if (d.locked) {
        d.LoseSync(d.bufferBase);
        d.PublishStats();
    }
    d.searchFrom = d.bufferBase;
}

OfdmStats OfdmDemodulator::Stats() const {
    std::lock_guard<std::mutex> guard(impl_->statsLock);
    return impl_->stats;
}

}  // namespace korvo::rf
