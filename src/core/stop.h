// A request to stop the run, made by SIGINT or SIGTERM.  The handler only
// records it; the waits and the body copies see it between reads and end
// the transfer with the file a valid prefix, the retrieval loops stop
// retrying and taking new URLs, and the driver exits with 128 + the signal.
#pragma once

// Records sig as the run's stop request and wakes every wait at once.
// Async-signal-safe, for the handler.  A second request ends the process
// immediately with 128 + sig.
void stop_request(int sig);

// The signal that asked the run to stop, or 0 when none did.
int stop_signal();

// True once a stop was requested.
inline bool stop_requested_p() { return stop_signal() != 0; }

// A descriptor that turns readable (and stays so) once a stop is requested,
// for polls to watch beside their socket; -1 before stop_prepare.
int stop_wake_fd();

// Makes the wake descriptor; called once by the driver before the handlers
// are installed.
void stop_prepare();

// Sleeps msecs milliseconds, or less when a stop is requested meanwhile.
void stop_aware_sleep(long long msecs);
