#pragma once
// SIGINT and SIGTERM end a run cleanly: the handler only records the signal; the loops that
// stream super frames ask StopRequested() between frames, then finish the output as usual, so
// the WAV header is completed and every file is closed.

// Installs the handlers for SIGINT and SIGTERM (without SA_RESTART, so a blocking read of a pipe
// returns), and ignores SIGXFSZ, so that a file-size limit shows as a failed write.
void InstallStopHandlers();

// True once SIGINT or SIGTERM arrived.
bool StopRequested();

// The signal that arrived, or 0.
int StopSignal();
