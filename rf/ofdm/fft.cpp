#include "rf/ofdm/fft.h"

#include <fftw3.h>

#include <cstring>
#include <mutex>

#include "rf/ofdm/demodulated_frame.h"

namespace korvo::rf::ofdm {
namespace {

std::mutex& PlannerLock() {
    static std::mutex lock;
    return lock;
}

fftwf_plan SharedPlan(FftDirection direction) {
    static fftwf_plan plans[2] = {nullptr, nullptr};
    std::lock_guard<std::mutex> guard(PlannerLock());
    fftwf_plan& plan = plans[direction == FftDirection::kForward ? 0 : 1];
    if (plan == nullptr) {
        // Estimated, not measured: measuring the two plans costs some 0.15 s of CPU at start-up,
        // and the measured plan's 0.2 us a transform (of 1.4) pays that back only after a
        // quarter of an hour of signal. An estimated plan is also the same every run, and so
        // are the soft bits, to their last rounding.
        auto* in = fftwf_alloc_complex(kFftLength);
        auto* out = fftwf_alloc_complex(kFftLength);
        plan = fftwf_plan_dft_1d(kFftLength, in, out,
                                 direction == FftDirection::kForward ? FFTW_FORWARD : FFTW_BACKWARD,
                                 FFTW_ESTIMATE);
        fftwf_free(in);
        fftwf_free(out);
    }
    return plan;
}

}  // namespace

SampleBuffer::SampleBuffer(std::size_t size)
    : data_(reinterpret_cast<Sample*>(fftwf_alloc_complex(size == 0 ? 1 : size))), size_(size) {
    std::memset(static_cast<void*>(data_), 0, sizeof(Sample) * (size == 0 ? 1 : size));
}

SampleBuffer::~SampleBuffer() {
    fftwf_free(data_);
}

Fft::Fft(FftDirection direction) : plan_(SharedPlan(direction)) {}

void Fft::Execute(const SampleBuffer& in, SampleBuffer& out) const {
    fftwf_execute_dft(static_cast<fftwf_plan>(plan_),
                      reinterpret_cast<fftwf_complex*>(const_cast<Sample*>(in.data())),
                      reinterpret_cast<fftwf_complex*>(out.data()));
}

}  // namespace korvo::rf::ofdm
