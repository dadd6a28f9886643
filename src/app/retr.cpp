#include "app/retr.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "app/events.h"
#include "app/jobs.h"
#include "app/recur.h"
#include "core/files.h"
#include "core/local_file.h"
#include "core/log.h"
#include "core/options.h"
#include "core/outcome.h"
#include "core/process.h"
#include "core/progress.h"
#include "core/run_state.h"
#include "core/stop.h"
#include "core/strings.h"
#include "ftp/ftp-loop.h"
#include "html/html-url.h"
#include "http/http-loop.h"
#include "http/hsts.h"
#include "http/http.h"
#include "net/connect.h"
#include "net/host.h"
#include "net/rbuf.h"
#include "net/ssl.h"
#include "net/transfer.h"
#include "url/registry.h"

// ---------------------------------------------------------------------------
// Dispatching


namespace {

constexpr int MAX_REDIRECTIONS = 20;

const char *proxy_environment_variable(scheme_t scheme) {
  switch (scheme) {
    case SCHEME_HTTP: return "http_proxy";
    case SCHEME_HTTPS: return "https_proxy";
    case SCHEME_FTP: return "ftp_proxy";
    default: return nullptr;
  }
}

const std::optional<std::string> &proxy_setting(scheme_t scheme) {
  static const std::optional<std::string> none;
  switch (scheme) {
    case SCHEME_HTTP: return opt.httpproxy;
    case SCHEME_HTTPS: return opt.httpsproxy;
    case SCHEME_FTP: return opt.ftpproxy;
    default: return none;
  }
}

// Whether u is on the host (and port) of the URL the user named: only there
// do the httpuser and httppasswd settings apply.
bool on_named_host(const url &u, const url &named) {
  return u.host == named.host && u.port == named.port;
}

// The retrieval loop for one step: through the proxy when one applies.
// named is the URL the user gave; ftp_recursion says an FTP URL may start a
// recursion (it was neither reached by redirection nor found by recursion).
status_t retrieve_one_step(const url &u, const url &named, std::optional<std::string> &newloc,
                           std::string &file, const std::optional<std::string> &refurl, int &dt,
                           bool ftp_recursion, link_check *check) {
  std::optional<std::string> proxy;
  if (opt.useproxy && (proxy = getproxy(u.scheme)) && no_proxy_match(u.host, opt.noproxy)) {
    int error = 0;
    std::optional<url> proxy_url = url_parse(*proxy, &error);
    if (!proxy_url) {
      logprintf(LOG_NOTQUIET, "Error parsing proxy URL %s: %s.\n", proxy->c_str(), url_error(error));
      note_failed_attempt(PROXY_BAD, 0);
      return PROXY_BAD;
    }
    if (proxy_url->scheme != SCHEME_HTTP) {
      logprintf(LOG_NOTQUIET, "Error in proxy URL %s: Must be HTTP.\n", proxy->c_str());
      note_failed_attempt(PROXY_BAD, 0);
      return PROXY_BAD;
    }
    return http_loop(u, newloc, &file, refurl, dt, &*proxy_url, on_named_host(u, named), check);
  }
  if (u.scheme == SCHEME_HTTP || u.scheme == SCHEME_HTTPS)
    return http_loop(u, newloc, &file, refurl, dt, nullptr, on_named_host(u, named), check);
  return ftp_loop(u, dt, opt.recursive && ftp_recursion);
}

bool hsts_upgrade_now(url &u) {
  return current_run.hsts && hsts_upgrade(*current_run.hsts, u, static_cast<int64_t>(std::time(nullptr)));
}

// Turns an http URL of a host known for HSTS into its https form before any
// byte is sent to it; the http form when it did (logged), else none.  The
// caller counts the http form among the URLs the retrieval went through, so
// that the file is registered under both.
std::optional<std::string> upgrade_known_host(url &u) {
  if (u.scheme != SCHEME_HTTP)
    return std::nullopt;
  url before = u;
  if (!hsts_upgrade_now(u))
    return std::nullopt;
  logprintf(LOG_VERBOSE, "HSTS: %s upgraded to %s\n", url_string(before, true).c_str(), url_string(u, true).c_str());
  return std::move(before.url);
}

void register_retrieval(const std::string &final_url, const std::string &file,
                        const std::vector<std::string> &redirections, int dt) {
  register_download(final_url, file);
  for (const std::string &from : redirections)
    if (from != final_url)
      register_redirection(from, final_url);
  if (dt & DOC_HTML)
    register_html(final_url, file);
  else if (dt & DOC_CSS)
    register_css(final_url, file);
}

// Ends a retrieval led by redirections to a URL this run has already
// retrieved into `done`: the redirection leads to that file.
status_t reuse_retrieved(const std::string &at, std::string done, const std::vector<std::string> &redirections,
                         std::optional<std::string> *file, std::optional<std::string> *newloc) {
  logprintf(LOG_VERBOSE, "%s has already been retrieved into `%s'.\n\n", at.c_str(), done.c_str());
  register_retrieval(at, done, redirections, 0);
  if (file)
    *file = std::move(done);
  if (newloc)
    *newloc = at;
  return RETRIEVAL_OK;
}

// The file this run already saved another URL's document in, when u's
// document would be written over it under the same name: a directory and
// its index.html, say, both kept as index.html by a recursion or an update
// run.  Fetching it again would replace this run's file (and with -N -K
// compare it with the backup of an earlier run, older than the file this
// run wrote).  None when the retrieval would step to a new name, or keep
// what is there (-nc), or when the name is known only from the answer.
std::optional<std::string> saved_under_same_name(const url &u) {
  bool same_name = (opt.timestamping || opt.alwaysrest || opt.dirstruct) && !opt.noclobber;
  if (!same_name || opt.outputdocument || opt.content_disposition)
    return std::nullopt;
  std::string name = url_base_filename(u);
  if (!registered_url_of_file(name))
    return std::nullopt;
  return name;
}

// Ends a retrieval whose document would go to the file another URL's
// retrieval saved this run: the URL, and those that redirected to it, lead
// to that file, which keeps the URL it was saved for.
status_t reuse_saved(const std::string &at, std::string saved, const std::vector<std::string> &redirections,
                     std::optional<std::string> *file, std::optional<std::string> *newloc) {
  logprintf(LOG_VERBOSE, "%s has already been retrieved into `%s'.\n\n", at.c_str(), saved.c_str());
  if (std::optional<std::string> holder = registered_url_of_file(saved)) {
    register_redirection(at, *holder);
    for (const std::string &from : redirections)
      register_redirection(from, *holder);
  }
  if (file)
    *file = std::move(saved);
  if (newloc && !redirections.empty())
    *newloc = at;
  return RETRIEVAL_OK;
}

}  // namespace

std::optional<std::string> getproxy(scheme_t scheme) {
  std::optional<std::string> proxy = proxy_setting(scheme);
  if (!proxy) {
    const char *variable = proxy_environment_variable(scheme);
    const char *value = variable ? getenv(variable) : nullptr;
    if (value)
      proxy = std::string(value);
  }
  if (!proxy || proxy->empty())
    return std::nullopt;
  if (std::optional<std::string> rewritten = rewrite_shorthand_url(*proxy))
    return rewritten;
  return proxy;
}

bool https_only_refuses(const url &link) {
  if (!opt.https_only || link.scheme == SCHEME_HTTPS)
    return false;
  url upgraded = link;
  return !hsts_upgrade_now(upgraded);
}

status_t retrieve_url(const std::string &origurl, std::optional<std::string> *file,
                      std::optional<std::string> *newloc, const char *refurl, int *dt,
                      const url *named_by_user, bool alone, bool *already_retrieved, link_check *check) {
  int local_dt = 0;
  if (!dt)
    dt = &local_dt;
  if (file)
    *file = std::nullopt;
  if (newloc)
    *newloc = std::nullopt;
  this_retrieval() = retrieval_outcome{};
  // A run asked to stop starts nothing new; the URLs still queued drain
  // without a report, since none of them was tried.
  if (stop_requested_p()) {
    this_retrieval().not_started = true;
    return RETRIEVAL_FAILED;
  }
  std::optional<std::string> referer = refurl ? std::optional<std::string>(refurl) : opt.referer;

  std::string current = origurl;
  int error = 0;
  std::optional<url> u = url_parse(current, &error);
  if (!u) {
    logprintf(LOG_NOTQUIET, "%s: %s.\n", current.c_str(), url_error(error));
    note_failure(failure_class::generic, url_error(error));
    this_retrieval().reported = true;
    return URL_BAD;
  }

  // The URLs this retrieval went through, at most MAX_REDIRECTIONS + 1 and
  // the http forms of those HSTS upgraded.
  std::vector<std::string> redirections;
  if (std::optional<std::string> plain = upgrade_known_host(*u)) {
    redirections.push_back(std::move(*plain));
    current = u->url;
    redirections.push_back(current);
  }
  // The settings' credentials stay with the host the user named when HSTS
  // moved it to https.
  url named = named_by_user ? *named_by_user : *u;
  hsts_upgrade_now(named);
  int redirection_count = 0;
  for (;;) {
    std::optional<std::string> location;
    std::string local_file;
    std::optional<name_claim> claim;
    // A link check writes no file, so it has no name to share.
    if (opt.jobs > 1 && !check) {
      claim.emplace(url_base_filename(*u));
      if (alone && redirection_count == 0 && already_retrieved && registered_file_of_url(current)) {
        *already_retrieved = true;
        return RETRIEVAL_OK;
      }
      // A redirection's target may have been retrieved while this waited.
      if (redirection_count > 0)
        if (std::optional<std::string> done = registered_file_of_url(current))
          return reuse_retrieved(current, std::move(*done), redirections, file, newloc);
    }
    if (std::optional<std::string> saved = alone && !check ? saved_under_same_name(*u) : std::nullopt)
      return reuse_saved(current, std::move(*saved), redirections, file, newloc);
    status_t result =
        retrieve_one_step(*u, named, location, local_file, referer, *dt, redirection_count == 0 && !alone, check);
    if (result != REDIRECTED) {
      if (!local_file.empty() && (*dt & DOC_RETRIEVED))
        register_retrieval(current, local_file, redirections, *dt);
      if (file && !local_file.empty())
        *file = std::move(local_file);
      if (newloc && redirection_count > 0)
        *newloc = current;
      return result;
    }

    std::string merged = uri_merge(current, location ? *location : std::string());
    std::optional<url> next = url_parse(merged, &error);
    if (!next) {
      logprintf(LOG_NOTQUIET, "%s: %s.\n", merged.c_str(), url_error(error));
      note_failure(failure_class::protocol, std::string("Bad redirection target: ") + url_error(error));
      return REDIRECTED;
    }
    std::optional<std::string> plain = upgrade_known_host(*next);
    std::string next_text = next->url;
    // A link may only lead to https: its redirection neither.
    if (alone && opt.https_only && next->scheme != SCHEME_HTTPS) {
      logprintf(LOG_VERBOSE, "Not following the redirection to %s with --https-only.\n",
                url_string(*next, true).c_str());
      return RETRIEVAL_FAILED;
    }
    if (redirections.empty())
      redirections.push_back(current);
    if (++redirection_count > MAX_REDIRECTIONS) {
      logprintf(LOG_NOTQUIET, "%d redirections exceeded.\n", MAX_REDIRECTIONS);
      note_failure(failure_class::generic, std::to_string(MAX_REDIRECTIONS) + " redirections exceeded");
      return RETRIEVAL_FAILED;
    }
    if (std::find(redirections.begin(), redirections.end(), next_text) != redirections.end()) {
      logprintf(LOG_NOTQUIET, "%s: Redirection cycle detected.\n", next_text.c_str());
      note_failure(failure_class::generic, "Redirection cycle detected");
      return RETRIEVAL_FAILED;
    }
    if (plain)
      redirections.push_back(std::move(*plain));
    redirections.push_back(next_text);
    // A page linked as "dir" and "dir/" is one document: what this run has
    // already retrieved is not retrieved again, and the redirection leads to
    // the file it went to.
    if (std::optional<std::string> done = registered_file_of_url(next_text))
      return reuse_retrieved(next_text, std::move(*done), redirections, file, newloc);
    current = std::move(next_text);
    u = std::move(next);
  }
}

namespace {

// One URL of an input file: a tree under recursion (FTP aside), else alone.
status_t retrieve_listed(const std::string &u) {
  if (opt.recursive && url_scheme(u) != SCHEME_FTP)
    return retrieve_tree(u);
  std::optional<std::string> local_file, final_url;
  int dt = 0;
  status_t status = retrieve_url(u, &local_file, &final_url, nullptr, &dt);
  report_retrieval(u, status, local_file);
  delete_after_retrieval(local_file, dt, "retrieve_from_file()");
  return status;
}

status_t retrieve_from_html_file(const std::string &file, int *count) {
  std::optional<std::vector<urlpos>> links = get_urls_html(file, std::nullopt, nullptr);
  if (!links)
    return FILE_OPEN_FAILED;
  auto link = links->begin();
  bool over_quota = false;
  url_dispatcher listed(retrieve_listed, !opt.recursive);
  status_t status = listed.run_all([&]() -> std::optional<std::string> {
    for (; link != links->end(); ++link) {
      ++*count;
      if (link->ignore_on_download)
        continue;
      over_quota = downloaded_exceeds_quota();
      if (over_quota)
        return std::nullopt;
      return (link++)->link_url.url;
    }
    return std::nullopt;
  });
  return over_quota ? QUOTA_EXCEEDED : status;
}

status_t retrieve_from_url_list(const std::string &file, int *count) {
  std::optional<url_list> list = open_url_list(file);
  if (!list)
    return FILE_OPEN_FAILED;
  bool over_quota = false;
  url_dispatcher listed(retrieve_listed, !opt.recursive);
  status_t status = listed.run_all([&]() -> std::optional<std::string> {
    std::optional<url> u = next_listed_url(*list);
    if (!u)
      return std::nullopt;
    ++*count;
    over_quota = downloaded_exceeds_quota();
    if (over_quota)
      return std::nullopt;
    return std::move(u->url);
  });
  return over_quota ? QUOTA_EXCEEDED : status;
}

}  // namespace

status_t retrieve_from_file(const std::string &file, int html, int *count) {
  *count = 0;
  return html ? retrieve_from_html_file(file, count) : retrieve_from_url_list(file, count);
}

namespace {

// The failure's class and reason: what the last failed attempt noted, else
// what the status says.
std::pair<failure_class, std::string> failure_of(status_t status, const retrieval_outcome &outcome) {
  if (outcome.failure != failure_class::none)
    return {outcome.failure, outcome.reason};
  return {status_class(status), status_reason(status)};
}

}  // namespace

void report_retrieval(const std::string &url_text, status_t status, const std::optional<std::string> &file) {
  const retrieval_outcome &outcome = this_retrieval();
  if (outcome.not_started)
    return;
  done_event event;
  event.url = url_text_shown(url_text);
  event.ok = status == RETRIEVAL_OK;
  event.bytes = outcome.bytes;
  event.http_status = outcome.http_status;
  if (event.ok) {
    tally_retrieval(failure_class::none);
    event.file = opt.outputdocument ? opt.outputdocument : file;
    events_write_done(event);
    return;
  }
  auto [cls, reason] = failure_of(status, outcome);
  tally_retrieval(cls);
  if (!outcome.reported)
    logprintf(LOG_NONVERBOSE, "%s ERROR %s: %s.\n", time_str(nullptr).c_str(), event.url.c_str(),
              reason.c_str());
  event.error = std::move(reason);
  events_write_done(event);
}

int local_file_written_p(const std::string &file, int dt) {
  return (dt & DOC_WRITTEN) && !opt.spider && !opt.outputdocument && file_exists_p(file);
}

void delete_after_retrieval(const std::optional<std::string> &file, int dt, const char *caller) {
  if (!opt.deleteafter || !file || !local_file_written_p(*file, dt))
    return;
  DEBUGP(("Removing file due to --delete-after in %s:\n", caller));
  logprintf(LOG_VERBOSE, "Removing %s.\n", file->c_str());
  if (unlink(file->c_str()) != 0)
    logprintf(LOG_NOTQUIET, "unlink: %s\n", strerror(errno));
}
