#pragma once
// SIGINT, SIGTERM and SIGHUP end a run cleanly: the handler only records the signal; the loops
// that stream super frames ask StopRequested() between frames, then finish the output as usual,
// so the WAV header is completed, the M4A gets its index and every file is closed. SIGPIPE is
// ignored: a closed output pipe shows as a failed write (EPIPE), which ends the run the same way.

#include <signal.h>

namespace korvo::host {

// Installs the handlers for SIGINT, SIGTERM and SIGHUP (without SA_RESTART, so a blocking read of
// a pipe or a socket returns), and ignores SIGXFSZ and SIGPIPE, so that a file-size limit and a
// closed pipe show as failed writes.
void InstallStopHandlers();

// True once SIGINT, SIGTERM or SIGHUP arrived.
bool StopRequested();

// The signal that arrived, or 0.
int StopSignal();

// While one lives, SIGINT, SIGTERM and SIGHUP are blocked on the thread that made it and on the
// threads it starts, and go instead to a thread that called AcceptStopSignalsOnThisThread: the
// graph's streaming thread, so that a read of a stalled pipe returns there. Signals that arrive
// while no thread accepts them stay pending until PollStopSignals records them, or until the router
// goes (the old mask comes back and the handler runs).
class StopSignalRouting {
  public:
    StopSignalRouting();
    ~StopSignalRouting();
    StopSignalRouting(const StopSignalRouting&) = delete;
    StopSignalRouting& operator=(const StopSignalRouting&) = delete;

  private:
    sigset_t saved;
};

void AcceptStopSignalsOnThisThread();

// Records a stop signal pending on a thread that blocks it; then StopRequested() is true.
void PollStopSignals();

}  // namespace korvo::host
