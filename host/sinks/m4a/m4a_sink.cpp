#include "host/sinks/m4a/m4a_sink.h"

#include "host/sinks/audio_specific_config.h"
#include "host/sinks/m4a/m4a_module_loader.h"
#include "host/sinks/output_file.h"

namespace korvo::host {

namespace {
constexpr std::int32_t kErrorSize = 256;
}  // namespace

M4aSink::M4aSink(OutputFile& file, std::string fragmentModule)
    : file(file), fragmentModulePath(std::move(fragmentModule)) {}

M4aSink::~M4aSink() {
    if (fragments != nullptr) {
        fragmentModule->close(fragments);
    }
}

bool M4aSink::FailFragment(const char* text) {
    // A failed write of ours says more than the muxer's error code for it.
    return Fail(file.Error().empty() ? std::string(text) : file.Error());
}

std::int32_t M4aSink::WriteFragmentBytes(void* self, const std::uint8_t* data, std::int32_t size) {
    auto* sink = static_cast<M4aSink*>(self);
    return size >= 0 && sink->file.Write({data, static_cast<std::size_t>(size)}) ? 1 : 0;
}

bool M4aSink::Open(std::span<const std::uint8_t> formatBlock) {
    if (opened || !error.empty()) {
        return Fail("the M4A output was already opened");
    }
    std::span<const std::uint8_t> config;
    AudioConfigInfo info;
    if (!OpenConfig(formatBlock, "no M4A file can be written", true, config, info)) {
        return false;
    }
    // The esds takes the configuration without the format block's zero padding (output format 3
    // pads AAC LC's 16 bits to 4 bytes), so no reader mistakes the padding for an extension.
    const auto asc = config.first(static_cast<std::size_t>((info.bitLength + 7) / 8));
    // Readers take the track's time from the mdhd timescale together with the rate the
    // configuration names for the decoder's output (FAAD2 divides the duration by it), as an
    // explicitly signalled SBR stream is timed at its SBR rate elsewhere too (RFC 6416). The core
    // rate halves an SBR track's length for them.
    timescale = info.outputSampleRate;
    unitDuration = (info.frameLength960 ? 960u : 1024u) * (info.sbr ? 2u : 1u);
    if (file.Seekable()) {
        classic = std::make_unique<M4aFileWriter>(file);
        if (!classic->Open(asc, timescale, unitDuration)) {
            return Fail(classic->Error());
        }
    } else {
        fragmentModule = LoadFragmentModule(fragmentModulePath, error);
        if (fragmentModule == nullptr) {
            return false;
        }
        const int channels = info.channelConfig == 7 ? 8 : info.channelConfig;
        char text[kErrorSize] = {};
        fragments = fragmentModule->open(asc.data(), static_cast<std::int32_t>(asc.size()),
                                         timescale, unitDuration, channels,
                                         &M4aSink::WriteFragmentBytes, this, text, kErrorSize);
        if (fragments == nullptr) {
            return FailFragment(text);
        }
    }
    opened = true;
    return true;
}

bool M4aSink::Write(std::span<const std::uint8_t> sample, std::int64_t, bool,
                    std::span<const std::int32_t> unitLengths) {
    if (!BeginSample(sample, opened && !finished, "M4A")) {
        return false;
    }
    return ForEachUnit(sample, unitLengths, [this](std::span<const std::uint8_t> unit) {
        if (classic) {
            if (!classic->WriteSample(unit)) {
                Fail(classic->Error());
                return UnitStep::kFailed;
            }
        } else {
            char text[kErrorSize] = {};
            if (fragmentModule->writeUnit(fragments, unit.data(),
                                          static_cast<std::int32_t>(unit.size()), pendingGapTicks,
                                          text, kErrorSize) != 1) {
                FailFragment(text);
                return UnitStep::kFailed;
            }
            pendingGapTicks = 0;
        }
        ++totals.decodedUnits;
        ticks += unitDuration;
        totals.seconds = static_cast<double>(ticks) / timescale;
        return UnitStep::kNext;
    });
}

bool M4aSink::Gap(std::int64_t superFrames) {
    if (!error.empty()) {
        return false;
    }
    if (superFrames <= 0 || !opened || finished || totals.decodedUnits == 0) {
        return true;  // the track's time starts with its first sample
    }
    // 120 ms is a whole number of ticks at every rate a format block names (8 kHz and up).
    const std::int64_t gapTicks = superFrames * timescale * 3 / 25;
    if (classic) {
        if (gapTicks > UINT32_MAX - unitDuration ||
            !classic->ExtendLastSample(static_cast<std::uint32_t>(gapTicks))) {
            return Fail(classic->Error().empty() ? "a gap too long for the M4A sample table"
                                                 : classic->Error());
        }
    } else {
        pendingGapTicks += gapTicks;  // the next sample starts that much later
    }
    ticks += gapTicks;
    totals.keptGaps += static_cast<std::uint64_t>(superFrames);
    totals.seconds = static_cast<double>(ticks) / timescale;
    return true;
}

bool M4aSink::Finish() {
    // The classic file is finished after a failed write too: its writer keeps what reached
    // the disk playable.
    if (opened && !finished && (error.empty() || classic)) {
        if (classic) {
            if (!classic->Finish() && error.empty()) {
                Fail(classic->Error());
            }
        } else {
            char text[kErrorSize] = {};
            if (fragmentModule->finish(fragments, text, kErrorSize) != 1) {
                FailFragment(text);
            }
        }
    }
    finished = true;
    if (fragments != nullptr) {
        fragmentModule->close(fragments);
        fragments = nullptr;
    }
    if (!file.Close()) {
        Fail(file.Error());
    }
    return error.empty();
}

}  // namespace korvo::host
