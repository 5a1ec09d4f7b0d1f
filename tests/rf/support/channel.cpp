#include "tests/rf/support/channel.h"

#include <algorithm>
#include <array>
#include <complex>
#include <numbers>
#include <random>

#include "rf/ofdm/demodulated_frame.h"
#include "rf/ofdm/fft.h"
#include "rf/ofdm/ofdm_tables.h"

namespace korvo::rf::test {
namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;

// A Rayleigh path gain with a Jakes Doppler spectrum: a sum of sinusoids with random arrival
// angles and phases, unit mean power.
class JakesPath {
  public:
    JakesPath(double dopplerHz, std::mt19937_64& rng) {
        std::uniform_real_distribution<double> uniform(0, kTwoPi);
        for (auto& s : sinusoids_) {
            s.frequency = dopplerHz * std::cos(uniform(rng));
            s.phase = uniform(rng);
        }
    }
    std::complex<double> At(double seconds) const {
        std::complex<double> sum(0, 0);
        for (const auto& s : sinusoids_) {
            sum += std::polar(1.0, kTwoPi * s.frequency * seconds + s.phase);
        }
        return sum / std::sqrt(double{kCount});
    }

  private:
    static constexpr int kCount = 32;
    struct Sinusoid {
        double frequency;
        double phase;
    };
    std::array<Sinusoid, kCount> sinusoids_{};
};

std::vector<Sample> Fade(std::span<const Sample> in, const ChannelOptions& o,
                         std::mt19937_64& rng) {
    const JakesPath first(o.dopplerHz, rng);
    const JakesPath second(o.dopplerHz, rng);
    const double ratio = std::pow(10.0, o.secondPathDb / 10);
    const double g1 = std::sqrt(1 / (1 + ratio));
    const double g2 = std::sqrt(ratio / (1 + ratio));
    const auto delay =
        static_cast<std::size_t>(std::lround(o.secondPathDelayUs * kSampleRate / 1e6));
    std::vector<Sample> out(in.size());
    constexpr std::size_t kStep = 16;  // gains change slowly against the sample rate
    for (std::size_t base = 0; base < in.size(); base += kStep) {
        const double t = static_cast<double>(base) / kSampleRate;
        const auto a = std::complex<float>(first.At(t) * g1);
        const auto b = std::complex<float>(second.At(t) * g2);
        for (std::size_t n = base; n < std::min(base + kStep, in.size()); ++n) {
            out[n] = a * in[n] + (n >= delay ? b * in[n - delay] : Sample(0, 0));
        }
    }
    return out;
}

// Windowed-sinc interpolation at times n / (1 + offset), 32 taps, 512 phases.
std::vector<Sample> Resample(std::span<const Sample> in, double offsetPpm) {
    constexpr int kTaps = 32;
    constexpr int kPhases = 512;
    static const std::vector<float> table = [] {
        std::vector<float> t(static_cast<std::size_t>(kPhases + 1) * kTaps);
        for (int p = 0; p <= kPhases; ++p) {
            const double frac = static_cast<double>(p) / kPhases;
            double sum = 0;
            for (int j = 0; j < kTaps; ++j) {
                const double x = j - (kTaps / 2 - 1) - frac;
                const double sinc =
                    x == 0 ? 1 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
                const double w = (x + kTaps / 2.0) / kTaps;  // Blackman over the span
                const double blackman =
                    0.42 - 0.5 * std::cos(kTwoPi * w) + 0.08 * std::cos(2 * kTwoPi * w);
                t[static_cast<std::size_t>(p) * kTaps + j] = static_cast<float>(sinc * blackman);
                sum += sinc * blackman;
            }
            for (int j = 0; j < kTaps; ++j) {
                t[static_cast<std::size_t>(p) * kTaps + j] /= static_cast<float>(sum);
            }
        }
        return t;
    }();
    const double step = 1 / (1 + offsetPpm * 1e-6);
    const auto count = static_cast<std::size_t>(static_cast<double>(in.size()) / step) - kTaps;
    std::vector<Sample> out(count);
    for (std::size_t m = 0; m < count; ++m) {
        const double t = static_cast<double>(m) * step;
        const auto base = static_cast<std::int64_t>(std::floor(t));
        const int phase = static_cast<int>(std::lround((t - static_cast<double>(base)) * kPhases));
        const float* h = table.data() + static_cast<std::size_t>(phase) * kTaps;
        Sample sum(0, 0);
        for (int j = 0; j < kTaps; ++j) {
            const std::int64_t n = base + j - (kTaps / 2 - 1);
            if (n >= 0 && n < static_cast<std::int64_t>(in.size())) {
                sum += in[static_cast<std::size_t>(n)] * h[j];
            }
        }
        out[m] = sum;
    }
    return out;
}

}  // namespace

std::vector<Sample> ApplyChannel(std::span<const Sample> in, const ChannelOptions& o) {
    std::mt19937_64 rng(o.seed);
    std::vector<Sample> x = o.fading ? Fade(in, o, rng) : std::vector<Sample>(in.begin(), in.end());
    if (o.clockOffsetPpm != 0) {
        x = Resample(x, o.clockOffsetPpm);
    }
    if (o.carrierOffsetHz != 0) {
        const double step = kTwoPi * o.carrierOffsetHz / kSampleRate;
        for (std::size_t n = 0; n < x.size(); ++n) {
            const double phase = std::fmod(step * static_cast<double>(n), kTwoPi);
            x[n] *=
                Sample(static_cast<float>(std::cos(phase)), static_cast<float>(std::sin(phase)));
        }
    }
    if (std::isfinite(o.snrDb)) {
        double power = 0;
        for (const Sample s : x) {
            power += std::norm(s);
        }
        power /= static_cast<double>(std::max<std::size_t>(x.size(), 1));
        const double inBand = power / std::pow(10.0, o.snrDb / 10);
        const double total = inBand * kFftLength / kCarriers;
        std::normal_distribution<float> gauss(0.0f, static_cast<float>(std::sqrt(total / 2)));
        for (Sample& s : x) {
            s += Sample(gauss(rng), gauss(rng));
        }
    }
    if (o.iqGainDb != 0 || o.iqPhaseDeg != 0) {
        const auto g = static_cast<float>(std::pow(10.0, o.iqGainDb / 20));
        const auto phi = static_cast<float>(o.iqPhaseDeg * std::numbers::pi / 180);
        for (Sample& s : x) {
            s = Sample(s.real(), g * (s.imag() * std::cos(phi) + s.real() * std::sin(phi)));
        }
    }
    if (o.dcOffset != Sample(0, 0)) {
        for (Sample& s : x) {
            s += o.dcOffset;
        }
    }
    return x;
}

std::vector<Sample> DropSamples(std::span<const Sample> in, std::size_t at, std::size_t count) {
    std::vector<Sample> out(in.begin(),
                            in.begin() + static_cast<std::ptrdiff_t>(std::min(at, in.size())));
    if (at + count < in.size()) {
        out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(at + count), in.end());
    }
    return out;
}

std::vector<Sample> Superpose(std::span<const Sample> a, std::span<const Sample> b, double gainDb,
                              int delaySamples) {
    std::vector<Sample> out(a.begin(), a.end());
    const auto g = static_cast<float>(std::pow(10.0, gainDb / 20));
    for (std::size_t n = 0; n < out.size(); ++n) {
        const std::int64_t m = static_cast<std::int64_t>(n) - delaySamples;
        if (m >= 0 && m < static_cast<std::int64_t>(b.size())) {
            out[n] += g * b[static_cast<std::size_t>(m)];
        }
    }
    return out;
}

namespace {

// The natural-order index of the lower carrier of each of an identifier's 16 pairs.
std::vector<int> TiiPairs(int mainId, int subId) {
    std::vector<int> pairs;
    const std::uint8_t mask = ofdm::TiiGroupMask(mainId);
    for (int q = 0; q < ofdm::kTiiQuarters; ++q) {
        for (int b = 0; b < ofdm::kTiiGroups; ++b) {
            if (mask & (1u << b)) {
                pairs.push_back(ofdm::IndexOfCarrier(ofdm::TiiFirstCarrier(subId, b, q)));
            }
        }
    }
    return pairs;
}

}  // namespace

std::vector<Sample> RecodeTii(std::span<const Sample> in, int fromMain, int fromSub, int toMain,
                              int toSub) {
    std::vector<Sample> out(in.begin(), in.end());
    if (in.size() < static_cast<std::size_t>(kFrameLength)) {
        return out;
    }
    // The null's place in the frame period: the quietest window of the folded power.
    std::vector<double> folded(kFrameLength, 0.0);
    for (std::size_t n = 0; n < in.size(); ++n) {
        folded[n % kFrameLength] += std::norm(in[n]);
    }
    double window = 0;
    for (int n = 0; n < kNullLength; ++n) {
        window += folded[static_cast<std::size_t>(n)];
    }
    double quietest = window;
    int nullStart = 0;
    for (int n = 1; n < kFrameLength; ++n) {
        window += folded[static_cast<std::size_t>((n + kNullLength - 1) % kFrameLength)] -
                  folded[static_cast<std::size_t>(n - 1)];
        if (window < quietest) {
            quietest = window;
            nullStart = n;
        }
    }
    const std::vector<int> from = TiiPairs(fromMain, fromSub);
    const std::vector<int> to = TiiPairs(toMain, toSub);
    const auto& prs = ofdm::PrsCarriers();
    const ofdm::Fft forward(ofdm::FftDirection::kForward);
    const ofdm::Fft inverse(ofdm::FftDirection::kBackward);
    ofdm::SampleBuffer time(kFftLength);
    ofdm::SampleBuffer bins(kFftLength);
    constexpr int kPrefix = kNullLength - kFftLength;
    for (std::size_t start = static_cast<std::size_t>(nullStart); start + kNullLength <= in.size();
         start += kFrameLength) {
        for (int n = 0; n < kFftLength; ++n) {
            time[static_cast<std::size_t>(n)] = in[start + kPrefix + static_cast<std::size_t>(n)];
        }
        forward.Execute(time, bins);
        const auto carrier = [&](int i) -> Sample& {
            return bins[static_cast<std::size_t>(ofdm::BinOfCarrier(ofdm::CarrierOfIndex(i)))];
        };
        // The level, the channel's phase on the old pairs, and which phase the upper carrier
        // of a pair takes.
        double power = 0;
        std::complex<double> phase(0, 0);
        std::complex<double> own(0, 0);
        std::complex<double> lower(0, 0);
        for (const int i : from) {
            const Sample a = carrier(i);
            const Sample b = carrier(i + 1);
            power += std::norm(a) + std::norm(b);
            phase += std::complex<double>(a * std::conj(prs[static_cast<std::size_t>(i)]));
            const std::complex<double> step(b * std::conj(a));
            own +=
                step * std::complex<double>(std::conj(prs[static_cast<std::size_t>(i + 1)] *
                                                      std::conj(prs[static_cast<std::size_t>(i)])));
            lower += step;
        }
        const bool ownPhase = std::abs(own) >= std::abs(lower);
        const auto amplitude = static_cast<float>(std::sqrt(power / (2.0 * from.size())));
        const Sample turn = std::abs(phase) > 0
                                ? Sample(static_cast<float>(phase.real() / std::abs(phase)),
                                         static_cast<float>(phase.imag() / std::abs(phase)))
                                : Sample(1, 0);
        for (std::size_t n = 0; n < kFftLength; ++n) {
            bins[n] = Sample(0, 0);
        }
        for (const int i : to) {
            const Sample lowerPhase = prs[static_cast<std::size_t>(i)];
            carrier(i) = amplitude * turn * lowerPhase;
            carrier(i + 1) =
                amplitude * turn * (ownPhase ? prs[static_cast<std::size_t>(i + 1)] : lowerPhase);
        }
        inverse.Execute(bins, time);
        for (int n = 0; n < kNullLength; ++n) {
            const int m = (n - kPrefix + kFftLength) % kFftLength;
            out[start + static_cast<std::size_t>(n)] =
                time[static_cast<std::size_t>(m)] / static_cast<float>(kFftLength);
        }
    }
    return out;
}

std::vector<Sample> Noise(std::size_t count, double power, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<float> gauss(0.0f, static_cast<float>(std::sqrt(power / 2)));
    std::vector<Sample> out(count);
    for (Sample& s : out) {
        s = Sample(gauss(rng), gauss(rng));
    }
    return out;
}

}  // namespace korvo::rf::test
