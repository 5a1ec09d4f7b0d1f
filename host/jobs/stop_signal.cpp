#include "host/jobs/stop_signal.h"

#include <signal.h>

#include <atomic>
#include <csignal>

#include "input/transport/byte_transport.h"

namespace korvo::host {

namespace {

// Written by the handler on whichever thread takes the signal, read by the host's thread.
std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free flag");

extern "C" void OnStopSignal(int signal) {
    stopSignal = signal;
    korvo::input::InterruptTransportWaits();
}

}  // namespace

void InstallStopHandlers() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    for (const int stop : {SIGINT, SIGTERM, SIGHUP}) {
        // A signal ignored on the way in stays ignored: nohup, or a background job of a shell.
        struct sigaction inherited {};
        if (sigaction(stop, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) {
            continue;
        }
        sigaction(stop, &action, nullptr);
    }
    // Past a file-size limit a write should fail with EFBIG, and to a closed pipe with EPIPE:
    // either ends the run with every output completed, rather than kill the program.
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
}

bool StopRequested() {
    return stopSignal != 0;
}

int StopSignal() {
    return stopSignal;
}

namespace {

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

StopSignalRouting::StopSignalRouting() {
    const sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, &saved);
}

StopSignalRouting::~StopSignalRouting() {
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

void AcceptStopSignalsOnThisThread() {
    const sigset_t set = StopSignals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void PollStopSignals() {
    const sigset_t set = StopSignals();
    const timespec now{0, 0};
    const int signal = sigtimedwait(&set, nullptr, &now);
    if (signal > 0) {
        stopSignal = signal;
        korvo::input::InterruptTransportWaits();
    }
}

}  // namespace korvo::host
