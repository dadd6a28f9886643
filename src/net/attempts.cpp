/*
 * Helpers the retrieval loop calls around each attempt: announcing it, deciding whether a failed
 * status is worth another try, finding where a resumed download continues, and judging and
 * recording how the body copy ended. When the run writes into one output document, offsets are
 * measured from where the current retrieval began in it. output_document_position gives that
 * start, restart_output_document cuts the document back to it, and local_restart_offset counts the
 * bytes past it. Without an output document, writes go to the name from write_target, which may be
 * a part file that put_document_in_place later hands to put_part_in_place.
 */
#include "net/attempts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/files.h"
#include "core/local_file.h"
#include "core/log.h"
#include "core/options.h"
#include "core/progress.h"
#include "core/run_state.h"
#include "core/stop.h"
#include "net/transfer.h"
#include "url/url.h"

void report_attempt_start(const std::string &time_text, const url &u, int count,
                          const std::string &shown) {
  if (opt.verbose <= 0)
    return;
  // Eight spaces fill the slot on a first try, the same width as "(try:%2d)", so every attempt
  // line lines up.
  char tries_text[32] = "        ";
  if (count > 1)
    std::snprintf(tries_text, sizeof tries_text, "(try:%2d)", count);
  logprintf(LOG_VERBOSE, "--%s--  %s\n  %s => `%s'\n", time_text.c_str(), url_string(u, true).c_str(),
            tries_text, shown.c_str());
}

namespace {

// The output document when it is a regular file, with its status.
bool regular_output_document(struct stat &st) {
  FILE *out = current_run.output_document;
  // "-" means standard output, which never counts as a regular file even when redirected to one;
  // st is filled only when fstat is reached.
  return out && opt.outputdocument != "-" && fstat(fileno(out), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

int64_t output_document_position() {
  struct stat st;
  // A retrieval that is not appended to a regular output document starts at offset 0.
  if (!regular_output_document(st) || current_run.output_document_whole)
    return 0;
  std::fflush(current_run.output_document);
  off_t position = ftello(current_run.output_document);
  // A failed ftello (negative) also falls back to 0.
  return position < 0 ? 0 : position;
}

bool output_document_unrewindable() {
  struct stat st;
  // True only when an output document exists but cannot be cut back and sought, so a resume must
  // continue exactly where it stopped.
  return current_run.output_document && !regular_output_document(st);
}

void restart_output_document(FILE *out, int64_t start) {
  if (opt.outputdocument == "-")
    return;
  std::fflush(out);
  struct stat st;
  // Pipes, terminals and standard output are left as they are.
  if (fstat(fileno(out), &st) != 0 || !S_ISREG(st.st_mode))
    return;
  // Only cut what is there: truncating a file that is already that short
  // costs nothing here, but makes ext4 flush the whole file on close.
  if (st.st_size > start && ftruncate(fileno(out), start) != 0)
    return;
  fseeko(out, start, SEEK_SET);
  // Clears the end-of-file and error flags so the next copy starts with a clean stream.
  clearerr(out);
}

int64_t local_restart_offset(const std::string &local_name, int64_t output_start) {
  // Without an output document, the offset is the size of whatever file writes go to, part file or
  // final name.
  if (!current_run.output_document)
    return regular_file_size(write_target(local_name));
  struct stat st;
  if (!regular_output_document(st))
    return 0;
  std::fflush(current_run.output_document);
  if (fstat(fileno(current_run.output_document), &st) != 0)
    return 0;
  // Example: the document is 5000 bytes and this retrieval began at 3000, so it resumes at 2000; a
  // document no longer than its start gives 0.
  return st.st_size > output_start ? st.st_size - output_start : 0;
}

std::string write_target(const std::string &name) {
  if (!written_through_part(name))
    return name;
  std::string part = part_file_name(name);
  // With alwaysrest, an existing final name and no part file, writes continue in the final name;
  // otherwise in the part file.
  if (!opt.alwaysrest || file_exists_p(part) || !file_exists_p(name))
    return part;
  return name;
}

int put_document_in_place(const std::string &name, bool rotate) {
  // Returns 0 with nothing moved when output goes to the output document or writes already go to
  // the final name.
  if (current_run.output_document || write_target(name) == name)
    return 0;
  if (opt.backups && rotate)
    rotate_backups(name);
  return put_part_in_place(name);
}

bool retryable_status(status_t status) {
  switch (status) {
    case CONNECT_FAILED:
    case HEADER_EOF:
    case HEADER_READ_FAILED:
    case RANGE_MISMATCH:
    case WRITE_FAILED:
    case SOCKET_FAILED:
    case PORT_LOOKUP_FAILED:
    case BIND_FAILED:
    case LISTEN_FAILED:
    case ACCEPT_FAILED:
    case FTP_LOGIN_REFUSED:
    case FTP_PORT_REFUSED:
    case FTP_BAD_TYPE:
    case FTP_BAD_REPLY:
    case FTP_SERVER_ERROR:
    case FTP_TRANSFER_INTERRUPTED:
      return true;
    // Every status not listed here, and refusal without retry_connrefused, ends the retrieval.
    case CONNECT_REFUSED:
      // A server that is restarting refuses for a moment: the user may
      // choose to wait for it.
      return opt.retry_connrefused != 0;
    default:
      return false;
  }
}

bool another_try_allowed(int count) {
  if (stop_requested_p()) {
    printwhat(1, 1);
    return false;
  }
  printwhat(count, opt.tries);
  // opt.tries of 0 means unlimited; with 3, counts 1 and 2 may try again and count 3 may not.
  return opt.tries == 0 || count < opt.tries;
}

std::optional<local_copy> find_local_copy(const std::string &name) {
  std::vector<std::string> candidates;
  // The ".orig" copy is checked first; the first candidate that exists supplies its name, mtime
  // and size.
  if (opt.backupconverted)
    candidates.push_back(name + ".orig");
  candidates.push_back(name);
  for (const std::string &candidate : candidates) {
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0)
      return local_copy{candidate, st.st_mtime, st.st_size};
  }
  return std::nullopt;
}

local_comparison compare_with_local(const local_copy &local, int64_t remote_time,
                                    int64_t remote_size) {
  // First: the local copy is older. Second: sizes agree, or the remote size is unknown (-1), which
  // counts as agreeing.
  return {local.mtime < remote_time, remote_size == -1 || local.size == remote_size};
}

void stamp_written_file(const std::string &local_name, time_t remote_time) {
  if (!current_run.output_document)
    touch(local_name, remote_time);
  else
    touch_output_document(remote_time);
}

namespace {

long long ll(int64_t value) { return static_cast<long long>(value); }

void report_saved(const transfer_report &r, const char *rate, bool both_lengths, const char *close) {
  const char *t = r.time_text.c_str(), *f = r.shown.c_str(), *u = r.url_text.c_str();
  int64_t n = r.received, e = r.expected;
  if (both_lengths) {
    logprintf(LOG_VERBOSE, "%s (%s) - `%s' saved [%lld/%lld]%s\n\n", t, rate, f, ll(n), ll(e), close);
    logprintf(LOG_NONVERBOSE, "%s %s%s [%lld/%lld] -> \"%s\" [%d]\n", t, r.url_label, u, ll(n), ll(e), f,
              r.count);
  } else {
    logprintf(LOG_VERBOSE, "%s (%s) - `%s' saved [%lld]\n\n", t, rate, f, ll(n));
    logprintf(LOG_NONVERBOSE, "%s %s%s [%lld] -> \"%s\" [%d]\n", t, r.url_label, u, ll(n), f, r.count);
  }
}

}  // namespace

bool report_transfer_outcome(const transfer_report &r) {
  // The rate appears only in verbose lines.
  std::string rate_text = log_shows(LOG_VERBOSE) ? retr_rate(r.received - r.restart_at, r.elapsed, 0) : "";
  const char *t = r.time_text.c_str(), *rate = rate_text.c_str();
  int64_t n = r.received, e = r.expected;
  // A body that failed to decode is a failure whatever its length.
  if (!r.decoded) {
    if (e == -1)
      logprintf(LOG_VERBOSE, "%s (%s) - Cannot decode the body at byte %lld. ", t, rate, ll(n));
    else
      logprintf(LOG_VERBOSE, "%s (%s) - Cannot decode the body at byte %lld/%lld. ", t, rate, ll(n), ll(e));
    return false;
  }
  if (n == e) {
    report_saved(r, rate, true, "");
    return true;
  }
  if (r.read_clean) {
    if (e == -1) {
      report_saved(r, rate, false, "");
      return true;
    }
    // A clean end short of the announced length means the connection was cut.
    if (n < e) {
      logprintf(LOG_VERBOSE, "%s (%s) - Connection closed at byte %lld. ", t, rate, ll(n));
      return false;
    }
    // Bodies longer than announced are kept unless killlonger is set.
    if (!opt.killlonger) {
      // The stray parenthesis is part of the message users and scripts know.
      report_saved(r, rate, true, ")");
      return true;
    }
    logprintf(LOG_VERBOSE, "%s (%s) - Connection closed at byte %lld/%lld. ", t, rate, ll(n), ll(e));
    return false;
  }
  // A copy that did not end cleanly is reported with errno's message.
  const char *error = std::strerror(errno);
  if (e == -1)
    logprintf(LOG_VERBOSE, "%s (%s) - Read error at byte %lld (%s).", t, rate, ll(n), error);
  else
    logprintf(LOG_VERBOSE, "%s (%s) - Read error at byte %lld/%lld (%s). ", t, rate, ll(n), ll(e), error);
  return false;
}

void record_saved_file(const std::string &shown, int64_t bytes, downloaded_file_t kind) {
  {
    // The lock guards the counter the retrieval threads share; the other two records are made
    // outside it.
    std::lock_guard<std::mutex> hold(current_run_lock);
    ++current_run.downloaded_files;
  }
  downloaded_increase(bytes);
  downloaded_file(kind, shown);
}
