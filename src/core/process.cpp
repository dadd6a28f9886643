/*
 * Supplies process-level helpers: a steady-clock millisecond stopwatch, detaching into the
 * background once a log file is settled, the terminal size read on standard error, a lock-guarded
 * lazily seeded random source, and the home directory lookup.
 */
#include "core/process.h"

#include <pwd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/local_file.h"
#include "core/options.h"
#include "core/outcome.h"

// ---- Timer ------------------------------------------------------------------

wtimer wtimer_allocate() { return wtimer{}; }

wtimer wtimer_new() {
  wtimer timer;
  wtimer_reset(timer);
  return timer;
}

void wtimer_reset(wtimer &timer) { timer.start = std::chrono::steady_clock::now(); }

int64_t wtimer_elapsed(const wtimer &timer) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - timer.start)
                .count();
  return ms < 0 ? 0 : static_cast<int64_t>(ms);
}

int wtimer_granularity() { return 1; }

// ---- Process and terminal ---------------------------------------------------

void fork_to_background(options &settings) {
  bool chosen_here = false;
  if (!settings.logfile || settings.logfile->empty()) {
    // Created exclusively so that a link planted at the name cannot send the
    // log somewhere else; the log reopens the file by its name.
    std::string chosen;
    int fd = unique_create("tuvo-log", chosen);
    if (fd < 0) {
      std::fprintf(stderr, "%s: %s\n", "tuvo-log", std::strerror(errno));
      std::exit(exit_status_of(failure_class::local_file));
    }
    close(fd);
    settings.logfile = chosen;
    chosen_here = true;
  }
  // Flushed before fork so that text still buffered is not written a second time from the child's
  // copy of the buffers.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  // Only the parent takes this branch; it reports and exits 0, leaving the child (pid 0) to carry
  // on.
  if (pid > 0) {
    std::printf("Continuing in background, pid %d.\n", static_cast<int>(pid));
    if (chosen_here)
      std::printf("Output will be written to `%s'.\n", settings.logfile->c_str());
    std::exit(0);
  }
  // The child leaves the parent's session and its controlling terminal, then points its standard
  // streams at /dev/null; if any of them fails to reopen, the child exits with 1.
  setsid();
  if (!std::freopen("/dev/null", "r", stdin) || !std::freopen("/dev/null", "w", stdout) ||
      !std::freopen("/dev/null", "w", stderr))
    std::exit(1);
}

int determine_screen_width() {
  if (opt.logfile)
    return 0;
  struct winsize wsz;
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &wsz) < 0)
    return 0;
  return wsz.ws_col;
}

int determine_screen_height() {
  struct winsize wsz;
  if (opt.logfile || ioctl(STDERR_FILENO, TIOCGWINSZ, &wsz) < 0)
    return 0;
  return wsz.ws_row;
}

int random_number(int max) {
  // The C generator is the process's; it is seeded once, by its first user,
  // and drawn from under one lock by retrievals running at once.
  static std::mutex generator_lock;
  static int seeded = 0;
  std::lock_guard<std::mutex> hold(generator_lock);
  if (!seeded) {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    seeded = 1;
  }
  double r = std::rand();
  // Dividing rand() by 2^31 gives a fraction below 1 where RAND_MAX is 2^31 - 1; for example, r =
  // 1073741824 with max 10 gives 5.
  return static_cast<int>(max * r / 2147483648.0);
}

std::optional<std::string> home_dir() {
  // $HOME is tried first, so the environment overrides the directory in the password entry.
  if (const char *home = std::getenv("HOME"))
    return home;
  if (const passwd *pw = ::getpwuid(::getuid()))
    return pw->pw_dir;
  return std::nullopt;
}
