#pragma once
// A 2048-point single-precision FFT over FFTW3. The plan is made once per process and
// direction (under a lock, since FFTW's planner is not thread-safe) and then executed on the
// caller's buffers, which must come from SampleBuffer so that their alignment matches the plan's.

#include <complex>
#include <cstddef>
#include <span>

#include "rf/source/sample_source.h"

namespace korvo::rf::ofdm {

// A fixed-size, SIMD-aligned array of samples (fftwf_malloc), zero-filled.
class SampleBuffer {
  public:
    explicit SampleBuffer(std::size_t size);
    ~SampleBuffer();
    SampleBuffer(const SampleBuffer&) = delete;
    SampleBuffer& operator=(const SampleBuffer&) = delete;

    Sample* data() { return data_; }
    const Sample* data() const { return data_; }
    std::size_t size() const { return size_; }
    Sample& operator[](std::size_t i) { return data_[i]; }
    const Sample& operator[](std::size_t i) const { return data_[i]; }
    std::span<Sample> span() { return {data_, size_}; }

  private:
    Sample* data_;
    std::size_t size_;
};

enum class FftDirection { kForward, kBackward };

class Fft {
  public:
    explicit Fft(FftDirection direction);
    // Unnormalised transform of kFftLength samples; in and out are different buffers.
    void Execute(const SampleBuffer& in, SampleBuffer& out) const;

  private:
    void* plan_;  // fftwf_plan, shared, never destroyed
};

}  // namespace korvo::rf::ofdm
