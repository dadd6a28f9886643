#include "http/http-loop.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "core/files.h"
#include "core/local_file.h"
#include "core/log.h"
#include "core/options.h"
#include "core/outcome.h"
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
  // rewound: a retry must continue after them or not at all.  Of a decoded
  // body, the decoded bytes: a continuation asks for the document uncoded.
  int64_t streamed = 0;
  // The last body failed its coding's check: what it wrote is no prefix to
  // continue from, so the next try starts the document again.  (A body that
  // only stopped early decoded correctly as far as it went.)
  bool written_bytes_suspect = false;
  std::optional<int64_t> asked_wait{};  // seconds before the next try of a busy server
  link_check *check = nullptr;  // a link check's request and findings; none for a download
  bool ask_with_get = false;    // a link check asks with GET: it keeps the body, or HEAD was refused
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

bool asks_head(const retrieval &r) {
  if (r.check)
    return !r.ask_with_get;
  return opt.spider || (r.comparison_pending && !r.head_answered);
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
  if (asks_head(r))
    r.dt |= DOC_HEAD_ONLY;
  else
    r.dt &= ~DOC_HEAD_ONLY;
  r.hs.restart_at = 0;
  bool continuable = r.wrote_local && !r.written_bytes_suspect;
  if (!r.check && ((r.count > 1 && (r.dt & DOC_ACCEPT_RANGES) && continuable) || opt.alwaysrest))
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
      note_failure(failure_class::local_file,
                   "Cannot write to `" + r.name + "' (" + std::strerror(saved_errno) + ")");
      return err;
    case SSL_CONNECT_FAILED:
      logputs(LOG_VERBOSE, "\n");
      logputs(LOG_NOTQUIET, "Unable to establish SSL connection.\n");
      return err;
    case REDIRECTED:
      if (r.hs.new_location)
        return REDIRECTED;
      logprintf(LOG_NOTQUIET, "ERROR: Redirection (%d) without location.\n", r.hs.status_code);
      note_failure(failure_class::protocol, "Redirection (" + std::to_string(r.hs.status_code) + ") without location");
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
  std::string text = r.hs.status_text.value_or("");
  note_failure(http_status_class(r.hs.status_code),
               r.hs.status_code < 0 ? text : "HTTP " + std::to_string(r.hs.status_code) + " " + text);
  this_retrieval().reported = true;
  if (r.check) {
    r.check->http_status = r.hs.status_code;
    r.check->http_reason = r.hs.status_text.value_or("");
  }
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

transfer_report transfer_of(const retrieval &r) {
  transfer_report report;
  report.time_text = r.time_text;
  report.url_text = url_string(r.u, true);
  report.shown = r.shown;
  report.received = r.hs.received;
  report.expected = r.hs.expected;
  report.restart_at = r.hs.restart_at;
  report.elapsed = r.hs.elapsed;
  report.read_clean = copy_clean_p(r.hs.read_result);
  report.decoded = r.hs.read_result != copy_result::not_decoded;
  report.count = r.count;
  return report;
}

// Reports the body that arrived; true when the document counts as saved.
bool document_saved(retrieval &r) {
  transfer_report report = transfer_of(r);
  if (!report_transfer_outcome(report)) {
    if (report.decoded)
      note_failure(failure_class::network, "Transfer cut short at byte " + std::to_string(r.hs.received));
    else
      note_failure(failure_class::protocol, "Cannot decode the body at byte " + std::to_string(r.hs.received));
    return false;
  }
  r.dt |= DOC_WRITTEN;
  // The run's total counts what reached the disk: a decoded body's bytes.
  int64_t saved = r.hs.decoded >= 0 ? r.hs.decoded : r.hs.received;
  record_saved_file(r.shown, saved, (r.dt & DOC_ADDED_HTML_EXTENSION) ? DL_HTML_SUFFIX_ADDED : DL_NORMAL);
  this_retrieval().bytes += saved;
  return true;
}

// Ends a failed try: none when another is allowed, else TRIES_EXHAUSTED.
std::optional<status_t> try_again(retrieval &r) {
  free_response_texts(r.hs);
  if (!another_try_allowed(r.count))
    return TRIES_EXHAUSTED;
  return std::nullopt;
}

// 503 and 429 say the server is busy now, not that the document is missing;
// the user may name other statuses to be taken the same way.
bool transient_status(int status) {
  return status == 503 || status == 429 ||
         std::find(opt.retry_on_http_error.begin(), opt.retry_on_http_error.end(), status) !=
             opt.retry_on_http_error.end();
}

// A busy server's answer: another try after the wait its Retry-After asks
// for (without one, a wait that doubles from try to try), unless that wait
// is too long.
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
  r.asked_wait = asked ? *asked : busy_retry_wait_seconds(r.count);
  return std::nullopt;
}

// Servers that implement GET alone refuse HEAD with one of these.
bool head_refused(const retrieval &r) {
  return (r.dt & DOC_HEAD_ONLY) && (r.hs.status_code == 405 || r.hs.status_code == 501);
}

// The next attempt of a link check asks with GET, as the first of its own.
std::optional<status_t> ask_with_get(retrieval &r) {
  r.ask_with_get = true;
  r.count = 0;
  free_response_texts(r.hs);
  return std::nullopt;
}

// A link check's answer: a page whose links are read is asked for again
// with GET, and its body must arrive whole; anything else is checked.
std::optional<status_t> evaluate_check(retrieval &r) {
  bool keeps = link_check_keeps(*r.check, r.dt);
  if (keeps && (r.dt & DOC_HEAD_ONLY))
    return ask_with_get(r);
  if (keeps && !transfer_complete(r.hs)) {
    report_transfer_outcome(transfer_of(r));
    return try_again(r);
  }
  logprintf(LOG_NOTQUIET, "%d %s\n\n", r.hs.status_code, r.hs.status_text.value_or("").c_str());
  return RETRIEVAL_OK;
}

// After an exchange that delivered a response: the status to end with, or
// none to make the next attempt.
std::optional<status_t> evaluate_document(retrieval &r, int saved_errno) {
  if (r.check && head_refused(r)) {
    logprintf(LOG_VERBOSE, "HEAD refused (%d); asking with GET.\n", r.hs.status_code);
    return ask_with_get(r);
  }
  if (!(r.dt & DOC_RETRIEVED) && transient_status(r.hs.status_code))
    return retry_when_asked(r);
  if (!(r.dt & DOC_RETRIEVED))
    return report_http_error(r);
  if (r.check)
    return evaluate_check(r);
  if (!(r.dt & DOC_HEAD_ONLY)) {
    r.wrote_local = true;
    r.streamed = r.hs.decoded >= 0 ? r.hs.decoded : r.hs.received;
    r.written_bytes_suspect = r.hs.coding_broken;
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
  if (r.written_bytes_suspect && r.streamed > 0 && output_document_unrewindable()) {
    logprintf(LOG_NOTQUIET, "\nThe body did not decode, and `%s' cannot be rewound.\n\n", r.shown.c_str());
    return RETRIEVAL_FAILED;
  }
  return try_again(r);
}

// What an exchange leaves for the caller: the name as it now stands, the
// time it ended, the last Location seen; for the report of the retrieval,
// the status answered and why the exchange failed.
void note_exchange(retrieval &r, std::optional<std::string> &newloc, status_t err, int saved_errno) {
  if (!r.check)
    r.shown = shown_name(r);
  r.time_text = time_str(nullptr);
  if (r.hs.new_location)
    newloc = r.hs.new_location;
  if (r.hs.status_code >= 0)
    this_retrieval().http_status = r.hs.status_code;
  if (err != RETRIEVAL_OK && err != REDIRECTED && err != NOTHING_TO_DO)
    note_failed_attempt(err, saved_errno);
}

// A failed attempt of a link check, for its report.
void note_check_failure(retrieval &r, status_t err, int saved_errno) {
  if (!r.check || err == RETRIEVAL_OK || err == REDIRECTED || err == NOTHING_TO_DO)
    return;
  r.check->attempt_failure = err;
  r.check->attempt_errno = saved_errno;
}

// A numbered name was chosen by looking at the disk alone: it is claimed,
// or the next free one is, so that no other job takes it meanwhile (the
// URL's own name is claimed by whoever runs the retrieval).
std::shared_ptr<const name_claim> claim_numbered_name(const url &u, std::string &name) {
  std::string base = url_base_filename(u);
  if (name == base)
    return nullptr;
  auto claim = std::make_shared<const name_claim>(base, name_claim::mode::first_free);
  name = claim->name();
  return claim;
}

}  // namespace

status_t http_loop(const url &u, std::optional<std::string> &newloc, std::string *local_file,
                   const std::optional<std::string> &referer, int &dt, const url *proxy,
                   bool settings_credentials, link_check *check) {
  load_cookies_once();
  newloc.reset();
  if (u.url.find('*') != std::string::npos)
    logputs(LOG_VERBOSE, "Warning: wildcards not supported in HTTP.\n");
  std::string temporary;
  std::string &name = local_file ? *local_file : temporary;
  // A link check writes no local file, so it has no name to keep or compare.
  std::shared_ptr<const name_claim> numbered;
  if (name.empty() && !check) {
    name = url_filename(u);
    numbered = claim_numbered_name(u, name);
  }
  if (!check && already_there(name, dt))
    return RETRIEVAL_OK;

  retrieval r{u, proxy, name, dt};
  r.check = check;
  r.ask_with_get = check && check->whole_body;
  r.hs.local_file = check ? nullptr : &name;
  r.hs.check = check;
  r.hs.claim = std::move(numbered);
  r.hs.referer = referer;
  r.hs.settings_credentials = settings_credentials;
  r.hs.output_start = output_document_position();
  r.shown = check ? url_filename(u) : shown_name(r);
  if (opt.timestamping && !check)
    r.compared = find_local_copy(name);
  // The name Content-Disposition gives is only known from an answer, so the
  // comparison starts with a HEAD even when no file has the URL's name.
  r.comparison_pending = r.compared.has_value() || (opt.timestamping && opt.content_disposition);
  dt = DOC_ACCEPT_RANGES;
  for (;;) {
    start_attempt(r);
    status_t err = gethttp(u, r.hs, dt, proxy);
    int saved_errno = errno;
    note_exchange(r, newloc, err, saved_errno);
    note_check_failure(r, err, saved_errno);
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
