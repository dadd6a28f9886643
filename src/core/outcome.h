// How a retrieval ended, beyond its status code: the class of its failure
// (which decides the exit status), the reason told to the user, the HTTP
// status and the bytes it wrote.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/status.h"

// The classes of failure, each valued at the exit status that reports it.
enum class failure_class : int {
  none = 0,        // success
  generic = 1,     // a failure of no other class (a redirection cycle, a bad URL, the quota)
  usage = 2,       // a command line or option value the program refuses
  local_file = 3,  // a local file that cannot be created, written or read
  network = 4,     // name lookup, refused or failed connection, time-out, reset
  tls = 5,         // TLS handshake or certificate
  auth = 6,        // credentials refused (HTTP 401/407, FTP login)
  protocol = 7,    // a server that breaks the protocol (malformed head, bad reply)
  server = 8,      // a server's error answer (HTTP 4xx/5xx, FTP 5xx, no such file)
};
constexpr int FAILURE_CLASSES = 9;

// The exit status that reports the class.
constexpr int exit_status_of(failure_class c) { return static_cast<int>(c); }
// Whether a outranks b when one run meets both: usage, local file, TLS,
// authentication, network, protocol, server answer, generic, none.
bool more_severe(failure_class a, failure_class b);
// The class of a retrieval that ended with status s (none for success);
// generic for the statuses whose class only the retrieval knows
// (RETRIEVAL_FAILED, TRIES_EXHAUSTED).
failure_class status_class(status_t s);
// The class of a final HTTP answer that is not a success: auth for 401 and
// 407, protocol for an unreadable status line (code -1), else server.
failure_class http_status_class(int code);
// Why a retrieval ended with status s, in a few words ("Connection refused").
const char *status_reason(status_t s);

// What the retrieval running on a thread learns as its attempts fail.
struct retrieval_outcome {
  std::optional<int> http_status;  // the status code of the last HTTP answer; none before one
  failure_class failure = failure_class::none;  // the class of the last failed attempt
  std::string reason;              // why the last attempt failed; empty when none did
  bool reported = false;           // the failure's URL and reason are already in a non-verbose line
  int64_t bytes = 0;               // bytes this retrieval saved (files or the output document)
  bool not_started = false;        // a stop request came first: nothing was tried, nothing is reported
};

// The outcome of the retrieval this thread runs.  Per thread because one
// retrieval runs from start to end on one thread, and the loops that learn
// why it failed lie several calls below the dispatcher that reports it.
// The dispatcher resets it (by assignment) when a retrieval starts.
retrieval_outcome &this_retrieval();
// Notes a failed attempt: its class and reason from the status, with the
// system error text when the status comes from a failed call (saved_errno
// not 0).  A refused tunnel takes the class of the proxy's status, when
// the exchange recorded it as http_status.
void note_failed_attempt(status_t status, int saved_errno);
// Notes a failed attempt whose class and reason the caller knows.
void note_failure(failure_class c, std::string reason);
