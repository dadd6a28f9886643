// The millisecond timer, going to the background, the terminal width and
// random numbers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

struct options;

// ---- Timer ------------------------------------------------------------------

// A millisecond stopwatch on the monotonic clock, so that setting the system
// clock never makes an elapsed time negative.
struct wtimer {
  std::chrono::steady_clock::time_point start;  // clock reading at the last reset
};

// A timer that has not been started; wtimer_reset it before reading it.
wtimer wtimer_allocate();
// A timer started now.
wtimer wtimer_new();
// (Re)starts the timer.
void wtimer_reset(wtimer &timer);
// Milliseconds since the last reset; never negative.
int64_t wtimer_elapsed(const wtimer &timer);
// The smallest measurable interval in milliseconds: 1.
int wtimer_granularity();

// ---- Process and terminal ---------------------------------------------------

// Forks; the parent reports the child's pid (and the chosen log file) and
// exits 0; the child starts a new session with its standard streams on
// /dev/null and returns.  Without a log file setting, "tuvo-log" or the first
// free numbered variant is created exclusively and becomes settings.logfile
// (start-up: the driver passes the writable settings).
void fork_to_background(options &settings);
// Columns of the terminal on standard error; 0 with a log file or on failure.
int determine_screen_width();
// The terminal's rows (on standard error); 0 when unknown.
int determine_screen_height();
// A number from 0 to max - 1 (the generator is seeded on first use).
int random_number(int max);
// The user's home directory ($HOME, else the password entry), or none.
std::optional<std::string> home_dir();
