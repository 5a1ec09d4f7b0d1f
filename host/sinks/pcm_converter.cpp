#include "host/sinks/pcm_converter.h"

#include <samplerate.h>

#include <algorithm>

namespace korvo::host {

namespace {

SRC_STATE* Handle(void* state) {
    return static_cast<SRC_STATE*>(state);
}

}  // namespace

PcmConverter::~PcmConverter() {
    if (state != nullptr) {
        src_delete(Handle(state));
    }
}

bool PcmConverter::Fail(std::string text) {
    if (error.empty()) {
        error = std::move(text);
    }
    return false;
}

bool PcmConverter::Begin(std::uint32_t rate, std::uint32_t channels) {
    if (!error.empty()) {
        return false;
    }
    if (rate == 0 || channels < 1 || channels > 2 || target.rate == 0 || target.channels < 1 ||
        target.channels > 2) {
        return Fail("cannot convert " + std::to_string(channels) + " channels at " +
                    std::to_string(rate) + " Hz to " + std::to_string(target.channels) + " at " +
                    std::to_string(target.rate) + " Hz");
    }
    input = PcmFormat{rate, channels};
    inputFrames = 0;
    outputFrames = 0;
    if (rate == target.rate) {
        return true;
    }
    if (state == nullptr) {
        int code = 0;
        state = src_new(SRC_SINC_MEDIUM_QUALITY, static_cast<int>(target.channels), &code);
        if (state == nullptr) {
            return Fail(std::string("cannot start the resampler: ") + src_strerror(code));
        }
    } else {
        src_reset(Handle(state));
    }
    return true;
}

bool PcmConverter::Convert(std::span<const std::int16_t> pcm, std::size_t frames,
                           std::vector<std::int16_t>& out) {
    if (!error.empty()) {
        return false;
    }
    if (input.rate == 0 || pcm.size() < frames * input.channels) {
        return Fail("the converter was given no input format, or too few samples");
    }
    const std::uint32_t channels = target.channels;
    if (input.rate == target.rate) {
        // No resampling: the samples stay exact, mixed where the channel counts differ.
        const std::size_t at = out.size();
        out.resize(at + frames * channels);
        for (std::size_t f = 0; f < frames; ++f) {
            const std::int16_t* in = pcm.data() + f * input.channels;
            std::int16_t* to = out.data() + at + f * channels;
            if (input.channels == channels) {
                std::copy_n(in, channels, to);
            } else if (channels == 1) {
                to[0] = static_cast<std::int16_t>((static_cast<std::int32_t>(in[0]) + in[1]) / 2);
            } else {
                to[0] = to[1] = in[0];
            }
        }
        return true;
    }
    mixed.resize(frames * channels);
    constexpr float kScale = 1.0f / 32768.0f;
    for (std::size_t f = 0; f < frames; ++f) {
        const std::int16_t* in = pcm.data() + f * input.channels;
        float* to = mixed.data() + f * channels;
        if (input.channels == channels) {
            for (std::uint32_t c = 0; c < channels; ++c) {
                to[c] = in[c] * kScale;
            }
        } else if (channels == 1) {
            to[0] = (static_cast<float>(in[0]) + in[1]) * 0.5f * kScale;
        } else {
            to[0] = to[1] = in[0] * kScale;
        }
    }
    inputFrames += frames;
    return Process(frames, false, out);
}

bool PcmConverter::Flush(std::vector<std::int16_t>& out) {
    if (!error.empty()) {
        return false;
    }
    if (input.rate == 0 || input.rate == target.rate) {
        return true;
    }
    mixed.clear();
    const std::size_t before = out.size();
    if (!Process(0, true, out)) {
        return false;
    }
    // The resampler's count may miss the exact length by a frame either way: the part keeps its
    // time to the frame, so that parts after it stay in place.
    const std::uint64_t exact = (inputFrames * target.rate + input.rate / 2) / input.rate;
    const std::size_t channels = target.channels;
    const std::uint64_t made = outputFrames + (out.size() - before) / channels;
    if (made < exact) {
        out.resize(out.size() + static_cast<std::size_t>(exact - made) * channels, 0);
    } else if (made > exact) {
        const auto excess = static_cast<std::size_t>(made - exact) * channels;
        out.resize(out.size() - std::min(excess, out.size() - before));
    }
    inputFrames = 0;
    outputFrames = 0;
    return true;
}

bool PcmConverter::Process(std::size_t frames, bool last, std::vector<std::int16_t>& out) {
    const std::uint32_t channels = target.channels;
    const double ratio = static_cast<double>(target.rate) / input.rate;
    SRC_DATA data{};
    data.data_in = mixed.data();
    data.input_frames = static_cast<long>(frames);
    data.src_ratio = ratio;
    data.end_of_input = last ? 1 : 0;
    // Room for what this input gives, and for what the converter held from before.
    converted.resize((static_cast<std::size_t>(frames * ratio) + 1024) * channels);
    for (;;) {
        data.data_out = converted.data();
        data.output_frames = static_cast<long>(converted.size() / channels);
        const int code = src_process(Handle(state), &data);
        if (code != 0) {
            return Fail(std::string("cannot resample the audio: ") + src_strerror(code));
        }
        const auto made = static_cast<std::size_t>(data.output_frames_gen);
        samples.resize(made * channels);
        src_float_to_short_array(converted.data(), samples.data(),
                                 static_cast<int>(made * channels));
        out.insert(out.end(), samples.begin(), samples.end());
        if (!last) {
            outputFrames += made;
        }
        data.data_in += data.input_frames_used * channels;
        data.input_frames -= data.input_frames_used;
        // Done once the input is taken and, at the end, nothing more comes out.
        if (data.input_frames == 0 && (!last || made == 0)) {
            return true;
        }
    }
}

}  // namespace korvo::host
