#include "apps/korvo-split/progress.h"

#include "input/transport/rf_input.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

using namespace korvo::host;

namespace {

// The longest prefix of `text` (UTF-8) of at most `columns` characters, "..." marking a cut.
std::string FitColumns(const std::string& text, int columns) {
    int characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            ++characters;
        }
    }
    if (characters <= columns) {
        return text;
    }
    if (columns < 4) {
        return {};
    }
    std::string out;
    int kept = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool starts = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        if (starts && ++kept > columns - 3) {
            break;
        }
        out += text[i];
    }
    return out + "...";
}

int TerminalColumns() {
    winsize size{};
    return ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
}

// Each super frame is 120 ms of audio.
constexpr double kSuperFrameSeconds = 0.12;

std::string Errors(bool rsCorrection, const TallyingSource::Counts& counts, const char* separator) {
    std::string text;
    if (rsCorrection) {
        text += std::to_string(counts.lostToRs) + " lost (RS)" + separator;
    }
    text += std::to_string(counts.rejected) + " rejected";
    if (counts.missing > 0) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, " (%.2f s)",
                      static_cast<double>(counts.missing) * kSuperFrameSeconds);
        text += separator + std::to_string(counts.missing) + " missing" + seconds;
    }
    return text;
}

TallyingSource::Counts Sum(const std::vector<const TallyingSource*>& services) {
    TallyingSource::Counts sum;
    for (const TallyingSource* service : services) {
        if (service == nullptr) {
            continue;
        }
        const TallyingSource::Counts counts = service->Current();
        sum.superFrames += counts.superFrames;
        sum.accepted += counts.accepted;
        sum.lostToRs += counts.lostToRs;
        sum.rejected += counts.rejected;
        sum.missing += counts.missing;
    }
    return sum;
}

}  // namespace

std::string StreamName(const korvo::input::StreamInfo& info) {
    if (!info.serviceLabel.empty()) {
        return info.serviceLabel;
    }
    if (info.subchannelId >= 0) {
        return "sub-channel " + std::to_string(info.subchannelId);
    }
    return info.name == "-" ? "stdin" : info.name;
}

ProgressLine::ProgressLine(bool enabled, const TallyingSource& tally)
    : enabled(enabled && isatty(STDERR_FILENO) != 0),
      tally(&tally),
      start(std::chrono::steady_clock::now()),
      lastDraw(start) {}

ProgressLine::ProgressLine(bool enabled, std::string name, bool live)
    : enabled(enabled && isatty(STDERR_FILENO) != 0),
      tally(nullptr),
      name(std::move(name)),
      live(live),
      start(std::chrono::steady_clock::now()),
      lastDraw(start) {}

ProgressLine::~ProgressLine() {
    Done();
}

void ProgressLine::Update(std::int64_t consumed, std::int64_t total, std::int64_t superFrames) {
    if (!enabled) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!started) {
        started = true;
        start = now;
        lastDraw = now;
        // Read here, before the counts, while the stream's description stands still.
        if (tally != nullptr) {
            name = StreamName(tally->Info());
            rsCorrection = tally->Info().rsEnabled;
            live = tally->Info().live;
        }
    }
    if (drawn && now - lastDraw < std::chrono::milliseconds(200)) {
        return;
    }
    lastDraw = now;
    drawn = true;
    const double seconds = std::chrono::duration<double>(now - start).count();
    const double rate = seconds > 0 ? static_cast<double>(superFrames) / seconds : 0.0;
    std::string errors;
    char audio[48] = "";
    if (tally != nullptr) {
        const TallyingSource::Counts counts = tally->Current();
        errors = "  " + Errors(rsCorrection, counts, "  ");
        std::snprintf(audio, sizeof audio, "  %.1f s of audio",
                      static_cast<double>(counts.accepted) * kSuperFrameSeconds);
    } else {
        if (!services.empty()) {
            errors = "  " + Errors(rsCorrection, Sum(services), "  ");
        }
        std::snprintf(audio, sizeof audio, "  %.1f s of input",
                      static_cast<double>(superFrames) * kSuperFrameSeconds);
    }
    char speed[48] = "";
    if (seconds > 0 && !live) {  // from the second drawing on
        std::snprintf(speed, sizeof speed, "  %.1fx real time", rate * kSuperFrameSeconds);
    }
    char done[16] = "";
    if (total > 0) {
        std::snprintf(done, sizeof done, "  %.1f%%",
                      100.0 * static_cast<double>(consumed) / static_cast<double>(total));
    }
    char signal[64] = "";
    if (const auto rf = korvo::input::LatestRfStats()) {
        std::snprintf(signal, sizeof signal, "  SNR %.1f dB  %+.0f Hz", rf->snrDb,
                      rf->carrierOffsetHz);
    }
    char line[320];
    std::snprintf(line, sizeof line, "%s%s%s%s%s%s", name.c_str(), audio, done, errors.c_str(),
                  signal, speed);
    // The label fills what is left of one terminal line: a wrapped line would not be redrawn.
    std::string shown;
    if (!label.empty()) {
        shown = FitColumns(label,
                           TerminalColumns() - static_cast<int>(std::string_view(line).size()) - 3);
    }
    std::fprintf(stderr, "\r%s%s%s\033[K", line, shown.empty() ? "" : "  ", shown.c_str());
    std::fflush(stderr);
}

void ProgressLine::Done() {
    if (enabled && drawn) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        drawn = false;
    }
}

void ProgressLine::FormatChanged(const FormatChange& change) {
    Done();
    std::fprintf(stderr, "korvo-split: at %.1f s the audio changes to %s; continuing in %s\n",
                 static_cast<double>(change.superFrame) * kSuperFrameSeconds,
                 DescribeFormat(change.headerByte).c_str(),
                 change.output == "-" ? "stdout" : change.output.c_str());
    std::fflush(stderr);
}

void ProgressLine::Follow(const std::vector<const TallyingSource*>& followed) {
    services = followed;
    rsCorrection = false;
    for (const TallyingSource* service : services) {
        rsCorrection = rsCorrection || (service != nullptr && service->Info().rsEnabled);
    }
}

void ProgressLine::Label(const std::string& text) {
    // Control characters would move the cursor; the decoder has replaced them already, but a
    // line break or tab must never reach the terminal.
    label.clear();
    for (const char c : text) {
        label += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
    }
}

std::string SummaryLine(const korvo::input::StreamInfo& info, const TallyingSource::Counts& counts,
                        double seconds, const std::string& outputPath,
                        std::int64_t superFrameSyncLosses, bool interrupted,
                        std::size_t formatChanges) {
    char audio[32];
    std::snprintf(audio, sizeof audio, "%.1f s", seconds);
    std::string line = StreamName(info) + ": " + audio + " to " +
                       (outputPath == "-" ? std::string("stdout") : outputPath) + ", " +
                       std::to_string(counts.superFrames) + " super frames, " +
                       Errors(info.rsEnabled, counts, ", ");
    if (superFrameSyncLosses > 0) {
        line += ", sync lost " + std::to_string(superFrameSyncLosses) +
                (superFrameSyncLosses == 1 ? " time" : " times");
    }
    if (formatChanges > 0) {
        line += ", " + std::to_string(formatChanges) +
                (formatChanges == 1 ? " format change" : " format changes");
    }
    if (interrupted) {
        line += ", interrupted";
    }
    return line;
}

std::string MpegSummaryLine(const std::string& name, const MpegStats& stats,
                            const std::string& outputPath, bool interrupted) {
    const int rate = stats.stream.firstHeader.sampleRateHz;
    char audio[32];
    std::snprintf(audio, sizeof audio, "%.1f s",
                  rate > 0 ? static_cast<double>(stats.output.frames) * 1152.0 / rate : 0.0);
    const auto plural = [](std::uint64_t n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    std::string line = name + ": " + audio + " to " +
                       (outputPath == "-" ? std::string("stdout") : outputPath) + ", " +
                       plural(stats.output.frames, "MP2 frame", "MP2 frames") + ", " +
                       plural(stats.output.crcFailures, "CRC failure", "CRC failures");
    if (stats.input.syncLosses > 0) {
        line += ", sync lost " +
                plural(static_cast<std::uint64_t>(stats.input.syncLosses), "time", "times");
    }
    if (stats.output.concealed > 0) {
        line += ", " + std::to_string(stats.output.concealed) + " muted";
    }
    if (interrupted) {
        line += ", interrupted";
    }
    return line;
}
