// Fuzzes the OFDM demodulator. The first byte picks what the rest is:
//   even  the samples themselves, u8 I/Q pairs as a dongle writes them, repeated to 1.5 frames
//   odd   three frames of a real signal, damaged: byte 1 sets where it is cut off, byte 2 where
//         samples go missing (announced or not by byte 3), then (position, value) pairs that
//         overwrite samples
// Every mode feeds in chunks whose sizes come from the input, so that frame boundaries fall
// anywhere. Invariants: indices only grow, the counts agree with what was delivered, and the
// stats stay finite.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "rf/ofdm/ofdm_demodulator.h"
#include "tests/rf/support/ofdm_modulator.h"

namespace {

using namespace korvo::rf;

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

const std::vector<Sample>& RealSignal() {
    static const std::vector<Sample> signal = [] {
        std::vector<Sample> out(kFrameLength / 8, Sample(0, 0));
        test::OfdmModulator::Options options;
        options.tii = test::TiiCode{5, 11};
        test::OfdmModulator modulator(options);
        for (int f = 0; f < 3; ++f) {
            modulator.AppendFrame(test::RandomBits(test::OfdmModulator::kFrameBits, f), out);
        }
        return out;
    }();
    return signal;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) {
        return 0;
    }
    std::vector<Sample> samples;
    std::size_t skipAt = SIZE_MAX;
    std::uint64_t skipCount = 0;
    if ((data[0] & 1) == 0) {
        const std::size_t pairs = (size - 4) / 2;
        if (pairs == 0) {
            return 0;
        }
        samples.resize(kFrameLength * 3 / 2);
        for (std::size_t n = 0; n < samples.size(); ++n) {
            const std::size_t p = n % pairs;
            samples[n] = Sample((data[4 + 2 * p] - 127.5f) / 128, (data[5 + 2 * p] - 127.5f) / 128);
        }
    } else {
        samples = RealSignal();
        samples.resize(samples.size() * (data[1] + 1) / 256);
        const std::size_t dropAt = samples.size() * data[2] / 256;
        const std::size_t dropCount =
            std::min<std::size_t>(samples.size() - dropAt, data[3] * 997u);
        if (data[3] & 1) {
            skipAt = dropAt;
            skipCount = dropCount;
        }
        samples.erase(samples.begin() + static_cast<std::ptrdiff_t>(dropAt),
                      samples.begin() + static_cast<std::ptrdiff_t>(dropAt + dropCount));
        for (std::size_t i = 4; i + 3 < size; i += 4) {
            const std::size_t at =
                (static_cast<std::size_t>(data[i]) << 16 | data[i + 1] << 8 | data[i + 2]) *
                    samples.size() >>
                24;
            if (at < samples.size()) {
                samples[at] = Sample((data[i + 3] - 127.5f) / 8, (127.5f - data[i + 3]) / 8);
            }
        }
    }
    OfdmDemodulator demodulator(OfdmDemodulator::Options{});
    std::uint64_t delivered = 0;
    std::uint64_t lastIndex = 0;
    const auto onFrame = [&](const DemodulatedFrame& frame) {
        Check(delivered == 0 || frame.index > lastIndex);
        lastIndex = frame.index;
        ++delivered;
    };
    const std::size_t chunk = 1 + (static_cast<std::size_t>(data[0] >> 1) * 1031);
    for (std::size_t at = 0; at < samples.size();) {
        if (at == skipAt) {
            demodulator.SkipSamples(skipCount);
        }
        std::size_t n = std::min(chunk, samples.size() - at);
        if (at < skipAt && at + n > skipAt) {
            n = skipAt - at;
        }
        demodulator.Push(std::span(samples).subspan(at, n), onFrame);
        at += n;
    }
    demodulator.Finish(onFrame);
    demodulator.Finish(onFrame);  // a second time delivers nothing more
    const OfdmStats stats = demodulator.Stats();
    Check(stats.framesDelivered == delivered);
    Check(std::isfinite(stats.snrDb) && std::isfinite(stats.carrierOffsetHz) &&
          std::isfinite(stats.clockOffsetPpm));
    for (const TiiTransmitter& t : stats.tii) {
        Check(t.main >= 0 && t.main < 70 && t.sub >= 0 && t.sub < 24);
        Check(std::isfinite(t.levelDb) && std::isfinite(t.delayUs) && t.levelDb <= 0);
    }
    return 0;
}
