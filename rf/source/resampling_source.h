#pragma once
// A SampleSource at another rate, converted to the rate the demodulator works at (libsamplerate,
// its fastest band-limited converter: flat to 0.45 of the lower rate, well past the 768 kHz the
// signal occupies at 2.048 Msps).
//
// DroppedSamples is the inner source's count, scaled to the output rate.
//
// Threading: as the inner source.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rf/source/sample_source.h"

namespace korvo::rf {

class ResamplingSource final : public SampleSource {
  public:
    // Null on failure (a ratio libsamplerate refuses: beyond 1/256 .. 256), with *error set.
    static std::unique_ptr<ResamplingSource> Wrap(std::unique_ptr<SampleSource> inner,
                                                  double outputRate, std::string* error);
    ~ResamplingSource() override;
    ResamplingSource(const ResamplingSource&) = delete;
    ResamplingSource& operator=(const ResamplingSource&) = delete;

    SampleReadStatus Read(std::span<Sample> out, std::size_t* got) override;
    void Stop() override { inner_->Stop(); }
    double SampleRate() const override { return outputRate_; }
    bool Live() const override { return inner_->Live(); }
    std::uint64_t DroppedSamples() const override;
    const std::string& Error() const override { return inner_->Error(); }

  private:
    ResamplingSource(std::unique_ptr<SampleSource> inner, double outputRate, void* state);

    std::unique_ptr<SampleSource> inner_;
    double outputRate_;
    double ratio_;
    void* state_;  // SRC_STATE
    std::vector<Sample> input_;
    std::size_t inputHeld_ = 0;
    bool innerEnded_ = false;
    SampleReadStatus endStatus_ = SampleReadStatus::kEnd;
};

}  // namespace korvo::rf
