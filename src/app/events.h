// The --events stream: one JSON object per line, written and flushed as
// each retrieval ends, so that another program can follow a long run.
// Texts are valid UTF-8 JSON whatever the servers sent (json_string);
// times are RFC 3339 UTC with milliseconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// One URL retrieved, after its retries.
struct done_event {
  std::string url;                   // as the log shows it: the password masked
  bool ok = false;
  std::optional<std::string> file;   // the local name the log gives; none when nothing was saved
  int64_t bytes = 0;                 // bytes saved by this retrieval
  std::optional<int> http_status;    // the last HTTP answer's status; none without one
  std::optional<std::string> error;  // why it failed; none on success
};

// The run's last line.
struct summary_event {
  int ok = 0;           // retrievals that succeeded
  int failed = 0;       // retrievals that failed
  uint64_t bytes = 0;   // bytes saved by the whole run
  int exit_status = 0;  // the status the process exits with
};

// Opens the file the events setting names ("-": standard output) as
// current_run.events.  The system error for the name on standard error and
// false when it cannot be opened.
bool events_open();
// Writes the line of one retrieval; nothing without an events stream.
void events_write_done(const done_event &e);
// Writes the summary line; nothing without an events stream.
void events_write_summary(const summary_event &e);
// Closes the events stream (standard output stays open).
void events_close();
