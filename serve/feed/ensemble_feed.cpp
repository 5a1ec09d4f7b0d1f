#include "serve/feed/ensemble_feed.h"

#include <ebur128.h>
#include <mpg123.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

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

AudioLayoutView LayoutOf(const korvo::input::EnsembleStream& info) {
    AudioLayoutView view;
    if (info.kind == korvo::input::ServiceKind::kDabMpegAudio) {
        view.codec = "MPEG Layer II";
        view.sampleRateHz = info.mpeg.firstHeader.sampleRateHz;
        view.channels = info.mpeg.firstHeader.Channels();
        return view;
    }
    const korvo::input::AudioLayout& layout = info.superFrames.layout;
    view.sbr = layout.sbrFlag != 0;
    view.ps = layout.psFlag != 0;
    view.codec = view.ps ? "HE-AAC v2" : view.sbr ? "HE-AAC" : "AAC-LC";
    view.sampleRateHz = layout.dacRate != 0 ? 48000 : 32000;
    view.channels = layout.channelMode != 0 || view.ps ? 2 : 1;
    return view;
}

// libmpg123 fed one MPEG frame at a time, giving 16-bit PCM at the first frame's rate and
// channel count (a frame with another count mixed or doubled to it).
class MpegDecoder {
  public:
    MpegDecoder() = default;
    ~MpegDecoder() {
        if (handle_ != nullptr) {
            mpg123_delete(handle_);
        }
    }
    MpegDecoder(const MpegDecoder&) = delete;
    MpegDecoder& operator=(const MpegDecoder&) = delete;

    bool Open(int rate, int channels) {
        static std::once_flag initialised;
        std::call_once(initialised, [] { mpg123_init(); });
        int code = MPG123_OK;
        handle_ = mpg123_new(nullptr, &code);
        if (handle_ == nullptr) {
            return false;
        }
        channels_ = channels == 1 ? 1 : 2;
        rate_ = rate;
        const long flags = MPG123_QUIET | (channels_ == 1 ? MPG123_MONO_MIX : MPG123_FORCE_STEREO);
        return mpg123_param(handle_, MPG123_FLAGS, flags, 0) == MPG123_OK &&
               mpg123_format_none(handle_) == MPG123_OK &&
               mpg123_format(handle_, rate, channels_ == 1 ? MPG123_MONO : MPG123_STEREO,
                             MPG123_ENC_SIGNED_16) == MPG123_OK &&
               mpg123_open_feed(handle_) == MPG123_OK;
    }

    // Feeds one frame; calls `sink` with the PCM of every frame the decoder can give now.
    template <typename Sink>
    void Decode(std::span<const std::uint8_t> frame, Sink&& sink) {
        if (handle_ == nullptr || mpg123_feed(handle_, frame.data(), frame.size()) != MPG123_OK) {
            return;
        }
        for (;;) {
            off_t number = 0;
            unsigned char* audio = nullptr;
            std::size_t bytes = 0;
            const int result = mpg123_decode_frame(handle_, &number, &audio, &bytes);
            if (result == MPG123_NEW_FORMAT) {
                continue;
            }
            if (result != MPG123_OK) {
                return;  // more bytes needed, or a frame refused: the next frames go on
            }
            sink(std::span<const std::int16_t>(reinterpret_cast<const std::int16_t*>(audio),
                                               bytes / sizeof(std::int16_t)),
                 rate_, channels_);
        }
    }

  private:
    mpg123_handle* handle_ = nullptr;
    int rate_ = 0;
    int channels_ = 0;
};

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
    MpegDecoder mpegDecoder;
    std::int16_t mpegPeak = 0;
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
    selection.waitSeconds = options.waitSeconds;
    selection.reconnect = options.reconnect;
    selection.report = options.report;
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
        } else {
            stream->mpegDecoder.Open(info.mpeg.firstHeader.sampleRateHz,
                                     info.mpeg.firstHeader.Channels());
        }
        entries.push_back(info.service);
        streams_.push_back(std::move(stream));
    }
    live_ = reader_->Live();
    state_.SetEnsemble(reader_->Listing(), entries);
    for (std::size_t i = 0; i < streams_.size(); ++i) {
        state_.SetLayout(static_cast<int>(i), LayoutOf(streams_[i]->info));
    }
    state_.SetInput(Health(0, false));
    return true;
}

InputHealth EnsembleFeed::Health(std::int64_t fibCrcErrors, bool ended) const {
    InputHealth input;
    input.name = reader_->Name();
    input.format = FormatName(reader_->Format());
    input.live = live_;
    input.bytes = bytesBefore_ + reader_->BytesRead();
    input.etiFrames = frames_;
    input.lostFrames = lostBefore_ + reader_->Counters().lostFrames;
    input.syncLosses = syncLossesBefore_ + reader_->Counters().syncLosses;
    input.fibCrcErrors = fibCrcErrors;
    const korvo::input::TransportCounters transport = reader_->Transport();
    input.reconnects = transport.reconnects;
    input.datagrams = transport.datagrams;
    if (const korvo::input::EdiCounters* edi = reader_->Edi()) {
        input.edi = *edi;
    }
    input.ended = ended;
    return input;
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
    if (options_.speed <= 0 || live_) {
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
    // A wait for a live input's next bytes ends when Stop is called.
    korvo::input::InterruptTransportWaitsOnThisThreadWhen(&stop_);
    std::vector<korvo::input::AnnouncementSwitch> announcements;
    while (!stop_.load(std::memory_order_acquire)) {
        const korvo::input::EtiResult result = reader_->Next(&frame);
        if (result != korvo::input::EtiResult::kFrame) {
            if (options_.loop && !live_ && result == korvo::input::EtiResult::kEnd && Reopen()) {
                continue;
            }
            break;
        }
        ++frames_;
        if (frame.headerOk && frame.ficPresent) {
            fic.DecodeFic(frame.fic);
            if (fic.Time()) {
                const auto& offset = fic.LocalTimeOffsetMinutes();
                state_.SetBroadcastTime(
                    korvo::input::FormatUtc(*fic.Time()),
                    offset ? korvo::input::FormatLocal(*fic.Time(), *offset) : std::string());
            }
            const auto& now = fic.Announcements();
            const auto same = [](const auto& a, const auto& b) {
                return a.cluster == b.cluster && a.types == b.types &&
                       a.subchannelId == b.subchannelId;
            };
            if (!std::equal(now.begin(), now.end(), announcements.begin(), announcements.end(),
                            same)) {
                announcements = now;
                state_.SetAnnouncements(announcements);
            }
        }
        ProcessFrame(frame);
        state_.Advance(frames_ * kEtiFrameSeconds);
        if (frames_ % 10 == 0) {
            state_.SetInput(Health(fic.FibCrcErrors(), false));
        }
        Pace();
    }
    state_.SetInput(Health(fic.FibCrcErrors(), true));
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
                stream.mpegDecoder.Decode(
                    mpeg.bytes, [&](std::span<const std::int16_t> pcm, int rate, int channels) {
                        AddPcm(index, stream, pcm, rate, channels, &stream.mpegPeak);
                    });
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
                ReportLevels(index, stream, stream.mpegPeak);
                stream.mpegPeak = 0;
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
        AddPcm(index, stream, decoded.pcm, static_cast<int>(decoded.sampleRate),
               static_cast<int>(decoded.channels), &peak);
    }
    if (tap_ != nullptr && !stream.asc.empty()) {
        tap_->OnAccessUnits(index, stream.asc,
                            std::span<const std::uint8_t>(units, static_cast<std::size_t>(offset)),
                            std::span<const std::int32_t>(lengths, directory.auCount));
    }
    ReportLevels(index, stream, peak);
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

void EnsembleFeed::AddPcm(int index, Stream& stream, std::span<const std::int16_t> pcm, int rate,
                          int channels, std::int16_t* peak) {
    for (std::int16_t sample : pcm) {
        *peak = std::max<std::int16_t>(
            *peak, static_cast<std::int16_t>(sample == INT16_MIN ? INT16_MAX : std::abs(sample)));
    }
    if (rate <= 0 || channels <= 0) {
        return;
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
        ebur128_add_frames_short(stream.loudness, pcm.data(),
                                 pcm.size() / static_cast<std::size_t>(channels));
    }
    if (tap_ != nullptr) {
        tap_->OnPcm(index, pcm, rate, channels);
    }
}

void EnsembleFeed::ReportLevels(int index, Stream& stream, std::int16_t peak) {
    if (stream.loudness == nullptr) {
        return;
    }
    double lufs = -HUGE_VAL;
    if (ebur128_loudness_shortterm(stream.loudness, &lufs) != EBUR128_SUCCESS) {
        lufs = -HUGE_VAL;
    }
    const double peakDbfs = peak > 0 ? 20.0 * std::log10(peak / 32768.0) : -HUGE_VAL;
    state_.OnLevels(index, peakDbfs, lufs);
}

}  // namespace korvo::serve
