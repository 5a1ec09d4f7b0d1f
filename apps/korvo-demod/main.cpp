// korvo-demod: the air in, the ensemble out as ETI-NI.
//
//   korvo-demod [options] INPUT -o OUT.eti
//
// INPUT: an I/Q file (- for stdin), rtl-tcp://HOST:PORT or soapy://ARGS (rf/source/
// open_sample_source.h). The frames are written as they are decoded, so that an interrupted run
// leaves whole frames, and "-o -" writes them to stdout for a pipe: korvo-demod IN -o - |
// korvo-split -.
//
// Exit status: 0 done; 1 an error (one line on stderr: an input that cannot be opened, no DAB
// signal within the wait, a failed write); 2 a usage error; 128 + the signal number after
// SIGINT/SIGTERM/SIGHUP, the frames written until then kept; 141 when the reader of the output
// pipe went away.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "apps/common/iq_options.h"
#include "host/jobs/split_stats.h"
#include "host/jobs/stop_signal.h"
#include "input/transport/byte_transport.h"
#include "korvo_version.h"
#include "rf/receiver.h"
#include "rf/source/open_sample_source.h"
#include "rf/source/rtl_tcp_source.h"

using namespace korvo::host;

namespace {

struct DemodOptions {
    std::string input;
    std::string output;
    std::string statsPath;
    double waitSeconds = 10;
    double durationSeconds = -1;
    bool quiet = false;
    korvo::rf::SampleSourceOptions samples;
};

int Fail(const std::string& message) {
    std::fprintf(stderr, "korvo-demod: %s\n", message.c_str());
    return 1;
}

void Report(const std::string& line) {
    std::fprintf(stderr, "korvo-demod: %s\n", line.c_str());
}

// CLI11 reports its errors as exceptions; this keeps them inside the parser. -1: run on.
int Parse(int argc, char** argv, DemodOptions& o) {
    CLI::App app{
        "Demodulates a DAB ensemble (transmission mode I) from I/Q samples and writes it "
        "as ETI-NI.",
        "korvo-demod"};
    app.set_version_flag("--version", std::string("korvo-demod ") + KORVO_VERSION);
    app.add_option("INPUT", o.input,
                   "an I/Q file (- for stdin), rtl-tcp://HOST:PORT or soapy://ARGS")
        ->required();
    app.add_option("-o,--output", o.output, "the ETI-NI file, - for stdout")->required();
    app.add_option("--stats", o.statsPath, "JSON statistics to FILE, - for stdout");
    app.add_option("--wait", o.waitSeconds,
                   "seconds of signal in which the ensemble must be found (default 10)")
        ->check(CLI::Range(0.1, 86400.0));
    app.add_option("--duration", o.durationSeconds, "end after SECONDS of ETI-NI")
        ->check(CLI::Range(0.024, 1e9));
    korvo::apps::IqOptionValues iq;
    korvo::apps::AddIqOptions(app, iq, o.samples);
    app.add_flag("--reconnect", o.samples.tuner.reconnect,
                 "rtl-tcp: connect again when the server closes (0.5 s, doubling up to 8 s)");
    app.add_flag("-q,--quiet", o.quiet, "no summary line (errors still show)");
    app.get_formatter()->column_width(28);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    } catch (const CLI::CallForVersion&) {
        std::printf("korvo-demod %s\n", KORVO_VERSION);
        return 0;
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "korvo-demod: %s\n", e.what());
        return 2;
    }
    std::string error;
    if (!korvo::apps::ApplyIqOptions(iq, o.samples, &error)) {
        std::fprintf(stderr, "korvo-demod: %s\n", error.c_str());
        return 2;
    }
    if (o.samples.tuner.reconnect && o.input.rfind(korvo::rf::kRtlTcpScheme, 0) != 0) {
        std::fprintf(stderr, "korvo-demod: --reconnect applies to rtl-tcp:// inputs only\n");
        return 2;
    }
    if (o.output == "-" && o.statsPath == "-") {
        std::fprintf(stderr,
                     "korvo-demod: the frames and the statistics cannot both go to stdout\n");
        return 2;
    }
    return -1;
}

bool SameFile(const std::string& a, const std::string& b) {
    struct stat x {};
    struct stat y {};
    return a != "-" && b != "-" && ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 &&
           x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    DemodOptions o;
    if (const int parsed = Parse(argc, argv, o); parsed >= 0) {
        return parsed;
    }
    if (SameFile(o.input, o.output) || SameFile(o.input, o.statsPath)) {
        return Fail("refusing to write over the input " + o.input + "; choose another file");
    }
    if (o.output == "-" && isatty(STDOUT_FILENO) != 0) {
        return Fail("refusing to write ETI-NI to a terminal; give -o FILE or a pipe");
    }
    InstallStopHandlers();
    o.samples.tuner.report = Report;
    // Until the ensemble is found the wait ends in wall time too, for a live source that sends
    // nothing at all; from then on only a stop ends it.
    auto firstFrameDeadline = std::make_shared<std::atomic<std::int64_t>>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            (std::chrono::steady_clock::now() +
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                 std::chrono::duration<double>(o.waitSeconds)))
                .time_since_epoch())
            .count());
    o.samples.tuner.giveUp = [firstFrameDeadline] {
        const std::int64_t deadline = firstFrameDeadline->load();
        return korvo::input::TransportWaitsInterrupted() ||
               (deadline != 0 && std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                         .count() >= deadline);
    };
    std::string error;
    auto source = korvo::rf::OpenSampleSource(o.input, o.samples, &error);
    if (source == nullptr) {
        return Fail(error);
    }
    korvo::rf::ReceiverOptions receiverOptions;
    receiverOptions.noSignalSeconds = o.waitSeconds;
    korvo::rf::Receiver receiver(std::move(source), o.input, receiverOptions);

    // The output is created once the ensemble is there, so that a run without a signal leaves
    // nothing behind.
    korvo::rf::ReceiverStatus status = receiver.WaitForFrame();
    if (status == korvo::rf::ReceiverStatus::kNoSignal ||
        status == korvo::rf::ReceiverStatus::kEnd) {
        return Fail(receiver.NoSignalMessage());
    }
    if (status == korvo::rf::ReceiverStatus::kError) {
        return Fail(receiver.Error());
    }
    if (status == korvo::rf::ReceiverStatus::kStopped) {
        return StopRequested() ? 128 + StopSignal() : Fail(receiver.NoSignalMessage());
    }
    firstFrameDeadline->store(0);
    const int fd = o.output == "-"
                       ? STDOUT_FILENO
                       : ::open(o.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return Fail("cannot create " + o.output + ": " + std::strerror(errno));
    }
    const std::uint64_t maxFrames =
        o.durationSeconds > 0 ? static_cast<std::uint64_t>(std::ceil(o.durationSeconds / 0.024))
                              : UINT64_MAX;
    std::uint64_t frames = 0;
    int exitStatus = 0;
    korvo::rf::EtiFrame frame;
    while (frames < maxFrames) {
        if (StopRequested()) {
            exitStatus = 128 + StopSignal();
            break;
        }
        status = receiver.NextFrame(&frame);
        if (status == korvo::rf::ReceiverStatus::kStopped) {
            exitStatus = 128 + StopSignal();
            break;
        }
        if (status == korvo::rf::ReceiverStatus::kError) {
            exitStatus = Fail(receiver.Error());
            break;
        }
        if (status != korvo::rf::ReceiverStatus::kFrame) {
            break;  // the input ended
        }
        if (!WriteAll(fd, frame.data(), frame.size())) {
            exitStatus = errno == EPIPE
                             ? 128 + SIGPIPE
                             : Fail("cannot write " + o.output + ": " + std::strerror(errno));
            break;
        }
        ++frames;
    }
    if (fd != STDOUT_FILENO && ::close(fd) != 0 && exitStatus == 0) {
        exitStatus = Fail("cannot write " + o.output + ": " + std::strerror(errno));
    }
    const korvo::rf::RfStats rf = receiver.Stats();
    if (!o.statsPath.empty()) {
        if (!WriteDemodStats(o.input, o.output, frames, rf, o.statsPath, error) &&
            exitStatus == 0) {
            exitStatus = Fail(error);
        }
    }
    if (!o.quiet && exitStatus != 128 + SIGPIPE) {
        std::fprintf(stderr,
                     "korvo-demod: %llu ETI-NI frames (%.1f s) to %s; SNR %.1f dB, carrier offset "
                     "%+.0f Hz, clock offset %+.2f ppm, %llu sync losses, %llu of %llu FIBs "
                     "failed their CRC%s\n",
                     static_cast<unsigned long long>(frames), static_cast<double>(frames) * 0.024,
                     o.output == "-" ? "stdout" : o.output.c_str(), rf.snrDb, rf.carrierOffsetHz,
                     rf.clockOffsetPpm, static_cast<unsigned long long>(rf.syncLosses),
                     static_cast<unsigned long long>(rf.fibCrcFailures),
                     static_cast<unsigned long long>(rf.fibs),
                     exitStatus > 128 ? " (interrupted)" : "");
    }
    return exitStatus;
}
