#include "apps/korvo-gen/mp2_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

#include <cmath>
#include <memory>
#include <numbers>

#include "input/mpeg/mpeg_audio_frame.h"

namespace {

struct ContextFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using ContextPtr = std::unique_ptr<AVCodecContext, ContextFree>;

std::string AvError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// Opens the named encoder for the settings; null (and *error set) when it cannot be.
ContextPtr OpenEncoder(const char* name, const Mp2ToneSettings& settings, bool withCrc,
                       std::string* error) {
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (codec == nullptr) {
        *error = std::string("libavcodec has no ") + name + " encoder";
        return nullptr;
    }
    ContextPtr context(avcodec_alloc_context3(codec));
    if (!context) {
        *error = "out of memory";
        return nullptr;
    }
    context->sample_fmt = AV_SAMPLE_FMT_S16;
    context->sample_rate = settings.sampleRateHz;
    context->bit_rate = 1000 * static_cast<std::int64_t>(settings.bitrateKbps);
    av_channel_layout_default(&context->ch_layout, settings.mode == Mp2Mode::kMono ? 1 : 2);
    AVDictionary* options = nullptr;
    if (withCrc) {
        av_dict_set(&options, "error_protection", "1", 0);
        av_dict_set(&options, "mode",
                    settings.mode == Mp2Mode::kMono          ? "mono"
                    : settings.mode == Mp2Mode::kJointStereo ? "joint_stereo"
                                                             : "stereo",
                    0);
    }
    const int opened = avcodec_open2(context.get(), codec, &options);
    av_dict_free(&options);
    if (opened < 0) {
        *error = std::string("cannot open the ") + name + " encoder at " +
                 std::to_string(settings.bitrateKbps) + " kbit/s: " + AvError(opened);
        return nullptr;
    }
    return context;
}

}  // namespace

bool ValidMp2Bitrate(int bitrateKbps, Mp2Mode mode, int sampleRateHz) {
    // The header's version bit and rate index of each sampling rate.
    static constexpr struct {
        int hz;
        std::uint8_t id;
        std::uint8_t rateIndex;
    } kRates[] = {{44100, 1, 0}, {48000, 1, 1}, {32000, 1, 2},
                  {22050, 0, 0}, {24000, 0, 1}, {16000, 0, 2}};
    for (const auto& rate : kRates) {
        if (rate.hz != sampleRateHz) {
            continue;
        }
        const auto version = rate.id != 0 ? korvo::input::MpegVersion::kMpeg1
                                          : korvo::input::MpegVersion::kMpeg2LowRate;
        for (int index = 1; index <= 14; ++index) {
            if (korvo::input::MpegLayerIIBitrateKbps(version, index) != bitrateKbps) {
                continue;
            }
            // Let the header parser judge the combination.
            const std::uint8_t header[4] = {
                0xFF, static_cast<std::uint8_t>(0xF5 | (rate.id << 3)),
                static_cast<std::uint8_t>((index << 4) | (rate.rateIndex << 2)),
                static_cast<std::uint8_t>(mode == Mp2Mode::kMono ? 0xC0 : 0x00)};
            korvo::input::MpegAudioHeader parsed;
            return korvo::input::ParseMpegAudioHeader(header, &parsed) ==
                   korvo::input::MpegHeaderStatus::kOk;
        }
    }
    return false;
}

bool EncodeMp2Tone(const Mp2ToneSettings& settings, int frameCount, Mp2Encoding* out,
                   std::string* error) {
    out->frames.clear();
    if (!ValidMp2Bitrate(settings.bitrateKbps, settings.mode, settings.sampleRateHz)) {
        *error = std::to_string(settings.bitrateKbps) +
                 " kbit/s is no Layer II bitrate for this channel mode and sampling rate";
        return false;
    }
    ContextPtr context;
    std::string reason;
    if (settings.preferCrc) {
        context = OpenEncoder("libtwolame", settings, true, &reason);
        out->crcProtected = context != nullptr;
        out->encoder = "libtwolame";
    }
    if (!context) {
        if (settings.mode == Mp2Mode::kJointStereo) {
            *error = reason.empty() ? "the mp2 encoder writes no joint stereo" : reason;
            return false;
        }
        context = OpenEncoder("mp2", settings, false, error);
        out->crcProtected = false;
        out->encoder = "mp2";
        if (!context) {
            return false;
        }
    }
    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    if (!frame || !packet) {
        *error = "out of memory";
        return false;
    }
    frame->format = context->sample_fmt;
    frame->sample_rate = context->sample_rate;
    frame->nb_samples = context->frame_size;
    if (av_channel_layout_copy(&frame->ch_layout, &context->ch_layout) < 0 ||
        av_frame_get_buffer(frame.get(), 0) < 0) {
        *error = "out of memory";
        return false;
    }
    const int channels = context->ch_layout.nb_channels;
    // 144 bytes per kbit/s and kHz; one more when the encoder pads (44.1 kHz).
    const int expected = 144 * settings.bitrateKbps * 1000 / settings.sampleRateHz;
    std::int64_t sample = 0;
    // The encoder delays its output by a few frames; more than that without one is a failure.
    for (int fed = 0; static_cast<int>(out->frames.size()) < frameCount; ++fed) {
        if (fed > frameCount + 16) {
            *error = "the " + out->encoder + " encoder delivers no frames";
            return false;
        }
        if (av_frame_make_writable(frame.get()) < 0) {
            *error = "out of memory";
            return false;
        }
        auto* pcm = reinterpret_cast<std::int16_t*>(frame->data[0]);
        for (int i = 0; i < frame->nb_samples; ++i, ++sample) {
            const double t = static_cast<double>(sample) / settings.sampleRateHz;
            for (int ch = 0; ch < channels; ++ch) {
                const double f = settings.frequencyHz * (ch == 0 ? 1.0 : 1.5);
                pcm[i * channels + ch] =
                    static_cast<std::int16_t>(8192.0 * std::sin(2 * std::numbers::pi * f * t));
            }
        }
        frame->pts = sample - frame->nb_samples;
        const int sent = avcodec_send_frame(context.get(), frame.get());
        if (sent < 0) {
            *error = "the " + out->encoder + " encoder failed: " + AvError(sent);
            return false;
        }
        while (avcodec_receive_packet(context.get(), packet.get()) == 0) {
            const int size = packet->size;
            const bool whole = size == expected || size == expected + 1;
            if (whole && static_cast<int>(out->frames.size()) < frameCount) {
                out->frames.emplace_back(packet->data, packet->data + size);
            }
            av_packet_unref(packet.get());
            if (!whole) {
                *error = "the " + out->encoder + " encoder wrote a frame of " +
                         std::to_string(size) + " bytes, not " + std::to_string(expected);
                return false;
            }
        }
    }
    return true;
}
