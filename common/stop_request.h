// The process-wide request to stop: SIGINT, SIGTERM and SIGHUP set it (once InstallStopSignalHandlers
// has run), and the loops that read input check it, so that the run ends as it does when its
// input ends: worker, branches, server (with end of stream), source (with its child process and
// capture files), dump files. A second signal ends the process at once.
//
// Threading: every function may be called from any thread; the flag is a lock-free atomic and
// the signal handler does nothing else.
#pragma once

#include <cstdint>

namespace velkor {

// Installs the handlers for SIGINT, SIGTERM and SIGHUP. The first signal requests a stop; the second
// restores the default action and raises the signal again, ending the process at once.
void InstallStopSignalHandlers();

// True once a stop was requested (by a signal or by RequestStop).
bool StopRequested();
// The signal that requested the stop (SIGINT, ...), 0 when none did (no stop, or RequestStop).
int StopSignal();
void RequestStop();
// Forgets a request (tests only; a real run stops once).
void ClearStopRequest();

// Sleeps `ms` milliseconds (signals do not shorten it) but returns within 50 ms of a stop
// request; returns at once when one is already pending. Zero or a negative value returns at once.
void SleepUnlessStopped(int64_t ms);

}  // namespace velkor
