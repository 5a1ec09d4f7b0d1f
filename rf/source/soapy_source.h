#pragma once
// I/Q samples from a SoapySDR device: soapy://ARGS, ARGS the device arguments as SoapySDR takes
// them ("driver=rtlsdr", "driver=rtlsdr,serial=00000001"; empty: the first device found).
//
//   device --readStream (its own thread)--> bounded ring --Read--> the consumer
//
// The device is never made to wait: when the ring is full the samples that do not fit are
// dropped and counted, and so are those the device reports lost (an overflow with time stamps).
// DroppedSamples grows, during a Read, by the samples lost just before the ones that Read
// returns, so that a consumer that checks it after each Read knows where the gap is.
//
// A device that fails (a read error other than a timeout or an overflow) ends the input: the
// samples already in the ring are delivered, then Read gives kError with one line in Error().
//
// Threading: Read on one thread; Stop from any.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rf/source/sample_source.h"
#include "rf/source/tuner_options.h"

namespace SoapySDR {
class Device;
class Stream;
}  // namespace SoapySDR

namespace korvo::rf {

inline constexpr char kSoapyScheme[] = "soapy://";

class SoapySource final : public SampleSource {
  public:
    // Half a second of signal at 2.048 Msps.
    static constexpr std::size_t kDefaultRingSamples = 1 << 20;

    // Makes the device, tunes it and starts its stream. Null on failure, with *error one line:
    // "cannot open soapy://ARGS: REASON" (no such device, a setting it refuses).
    static std::unique_ptr<SoapySource> Open(const std::string& text, const TunerOptions& options,
                                             std::string* error,
                                             std::size_t ringSamples = kDefaultRingSamples);
    ~SoapySource() override;
    SoapySource(const SoapySource&) = delete;
    SoapySource& operator=(const SoapySource&) = delete;

    SampleReadStatus Read(std::span<Sample> out, std::size_t* got) override;
    void Stop() override;
    double SampleRate() const override { return sampleRate_; }
    bool Live() const override { return true; }
    std::uint64_t DroppedSamples() const override;
    const std::string& Error() const override { return error_; }

    // Samples the device delivered so far, kept or dropped.
    std::uint64_t DeviceSamples() const;

  private:
    struct DropMark {
        std::uint64_t at;  // ring position (samples written before it)
        std::uint64_t count;
    };

    SoapySource(std::string name, std::size_t ringSamples);
    void Produce();
    void AddDropMark(std::uint64_t count);  // at the ring's write position; under mutex_
    void Store(const Sample* samples, std::size_t count, std::uint64_t lostBefore);

    std::string name_;
    SoapySDR::Device* device_ = nullptr;
    SoapySDR::Stream* stream_ = nullptr;
    double sampleRate_ = 0;
    std::thread producer_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Sample> ring_;
    std::uint64_t written_ = 0;  // samples ever stored in the ring
    std::uint64_t read_ = 0;     // samples ever taken out
    std::deque<DropMark> marks_;
    std::uint64_t deviceSamples_ = 0;
    std::uint64_t droppedSeen_ = 0;  // drops the consumer has passed
    bool deviceEnded_ = false;
    bool stopped_ = false;
    std::string deviceError_;
    std::function<bool()> giveUp_;
    std::string error_;
};

}  // namespace korvo::rf
