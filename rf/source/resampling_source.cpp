#include "rf/source/resampling_source.h"

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace korvo::rf {
namespace {

constexpr std::size_t kInputChunk = 65536;

}  // namespace

std::unique_ptr<ResamplingSource> ResamplingSource::Wrap(std::unique_ptr<SampleSource> inner,
                                                         double outputRate, std::string* error) {
    const double ratio = outputRate / inner->SampleRate();
    if (!(ratio > 0) || src_is_valid_ratio(ratio) == 0) {
        *error = "cannot convert " + std::to_string(static_cast<long>(inner->SampleRate())) +
                 " samples/s to " + std::to_string(static_cast<long>(outputRate));
        return nullptr;
    }
    int rc = 0;
    SRC_STATE* state = src_new(SRC_SINC_FASTEST, 2, &rc);
    if (state == nullptr) {
        *error = std::string("cannot set up the rate converter: ") + src_strerror(rc);
        return nullptr;
    }
    return std::unique_ptr<ResamplingSource>(
        new ResamplingSource(std::move(inner), outputRate, state));
}

ResamplingSource::ResamplingSource(std::unique_ptr<SampleSource> inner, double outputRate,
                                   void* state)
    : inner_(std::move(inner)),
      outputRate_(outputRate),
      ratio_(outputRate / inner_->SampleRate()),
      state_(state),
      input_(kInputChunk) {}

ResamplingSource::~ResamplingSource() {
    src_delete(static_cast<SRC_STATE*>(state_));
}

std::uint64_t ResamplingSource::DroppedSamples() const {
    return static_cast<std::uint64_t>(std::llround(inner_->DroppedSamples() * ratio_));
}

SampleReadStatus ResamplingSource::Read(std::span<Sample> out, std::size_t* got) {
    *got = 0;
    while (true) {
        if (inputHeld_ == 0 && !innerEnded_) {
            std::size_t read = 0;
            const SampleReadStatus status = inner_->Read(input_, &read);
            if (status == SampleReadStatus::kOk) {
                inputHeld_ = read;
            } else if (status == SampleReadStatus::kStopped) {
                return status;
            } else {
                innerEnded_ = true;
                endStatus_ = status;
            }
        }
        // Complex samples are interleaved float pairs, the two-channel layout the converter takes.
        SRC_DATA data{};
        data.data_in = reinterpret_cast<const float*>(input_.data());
        data.input_frames = static_cast<long>(inputHeld_);
        data.data_out = reinterpret_cast<float*>(out.data());
        data.output_frames = static_cast<long>(out.size());
        data.src_ratio = ratio_;
        data.end_of_input = innerEnded_ ? 1 : 0;
        if (src_process(static_cast<SRC_STATE*>(state_), &data) != 0) {
            return SampleReadStatus::kError;
        }
        const auto used = static_cast<std::size_t>(data.input_frames_used);
        std::memmove(input_.data(), input_.data() + used, (inputHeld_ - used) * sizeof(Sample));
        inputHeld_ -= used;
        if (data.output_frames_gen > 0) {
            *got = static_cast<std::size_t>(data.output_frames_gen);
            return SampleReadStatus::kOk;
        }
        if (innerEnded_ && inputHeld_ == 0) {
            return endStatus_;
        }
    }
}

}  // namespace korvo::rf
