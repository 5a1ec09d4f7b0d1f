// Runs against the test module's "korvotestfile" device (soapy_test_module.cpp), which the
// test's environment puts on SOAPY_SDR_PLUGIN_PATH.
#include "rf/source/soapy_source.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "rf/source/iq_format.h"

namespace korvo::rf {
namespace {

class SoapySourceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto dir = std::filesystem::temp_directory_path();
        const std::string stem = "korvo_soapy_" + std::to_string(::getpid()) + "_" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        file_ = (dir / (stem + ".u8.iq")).string();
        log_ = (dir / (stem + ".log")).string();
        bytes_.resize(2 * kSamples);
        for (std::size_t i = 0; i < bytes_.size(); ++i) {
            bytes_[i] = static_cast<std::uint8_t>(i * 31 + i / 509);
        }
        std::ofstream(file_, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes_.data()),
                   static_cast<std::streamsize>(bytes_.size()));
        std::filesystem::remove(log_);
    }
    void TearDown() override {
        std::filesystem::remove(file_);
        std::filesystem::remove(log_);
    }
    std::string Address() const {
        return "soapy://driver=korvotestfile,file=" + file_ + ",log=" + log_;
    }
    std::map<std::string, double> Settings() const {
        std::map<std::string, double> settings;
        std::ifstream in(log_);
        std::string name;
        double value;
        while (in >> name >> value) {
            settings[name] = value;
        }
        return settings;
    }
    std::vector<Sample> Expected() const {
        std::vector<Sample> samples(kSamples);
        ConvertIqSamples(IqFormat::kU8, bytes_, samples);
        return samples;
    }

    static constexpr std::size_t kSamples = 100000;
    std::string file_;
    std::string log_;
    std::vector<std::uint8_t> bytes_;
};

TEST_F(SoapySourceTest, TunesTheDeviceAndDeliversItsSamples) {
    TunerOptions options;
    options.frequencyHz = *BandIIIChannelFrequency("5A");
    ASSERT_TRUE(ParseGain("20.5", &options));
    options.ppm = 12;
    std::string error;
    auto source = SoapySource::Open(Address(), options, &error);
    ASSERT_NE(source, nullptr) << error;
    EXPECT_TRUE(source->Live());
    EXPECT_EQ(source->SampleRate(), 2048000);
    std::vector<Sample> all;
    std::vector<Sample> buffer(7777);
    std::size_t got = 0;
    SampleReadStatus status;
    while ((status = source->Read(buffer, &got)) == SampleReadStatus::kOk) {
        all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
    }
    // The test device fails at the end of its file, as a device that is unplugged does.
    EXPECT_EQ(status, SampleReadStatus::kError);
    EXPECT_EQ(source->Error(), Address() + ": the device stopped streaming (STREAM_ERROR)");
    EXPECT_EQ(source->DroppedSamples(), 0u);
    EXPECT_TRUE(all == Expected());
    const auto settings = Settings();
    EXPECT_EQ(settings.at("rate"), 2048000);
    EXPECT_EQ(settings.at("frequency"), 174928000);
    EXPECT_EQ(settings.at("gainmode"), 0);
    EXPECT_EQ(settings.at("gain"), 20.5);
    EXPECT_EQ(settings.at("correction"), 12);
}

TEST_F(SoapySourceTest, ASlowConsumerSeesDroppedSamplesNotAStall) {
    constexpr std::size_t kRing = 10000;
    std::string error;
    auto source = SoapySource::Open(Address(), TunerOptions{}, &error, kRing);
    ASSERT_NE(source, nullptr) << error;
    // The consumer reads nothing until the device has delivered its whole file.
    while (source->DeviceSamples() < kSamples) {
        std::this_thread::yield();
    }
    std::vector<Sample> buffer(kSamples);
    std::size_t got = 0;
    ASSERT_EQ(source->Read(buffer, &got), SampleReadStatus::kOk);
    ASSERT_EQ(got, kRing);
    EXPECT_EQ(source->DroppedSamples(), 0u);  // the gap comes after these
    const auto expected = Expected();
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + kRing, expected.begin()));
    EXPECT_EQ(source->Read(buffer, &got), SampleReadStatus::kError);
    EXPECT_EQ(source->DroppedSamples(), kSamples - kRing);
}

TEST_F(SoapySourceTest, NoSuchDeviceIsOneLine) {
    std::string error;
    EXPECT_EQ(SoapySource::Open("soapy://driver=korvonosuchdriver", TunerOptions{}, &error),
              nullptr);
    EXPECT_EQ(error.rfind("cannot open soapy://driver=korvonosuchdriver: ", 0), 0u) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
}

TEST_F(SoapySourceTest, StopEndsABlockedRead) {
    std::string error;
    auto source = SoapySource::Open(Address(), TunerOptions{}, &error);
    ASSERT_NE(source, nullptr) << error;
    source->Stop();
    std::vector<Sample> buffer(16);
    std::size_t got = 0;
    EXPECT_EQ(source->Read(buffer, &got), SampleReadStatus::kStopped);
}

}  // namespace
}  // namespace korvo::rf
