// The log facility: levelled messages to the log stream (a file or standard
// error), with the last lines kept while the log is a terminal so that a
// signal can move the output to a file without losing context.
#pragma once

#include <string>
#include <vector>

#include "core/options.h"

enum log_options : unsigned {
  LOG_VERBOSE = 0,     // shown with the verbose setting
  LOG_NOTQUIET = 1,    // shown unless quiet
  LOG_NONVERBOSE = 2,  // shown only when neither verbose nor quiet
  LOG_ALWAYS = 3,      // always shown
};

#define TUVO_PRINTF(f, a) __attribute__((format(printf, f, a)))

// Opens FILE (appended to when APPENDP, else truncated) as the log, or with
// none logs to standard error and, on a terminal, keeps the last 24 lines.
// Ends the program with status 1 when the file cannot be opened.
void log_init(const char *file, int appendp);
// Whether LEVEL shows in the current verbosity: what only such messages
// would show need not be worked out otherwise.
bool log_shows(log_options level);
// Whether the log goes to a terminal (standard error, not moved to a file
// by a signal): rows can be redrawn in place there.
bool log_to_terminal();
// Writes TEXT unchanged when LEVEL shows in the current verbosity.
void logputs(log_options level, const char *text);
// Writes a printf-style message when LEVEL shows in the current verbosity.
void logprintf(log_options level, const char *fmt, ...) TUVO_PRINTF(2, 3);
// Writes a printf-style message when the debug setting is on.
void debug_logprintf(const char *fmt, ...) TUVO_PRINTF(1, 2);
// Flushes the log stream.
void logflush();
// 0 defers flushing until it is turned back on with 1 (which flushes once).
void log_set_flush(int flush);
// Switches saving of terminal lines; returns the previous setting.
int log_set_save_context(int savep);
// Signal-safe: asks the next log write to move the log to a fresh
// "tuvo-log" file (only while the log is a terminal, at most once per run).
void log_request_redirect_output(const char *signal_name);
// Draws a status line that stays on the terminal's last line: written at
// once (never held back, never saved), and wiped before the next message
// so that messages never run into it.  Shown when LEVEL is.
void log_status_line(log_options level, const char *line);
// The same for several rows at once, for terminals only: LINES, each
// narrower than the terminal, are drawn over the block drawn before (the
// cursor moved up to its top, every row cleared to its end) and the block
// is wiped before the next message.
void log_status_block(log_options level, const std::vector<std::string> &lines);
// From log_hold_begin to log_hold_end, the messages of the calling thread
// (those its verbosity shows) are held back and then written at once, whole,
// between the messages of other threads: a retrieval running beside others
// keeps its lines together.  A second begin before the end changes nothing.
void log_hold_begin();
void log_hold_end();
// Holds the calling thread's messages for its lifetime when `active`.
struct log_hold {
  bool active;
  explicit log_hold(bool hold) : active(hold) {
    if (active)
      log_hold_begin();
  }
  ~log_hold() {
    if (active)
      log_hold_end();
  }
  log_hold(const log_hold &) = delete;
  log_hold &operator=(const log_hold &) = delete;
};
// Closes the log (standard error stays open); nothing is logged afterwards.
void log_close();

// Debug tracing: DEBUGP(("fmt", args)) costs one test when debug is off.
#define DEBUGP(args) \
  do {               \
    if (opt.debug)   \
      debug_logprintf args; \
  } while (0)
