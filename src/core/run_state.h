// What one run of the program counts and holds open across its retrievals.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>

#include "core/outcome.h"

struct hsts_store;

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
  FILE *events = nullptr;                // the --events stream; none without one
  int retrievals = 0;                    // URLs retrieved to their end (after their retries)
  int failed_retrievals = 0;             // of those, the ones that failed
  // Failures per class (indexed by the class's value): those of the
  // retrievals and those of the run itself (an unreadable input file).
  std::array<int, FAILURE_CLASSES> failures{};
  // The HSTS store the driver made for the run (it has a lock of its own and
  // outlives every retrieval); none with HSTS off.
  hsts_store *hsts = nullptr;
};

// The run's record.  The driver owns it: it opens the output document into
// it before the first retrieval, prints its totals and closes the stream at
// the end (cleanup); the retrieval layers only add to its counters.  It is
// the one record every retrieval of a run shares, so retrievals running at
// once must update it under one lock.  A test starts afresh by assigning
// run_state{}.
extern run_state current_run;
// The lock of current_run's counters, tally and digest_servers, taken by whoever
// reads or updates them while retrievals may run at once.  Kept beside the
// record rather than in it so that a test can still assign run_state{}.
extern std::mutex current_run_lock;

// Counts one retrieval of the run (failed unless c is none) in the tally,
// under current_run_lock.
void tally_retrieval(failure_class c);
// Counts a failure of the run that is no retrieval's (an input file that
// cannot be read, the quota), under current_run_lock.
void tally_run_failure(failure_class c);
// The most severe class the tally counts a failure of; none without one.
failure_class tally_worst_class();
// The exit status the tally calls for: that of its most severe class.
int tally_exit_status();
