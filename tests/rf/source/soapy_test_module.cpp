// A SoapySDR module for tests: driver "korvotestfile" plays an I/Q file (u8) as a receiving
// device, as fast as it is read, and fails with a stream error at the end of the file.
//
//   soapy://driver=korvotestfile,file=PATH[,log=PATH][,pace=N]
//
// With `pace`, the samples come at N times the sample rate, as a device's would (N = 1).
// With `log`, each setting the device takes is appended to that file as one line "NAME VALUE"
// (rate, frequency, gainmode, gain, correction), so that a test can see what it was told.
// Loaded through SOAPY_SDR_PLUGIN_PATH.

#include <SoapySDR/Constants.h>
#include <SoapySDR/Errors.h>
#include <SoapySDR/Device.hpp>
#include <SoapySDR/Formats.hpp>
#include <SoapySDR/Registry.hpp>

#include <chrono>
#include <complex>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <string>
#include <thread>
#include <vector>

namespace {

class FileDevice final : public SoapySDR::Device {
  public:
    explicit FileDevice(const SoapySDR::Kwargs& args)
        : file_(std::fopen(args.at("file").c_str(), "rb")),
          log_(args.count("log") != 0 ? args.at("log") : std::string()),
          pace_(args.count("pace") != 0 ? std::stod(args.at("pace")) : 0.0) {}
    ~FileDevice() override {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
    }

    std::string getDriverKey() const override { return "korvotestfile"; }
    std::string getHardwareKey() const override { return "korvotestfile"; }
    size_t getNumChannels(const int) const override { return 1; }

    void setSampleRate(const int, const size_t, const double rate) override {
        rate_ = rate;
        Log("rate", rate);
    }
    double getSampleRate(const int, const size_t) const override { return rate_; }
    std::vector<std::string> listFrequencies(const int, const size_t) const override {
        return {"RF"};
    }
    void setFrequency(const int, const size_t, const double frequency,
                      const SoapySDR::Kwargs&) override {
        Log("frequency", frequency);
    }
    void setFrequency(const int, const size_t, const std::string&, const double frequency,
                      const SoapySDR::Kwargs&) override {
        Log("frequency", frequency);
    }
    bool hasGainMode(const int, const size_t) const override { return true; }
    void setGainMode(const int, const size_t, const bool automatic) override {
        Log("gainmode", automatic ? 1 : 0);
    }
    void setGain(const int, const size_t, const double value) override { Log("gain", value); }
    bool hasFrequencyCorrection(const int, const size_t) const override { return true; }
    void setFrequencyCorrection(const int, const size_t, const double value) override {
        Log("correction", value);
    }

    std::vector<std::string> getStreamFormats(const int, const size_t) const override {
        return {SOAPY_SDR_CF32};
    }
    std::string getNativeStreamFormat(const int, const size_t, double& fullScale) const override {
        fullScale = 1.0;
        return SOAPY_SDR_CF32;
    }
    SoapySDR::Stream* setupStream(const int direction, const std::string& format,
                                  const std::vector<size_t>&, const SoapySDR::Kwargs&) override {
        if (direction != SOAPY_SDR_RX || format != SOAPY_SDR_CF32 || file_ == nullptr) {
            return nullptr;
        }
        return reinterpret_cast<SoapySDR::Stream*>(this);
    }
    void closeStream(SoapySDR::Stream*) override {}
    int activateStream(SoapySDR::Stream*, const int, const long long, const size_t) override {
        return 0;
    }
    int deactivateStream(SoapySDR::Stream*, const int, const long long) override { return 0; }

    int readStream(SoapySDR::Stream*, void* const* buffers, const size_t count, int& flags,
                   long long& timeNs, const long) override {
        flags = 0;
        timeNs = 0;
        if (pace_ > 0) {
            if (delivered_ == 0) {
                start_ = std::chrono::steady_clock::now();
            }
            std::this_thread::sleep_until(
                start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(delivered_ / (rate_ * pace_))));
        }
        bytes_.resize(2 * count);
        const size_t got = std::fread(bytes_.data(), 2, count, file_);
        if (got == 0) {
            return SOAPY_SDR_STREAM_ERROR;
        }
        auto* out = static_cast<std::complex<float>*>(buffers[0]);
        for (size_t i = 0; i < got; ++i) {
            out[i] = {(bytes_[2 * i] - 127.5f) / 128.0f, (bytes_[2 * i + 1] - 127.5f) / 128.0f};
        }
        delivered_ += static_cast<double>(got);
        return static_cast<int>(got);
    }

  private:
    void Log(const char* name, double value) {
        if (!log_.empty()) {
            std::ofstream(log_, std::ios::app)
                << std::setprecision(12) << name << ' ' << value << '\n';
        }
    }

    std::FILE* file_;
    std::string log_;
    double pace_;
    double rate_ = 2048000;
    double delivered_ = 0;
    std::chrono::steady_clock::time_point start_;
    std::vector<unsigned char> bytes_;
};

SoapySDR::KwargsList Find(const SoapySDR::Kwargs& args) {
    if (args.count("driver") == 0 || args.at("driver") != "korvotestfile" ||
        args.count("file") == 0) {
        return {};
    }
    return {args};
}

SoapySDR::Device* Make(const SoapySDR::Kwargs& args) {
    return new FileDevice(args);
}

const SoapySDR::Registry registerFileDevice("korvotestfile", &Find, &Make, SOAPY_SDR_ABI_VERSION);

}  // namespace
