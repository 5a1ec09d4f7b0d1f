#include "serve/feed/ensemble_feed.h"

#include <ebur128.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/au_crc.h"
#include "core/audio_format_builder.h"
#include "core/super_frame_parser.h"
#include "host/sinks/aac_decoder.h"
#include "host/sinks/audio_specific_config.h"
#include "input/eti/fic_decoder.h"
#include "input/eti/subchannel_assembler.h"
#include "pad/dynamic_label.h"
#include "pad/pad_decoder.h"

using namespace korvo::host;

namespace korvo::serve {
namespace {

constexpr double kEtiFrameSeconds = 0.024;

std::int64_t MonotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const char* FormatName(korvo::input::InputFormat format) {
    return format == korvo::input::InputFormat::kEdi ? "EDI" : "ETI-NI";
}

}  // namespace

struct EnsembleFeed::Stream {
    korvo::input::EnsembleStream info;
    int subchannelId = -1;
    korvo::input::SuperFrameAssembler superFrames;
    korvo::input::MpegFrameAssembler mpegFrames;
    SuperFrameParser parser;
    bool captured = false;
    std::vector<std::uint8_t> asc;
    AacDecoder decoder;
    bool decoderOpen = false;
    ebur128_state* loudness = nullptr;
    int loudnessRate = 0;
    int loudnessChannels = 0;
    korvo::pad::PadDecoder pad;
    std::int64_t firecodeFailuresSeen = 0;
    std::int64_t mpegFramesSeen = 0;
    std::int64_t mpegCrcFailuresSeen = 0;
    std::int64_t mpegSyncLossesSeen = 0;

    ~Stream() {
        if (loudness != nullptr) {
            ebur128_destroy(&loudness);
        }
    }
};

EnsembleFeed::EnsembleFeed(MonitorState& state, AudioTap* tap) : state_(state), tap_(tap) {}

EnsembleFeed::~EnsembleFeed() {
    Stop();
    Join();
}

bool EnsembleFeed::Open(const FeedOptions& options, std::string* message) {
    options_ = options;
    korvo::input::EnsembleSelection selection;
    selection.rsEnabled = options.rsEnabled;
    korvo::input::EnsembleOpenResult opened = korvo::input::OpenEnsemble(options.input, selection);
    if (opened.error != korvo::input::OpenError::kOk) {
        *message = opened.message;
        return false;
    }
    if (opened.streams.empty()) {
        *message = options.input + ": no service with audio to follow";
        return false;
    }
    reader_ = std::move(opened.reader);
    std::vector<korvo::input::ServiceEntry> entries;
    for (const auto& info : opened.streams) {
        auto stream = std::make_unique<Stream>();
        stream->info = info;
        stream->subchannelId = info.kind == korvo::input::ServiceKind::kDabPlus
                                   ? info.superFrames.subchannelId
                                   : info.mpeg.subchannelId;
        if (info.kind == korvo::input::ServiceKind::kDabPlus) {
            stream->superFrames.Configure(info.superFrames.s, options.rsEnabled);
            stream->parser.RequestHeaderCapture(1);
        }
        entries.push_back(info.service);
        streams_.push_back(std::move(stream));
    }
    state_.SetEnsemble(reader_->Listing(), entries);
    InputHealth input;
    input.name = reader_->Name();
    input.format = FormatName(reader_->Format());
    state_.SetInput(input);
    return true;
}

bool EnsembleFeed::Reopen() {
    korvo::input::EnsembleSelection selection;
    selection.rsEnabled = options_.rsEnabled;
    korvo::input::EnsembleOpenResult opened = korvo::input::OpenEnsemble(options_.input, selection);
    if (opened.error != korvo::input::OpenError::kOk || opened.reader == nullptr) {
        return false;
    }
    bytesBefore_ += reader_->BytesRead();
    lostBefore_ += reader_->Counters().lostFrames;
    syncLossesBefore_ += reader_->Counters().syncLosses;
    reader_ = std::move(opened.reader);
    for (auto& stream : streams_) {
        stream->superFrames.Reset();
        stream->mpegFrames.Reset();
    }
    return true;
}

void EnsembleFeed::Start() {
    startNs_ = MonotonicNs();
    thread_ = std::thread([this] { Run(); });
}

void EnsembleFeed::Stop() {
    stop_.store(true, std::memory_order_release);
}

void EnsembleFeed::Join() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

void EnsembleFeed::Pace() {
    if (options_.speed <= 0) {
        return;
    }
    const double due = frames_ * kEtiFrameSeconds / options_.speed;
    const std::int64_t dueNs = startNs_ + static_cast<std::int64_t>(due * 1e9);
    // Sleep in slices so that a stop ends the wait soon.
    while (!stop_.load(std::memory_order_acquire)) {
        const std::int64_t left = dueNs - MonotonicNs();
        if (left <= 0) {
            return;
        }
        std::this_thread::sleep_for(
            std::chrono::nanoseconds(std::min<std::int64_t>(left, 50'000'000)));
    }
}

void EnsembleFeed::Run() {
    korvo::input::EtiFrame frame;
    korvo::input::FicDecoder fic;
    while (!stop_.load(std::memory_order_acquire)) {
        const korvo::input::EtiResult result = reader_->Next(&frame);
        if (result != korvo::input::EtiResult::kFrame) {
            if (options_.loop && result == korvo::input::EtiResult::kEnd && Reopen()) {
                continue;
            }
            break;
        }
        ++frames_;
        if (frame.headerOk && frame.ficPresent) {
            fic.DecodeFic(frame.fic);
            if (fic.Time()) {
                state_.SetBroadcastTime(korvo::input::FormatUtc(*fic.Time()));
            }
        }
        ProcessFrame(frame);
        state_.Advance(frames_ * kEtiFrameSeconds);
        if (frames_ % 10 == 0) {
            InputHealth input;
            input.name = reader_->Name();
            input.format = FormatName(reader_->Format());
            input.bytes = bytesBefore_ + reader_->BytesRead();
            input.etiFrames = frames_;
            input.lostFrames = lostBefore_ + reader_->Counters().lostFrames;
            input.syncLosses = syncLossesBefore_ + reader_->Counters().syncLosses;
            input.fibCrcErrors = fic.FibCrcErrors();
            state_.SetInput(input);
        }
        Pace();
    }
    InputHealth input;
    input.name = reader_->Name();
    input.format = FormatName(reader_->Format());
    input.bytes = bytesBefore_ + reader_->BytesRead();
    input.etiFrames = frames_;
    input.lostFrames = lostBefore_ + reader_->Counters().lostFrames;
    input.syncLosses = syncLossesBefore_ + reader_->Counters().syncLosses;
    input.fibCrcErrors = fic.FibCrcErrors();
    input.ended = true;
    state_.SetInput(input);
    finished_.store(true, std::memory_order_release);
}

void EnsembleFeed::ProcessFrame(const korvo::input::EtiFrame& frame) {
    for (std::size_t i = 0; i < streams_.size(); ++i) {
        Stream& stream = *streams_[i];
        const int index = static_cast<int>(i);
        const korvo::input::EtiStream* share =
            frame.headerOk ? frame.FindStream(stream.subchannelId) : nullptr;
        const std::span<const std::uint8_t> bytes =
            share != nullptr ? share->data : std::span<const std::uint8_t>();
        if (frame.lostBefore > 0) {
            state_.OnLostSeconds(index, frame.lostBefore * kEtiFrameSeconds);
        }
        if (stream.info.kind == korvo::input::ServiceKind::kDabMpegAudio) {
            stream.mpegFrames.Push(bytes, frame.continuous);
            korvo::input::SyncedMpegFrame mpeg;
            while (stream.mpegFrames.Next(&mpeg)) {
            }
            // An MPEG frame lasts 24 ms: five make one report of a super frame's length.
            const auto& counters = stream.mpegFrames.Counters();
            while (counters.frames - stream.mpegFramesSeen >= 5) {
                stream.mpegFramesSeen += 5;
                SuperFrameReport report;
                report.auCrcFailures =
                    static_cast<std::int32_t>(counters.crcFailures - stream.mpegCrcFailuresSeen);
                stream.mpegCrcFailuresSeen = counters.crcFailures;
                report.good = report.auCrcFailures == 0;
                state_.OnSuperFrame(index, report);
            }
            continue;
        }
        korvo::input::SyncedSuperFrame superFrame;
        const bool complete = stream.superFrames.Push(bytes, frame.continuous, &superFrame);
        const std::int64_t failures = stream.superFrames.Counters().firecodeFailures;
        for (; stream.firecodeFailuresSeen < failures; ++stream.firecodeFailuresSeen) {
            SuperFrameReport report;  // failed its firecode even after RS
            report.rsUncorrectableCodewords = 1;
            state_.OnSuperFrame(index, report);
            stream.pad.Discontinuity();
        }
        if (complete) {
            ProcessSuperFrame(index, stream, superFrame);
        }
    }
}

void EnsembleFeed::ProcessSuperFrame(int index, Stream& stream,
                                     const korvo::input::SyncedSuperFrame& frame) {
    SuperFrameReport report;
    report.rsCorrectedSymbols = frame.rsCorrectedSymbols;
    report.rsUncorrectableCodewords = frame.rsUncorrectableCodewords;
    const std::int32_t length = static_cast<std::int32_t>(frame.bytes.size());
    AccessUnitDirectory directory;
    const bool hasTable = ReadAccessUnitDirectory(frame.bytes.data(), length, &directory) != 0;
    std::int32_t unitBytes = 0;
    const bool good = stream.parser.ParseSuperFrame(frame.bytes.data(), length, &unitBytes) == 1;
    if (!good) {
        if (hasTable) {
            for (int i = 0; i < directory.auCount; ++i) {
                const std::int32_t start = directory.auStart[i];
                const std::int32_t auLength = directory.auLength[i];
                if (auLength < 0 || start + auLength + 2 > length ||
                    CheckAuCrc(frame.bytes.data() + start, frame.bytes.data() + start + auLength,
                               auLength) != 1) {
                    ++report.auCrcFailures;
                }
            }
        }
        report.auCrcFailures = std::max(report.auCrcFailures, 1);
        state_.OnSuperFrame(index, report);
        stream.pad.Discontinuity();
        return;
    }
    report.good = true;
    state_.OnSuperFrame(index, report);

    if (!stream.captured && stream.parser.GetHeaderCaptured() == 1) {
        std::uint8_t block[kExtendedFormatBlockSize] = {};
        const std::int32_t size = BuildFormatBlock(stream.parser.GetStreamParams(), 3, block);
        const auto asc = AudioSpecificConfigOf(std::span<const std::uint8_t>(block, size));
        stream.asc.assign(asc.begin(), asc.end());
        stream.decoderOpen = stream.decoder.Open(stream.asc);
        stream.captured = true;
    }
    std::int32_t lengths[6] = {};
    const std::uint8_t* units = stream.parser.GetUnitBuffer();
    std::int32_t offset = 0;
    std::int16_t peak = 0;
    for (int i = 0; i < directory.auCount; ++i) {
        lengths[i] = directory.auLength[i];
        const std::span<const std::uint8_t> unit(units + offset,
                                                 static_cast<std::size_t>(lengths[i]));
        offset += lengths[i];
        stream.pad.PushAccessUnit(unit);
        if (!stream.decoderOpen) {
            continue;
        }
        AacDecoder::Frame decoded;
        if (!stream.decoder.Decode(unit, decoded) || decoded.pcm.empty()) {
            continue;
        }
        for (std::int16_t sample : decoded.pcm) {
            peak = std::max<std::int16_t>(
                peak,
                static_cast<std::int16_t>(sample == INT16_MIN ? INT16_MAX : std::abs(sample)));
        }
        const int rate = static_cast<int>(decoded.sampleRate);
        const int channels = static_cast<int>(decoded.channels);
        if (rate <= 0 || channels <= 0) {
            continue;
        }
        if (stream.loudness == nullptr || stream.loudnessRate != rate ||
            stream.loudnessChannels != channels) {
            if (stream.loudness != nullptr) {
                ebur128_destroy(&stream.loudness);
            }
            stream.loudness = ebur128_init(static_cast<unsigned>(channels),
                                           static_cast<unsigned long>(rate), EBUR128_MODE_S);
            stream.loudnessRate = rate;
            stream.loudnessChannels = channels;
        }
        if (stream.loudness != nullptr) {
            ebur128_add_frames_short(stream.loudness, decoded.pcm.data(),
                                     decoded.pcm.size() / static_cast<std::size_t>(channels));
        }
        if (tap_ != nullptr) {
            tap_->OnPcm(index, decoded.pcm, rate, channels);
        }
    }
    if (tap_ != nullptr && !stream.asc.empty()) {
        tap_->OnAccessUnits(index, stream.asc,
                            std::span<const std::uint8_t>(units, static_cast<std::size_t>(offset)),
                            std::span<const std::int32_t>(lengths, directory.auCount));
    }
    if (stream.loudness != nullptr) {
        double lufs = -HUGE_VAL;
        if (ebur128_loudness_shortterm(stream.loudness, &lufs) != EBUR128_SUCCESS) {
            lufs = -HUGE_VAL;
        }
        const double peakDbfs = peak > 0 ? 20.0 * std::log10(peak / 32768.0) : -HUGE_VAL;
        state_.OnLevels(index, peakDbfs, lufs);
    }
    for (const korvo::pad::PadEvent& event : stream.pad.TakeEvents()) {
        if (const auto* label = std::get_if<korvo::pad::LabelChange>(&event.what)) {
            std::vector<std::pair<std::string, std::string>> tags;
            for (const auto& tag : label->label.tags) {
                tags.emplace_back(std::string(korvo::pad::DlPlusTypeName(tag.contentType)),
                                  tag.text);
            }
            state_.OnLabel(index, label->label.text, tags);
        } else if (const auto* slide = std::get_if<korvo::pad::SlideComplete>(&event.what)) {
            state_.OnSlide(index, slide->bytes, slide->mimeType, slide->contentName);
        }
    }
}

}  // namespace korvo::serve
