#include "host/sinks/aac_decoder.h"

#include <neaacdec.h>

#include <cstring>

namespace korvo::host {

namespace {
// FAAD2's bit reader fetches whole 32-bit words; a few zero bytes behind the copy keep those
// fetches inside our buffer whatever the unit's length.
constexpr std::size_t kPadding = 8;
}  // namespace

AacDecoder::~AacDecoder() {
    if (handle != nullptr) {
        NeAACDecClose(static_cast<NeAACDecHandle>(handle));
    }
}

bool AacDecoder::Open(std::span<const std::uint8_t> asc) {
    if (handle != nullptr) {
        NeAACDecClose(static_cast<NeAACDecHandle>(handle));
        handle = nullptr;
    }
    error.clear();
    if (asc.empty()) {
        error = "no AudioSpecificConfig to open the decoder with";
        return false;
    }
    NeAACDecHandle decoder = NeAACDecOpen();
    if (decoder == nullptr) {
        error = "cannot open the AAC decoder";
        return false;
    }
    NeAACDecConfigurationPtr config = NeAACDecGetCurrentConfiguration(decoder);
    config->outputFormat = FAAD_FMT_16BIT;
    config->downMatrix = 1;  // 5.1 to stereo: WAV consumers expect at most two channels here
    NeAACDecSetConfiguration(decoder, config);

    std::vector<unsigned char> copy(asc.begin(), asc.end());
    unsigned long rate = 0;
    unsigned char chans = 0;
    if (NeAACDecInit2(decoder, copy.data(), static_cast<unsigned long>(copy.size()), &rate,
                      &chans) != 0) {
        NeAACDecClose(decoder);
        error = "the AAC decoder refuses the AudioSpecificConfig";
        return false;
    }
    handle = decoder;
    sampleRate = static_cast<std::uint32_t>(rate);
    channels = chans;
    return true;
}

bool AacDecoder::Decode(std::span<const std::uint8_t> bytes, Frame& frame) {
    frame = Frame{};
    if (handle == nullptr) {
        error = "the AAC decoder is not open";
        return false;
    }
    if (bytes.empty()) {
        error = "no access unit left";
        return false;
    }
    scratch.assign(bytes.begin(), bytes.end());
    scratch.resize(bytes.size() + kPadding, 0);
    NeAACDecFrameInfo info{};
    void* pcm = NeAACDecDecode(static_cast<NeAACDecHandle>(handle), &info, scratch.data(),
                               static_cast<unsigned long>(bytes.size()));
    if (info.error != 0) {
        error = std::string("the AAC decoder: ") + NeAACDecGetErrorMessage(info.error);
        return false;
    }
    if (info.bytesconsumed == 0 || info.bytesconsumed > bytes.size()) {
        error = "the AAC decoder consumed no access unit";
        return false;
    }
    frame.bytesConsumed = static_cast<std::uint32_t>(info.bytesconsumed);
    frame.sampleRate = static_cast<std::uint32_t>(info.samplerate);
    frame.channels = info.channels;
    frame.sbr = info.sbr != 0;
    frame.ps = info.ps != 0;
    if (pcm != nullptr && info.samples > 0) {
        frame.pcm = {static_cast<const std::int16_t*>(pcm), static_cast<std::size_t>(info.samples)};
    }
    return true;
}

}  // namespace korvo::host
