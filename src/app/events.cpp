/*
 * Writes the run's events as one JSON object per line to the stream chosen by opt.events: "-"
 * means standard output, any other name a file opened for writing. events_open stores that stream
 * in current_run.events, and the done and summary writers do nothing while it is null. write_line
 * holds a lock for each write and flushes it. events_close clears the pointer, so writes made
 * after it are dropped.
 */
#include "app/events.h"

#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/json.h"
#include "core/options.h"
#include "core/run_state.h"

namespace {

// Taken around each line's one write, so that the lines of workers
// finishing at once never interleave.  Apart from current_run_lock: no
// worker waits on a write to count its retrieval.
std::mutex events_lock;

// Seconds come from strftime and milliseconds are appended after them, so tv_usec 123456 ends the
// text with ".123Z".
std::string rfc3339_now() {
  timeval now;
  gettimeofday(&now, nullptr);
  tm utc;
  gmtime_r(&now.tv_sec, &utc);
  char text[32];
  size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(now.tv_usec / 1000));
  return text;
}

std::string json_text_or_null(const std::optional<std::string> &text) {
  return text ? json_string(*text) : "null";
}

// Flushing each line lets a reader of the stream see every event as soon as it is written.
void write_line(const std::string &line) {
  if (!current_run.events)
    return;
  std::lock_guard<std::mutex> hold(events_lock);
  std::fwrite(line.data(), 1, line.size(), current_run.events);
  std::fflush(current_run.events);
}

}  // namespace

bool events_open() {
  // Without the option this still succeeds, and the stream stays null.
  if (!opt.events)
    return true;
  const std::string &name = *opt.events;
  if (name == "-") {
    current_run.events = stdout;
    return true;
  }
  current_run.events = std::fopen(name.c_str(), "w");
  if (current_run.events)
    return true;
  // errno is saved before fprintf, which may change it.
  int error = errno;
  std::fprintf(stderr, "%s: %s\n", name.c_str(), std::strerror(error));
  return false;
}

void events_write_done(const done_event &e) {
  if (!current_run.events)
    return;
  // Optional fields that are empty become JSON null.
  std::string line = "{\"event\": \"done\", \"url\": " + json_string(e.url) +
                     ", \"ok\": " + (e.ok ? "true" : "false") +
                     ", \"file\": " + json_text_or_null(e.file) +
                     ", \"bytes\": " + std::to_string(e.bytes) +
                     ", \"http_status\": " + (e.http_status ? std::to_string(*e.http_status) : "null") +
                     ", \"error\": " + json_text_or_null(e.error) +
                     ", \"time\": " + json_string(rfc3339_now()) + "}\n";
  write_line(line);
}

void events_write_summary(const summary_event &e) {
  if (!current_run.events)
    return;
  // ok is written as a number here, while the done line writes true or false.
  std::string line = "{\"event\": \"summary\", \"ok\": " + std::to_string(e.ok) +
                     ", \"failed\": " + std::to_string(e.failed) +
                     ", \"bytes\": " + std::to_string(e.bytes) +
                     ", \"exit_status\": " + std::to_string(e.exit_status) + "}\n";
  write_line(line);
}

void events_close() {
  if (!current_run.events)
    return;
  // Standard output is only flushed, never closed.
  if (current_run.events == stdout)
    std::fflush(stdout);
  else
    std::fclose(current_run.events);
  current_run.events = nullptr;
}
