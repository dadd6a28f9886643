// What one run of the program counts and holds open across its retrievals.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>

struct run_state {
  uint64_t downloaded = 0;               // bytes of the files saved; UINT64_MAX once it wrapped
  bool downloaded_overflow = false;      // set once downloaded has wrapped
  int downloaded_files = 0;              // files saved
  FILE *output_document = nullptr;       // the output document's stream; none when files are written
  bool output_document_regular = false;  // the output document is a regular file (it can be truncated)
  // -c with one URL and no recursion: the output document holds that one
  // document from its first byte, and is continued from its size like any
  // local file.
  bool output_document_whole = false;
  // The servers ("host:port") that asked for Digest during this run: the
  // password is not sent to them in the clear again, not even before their
  // challenge.
  std::set<std::string> digest_servers;
};

// The run's record.  The driver owns it: it opens the output document into
// it before the first retrieval, prints its totals and closes the stream at
// the end (cleanup); the retrieval layers only add to its counters.  It is
// the one record every retrieval of a run shares, so retrievals running at
// once must update it under one lock.  A test starts afresh by assigning
// run_state{}.
extern run_state current_run;
// The lock of current_run's counters and digest_servers, taken by whoever
// reads or updates them while retrievals may run at once.  Kept beside the
// record rather than in it so that a test can still assign run_state{}.
extern std::mutex current_run_lock;
