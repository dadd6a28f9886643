#include "app/retr.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/jobs.h"
#include "app/recur.h"
#include "core/files.h"
#include "core/log.h"
#include "core/options.h"
#include "core/process.h"
#include "core/progress.h"
#include "core/stop.h"
#include "core/strings.h"
#include "ftp/ftp-loop.h"
#include "html/html-url.h"
#include "http/http-loop.h"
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
                           bool ftp_recursion) {
  std::optional<std::string> proxy;
  if (opt.useproxy && (proxy = getproxy(u.scheme)) && no_proxy_match(u.host, opt.noproxy)) {
    int error = 0;
    std::optional<url> proxy_url = url_parse(*proxy, &error);
    if (!proxy_url) {
      logprintf(LOG_NOTQUIET, "Error parsing proxy URL %s: %s.\n", proxy->c_str(), url_error(error));
      return PROXY_BAD;
    }
    if (proxy_url->scheme != SCHEME_HTTP) {
      logprintf(LOG_NOTQUIET, "Error in proxy URL %s: Must be HTTP.\n", proxy->c_str());
      return PROXY_BAD;
    }
    return http_loop(u, newloc, &file, refurl, dt, &*proxy_url, on_named_host(u, named));
  }
  if (u.scheme == SCHEME_HTTP || u.scheme == SCHEME_HTTPS)
    return http_loop(u, newloc, &file, refurl, dt, nullptr, on_named_host(u, named));
  return ftp_loop(u, dt, opt.recursive && ftp_recursion);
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

int no_proxy_match(const std::string &host, const std::vector<std::string> &no_proxy) {
  if (no_proxy.empty())
    return 1;
  return !sufmatch(no_proxy, host);
}

status_t retrieve_url(const std::string &origurl, std::optional<std::string> *file,
                      std::optional<std::string> *newloc, const char *refurl, int *dt,
                      const url *named_by_user, bool alone, bool *already_retrieved) {
  int local_dt = 0;
  if (!dt)
    dt = &local_dt;
  if (file)
    *file = std::nullopt;
  if (newloc)
    *newloc = std::nullopt;
  // A run asked to stop starts nothing new; the URLs still queued drain.
  if (stop_requested_p())
    return RETRIEVAL_FAILED;
  std::optional<std::string> referer = refurl ? std::optional<std::string>(refurl) : opt.referer;

  std::string current = origurl;
  int error = 0;
  std::optional<url> u = url_parse(current, &error);
  if (!u) {
    logprintf(LOG_NOTQUIET, "%s: %s.\n", current.c_str(), url_error(error));
    return URL_BAD;
  }

  const url named = named_by_user ? *named_by_user : *u;
  // The URLs this retrieval went through, at most MAX_REDIRECTIONS + 1.
  std::vector<std::string> redirections;
  int redirection_count = 0;
  for (;;) {
    std::optional<std::string> location;
    std::string local_file;
    std::optional<name_claim> claim;
    if (opt.jobs > 1) {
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
    status_t result =
        retrieve_one_step(*u, named, location, local_file, referer, *dt, redirection_count == 0 && !alone);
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
      return REDIRECTED;
    }
    std::string next_text = next->url;
    if (redirections.empty())
      redirections.push_back(current);
    if (++redirection_count > MAX_REDIRECTIONS) {
      logprintf(LOG_NOTQUIET, "%d redirections exceeded.\n", MAX_REDIRECTIONS);
      return RETRIEVAL_FAILED;
    }
    if (std::find(redirections.begin(), redirections.end(), next_text) != redirections.end()) {
      logprintf(LOG_NOTQUIET, "%s: Redirection cycle detected.\n", next_text.c_str());
      return RETRIEVAL_FAILED;
    }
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
  delete_after_retrieval(local_file, dt, "retrieve_from_file()");
  return status;
}

status_t retrieve_from_html_file(const std::string &file, int *count) {
  std::optional<std::vector<urlpos>> links = get_urls_html(file, std::nullopt, nullptr);
  if (!links)
    return RETRIEVAL_OK;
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
    return RETRIEVAL_OK;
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
