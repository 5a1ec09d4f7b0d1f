#include "tests/rf/support/channel.h"

#include <algorithm>
#include <array>
#include <complex>
#include <numbers>
#include <random>

#include "rf/ofdm/demodulated_frame.h"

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
