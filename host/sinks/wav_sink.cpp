#include "host/sinks/wav_sink.h"

#include <algorithm>
#include <bit>

#include "host/sinks/audio_specific_config.h"
#include "host/sinks/output_file.h"

namespace korvo::host {

namespace {

constexpr std::uint64_t kUnknownSize = 0xFFFFFFFFu;

void PutU16(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
    out[at] = static_cast<std::uint8_t>(value);
    out[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void PutU32(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t value) {
    for (int i = 0; i < 4; ++i) {
        out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

void PutU64(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t value) {
    PutU32(out, at, value & 0xFFFFFFFFu);
    PutU32(out, at + 4, value >> 32);
}

constexpr std::size_t kPlainHeaderBytes = 44;
constexpr std::size_t kDs64ChunkBytes = 36;  // "ds64", its size, three u64 sizes, a u32 count
constexpr std::size_t kSeekableHeaderBytes = kPlainHeaderBytes + kDs64ChunkBytes;

}  // namespace

std::vector<std::uint8_t> SilentAccessUnit(std::uint8_t channelConfig) {
    std::vector<std::uint8_t> out;
    int used = 0;
    auto put = [&](std::uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            if (used == 0) {
                out.push_back(0);
            }
            out.back() |= static_cast<std::uint8_t>(((value >> i) & 1u) << (7 - used));
            used = (used + 1) % 8;
        }
    };
    // individual_channel_stream: global_gain, ics_info (long window, max_sfb 0, no predictor),
    // then no pulse, TNS or gain-control data.
    auto ics = [&] {
        put(100, 8);
        put(0, 1 + 2 + 1 + 6 + 1);
        put(0, 3);
    };
    if (channelConfig == 1) {
        put(0, 3);  // ID_SCE
        put(0, 4);
        ics();
    } else if (channelConfig == 2) {
        put(1, 3);  // ID_CPE
        put(0, 4);
        put(0, 1);  // common_window
        ics();
        ics();
    } else {
        return {};
    }
    put(7, 3);  // ID_END
    return out;
}

std::vector<std::uint8_t> MakeWavHeader(std::uint32_t rate, std::uint32_t channels,
                                        std::uint64_t dataBytes) {
    std::vector<std::uint8_t> h(44, 0);
    const std::uint32_t blockAlign = channels * 2;
    // Keep the data size a whole number of frames and RIFF's size inside 32 bits.
    const std::uint64_t maxData =
        blockAlign == 0 ? 0 : (kUnknownSize - 36) / blockAlign * blockAlign;
    const std::uint64_t data =
        dataBytes == kUnknownSize ? kUnknownSize : std::min(dataBytes, maxData);
    std::copy_n("RIFF", 4, h.begin());
    PutU32(h, 4, data == kUnknownSize ? kUnknownSize : 36 + data);
    std::copy_n("WAVEfmt ", 8, h.begin() + 8);
    PutU32(h, 16, 16);
    PutU16(h, 20, 1);
    PutU16(h, 22, channels);
    PutU32(h, 24, rate);
    PutU32(h, 28, static_cast<std::uint64_t>(rate) * blockAlign);
    PutU16(h, 32, blockAlign);
    PutU16(h, 34, 16);
    std::copy_n("data", 4, h.begin() + 36);
    PutU32(h, 40, data);
    return h;
}

std::vector<std::uint8_t> MakeSeekableWavHeader(std::uint32_t rate, std::uint32_t channels,
                                                std::optional<std::uint64_t> dataBytes,
                                                std::uint64_t riffDataLimit) {
    const std::vector<std::uint8_t> plain = MakeWavHeader(rate, channels, kUnknownSize);
    std::vector<std::uint8_t> h(kSeekableHeaderBytes, 0);
    // "fmt " and "data" as in the plain header, after the reserved chunk.
    std::copy(plain.begin() + 12, plain.end(), h.begin() + 12 + kDs64ChunkBytes);
    std::copy_n("WAVE", 4, h.begin() + 8);
    PutU32(h, 16, kDs64ChunkBytes - 8);
    const bool rf64 = dataBytes && *dataBytes > std::min(riffDataLimit, WavSink::kRiffDataLimit);
    if (!rf64) {
        std::copy_n("RIFF", 4, h.begin());
        std::copy_n("JUNK", 4, h.begin() + 12);
        PutU32(h, 4, dataBytes ? h.size() - 8 + *dataBytes : kUnknownSize);
        PutU32(h, h.size() - 4, dataBytes ? *dataBytes : kUnknownSize);
        return h;
    }
    std::copy_n("RF64", 4, h.begin());
    PutU32(h, 4, kUnknownSize);
    std::copy_n("ds64", 4, h.begin() + 12);
    PutU64(h, 20, h.size() - 8 + *dataBytes);
    PutU64(h, 28, *dataBytes);
    const std::uint32_t blockAlign = channels * 2;
    PutU64(h, 36, blockAlign == 0 ? 0 : *dataBytes / blockAlign);
    PutU32(h, 44, 0);  // no table of other chunks' sizes
    return h;
}

WavSink::WavSink(OutputFile& file, std::optional<PcmFormat> pcm, std::uint64_t riffDataLimit)
    : file(file), riffDataLimit(riffDataLimit) {
    if (pcm) {
        converter = std::make_unique<PcmConverter>(*pcm);
    }
}

WavSink::~WavSink() = default;

bool WavSink::OpenDecoder(std::span<const std::uint8_t> formatBlock) {
    std::span<const std::uint8_t> asc;
    AudioConfigInfo info;
    // Not strict: a configuration that FAAD2 takes but the parser does not decodes without the
    // mono fold and the final flush (channelConfig stays 0).
    if (!OpenConfig(formatBlock, "the audio cannot be decoded to WAV", false, asc, info)) {
        return false;
    }
    decoder = std::make_unique<AacDecoder>();
    if (!decoder->Open(asc)) {
        return Fail(decoder->Error());
    }
    channelConfig = info.channelConfig;
    unitsInDecoder = 0;
    return true;
}

bool WavSink::Open(std::span<const std::uint8_t> formatBlock) {
    opened = OpenDecoder(formatBlock);
    return opened;
}

bool WavSink::WriteHeader(std::uint32_t rate, std::uint32_t channels) {
    headerWritten = true;
    totals.pcmSampleRate = rate;
    totals.pcmChannels = channels;
    // A pipe cannot take the ds64 chunk later, so it gets no room for one.
    const auto header = file.Seekable() ? MakeSeekableWavHeader(rate, channels, std::nullopt)
                                        : MakeWavHeader(rate, channels, kUnknownSize);
    return file.Write(header) ? true : Fail(file.Error());
}

bool WavSink::WritePcm(const AacDecoder::Frame& frame) {
    if (frame.pcm.empty() || frame.channels == 0) {
        return true;
    }
    const std::size_t frames = frame.pcm.size() / frame.channels;
    decodeRate = frame.sampleRate;
    decodeChannels = frame.channels;
    unitFrames = static_cast<std::uint32_t>(frames);
    if (!headerWritten && !converter) {
        const bool foldToMono = channelConfig == 1 && frame.channels == 2 && !frame.ps;
        if (!WriteHeader(frame.sampleRate, foldToMono ? 1 : frame.channels)) {
            return false;
        }
    }
    return EmitPcm(frame.pcm.first(frames * frame.channels), frames, frame.sampleRate,
                   frame.channels);
}

bool WavSink::EmitPcm(std::span<const std::int16_t> pcm, std::size_t frames, std::uint32_t rate,
                      std::uint32_t channels) {
    if (converter) {
        const PcmFormat target = converter->Target();
        if (!headerWritten && !WriteHeader(target.rate, target.channels)) {
            return false;
        }
        if (channels > 2) {
            return Fail("cannot convert " + std::to_string(channels) + " channels to --pcm");
        }
        converted.clear();
        if (converting.rate != rate || converting.channels != channels) {
            // Another rate or channel count (a new part, PS coming in): the resampler gives out
            // what it holds of the old one first.
            if ((converting.rate != 0 && !converter->Flush(converted)) ||
                !converter->Begin(rate, channels)) {
                return Fail(converter->Error());
            }
            converting = PcmFormat{rate, channels};
        }
        if (!converter->Convert(pcm, frames, converted)) {
            return Fail(converter->Error());
        }
        return WriteSamples(converted, converted.size() / target.channels);
    }
    const std::uint32_t outChannels = totals.pcmChannels;
    if (channels != outChannels) {
        mixed.resize(frames * outChannels);
        for (std::size_t f = 0; f < frames; ++f) {
            const std::int16_t* in = pcm.data() + f * channels;
            for (std::uint32_t c = 0; c < outChannels; ++c) {
                mixed[f * outChannels + c] =
                    outChannels == 1
                        ? static_cast<std::int16_t>((static_cast<std::int32_t>(in[0]) + in[1]) / 2)
                        : in[std::min<std::uint32_t>(c, channels - 1)];
            }
        }
        pcm = mixed;
    }
    return WriteSamples(pcm, frames);
}

bool WavSink::WriteSamples(std::span<const std::int16_t> pcm, std::size_t frames) {
    if constexpr (std::endian::native != std::endian::little) {
        // WAV is little-endian whatever the host.
        if (pcm.data() != mixed.data()) {
            mixed.assign(pcm.begin(), pcm.end());
        }
        for (std::int16_t& value : mixed) {
            const auto u = static_cast<std::uint16_t>(value);
            value = static_cast<std::int16_t>(static_cast<std::uint16_t>((u << 8) | (u >> 8)));
        }
        pcm = mixed;
    }
    const auto bytes = std::as_bytes(pcm);
    dataBytes += bytes.size();
    totals.pcmFrames += frames;
    totals.seconds = static_cast<double>(totals.pcmFrames) / totals.pcmSampleRate;
    return file.Write({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()})
               ? true
               : Fail(file.Error());
}

bool WavSink::WriteSilence(std::uint64_t frames) {
    const std::uint32_t rate = decodeRate != 0 ? decodeRate : decoder->SampleRate();
    std::uint32_t channels = decodeChannels != 0 ? decodeChannels : decoder->Channels();
    if (!headerWritten && !converter) {
        // No frame came out yet: the header from what the decoder says.
        if (!WriteHeader(rate != 0 ? rate : 48000, channels != 0 ? channels : 2)) {
            return false;
        }
    }
    if (!converter) {
        channels = totals.pcmChannels;  // written as they are
    }
    if (rate == 0 || channels == 0) {
        return true;
    }
    constexpr std::size_t kChunkFrames = 4096;
    const std::vector<std::int16_t> zeros(kChunkFrames * channels, 0);
    while (frames > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(frames, kChunkFrames));
        if (!EmitPcm(std::span(zeros).first(n * channels), n, rate, channels)) {
            return false;
        }
        frames -= n;
    }
    return true;
}

bool WavSink::FlushDecoder(bool& held) {
    held = false;
    if (unitsInDecoder == 0) {
        return true;
    }
    const auto silent = SilentAccessUnit(channelConfig);
    AacDecoder::Frame frame;
    if (silent.empty() || !decoder->Decode(silent, frame)) {
        return true;
    }
    held = true;
    return WritePcm(frame);
}

bool WavSink::Gap(std::int64_t superFrames) {
    if (!error.empty()) {
        return false;
    }
    if (superFrames <= 0 || !opened || totals.decodedUnits == 0) {
        return true;  // the file's time starts with its first unit
    }
    bool held = false;
    if (!FlushDecoder(held)) {
        return false;
    }
    const std::uint32_t rate = decodeRate != 0 ? decodeRate : decoder->SampleRate();
    // 120 ms is a whole number of frames at every AAC rate from 8 kHz on.
    std::uint64_t frames = static_cast<std::uint64_t>(superFrames) * rate * 3 / 25;
    if (held) {
        // The silent unit's own frame comes out with the next unit: the gap's last unit.
        frames -= std::min<std::uint64_t>(frames, unitFrames);
    }
    totals.keptGaps += static_cast<std::uint64_t>(superFrames);
    return WriteSilence(frames);
}

bool WavSink::ChangeFormat(std::span<const std::uint8_t> formatBlock) {
    if (!error.empty()) {
        return false;
    }
    if (!converter || !opened) {
        return Fail("this WAV output cannot change its audio format");
    }
    // The part's last unit out of the decoder, what the resampler holds after it, then a
    // decoder for the new format; the converter begins anew with its first frame.
    bool held = false;
    if (!FlushDecoder(held)) {
        return false;
    }
    converted.clear();
    if (converting.rate != 0 && !converter->Flush(converted)) {
        return Fail(converter->Error());
    }
    converting = PcmFormat{};
    if (!WriteSamples(converted, converted.size() / converter->Target().channels)) {
        return false;
    }
    return OpenDecoder(formatBlock);
}

bool WavSink::Write(std::span<const std::uint8_t> sample, std::int64_t, bool,
                    std::span<const std::int32_t> unitLengths) {
    if (!BeginSample(sample, opened, "WAV")) {
        return false;
    }
    return ForEachUnit(sample, unitLengths, [this](std::span<const std::uint8_t> unit) {
        AacDecoder::Frame frame;
        if (!decoder->Decode(unit, frame)) {
            return UnitStep::kUnusable;
        }
        ++totals.decodedUnits;
        ++unitsInDecoder;
        return WritePcm(frame) ? UnitStep::kNext : UnitStep::kFailed;
    });
}

bool WavSink::Finish() {
    if (file.IsOpen()) {
        bool held = false;
        if (error.empty() && opened) {
            FlushDecoder(held);
        }
        if (error.empty() && converter && converting.rate != 0) {
            converted.clear();
            if (converter->Flush(converted)) {
                WriteSamples(converted, converted.size() / converter->Target().channels);
            } else {
                Fail(converter->Error());
            }
        }
        if (error.empty() && !headerWritten) {
            if (converter) {
                WriteHeader(converter->Target().rate, converter->Target().channels);
            } else {
                const bool known = decoder && decoder->SampleRate() != 0;
                WriteHeader(known ? decoder->SampleRate() : 48000,
                            known && decoder->Channels() != 0 ? decoder->Channels() : 2);
            }
        }
        if (headerWritten && file.Seekable()) {
            // After a failed write (a full disk) the header describes what did reach the disk,
            // in whole frames, so the file stays a valid WAV up to there. The header keeps its
            // size either way, so rewriting it needs no new room. The buffer goes out first: the
            // disk may fill up with its last bytes.
            file.Flush();
            std::uint64_t data = dataBytes;
            if (file.Failed()) {
                const std::uint64_t onDisk = file.SizeOnDisk();
                const std::uint64_t frame = totals.pcmChannels * 2u;
                data = onDisk > kSeekableHeaderBytes && frame != 0
                           ? (onDisk - kSeekableHeaderBytes) / frame * frame
                           : 0;
            }
            const auto header = MakeSeekableWavHeader(totals.pcmSampleRate, totals.pcmChannels,
                                                      data, riffDataLimit);
            if (!file.WriteAt(0, header)) {
                Fail(file.Error());
            }
        }
    }
    if (!file.Close()) {
        Fail(file.Error());
    }
    return error.empty();
}

}  // namespace korvo::host
