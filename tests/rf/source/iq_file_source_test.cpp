#include "rf/source/iq_file_source.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <vector>

#include "rf/source/open_sample_source.h"

namespace korvo::rf {
namespace {

class TempFile {
  public:
    explicit TempFile(const std::vector<std::uint8_t>& bytes, const std::string& suffix = ".iq") {
        path_ =
            (std::filesystem::temp_directory_path() /
             ("korvo_iq_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++) + suffix))
                .string();
        std::ofstream(path_, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    ~TempFile() { std::filesystem::remove(path_); }
    const std::string& Path() const { return path_; }

  private:
    static inline int counter_ = 0;
    std::string path_;
};

// Reads to the end in chunks of `chunk` samples; the last status in *last.
std::vector<Sample> ReadAll(SampleSource& source, std::size_t chunk, SampleReadStatus* last) {
    std::vector<Sample> all;
    std::vector<Sample> buffer(chunk);
    std::size_t got = 0;
    while ((*last = source.Read(buffer, &got)) == SampleReadStatus::kOk) {
        EXPECT_GT(got, 0u);
        all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
    }
    return all;
}

std::vector<std::uint8_t> Ramp(std::size_t bytes) {
    std::vector<std::uint8_t> data(bytes);
    for (std::size_t i = 0; i < bytes; ++i) {
        data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    }
    return data;
}

TEST(IqFileSourceTest, ReadsEveryWholeSampleWhateverTheChunkAndLength) {
    // Lengths around the read buffer (1 MiB) and part samples at the end.
    const std::size_t lengths[] = {0, 1, 2, 7, 1000, (1u << 20) + 3, 3u << 20};
    for (const IqFormat format : {IqFormat::kU8, IqFormat::kS16le, IqFormat::kCf32}) {
        for (const std::size_t length : lengths) {
            SCOPED_TRACE(std::string(IqFormatName(format)) + " " + std::to_string(length));
            auto bytes = Ramp(length);
            if (format == IqFormat::kCf32) {
                // Keep the floats finite so that they compare.
                for (std::size_t i = 3; i < bytes.size(); i += 4) {
                    bytes[i] = 0x3F;
                }
            }
            TempFile file(bytes);
            const std::size_t count = length / BytesPerSample(format);
            std::vector<Sample> expected(count);
            ConvertIqSamples(format, bytes, expected);
            for (const std::size_t chunk :
                 {std::size_t{1}, std::size_t{4093}, std::size_t{1} << 20}) {
                std::string error;
                auto source = IqFileSource::Open(file.Path(), format, 2048000, &error);
                ASSERT_NE(source, nullptr) << error;
                EXPECT_FALSE(source->Live());
                SampleReadStatus last{};
                if (chunk == 1 && count > 100000) {
                    continue;  // one sample at a time over megabytes says nothing more
                }
                const auto all = ReadAll(*source, chunk, &last);
                EXPECT_EQ(last, SampleReadStatus::kEnd);
                ASSERT_EQ(all.size(), count) << "chunk " << chunk;
                EXPECT_TRUE(all == expected) << "chunk " << chunk;
            }
        }
    }
}

TEST(IqFileSourceTest, MissingFileAndDirectoryAreOneLine) {
    std::string error;
    EXPECT_EQ(IqFileSource::Open("/nonexistent/x.u8.iq", IqFormat::kU8, 2048000, &error), nullptr);
    EXPECT_EQ(error, "cannot open /nonexistent/x.u8.iq: No such file or directory");
    EXPECT_EQ(IqFileSource::Open("/tmp", IqFormat::kU8, 2048000, &error), nullptr);
    EXPECT_EQ(error, "cannot open /tmp: Is a directory");
}

TEST(IqFileSourceTest, StopEndsReading) {
    TempFile file(Ramp(10000));
    std::string error;
    auto source = IqFileSource::Open(file.Path(), IqFormat::kU8, 2048000, &error);
    std::vector<Sample> buffer(100);
    std::size_t got = 0;
    ASSERT_EQ(source->Read(buffer, &got), SampleReadStatus::kOk);
    source->Stop();
    EXPECT_EQ(source->Read(buffer, &got), SampleReadStatus::kStopped);
    EXPECT_EQ(got, 0u);
}

TEST(OpenSampleSourceTest, FormatFromTheNameUnlessGiven) {
    // Two s16le samples: as s16le they are 2 samples, as u8 4.
    const std::vector<std::uint8_t> bytes = {0, 0x40, 0, 0xC0, 0, 0x40, 0, 0xC0};
    TempFile named(bytes, ".s16le.iq");
    std::string error;
    SampleSourceOptions options;
    auto source = OpenSampleSource(named.Path(), options, &error);
    ASSERT_NE(source, nullptr) << error;
    SampleReadStatus last{};
    auto all = ReadAll(*source, 16, &last);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_FLOAT_EQ(all[0].real(), 0.5f);
    EXPECT_FLOAT_EQ(all[0].imag(), -0.5f);

    options.format = IqFormat::kU8;
    source = OpenSampleSource(named.Path(), options, &error);
    EXPECT_EQ(ReadAll(*source, 16, &last).size(), 4u);

    TempFile plain(bytes, ".bin");
    options.format.reset();
    source = OpenSampleSource(plain.Path(), options, &error);
    EXPECT_EQ(ReadAll(*source, 16, &last).size(), 4u);  // u8 by default
}

TEST(OpenSampleSourceTest, AnotherRateIsConvertedKeepingTheTone) {
    // 0.2 s of a 100 kHz tone at 1.024 Msps, cf32.
    constexpr double kInputRate = 1024000;
    constexpr double kTone = 100000;
    const std::size_t count = 204800;
    std::vector<Sample> tone(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double phase = 2 * std::numbers::pi * kTone * static_cast<double>(i) / kInputRate;
        tone[i] = Sample(static_cast<float>(0.5 * std::cos(phase)),
                         static_cast<float>(0.5 * std::sin(phase)));
    }
    std::vector<std::uint8_t> bytes(count * sizeof(Sample));
    std::memcpy(bytes.data(), tone.data(), bytes.size());
    TempFile file(bytes, ".cf32.iq");
    SampleSourceOptions options;
    options.tuner.sampleRate = kInputRate;
    std::string error;
    auto source = OpenSampleSource(file.Path(), options, &error);
    ASSERT_NE(source, nullptr) << error;
    EXPECT_EQ(source->SampleRate(), 2048000);
    SampleReadStatus last{};
    const auto all = ReadAll(*source, 10000, &last);
    EXPECT_EQ(last, SampleReadStatus::kEnd);
    EXPECT_NEAR(static_cast<double>(all.size()), 2.0 * count, 64);
    // Away from the edges, each step turns the phase by 2 pi 100 kHz / 2.048 MHz.
    const double step = 2 * std::numbers::pi * kTone / 2048000;
    for (std::size_t i = 1000; i + 1000 < all.size(); i += 997) {
        EXPECT_NEAR(std::abs(all[i]), 0.5, 0.01) << i;
        EXPECT_NEAR(std::arg(all[i + 1] / all[i]), step, 1e-3) << i;
    }

    options.tuner.sampleRate = 1;  // a ratio beyond what the converter takes
    EXPECT_EQ(OpenSampleSource(file.Path(), options, &error), nullptr);
    EXPECT_EQ(error, "cannot convert 1 samples/s to 2048000");
}

}  // namespace
}  // namespace korvo::rf
