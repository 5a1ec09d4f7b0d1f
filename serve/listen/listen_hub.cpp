#include "serve/listen/listen_hub.h"

#include <opus/opusenc.h>

#include <string>

#include "host/sinks/audio_specific_config.h"
#include "host/sinks/loas_sink.h"

using namespace korvo::host;

namespace korvo::serve {
namespace {

constexpr std::size_t kLoasRingBytes = 256 * 1024;       // ~10 s at 192 kbit/s
constexpr std::size_t kPcmRingSamples = 48000 * 2 * 10;  // 10 s of 48 kHz stereo
constexpr std::size_t kPcmPerPull = 48000 * 2 / 5;       // 200 ms a step at most
constexpr int kOpusBitrate = 96000;

}  // namespace

ListenHub::ListenHub(std::size_t services) {
    for (std::size_t i = 0; i < services; ++i) {
        loas_.push_back(std::make_unique<BroadcastRing<std::uint8_t>>(kLoasRingBytes));
        pcm_.push_back(std::make_unique<BroadcastRing<std::int16_t>>(kPcmRingSamples));
        formats_.push_back(std::make_unique<Format>());
    }
    frames_.reserve(8192);
}

void ListenHub::OnAccessUnits(int service, std::span<const std::uint8_t> asc,
                              std::span<const std::uint8_t> units,
                              std::span<const std::int32_t> lengths) {
    if (service < 0 || service >= static_cast<int>(loas_.size())) {
        return;
    }
    AudioConfigInfo info;
    std::string error;
    if (!ParseAudioSpecificConfig(asc, info, error)) {
        return;
    }
    frames_.clear();
    std::size_t offset = 0;
    for (const std::int32_t length : lengths) {
        if (length < 0 || offset + static_cast<std::size_t>(length) > units.size()) {
            break;
        }
        AppendLoasFrame(frames_, asc, info.bitLength, units.subspan(offset, length));
        offset += static_cast<std::size_t>(length);
    }
    AppendLoas(service, frames_);
}

void ListenHub::AppendLoas(int service, std::span<const std::uint8_t> bytes) {
    if (service >= 0 && service < static_cast<int>(loas_.size())) {
        loas_[service]->Append(bytes.data(), bytes.size());
    }
}

void ListenHub::OnPcm(int service, std::span<const std::int16_t> pcm, int sampleRate,
                      int channels) {
    if (service < 0 || service >= static_cast<int>(pcm_.size())) {
        return;
    }
    formats_[service]->rate.store(sampleRate, std::memory_order_release);
    formats_[service]->channels.store(channels, std::memory_order_release);
    pcm_[service]->Append(pcm.data(), pcm.size());
}

int ListenHub::SampleRate(int service) const {
    return formats_[service]->rate.load(std::memory_order_acquire);
}

int ListenHub::Channels(int service) const {
    return formats_[service]->channels.load(std::memory_order_acquire);
}

OpusListener::OpusListener(const ListenHub& hub, int service) : hub_(hub), service_(service) {
    position_ = hub.Pcm(service).End();
}

OpusListener::~OpusListener() {
    if (encoder_ != nullptr) {
        ope_encoder_destroy(encoder_);
    }
}

OpusListener::Step OpusListener::Pull(std::vector<std::uint8_t>* out) {
    const int rate = hub_.SampleRate(service_);
    const int channels = hub_.Channels(service_);
    if (rate == 0 || channels == 0) {
        return Step::kWait;
    }
    if (encoder_ == nullptr) {
        OggOpusComments* comments = ope_comments_create();
        int error = 0;
        encoder_ = ope_encoder_create_pull(comments, rate, channels, 0, &error);
        ope_comments_destroy(comments);
        if (encoder_ == nullptr) {
            return Step::kEnd;
        }
        rate_ = rate;
        channels_ = channels;
        ope_encoder_ctl(encoder_, OPUS_SET_BITRATE(kOpusBitrate));
        // A page every 100 ms or so, so the browser starts soon and stays near live.
        ope_encoder_ctl(encoder_, OPE_SET_MUXING_DELAY(4800));
        ope_encoder_flush_header(encoder_);
    } else if (rate != rate_ || channels != channels_) {
        return Step::kEnd;  // a new format needs a new stream; the page reconnects
    }
    pcm_.clear();
    if (hub_.Pcm(service_).Read(&position_, &pcm_, kPcmPerPull) ==
        BroadcastRing<std::int16_t>::ReadResult::kOverrun) {
        return Step::kEnd;
    }
    if (!pcm_.empty()) {
        ope_encoder_write(encoder_, pcm_.data(), static_cast<int>(pcm_.size()) / channels_);
    }
    unsigned char* page = nullptr;
    opus_int32 length = 0;
    bool any = false;
    while (ope_encoder_get_page(encoder_, &page, &length, 0) != 0) {
        out->insert(out->end(), page, page + length);
        any = true;
    }
    return any || !pcm_.empty() ? Step::kOk : Step::kWait;
}

}  // namespace korvo::serve
