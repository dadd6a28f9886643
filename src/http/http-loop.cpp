#include "http/http-loop.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "core/files.h"
#include "core/local_file.h"
#include "core/log.h"
#include "core/options.h"
#include "core/run_state.h"
#include "core/strings.h"
#include "http/cookies.h"
#include "http/http-head.h"
#include "http/http.h"
#include "net/attempts.h"
#include "net/transfer.h"
#include "url/url.h"

namespace {

// Whether the `loadcookies` file has gone into the jar: once per run, at
// the first HTTP retrieval.  Shared like the jar it fills, under its own
// lock so that retrievals running at once load the file once.
bool cookies_loaded_p = false;
std::mutex cookies_loaded_lock;

// Longest Retry-After waited for, unless `waitretry` is longer: a server
// asking for more has not a passing load but an outage.
constexpr int64_t MAX_RETRY_AFTER_WAIT = 10 * 60;

// The state of one retrieval across its attempts.
struct retrieval {
  const url &u;
  const url *proxy;
  std::string &name;                     // the local file name; may grow ".html"
  int &dt;
  http_response_info hs{};
  std::string shown{};                   // the output document, else the local name
  std::string time_text{};               // when the current attempt started or ended
  int count = 0;                         // the try number
  std::optional<local_copy> compared{};  // the local copy of a time-stamp comparison
  bool comparison_pending = false;       // the HEAD of the comparison is still to be answered
  bool head_answered = false;
  std::optional<int64_t> remote_time{};  // the Last-Modified time, when valid
  // Only bytes that this retrieval wrote may be continued: an older copy
  // that happens to lie under the same name is not a prefix of this document.
  bool wrote_local = false;
  // Bytes of this document already on an output document that cannot be
  // rewound: a retry must continue after them or not at all.
  int64_t streamed = 0;
  std::optional<int64_t> asked_wait{};  // the seconds the last Retry-After asked for
};

std::string shown_name(const retrieval &r) { return opt.outputdocument ? *opt.outputdocument : r.name; }

void load_cookies_once() {
  std::lock_guard<std::mutex> hold(cookies_loaded_lock);
  if (opt.cookies && opt.loadcookies && !cookies_loaded_p) {
    load_cookies(*opt.loadcookies);
    cookies_loaded_p = true;
  }
}

// With no-clobber, an existing file ends the retrieval before any request.
bool already_there(const std::string &name, int &dt) {
  if (!opt.noclobber || !file_exists_p(name))
    return false;
  logprintf(LOG_VERBOSE, "File `%s' already there, will not retrieve.\n", name.c_str());
  // What a stopped run left of another copy is of no use beside this one.
  remove_local_file(part_file_name(name));
  dt = DOC_RETRIEVED;
  std::optional<std::string> ext = suffix(name);
  if (ext == "html" || ext == "htm")
    dt |= DOC_HTML;
  if (ext == "css")
    dt |= DOC_CSS;
  return true;
}

void free_response_texts(http_response_info &hs) {
  hs.new_location.reset();
  hs.last_modified.reset();
  hs.retry_after.reset();
  hs.status_text.reset();
}

// Counts the try, waits, prints its banner and decides what to ask for.
void start_attempt(retrieval &r) {
  ++r.count;
  if (r.asked_wait)
    sleep_as_asked(*r.asked_wait);
  else
    sleep_between_retrievals(r.count, r.u.host);
  r.asked_wait.reset();
  r.time_text = time_str(nullptr);
  report_attempt_start(r.time_text, r.u, r.count, r.shown);
  if (opt.spider || (r.comparison_pending && !r.head_answered))
    r.dt |= DOC_HEAD_ONLY;
  else
    r.dt &= ~DOC_HEAD_ONLY;
  r.hs.restart_at = 0;
  if ((r.count > 1 && (r.dt & DOC_ACCEPT_RANGES) && r.wrote_local) || opt.alwaysrest)
    r.hs.restart_at = local_restart_offset(r.shown, r.hs.output_start);
  r.hs.continue_only = r.streamed > 0 && output_document_unrewindable();
  if (r.hs.continue_only)
    r.hs.restart_at = r.streamed;
  // Only a file continued in place is the user's to protect; a part file
  // is this program's own and may start over.
  bool in_place = current_run.output_document || write_target(r.name) == r.name;
  r.hs.no_truncate = opt.alwaysrest && r.hs.restart_at != 0 && in_place;
  if ((r.proxy && r.count > 1) || !opt.cache)
    r.dt |= DOC_NO_CACHE;
  else
    r.dt &= ~DOC_NO_CACHE;
}

// The result of an exchange that ends the retrieval without a document
// (every status but RETRIEVAL_OK and the retryable ones).
status_t end_without_document(retrieval &r, status_t err, int saved_errno) {
  switch (err) {
    case FILE_OPEN_FAILED:
    case FILE_WRITE_FAILED:
      logputs(LOG_VERBOSE, "\n");
      logprintf(LOG_NOTQUIET, "Cannot write to `%s' (%s).\n", r.name.c_str(), std::strerror(saved_errno));
      return err;
    case SSL_CONNECT_FAILED:
      logputs(LOG_VERBOSE, "\n");
      logputs(LOG_NOTQUIET, "Unable to establish SSL connection.\n");
      return err;
    case REDIRECTED:
      if (r.hs.new_location)
        return REDIRECTED;
      logprintf(LOG_NOTQUIET, "ERROR: Redirection (%d) without location.\n", r.hs.status_code);
      return RETRIEVAL_FAILED;
    case NOTHING_TO_DO:
      return RETRIEVAL_OK;
    default:
      return err;
  }
}

status_t report_http_error(const retrieval &r) {
  if (opt.verbose <= 0)
    logprintf(LOG_NONVERBOSE, "%s:\n", url_string(r.u, true).c_str());
  logprintf(LOG_NOTQUIET, "%s ERROR %d: %s.\n", r.time_text.c_str(), r.hs.status_code,
            r.hs.status_text.value_or("").c_str());
  logputs(LOG_VERBOSE, "\n");
  return RETRIEVAL_FAILED;
}

// Reads Last-Modified once, from the first answer that counts.
void note_remote_time(retrieval &r) {
  if (r.head_answered)
    return;
  if (opt.timestamping && !r.hs.last_modified)
    logputs(LOG_NOTQUIET, "Last-modified header missing -- time-stamps turned off.\n");
  if (r.hs.last_modified) {
    r.remote_time = http_atotm(*r.hs.last_modified);
    if (!r.remote_time)
      logputs(LOG_VERBOSE, "Last-modified header invalid -- time-stamp ignored.\n");
  }
}

// The HEAD of a time-stamp comparison was answered: true when the local copy
// is current and nothing is to be retrieved.
bool local_copy_is_current(retrieval &r) {
  r.head_answered = true;
  r.dt &= ~DOC_HEAD_ONLY;
  r.comparison_pending = false;
  r.count = 0;
  // The answer may have named the file: the copy to compare is that one.
  if (r.hs.disposition_name)
    r.compared = find_local_copy(r.name);
  if (!r.compared || !r.hs.last_modified || !r.remote_time)
    return false;
  local_comparison verdict = compare_with_local(*r.compared, *r.remote_time, r.hs.expected);
  if (verdict.remote_newer) {
    logputs(LOG_VERBOSE, "Remote file is newer, retrieving.\n");
    return false;
  }
  if (verdict.sizes_match) {
    logprintf(LOG_VERBOSE, "Server file no newer than local file `%s' -- not retrieving.\n\n",
              r.compared->name.c_str());
    remove_local_file(part_file_name(r.name));
    return true;
  }
  logprintf(LOG_VERBOSE, "The sizes do not match (local %lld) -- retrieving.\n",
            static_cast<long long>(r.compared->size));
  return false;
}

// Reports the body that arrived; true when the document counts as saved.
bool document_saved(retrieval &r) {
  transfer_report report;
  report.time_text = r.time_text;
  report.url_text = r.u.url;
  report.shown = r.shown;
  report.received = r.hs.received;
  report.expected = r.hs.expected;
  report.restart_at = r.hs.restart_at;
  report.elapsed = r.hs.elapsed;
  report.read_clean = copy_clean_p(r.hs.read_result);
  report.decoded = r.hs.read_result != copy_result::not_decoded;
  report.count = r.count;
  if (!report_transfer_outcome(report))
    return false;
  r.dt |= DOC_WRITTEN;
  // The run's total counts what reached the disk: a decoded body's bytes.
  record_saved_file(r.shown, r.hs.decoded >= 0 ? r.hs.decoded : r.hs.received,
                    (r.dt & DOC_ADDED_HTML_EXTENSION) ? DL_HTML_SUFFIX_ADDED : DL_NORMAL);
  return true;
}

// Ends a failed try: none when another is allowed, else TRIES_EXHAUSTED.
std::optional<status_t> try_again(retrieval &r) {
  free_response_texts(r.hs);
  if (!another_try_allowed(r.count))
    return TRIES_EXHAUSTED;
  return std::nullopt;
}

// 503 and 429 say the server is busy now, not that the document is missing.
bool transient_status(int status) { return status == 503 || status == 429; }

// A busy server's answer: another try after the wait its Retry-After asks
// for (the usual retry wait without one), unless that wait is too long.
std::optional<status_t> retry_when_asked(retrieval &r) {
  report_http_error(r);
  std::optional<int64_t> asked;
  if (r.hs.retry_after)
    asked = http_retry_after(*r.hs.retry_after, time(nullptr));
  int64_t limit = std::max<int64_t>(MAX_RETRY_AFTER_WAIT, opt.waitretry);
  if (asked && *asked > limit) {
    logprintf(LOG_NOTQUIET, "The server asks to retry after %lld seconds; not waiting that long.\n",
              static_cast<long long>(*asked));
    free_response_texts(r.hs);
    return RETRIEVAL_FAILED;
  }
  if (std::optional<status_t> done = try_again(r))
    return done;
  r.asked_wait = asked;
  return std::nullopt;
}

// After an exchange that delivered a response: the status to end with, or
// none to make the next attempt.
std::optional<status_t> evaluate_document(retrieval &r, int saved_errno) {
  if (!(r.dt & DOC_RETRIEVED) && transient_status(r.hs.status_code))
    return retry_when_asked(r);
  if (!(r.dt & DOC_RETRIEVED))
    return report_http_error(r);
  if (!(r.dt & DOC_HEAD_ONLY)) {
    r.wrote_local = true;
    r.streamed = r.hs.received;
  }
  note_remote_time(r);
  if (r.comparison_pending) {
    if (local_copy_is_current(r))
      return RETRIEVAL_OK;
    free_response_texts(r.hs);
    return std::nullopt;
  }
  if (opt.spider) {
    logprintf(LOG_NOTQUIET, "%d %s\n\n", r.hs.status_code, r.hs.status_text.value_or("").c_str());
    return RETRIEVAL_OK;
  }
  if (r.remote_time && transfer_complete(r.hs))
    stamp_written_file(r.name, time_t(*r.remote_time));
  errno = saved_errno;
  if (document_saved(r))
    return RETRIEVAL_OK;
  return try_again(r);
}

// What an exchange leaves for the caller: the name as it now stands, the
// time it ended, and the last Location seen.
void note_exchange(retrieval &r, std::optional<std::string> &newloc) {
  r.shown = shown_name(r);
  r.time_text = time_str(nullptr);
  if (r.hs.new_location)
    newloc = r.hs.new_location;
}

}  // namespace

status_t http_loop(const url &u, std::optional<std::string> &newloc, std::string *local_file,
                   const std::optional<std::string> &referer, int &dt, const url *proxy,
                   bool settings_credentials) {
  load_cookies_once();
  newloc.reset();
  if (u.url.find('*') != std::string::npos)
    logputs(LOG_VERBOSE, "Warning: wildcards not supported in HTTP.\n");
  std::string temporary;
  std::string &name = local_file ? *local_file : temporary;
  if (name.empty())
    name = url_filename(u);
  if (already_there(name, dt))
    return RETRIEVAL_OK;

  retrieval r{u, proxy, name, dt};
  r.hs.local_file = &name;
  r.hs.referer = referer;
  r.hs.settings_credentials = settings_credentials;
  r.hs.output_start = output_document_position();
  r.shown = shown_name(r);
  if (opt.timestamping)
    r.compared = find_local_copy(name);
  // The name Content-Disposition gives is only known from an answer, so the
  // comparison starts with a HEAD even when no file has the URL's name.
  r.comparison_pending = r.compared.has_value() || (opt.timestamping && opt.content_disposition);
  dt = DOC_ACCEPT_RANGES;
  for (;;) {
    start_attempt(r);
    status_t err = gethttp(u, r.hs, dt, proxy);
    int saved_errno = errno;
    note_exchange(r, newloc);
    std::optional<status_t> done;
    if (err == RETRIEVAL_OK)
      done = evaluate_document(r, saved_errno);
    else if (retryable_status(err))
      done = try_again(r);
    else
      done = end_without_document(r, err, saved_errno);
    if (done)
      return *done;
  }
}
