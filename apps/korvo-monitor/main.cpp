// korvo-monitor: one ensemble watched live. Reads it from anything korvo-split reads, follows
// every service at once, and serves a page, a JSON API, change events, metrics and listening
// streams over HTTP (loopback unless told otherwise).

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "input/transport/input_address.h"
#include "korvo_version.h"
#include "serve/feed/ensemble_feed.h"
#include "serve/http/http_server.h"
#include "serve/listen/listen_hub.h"
#include "serve/state/monitor_state.h"

namespace {

int Fail(const std::string& message) {
    std::fprintf(stderr, "korvo-monitor: %s\n", message.c_str());
    return 1;
}

// Idle clients each hold a descriptor: take what the system allows.
void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "korvo-monitor: watch every service of a DAB ensemble live, in a browser and "
        "over an API"};
    std::string input;
    std::string listen = "127.0.0.1:8080";
    korvo::serve::FeedOptions feed;
    korvo::serve::MonitorSettings settings;
    bool noFec = false;
    // Four: a thread busy encoding Opus for its listeners leaves the API others to answer on.
    int threads = 4;
    app.add_option("INPUT", input,
                   "ETI-NI or EDI: a file, - for stdin, tcp://HOST:PORT, "
                   "udp://[BIND_ADDRESS]:PORT or udp://[SOURCE@]GROUP:PORT")
        ->required();
    app.add_option("--wait", feed.waitSeconds,
                   "how long to look for the ensemble on a live input (default 10 s)")
        ->check(CLI::Range(0.0, 86400.0));
    app.add_flag("--reconnect", feed.reconnect,
                 "tcp: connect again when the server closes (0.5 s, doubling up to 8 s)");
    app.add_option("--http", listen,
                   "[ADDR:]PORT to serve on (default 127.0.0.1:8080; port 0 picks a free one)");
    app.add_option("--speed", feed.speed,
                   "pace of a file: 1 real time (default), 2 twice as fast, 0 as fast as it reads")
        ->check(CLI::Range(0.0, 1000.0));
    app.add_flag("--loop", feed.loop, "start a file again at its end");
    app.add_option("--silence", settings.silenceSeconds,
                   "seconds below the silence level before a service is \"silent\" (default 10)")
        ->check(CLI::Range(0.1, 86400.0));
    app.add_option("--silence-level", settings.silenceLufs,
                   "the silence level in LUFS (default -60)")
        ->check(CLI::Range(-120.0, 0.0));
    app.add_flag("--no-fec", noFec, "no RS(120,110) correction");
    app.add_option("--threads", threads, "threads serving HTTP (default 4)")
        ->check(CLI::Range(1, 64));
    app.set_version_flag("--version", std::string("korvo-monitor ") + KORVO_VERSION);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    } catch (const CLI::CallForVersion&) {
        std::printf("korvo-monitor %s\n", KORVO_VERSION);
        return 0;
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "korvo-monitor: %s\n", e.what());
        return 2;
    }
    feed.input = input;
    feed.rsEnabled = !noFec;
    korvo::input::InputAddress address;
    std::string addressError;
    if (feed.reconnect && (!korvo::input::ParseInputAddress(input, &address, &addressError) ||
                           address.kind != korvo::input::InputKind::kTcp)) {
        std::fprintf(stderr, "korvo-monitor: --reconnect applies to tcp:// inputs only\n");
        return 2;
    }
    // Connection lines wait until the address is told, so that it stays the first line.
    std::mutex reportMutex;
    bool addressTold = false;
    std::vector<std::string> heldLines;
    feed.report = [&](const std::string& line) {
        std::lock_guard<std::mutex> lock(reportMutex);
        if (addressTold) {
            std::fprintf(stderr, "korvo-monitor: %s\n", line.c_str());
        } else {
            heldLines.push_back(line);
        }
    };

    korvo::serve::HttpOptions http;
    http.threads = threads;
    if (!korvo::serve::ParseHttpAddress(listen, &http.address, &http.port)) {
        std::fprintf(stderr, "korvo-monitor: --http takes [ADDR:]PORT, not %s\n", listen.c_str());
        return 2;
    }

    // Signals end the run from the main thread alone: every thread started below has them blocked.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    signal(SIGPIPE, SIG_IGN);
    RaiseDescriptorLimit();

    korvo::serve::MonitorState state(settings);
    std::string message;
    // The hub needs the number of services: open first, then make the hub the feed talks to.
    korvo::serve::EnsembleFeed probe(state, nullptr);
    if (!probe.Open(feed, &message)) {
        for (const std::string& line : heldLines) {
            std::fprintf(stderr, "korvo-monitor: %s\n", line.c_str());
        }
        return Fail(message);
    }
    korvo::serve::ListenHub hub(probe.Services());
    probe.SetTap(&hub);
    korvo::serve::HttpServer server(state, hub);
    if (!server.Listen(http, &message)) {
        return Fail(message);
    }
    const bool v6 = http.address.find(':') != std::string::npos;
    std::fprintf(stderr, "listening on http://%s%s%s:%u/\n", v6 ? "[" : "", http.address.c_str(),
                 v6 ? "]" : "", static_cast<unsigned>(server.Port()));
    {
        std::lock_guard<std::mutex> lock(reportMutex);
        addressTold = true;
        for (const std::string& line : heldLines) {
            std::fprintf(stderr, "korvo-monitor: %s\n", line.c_str());
        }
    }
    std::fflush(stderr);
    server.Start();
    probe.Start();

    int signal = 0;
    const auto start = std::chrono::steady_clock::now();
    while (true) {
        state.CheckStalled(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        timespec slice{0, 200'000'000};
        const int got = sigtimedwait(&stops, nullptr, &slice);
        if (got > 0) {
            signal = got;
            break;
        }
    }
    probe.Stop();
    probe.Join();
    state.Close();
    server.Stop();
    return signal == SIGINT ? 130 : signal == SIGTERM ? 143 : 0;
}
