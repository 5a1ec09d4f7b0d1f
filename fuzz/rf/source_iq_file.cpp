// Fuzzes the I/Q file path: a file's bytes through IqFileSource (and the rate converter) into the
// receiver, which demodulates and decodes what it can. Byte 0 picks:
//   bits 0-1  the sample format (u8, s8, s16le, cf32)
//   bit 2     0: the rest is the file itself; 1: three frames of a real signal in that format,
//             cut off where bytes 2-3 say and damaged by (3-byte position, value) XOR pairs
//   bit 3     the file is said to be at 1.024 Msps, so the rate converter runs too
// Byte 1 sets the size of the reads. Invariants: the source delivers exactly the whole samples
// the file holds (with no conversion), the receiver ends (never an error on a readable file),
// and the statistics stay finite.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "rf/receiver.h"
#include "rf/source/iq_file_source.h"
#include "rf/source/resampling_source.h"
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
        std::vector<Sample> out(kFrameLength / 4, Sample(0, 0));
        test::OfdmModulator modulator(test::OfdmModulator::Options{});
        for (int f = 0; f < 3; ++f) {
            modulator.AppendFrame(test::RandomBits(test::OfdmModulator::kFrameBits, f), out);
        }
        return out;
    }();
    return signal;
}

void Encode(const std::vector<Sample>& samples, IqFormat format, std::vector<std::uint8_t>& out) {
    const auto clampTo = [](float v, float lo, float hi) { return v < lo ? lo : v > hi ? hi : v; };
    for (const Sample& s : samples) {
        for (const float v : {s.real(), s.imag()}) {
            switch (format) {
                case IqFormat::kU8:
                    out.push_back(static_cast<std::uint8_t>(clampTo(v * 128 + 127.5f, 0, 255)));
                    break;
                case IqFormat::kS8:
                    out.push_back(static_cast<std::uint8_t>(
                        static_cast<std::int8_t>(clampTo(v * 128, -128, 127))));
                    break;
                case IqFormat::kS16le: {
                    const auto x = static_cast<std::int16_t>(clampTo(v * 32768, -32768, 32767));
                    out.push_back(static_cast<std::uint8_t>(x & 0xFF));
                    out.push_back(static_cast<std::uint8_t>((x >> 8) & 0xFF));
                    break;
                }
                case IqFormat::kCf32: {
                    std::uint8_t bytes[4];
                    std::memcpy(bytes, &v, 4);
                    out.insert(out.end(), bytes, bytes + 4);
                    break;
                }
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) {
        return 0;
    }
    const auto format = static_cast<IqFormat>(data[0] & 3);
    const bool real = (data[0] & 4) != 0;
    const bool resample = (data[0] & 8) != 0;
    const std::size_t chunk = 1 + static_cast<std::size_t>(data[1]) * 257;
    std::vector<std::uint8_t> file;
    if (real) {
        Encode(RealSignal(), format, file);
        const std::size_t cut =
            file.size() * (static_cast<std::size_t>(data[2]) << 8 | data[3]) / 65535;
        file.resize(cut);
        for (std::size_t i = 4; i + 4 <= size && !file.empty(); i += 4) {
            const std::size_t at =
                (static_cast<std::size_t>(data[i]) << 16 | data[i + 1] << 8 | data[i + 2]) * 97;
            file[at % file.size()] ^= data[i + 3];
        }
    } else {
        file.assign(data + 4, data + size);
    }
    const int fd = ::memfd_create("iq", MFD_CLOEXEC);
    Check(fd >= 0);
    Check(::write(fd, file.data(), file.size()) == static_cast<ssize_t>(file.size()));
    Check(::lseek(fd, 0, SEEK_SET) == 0);
    const std::size_t wholeSamples = file.size() / BytesPerSample(format);

    // The source alone: every whole sample once.
    {
        IqFileSource source(::dup(fd), true, "fuzz", format, kSampleRate);
        std::vector<Sample> buffer(chunk);
        std::size_t got = 0;
        std::size_t total = 0;
        SampleReadStatus status;
        while ((status = source.Read(buffer, &got)) == SampleReadStatus::kOk) {
            Check(got > 0 && got <= chunk);
            total += got;
        }
        Check(status == SampleReadStatus::kEnd);
        Check(total == wholeSamples);
    }
    Check(::lseek(fd, 0, SEEK_SET) == 0);

    // Through the receiver.
    std::unique_ptr<SampleSource> source = std::make_unique<IqFileSource>(
        fd, true, "fuzz", format, resample ? kSampleRate / 2.0 : kSampleRate);
    if (resample) {
        std::string error;
        source = ResamplingSource::Wrap(std::move(source), kSampleRate, &error);
        Check(source != nullptr);
    }
    ReceiverOptions options;
    options.noSignalSeconds = 0;
    Receiver receiver(std::move(source), "fuzz", options);
    EtiFrame frame;
    ReceiverStatus status;
    std::uint64_t frames = 0;
    while ((status = receiver.NextFrame(&frame)) == ReceiverStatus::kFrame) {
        ++frames;
    }
    Check(status == ReceiverStatus::kEnd || status == ReceiverStatus::kNoSignal);
    Check((status == ReceiverStatus::kNoSignal) == (frames == 0));
    const RfStats stats = receiver.Stats();
    Check(stats.etiFrames == frames);
    Check(std::isfinite(stats.snrDb) && std::isfinite(stats.carrierOffsetHz) &&
          std::isfinite(stats.clockOffsetPpm) && std::isfinite(stats.bitErrorRate));
    if (!resample) {
        Check(stats.samples == wholeSamples);
    }
    return 0;
}
