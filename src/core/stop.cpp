#include "core/stop.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>

namespace {

// Process-wide because a signal handler can only reach globals; written by
// the handler, read by every thread.
std::atomic<int> requested_signal{0};
// The pipe whose read end wakes the polls: its write end gets one byte on
// the first request, and nobody ever reads it.
int wake_pipe[2] = {-1, -1};

long long steady_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void stop_request(int sig) {
  int saved_errno = errno;
  int none = 0;
  if (!requested_signal.compare_exchange_strong(none, sig))
    _exit(128 + sig);
  if (wake_pipe[1] >= 0) {
    char byte = 1;
    ssize_t ignored = write(wake_pipe[1], &byte, 1);
    (void)ignored;
  }
  errno = saved_errno;
}

int stop_signal() { return requested_signal.load(std::memory_order_relaxed); }

int stop_wake_fd() { return wake_pipe[0]; }

void stop_prepare() {
  if (wake_pipe[0] < 0 && pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
    wake_pipe[0] = wake_pipe[1] = -1;
}

void stop_aware_sleep(long long msecs) {
  long long end = steady_ms() + msecs;
  // Bounded by the deadline: each round sleeps what is left of it.
  for (long long left = msecs; left > 0 && !stop_requested_p(); left = end - steady_ms()) {
    pollfd p{stop_wake_fd(), POLLIN, 0};
    poll(&p, p.fd >= 0 ? 1 : 0, static_cast<int>(left > INT_MAX ? INT_MAX : left));
  }
}
