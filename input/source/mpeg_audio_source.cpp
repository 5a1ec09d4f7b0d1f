// The factory and the ETI-NI source behind MpegAudioSource. As for super frames, opening does the
// choosing (service, sub-channel, the first frame) in a look-ahead pass held by a mark in the
// ByteReader, so that stdin works too; streaming then starts from the first byte.
#include "input/source/mpeg_audio_source.h"

#include <cerrno>
#include <cstring>

#include "input/eti/eti_reader.h"
#include "input/mpeg/mpeg_audio_sync.h"
#include "input/source/detail/ensemble_open.h"
#include "input/transport/byte_reader.h"

namespace korvo::input {
namespace {

using detail::kScanFrames;
constexpr std::size_t kDetectBytes = 2 * kEtiFrameBytes + 256 * 1024;

class EtiMpegSource final : public MpegAudioSource {
  public:
    EtiMpegSource(std::unique_ptr<ByteReader> reader, int subchannelId, MpegStreamInfo info)
        : reader_(std::move(reader)),
          eti_(reader_.get()),
          subchannelId_(subchannelId),
          info_(std::move(info)) {}

    ReadResult Next(std::span<const std::uint8_t>* frame, MpegFrameStats* stats) override {
        SyncedMpegFrame out;
        while (!sync_.Next(&out)) {
            EtiFrame etiFrame;
            std::span<const std::uint8_t> data;
            const EtiResult result =
                detail::NextSubchannelData(&eti_, subchannelId_, &sync_, &etiFrame, &data);
            if (result != EtiResult::kFrame) {
                UpdateTotals();
                return result == EtiResult::kEnd ? ReadResult::kEnd : ReadResult::kError;
            }
            sync_.Push(data);
        }
        *frame = out.bytes;
        stats->crc = out.crc;
        stats->header = out.header;
        stats->index = index_++;
        UpdateTotals();
        return ReadResult::kFrame;
    }

    bool Rewind() override {
        if (!reader_->Rewind()) {
            return false;
        }
        eti_.Reset();
        sync_.Reset();
        index_ = 0;
        return true;
    }

    const MpegStreamInfo& Info() const override { return info_; }
    const MpegSourceTotals& Totals() const override { return totals_; }
    SourceProgress Progress() const override { return {reader_->Position(), reader_->Size()}; }

  private:
    void UpdateTotals() {
        const MpegSyncCounters& m = sync_.Counters();
        totals_.inputBytes = reader_->BytesRead();
        CopyEtiCounters(eti_.Counters(), &totals_);
        totals_.frames = m.frames;
        totals_.crcFailures = m.crcFailures;
        totals_.unprotectedFrames = m.unprotectedFrames;
        totals_.syncLosses = m.syncLosses;
        totals_.skippedBytes = m.skippedBytes;
    }

    std::unique_ptr<ByteReader> reader_;
    EtiReader eti_;
    MpegAudioSync sync_;
    int subchannelId_;
    MpegStreamInfo info_;
    MpegSourceTotals totals_;
    std::int64_t index_ = 0;
};

MpegOpenResult Fail(OpenError error, std::string message) {
    return MpegOpenResult::Failure(error, std::move(message));
}

// The first frame of a sub-channel within the scan window.
bool ProbeSubchannel(ByteReader* reader, int subchannelId, MpegAudioHeader* first) {
    reader->ReturnToMark();
    EtiReader eti(reader);
    MpegAudioSync sync;
    EtiFrame frame;
    SyncedMpegFrame out;
    bool found = false;
    for (int n = 0; n < kScanFrames && !found && eti.Next(&frame) == EtiResult::kFrame; ++n) {
        const EtiStream* stream = frame.headerOk ? frame.FindStream(subchannelId) : nullptr;
        if (!frame.continuous || stream == nullptr) {
            sync.Reset();
        }
        if (stream != nullptr) {
            sync.Push(stream->data);
            found = sync.Next(&out);
        }
    }
    reader->ReturnToMark();
    if (found) {
        *first = out.header;
    }
    return found;
}

MpegOpenResult OpenEti(std::unique_ptr<ByteReader> reader, const SourceOptions& options,
                       MpegStreamInfo info) {
    detail::EnsembleScan scan;
    detail::ScanEnsemble(reader.get(), InputFormat::kEti, &scan);
    const EnsembleListing listing = scan.fic.Listing();
    info.format = InputFormat::kEti;
    info.ensembleLabel = listing.ensembleLabel;
    if (scan.subchannels.empty()) {
        return Fail(OpenError::kNoMpegAudioSync,
                    info.name + ": no ETI-NI frame with a readable header");
    }
    auto entryOf = [&](int id) -> const ServiceEntry* {
        for (const ServiceEntry& entry : listing.services) {
            if (entry.subchannelId == id) {
                return &entry;
            }
        }
        return nullptr;
    };
    const bool explicitChoice = detail::ChoosesStream(options);
    std::vector<int> candidates;
    std::string message;
    const OpenError chosen = detail::ChooseSubchannels(
        scan, listing, options, ServiceKind::kDabMpegAudio, info.name, &candidates, &message);
    if (chosen != OpenError::kOk) {
        return Fail(chosen, std::move(message));
    }
    if (candidates.empty() && !listing.services.empty()) {
        return Fail(OpenError::kNoMpegAudioSync,
                    info.name + ": the ensemble lists no DAB (MPEG Layer II) service");
    }
    if (candidates.empty()) {
        candidates = scan.subchannels;  // no FIC to go by: try every sub-channel
    }
    for (int id : candidates) {
        const std::ptrdiff_t bytes = scan.SizeOf(id);
        if (bytes < 0) {
            continue;
        }
        const ServiceEntry* entry = entryOf(id);
        if (explicitChoice && entry != nullptr && entry->kind == ServiceKind::kDabPlus) {
            return Fail(OpenError::kDabPlusService,
                        info.name + ": " + DescribeService(*entry) +
                            " is a DAB+ service, not DAB (MPEG Layer II)");
        }
        MpegAudioHeader first;
        if (!ProbeSubchannel(reader.get(), id, &first)) {
            if (explicitChoice) {
                return Fail(OpenError::kNoMpegAudioSync,
                            info.name + ": sub-channel " + std::to_string(id) +
                                ": no MPEG Layer II frame in the first " +
                                std::to_string(kScanFrames) + " ETI frames");
            }
            continue;
        }
        info.subchannelId = id;
        info.subchannelKbps = static_cast<int>(bytes / 3);
        info.firstHeader = first;
        if (entry != nullptr) {
            info.serviceId = entry->serviceId;
            info.serviceLabel = entry->label;
        }
        reader->ReturnToMark();
        reader->ClearMark();
        MpegOpenResult result;
        result.source = std::make_unique<EtiMpegSource>(std::move(reader), id, std::move(info));
        return result;
    }
    return Fail(OpenError::kNoMpegAudioSync,
                info.name + ": no sub-channel of the ensemble carries MPEG Layer II frames");
}

MpegOpenResult OpenReader(std::unique_ptr<ByteReader> reader, const SourceOptions& options,
                          const std::string& name) {
    if (options.format != InputFormat::kAuto && options.format != InputFormat::kEti) {
        return Fail(OpenError::kInvalidOptions,
                    name + ": DAB (MPEG Layer II) audio is read from ETI-NI only, not from " +
                        InputFormatName(options.format) + " files");
    }
    if (options.bitrateKbps != 0) {
        return Fail(OpenError::kInvalidOptions,
                    name + ": a bitrate applies to super-frame files only; ETI-NI gives it");
    }
    reader->SetMark();
    reader->Fill(kDetectBytes);
    if (reader->Failed()) {
        return Fail(OpenError::kUnreadableInput, name + ": read error: " + std::strerror(errno));
    }
    if (reader->Available() == 0) {
        return Fail(OpenError::kEmptyInput, name + ": the input is empty");
    }
    if (!EtiReader::LooksLikeEti(reader->Window())) {
        return Fail(OpenError::kUnknownFormat,
                    name +
                        ": not ETI-NI (no FSYNC): DAB (MPEG Layer II) audio is read from an "
                        "ensemble recording");
    }
    MpegStreamInfo info;
    info.name = name;
    return OpenEti(std::move(reader), options, std::move(info));
}

}  // namespace

MpegOpenResult OpenMpegAudioSource(const std::string& path, const SourceOptions& options) {
    std::unique_ptr<ByteReader> reader;
    std::string message;
    const OpenError opened = detail::OpenPath(path, &reader, &message);
    if (opened != OpenError::kOk) {
        return Fail(opened, std::move(message));
    }
    return OpenReader(std::move(reader), options, path);
}

MpegOpenResult OpenMpegAudioSource(std::vector<std::uint8_t> bytes, const SourceOptions& options,
                                   const std::string& name) {
    return OpenReader(std::make_unique<ByteReader>(std::move(bytes)), options, name);
}

}  // namespace korvo::input
