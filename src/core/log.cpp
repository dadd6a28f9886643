#include "core/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/local_file.h"
#include "core/outcome.h"
#include "core/strings.h"

namespace {

// Enough lines to show what was on the screen when the user asked for a file.
constexpr int SAVED_LOG_LINES = 24;
// Lines up to this length are saved without any allocation.
constexpr size_t STATIC_LENGTH = 128;

struct log_ln {
  char inline_text[STATIC_LENGTH + 1] = {};  // the line when it fits
  std::optional<std::string> heap_text;      // the line when it does not
  bool has_text = false;                     // false: the entry is empty

  const char *text() const { return heap_text ? heap_text->c_str() : inline_text; }
};

// The log is the process's: one stream, its saved lines and its flushing
// state, shared by every retrieval and reopened by the redirection signal,
// so log_init owns it and every message reaches it through logprintf.
FILE *logfp = nullptr;
// Read without the lock by a thread that holds its messages back (it only
// appends to its own block), written under it when the log is lost or closed.
std::atomic<bool> inhibit_logging = false;
// Read by the redirection signal's handler as well, on whichever thread
// the signal lands: lock-free atomics, never the lock.
std::atomic<int> save_context_p = 0;
int flush_log_p = 1;
int needs_flushing = 0;
log_ln log_lines[SAVED_LOG_LINES];
int log_line_current = -1;
int trailing_line = 0;
// Held by every entry point, so that retrievals running at once write whole
// messages, and a block whole; recursive because a fatal error reported
// while logging logs again.
std::recursive_mutex log_lock;
// The messages the calling thread holds back while it runs a retrieval
// beside others (none: it writes straight through).  Each thread has its
// own: a block belongs to the one retrieval that thread runs.
thread_local std::optional<std::string> held_block;
// The width of the status line on the terminal; 0 when none is shown.
size_t status_line_width = 0;
// The rows of the status block on the terminal; 0 when none is shown.
size_t status_block_rows = 0;
// Written by the signal handler, read by every thread that logs: lock-free
// atomics, which are safe in a handler and between threads alike.
std::atomic<int> redirect_request = 0;
std::atomic<const char *> redirect_request_signal_name = nullptr;

enum { RR_NONE = 0, RR_REQUESTED = 1, RR_DONE = 2 };

FILE *log_stream() { return logfp ? logfp : stderr; }

// Whether a message of this level shows in the current verbosity.
bool level_shown(log_options level) {
  switch (level) {
    case LOG_VERBOSE:
      return opt.verbose != 0;
    case LOG_NOTQUIET:
      return !opt.quiet;
    case LOG_NONVERBOSE:
      return !opt.verbose && !opt.quiet;
    default:
      return true;
  }
}

void free_log_line(log_ln &ln) {
  ln.heap_text.reset();
  ln.inline_text[0] = '\0';
  ln.has_text = false;
}

// Saves one chunk (at most one line, its newline last if any) into the ring.
void saved_append_1(const char *start, const char *end) {
  size_t len = end - start;
  if (len == 0)
    return;
  if (!trailing_line) {
    if (log_line_current == -1)
      log_line_current = 0;
    log_ln &ln = log_lines[log_line_current];
    free_log_line(ln);
    if (len <= STATIC_LENGTH) {
      std::memcpy(ln.inline_text, start, len);
      ln.inline_text[len] = '\0';
    } else {
      ln.heap_text.emplace(start, len);
    }
    ln.has_text = true;
  } else {
    log_ln &ln = log_lines[log_line_current];
    if (ln.heap_text) {
      ln.heap_text->append(start, len);
    } else {
      size_t old_len = std::strlen(ln.inline_text);
      if (old_len + len <= STATIC_LENGTH) {
        std::memcpy(ln.inline_text + old_len, start, len);
        ln.inline_text[old_len + len] = '\0';
      } else {
        std::string joined(ln.inline_text, old_len);
        joined.append(start, len);
        ln.heap_text = std::move(joined);
        ln.inline_text[0] = '\0';
      }
    }
    ln.has_text = true;
  }
  trailing_line = end[-1] != '\n';
  if (!trailing_line)
    log_line_current = (log_line_current + 1) % SAVED_LOG_LINES;
}

// Cuts the text into newline-terminated chunks for the ring.
void saved_append(const char *text, size_t len) {
  const char *end = text + len;
  while (text < end) {
    const char *nl = static_cast<const char *>(std::memchr(text, '\n', end - text));
    const char *chunk_end = nl ? nl + 1 : end;
    saved_append_1(text, chunk_end);
    text = chunk_end;
  }
}

// Moves to the first column of the block's top row.
void append_block_top(std::string &out) {
  out += '\r';
  if (status_block_rows > 1)
    out += "\033[" + std::to_string(status_block_rows - 1) + "A";
}

// Wipes a status line or block so that the next message starts on a clean line.
void clear_status_line() {
  if (status_block_rows > 0) {
    std::string out;
    append_block_top(out);
    out += "\033[J";
    std::fputs(out.c_str(), log_stream());
    status_block_rows = 0;
  }
  if (status_line_width == 0)
    return;
  FILE *fp = log_stream();
  std::fputc('\r', fp);
  for (size_t i = 0; i < status_line_width; ++i)
    std::fputc(' ', fp);
  std::fputc('\r', fp);
  status_line_width = 0;
}

void after_write() {
  if (flush_log_p)
    logflush();
  else
    needs_flushing = 1;
}

// Writes the saved lines to the log stream, oldest first, the unfinished one last.
void log_dump_context() {
  if (inhibit_logging || log_line_current == -1)
    return;
  FILE *fp = log_stream();
  int num = log_line_current;
  if (trailing_line)
    num = (num + 1) % SAVED_LOG_LINES;
  do {
    const log_ln &ln = log_lines[num];
    if (ln.has_text)
      std::fputs(ln.text(), fp);
    num = (num + 1) % SAVED_LOG_LINES;
  } while (num != log_line_current);
  if (trailing_line && log_lines[log_line_current].has_text)
    std::fputs(log_lines[log_line_current].text(), fp);
  std::fflush(fp);
}

// Moves the log to a fresh file when a signal asked for it.
void check_redirect_output() {
  if (redirect_request != RR_REQUESTED)
    return;
  redirect_request = RR_DONE;
  // The rows drawn for the terminal stay off the file.
  clear_status_line();
  // Created afresh, never through a link someone planted under that name.
  std::string name;
  int fd = unique_create("tuvo-log", name);
  int saved_errno = errno;
  if (fd < 0)
    name = unique_name("tuvo-log");
  std::fprintf(stderr, "\n%s received, redirecting output to `%s'.\n",
               redirect_request_signal_name.load(), name.c_str());
  FILE *fp = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
  if (fd >= 0 && !fp) {
    saved_errno = errno;
    ::close(fd);
  }
  if (fp) {
    logfp = fp;
    log_dump_context();
  } else {
    std::fprintf(stderr, "%s: %s; disabling logging.\n", name.c_str(), std::strerror(saved_errno));
    inhibit_logging = true;
  }
  save_context_p = 0;
}

// One formatting attempt; false asks for another with the grown buffer.
bool logvprintf(std::vector<char> &buffer, const char *fmt, va_list args) {
  FILE *fp = log_stream();
  if (!save_context_p) {
    std::vfprintf(fp, fmt, args);
    return true;
  }
  char local[STATIC_LENGTH];
  char *write_ptr = buffer.empty() ? local : buffer.data();
  size_t available = buffer.empty() ? sizeof local : buffer.size();
  int needed = std::vsnprintf(write_ptr, available, fmt, args);
  if (needed < 0) {
    buffer.resize(available * 2);
    return false;
  }
  if (static_cast<size_t>(needed) >= available) {
    buffer.resize(static_cast<size_t>(needed) + 1);
    return false;
  }
  saved_append(write_ptr, needed);
  std::fwrite(write_ptr, 1, needed, fp);
  return true;
}

// Formats into the calling thread's block.
void hold_vformat(const char *fmt, va_list args) {
  va_list measure;
  va_copy(measure, args);
  int needed = std::vsnprintf(nullptr, 0, fmt, measure);
  va_end(measure);
  if (needed <= 0)
    return;
  size_t old_size = held_block->size();
  held_block->resize(old_size + static_cast<size_t>(needed) + 1);
  std::vsnprintf(held_block->data() + old_size, static_cast<size_t>(needed) + 1, fmt, args);
  held_block->resize(old_size + static_cast<size_t>(needed));
}

void log_vformat(const char *fmt, va_list args) {
  if (held_block) {
    hold_vformat(fmt, args);
    return;
  }
  clear_status_line();
  std::vector<char> buffer;
  for (;;) {
    va_list attempt;
    va_copy(attempt, args);
    bool done = logvprintf(buffer, fmt, attempt);
    va_end(attempt);
    if (done)
      break;
  }
  after_write();
}

}  // namespace

void log_init(const char *file, int appendp) {
  std::lock_guard<std::recursive_mutex> hold(log_lock);
  if (file) {
    logfp = std::fopen(file, appendp ? "a" : "w");
    if (!logfp) {
      std::fprintf(stderr, "%s: %s\n", file, std::strerror(errno));
      std::exit(exit_status_of(failure_class::local_file));
    }
    return;
  }
  logfp = stderr;
  if (::isatty(STDERR_FILENO))
    save_context_p = 1;
}

void logputs(log_options level, const char *text) {
  if (held_block) {
    if (level_shown(level))
      held_block->append(text);
    return;
  }
  std::lock_guard<std::recursive_mutex> hold(log_lock);
  check_redirect_output();
  if (inhibit_logging || !level_shown(level))
    return;
  clear_status_line();
  FILE *fp = log_stream();
  size_t len = std::strlen(text);
  std::fwrite(text, 1, len, fp);
  if (save_context_p)
    saved_append(text, len);
  after_write();
}

bool log_shows(log_options level) { return level_shown(level); }

bool log_to_terminal() {
  std::lock_guard<std::recursive_mutex> hold(log_lock);
  return (!logfp || logfp == stderr) && redirect_request != RR_DONE && ::isatty(STDERR_FILENO);
}

void logprintf(log_options level, const char *fmt, ...) {
  std::unique_lock<std::recursive_mutex> hold(log_lock, std::defer_lock);
  if (!held_block) {
    hold.lock();
    check_redirect_output();
  }
  if (inhibit_logging || !level_shown(level))
    return;
  va_list args;
  va_start(args, fmt);
  log_vformat(fmt, args);
  va_end(args);
}

void debug_logprintf(const char *fmt, ...) {
  if (!opt.debug)
    return;
  std::unique_lock<std::recursive_mutex> hold(log_lock, std::defer_lock);
  if (!held_block) {
    hold.lock();
    check_redirect_output();
  }
  if (inhibit_logging)
    return;
  va_list args;
  va_start(args, fmt);
  log_vformat(fmt, args);
  va_end(args);
}

void logflush() {
  std::lock_guard<std::recursive_mutex> hold(log_lock);
  if (!inhibit_logging)
    std::fflush(log_stream());
  needs_flushing = 0;
}

void log_set_flush(int flush) {
  if (held_block)
    return;
  std::lock_guard<std::recursive_mutex> hold(log_lock);
  if (flush == flush_log_p)
    return;
  if (flush && needs_flushing)
    logflush();
  flush_log_p = flush;
}

int log_set_save_context(int savep) {
  std::lock_guard<std::recursive_mutex> hold(log_lock);
  int old = save_context_p;
  save_context_p = savep;
  return old;
}

void log_request_redirect_output(const char *signal_name) {
  redirect_request_signal_name = signal_name;
  if (redirect_request == RR_NONE && save_context_p)
    redirect_request = RR_REQUESTED;
}

void log_close() {
  std::lock_guard<std::recursive_mutex> hold(log_lock);
  clear_status_line();
  // Standard error belongs to the process, not to the log: later
  // diagnostics (and the sanitizers' reports) still need it.
  if (logfp && logfp != stderr)
    std::fclose(logfp);
  else if (logfp)
    std::fflush(logfp);
  logfp = nullptr;
  inhibit_logging = true;
  save_context_p = 0;
  for (log_ln &ln : log_lines)
    free_log_line(ln);
  log_line_current = -1;
  trailing_line = 0;
}

void log_status_line(log_options level, const char *line) {
  std::lock_guard<std::recursive_mutex> hold(log_lock);
  check_redirect_output();
  if (inhibit_logging || !level_shown(level))
    return;
  FILE *fp = log_stream();
  std::fputc('\r', fp);
  std::fputs(line, fp);
  std::fflush(fp);
  status_line_width = std::strlen(line);
}

void log_status_block(log_options level, const std::vector<std::string> &lines) {
  std::lock_guard<std::recursive_mutex> hold(log_lock);
  check_redirect_output();
  if (inhibit_logging || !level_shown(level) || lines.empty())
    return;
  std::string out;
  if (status_block_rows > 0)
    append_block_top(out);
  for (size_t i = 0; i < lines.size(); ++i) {
    // Each row starts at the first column itself: a raw terminal moves
    // down on a newline without returning.
    out += i == 0 ? "\r" : "\n\r";
    out += lines[i];
    out += "\033[K";
  }
  // Rows a longer block left below.
  out += "\033[J";
  FILE *fp = log_stream();
  std::fputs(out.c_str(), fp);
  std::fflush(fp);
  status_block_rows = lines.size();
}

void log_hold_begin() {
  if (!held_block)
    held_block.emplace();
}

void log_hold_end() {
  if (!held_block)
    return;
  std::string text = std::move(*held_block);
  held_block.reset();
  if (text.empty())
    return;
  std::lock_guard<std::recursive_mutex> hold(log_lock);
  logputs(LOG_ALWAYS, text.c_str());
}
