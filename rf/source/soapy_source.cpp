#include "rf/source/soapy_source.h"

#include <SoapySDR/Constants.h>
#include <SoapySDR/Device.hpp>
#include <SoapySDR/Errors.hpp>
#include <SoapySDR/Formats.hpp>
#include <SoapySDR/Logger.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>

namespace korvo::rf {
namespace {

constexpr long kReadTimeoutUs = 100000;

// SoapySDR logs to stderr by default; a host program says one line of its own instead.
void QuietLog(const SoapySDRLogLevel level, const char*) {
    (void)level;
}

}  // namespace

SoapySource::SoapySource(std::string name, std::size_t ringSamples)
    : name_(std::move(name)), ring_(std::max<std::size_t>(ringSamples, 1)) {}

std::unique_ptr<SoapySource> SoapySource::Open(const std::string& text, const TunerOptions& options,
                                               std::string* error, std::size_t ringSamples) {
    const std::string scheme = kSoapyScheme;
    std::string args = text.size() >= scheme.size() ? text.substr(scheme.size()) : std::string();
    std::unique_ptr<SoapySource> source(new SoapySource(text, ringSamples));
    source->giveUp_ = options.giveUp;
    SoapySDR::registerLogHandler(&QuietLog);
    // SoapySDR reports failures by throwing; none of that leaves this function.
    try {
        source->device_ = SoapySDR::Device::make(args);
        if (source->device_ == nullptr) {
            *error = "cannot open " + text + ": no such device";
            return nullptr;
        }
        SoapySDR::Device& device = *source->device_;
        device.setSampleRate(SOAPY_SDR_RX, 0, options.sampleRate);
        device.setFrequency(SOAPY_SDR_RX, 0, options.frequencyHz);
        if (options.ppm != 0) {
            if (device.hasFrequencyCorrection(SOAPY_SDR_RX, 0)) {
                device.setFrequencyCorrection(SOAPY_SDR_RX, 0, options.ppm);
            } else {
                const auto parts = device.listFrequencies(SOAPY_SDR_RX, 0);
                if (std::find(parts.begin(), parts.end(), "CORR") != parts.end()) {
                    device.setFrequency(SOAPY_SDR_RX, 0, "CORR", options.ppm);
                }
            }
        }
        if (options.autoGain) {
            if (device.hasGainMode(SOAPY_SDR_RX, 0)) {
                device.setGainMode(SOAPY_SDR_RX, 0, true);
            }
        } else {
            if (device.hasGainMode(SOAPY_SDR_RX, 0)) {
                device.setGainMode(SOAPY_SDR_RX, 0, false);
            }
            device.setGain(SOAPY_SDR_RX, 0, options.gainTenthsDb / 10.0);
        }
        source->sampleRate_ = device.getSampleRate(SOAPY_SDR_RX, 0);
        if (!(source->sampleRate_ > 0)) {
            source->sampleRate_ = options.sampleRate;
        }
        source->stream_ = device.setupStream(SOAPY_SDR_RX, SOAPY_SDR_CF32);
        if (source->stream_ == nullptr) {
            *error = "cannot open " + text + ": the device gives no CF32 stream";
            return nullptr;
        }
        if (const int rc = device.activateStream(source->stream_); rc != 0) {
            *error = "cannot open " + text + ": " + SoapySDR::errToStr(rc);
            return nullptr;
        }
    } catch (const std::exception& e) {
        *error = "cannot open " + text + ": " + e.what();
        return nullptr;
    } catch (...) {
        *error = "cannot open " + text + ": the device failed";
        return nullptr;
    }
    source->producer_ = std::thread([raw = source.get()] { raw->Produce(); });
    return source;
}

SoapySource::~SoapySource() {
    Stop();
    if (producer_.joinable()) {
        producer_.join();
    }
    try {
        if (device_ != nullptr && stream_ != nullptr) {
            device_->deactivateStream(stream_);
            device_->closeStream(stream_);
        }
        if (device_ != nullptr) {
            SoapySDR::Device::unmake(device_);
        }
    } catch (...) {
        // Nothing to be done about a device that fails while closing.
    }
}

void SoapySource::Stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
}

std::uint64_t SoapySource::DroppedSamples() const {
    std::lock_guard lock(mutex_);
    return droppedSeen_;
}

std::uint64_t SoapySource::DeviceSamples() const {
    std::lock_guard lock(mutex_);
    return deviceSamples_;
}

void SoapySource::AddDropMark(std::uint64_t count) {
    if (count == 0) {
        return;
    }
    if (!marks_.empty() && marks_.back().at == written_) {
        marks_.back().count += count;
    } else {
        marks_.push_back({written_, count});
    }
}

void SoapySource::Store(const Sample* samples, std::size_t count, std::uint64_t lostBefore) {
    std::lock_guard lock(mutex_);
    deviceSamples_ += count + lostBefore;
    AddDropMark(lostBefore);
    const std::size_t space = ring_.size() - static_cast<std::size_t>(written_ - read_);
    const std::size_t kept = std::min(space, count);
    const std::size_t start = static_cast<std::size_t>(written_ % ring_.size());
    const std::size_t first = std::min(kept, ring_.size() - start);
    std::copy_n(samples, first, ring_.begin() + static_cast<std::ptrdiff_t>(start));
    std::copy_n(samples + first, kept - first, ring_.begin());
    written_ += kept;
    AddDropMark(count - kept);
    changed_.notify_all();
}

void SoapySource::Produce() {
    std::vector<Sample> chunk(16384);
    bool haveTime = false;
    long long nextTimeNs = 0;
    while (true) {
        {
            std::lock_guard lock(mutex_);
            if (stopped_) {
                break;
            }
        }
        void* buffers[] = {chunk.data()};
        int flags = 0;
        long long timeNs = 0;
        int n;
        try {
            n = device_->readStream(stream_, buffers, chunk.size(), flags, timeNs, kReadTimeoutUs);
        } catch (...) {
            n = SOAPY_SDR_STREAM_ERROR;
        }
        if (n == SOAPY_SDR_TIMEOUT || n == SOAPY_SDR_OVERFLOW || n == 0) {
            continue;  // an overflow's loss shows in the next time stamp
        }
        if (n < 0) {
            std::lock_guard lock(mutex_);
            deviceEnded_ = true;
            deviceError_ = name_ + ": the device stopped streaming (" + SoapySDR::errToStr(n) + ")";
            changed_.notify_all();
            break;
        }
        std::uint64_t lost = 0;
        if ((flags & SOAPY_SDR_HAS_TIME) != 0) {
            if (haveTime && timeNs > nextTimeNs) {
                lost = static_cast<std::uint64_t>(
                    std::llround((timeNs - nextTimeNs) * 1e-9 * sampleRate_));
            }
            haveTime = true;
            nextTimeNs = timeNs + static_cast<long long>(std::llround(n * 1e9 / sampleRate_));
        }
        Store(chunk.data(), static_cast<std::size_t>(n), lost);
    }
}

SampleReadStatus SoapySource::Read(std::span<Sample> out, std::size_t* got) {
    *got = 0;
    std::unique_lock lock(mutex_);
    while (true) {
        while (!marks_.empty() && marks_.front().at == read_) {
            droppedSeen_ += marks_.front().count;
            marks_.pop_front();
        }
        if (stopped_) {
            return SampleReadStatus::kStopped;
        }
        if (written_ > read_ && !out.empty()) {
            std::uint64_t available = written_ - read_;
            if (!marks_.empty()) {
                available = std::min(available, marks_.front().at - read_);
            }
            const std::size_t count =
                static_cast<std::size_t>(std::min<std::uint64_t>(available, out.size()));
            const std::size_t start = static_cast<std::size_t>(read_ % ring_.size());
            const std::size_t first = std::min(count, ring_.size() - start);
            std::copy_n(ring_.begin() + static_cast<std::ptrdiff_t>(start), first, out.begin());
            std::copy_n(ring_.begin(), count - first,
                        out.begin() + static_cast<std::ptrdiff_t>(first));
            read_ += count;
            *got = count;
            return SampleReadStatus::kOk;
        }
        if (deviceEnded_) {
            error_ = deviceError_;
            return SampleReadStatus::kError;
        }
        if (out.empty()) {
            return SampleReadStatus::kOk;
        }
        if (changed_.wait_for(lock, std::chrono::milliseconds(100)) == std::cv_status::timeout &&
            giveUp_ && giveUp_()) {
            return SampleReadStatus::kStopped;
        }
    }
}

}  // namespace korvo::rf
