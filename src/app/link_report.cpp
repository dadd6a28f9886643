#include "app/link_report.h"

#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/options.h"
#include "url/url.h"

namespace {

// What the run learned of one link.
struct checked_link {
  bool checked = false;
  std::optional<std::string> failure;  // why it is broken; none while unchecked or when it answered
  std::vector<std::string> referrers;  // the first MAX_REFERRERS pages linking to it
  size_t more_referrers = 0;           // pages linking to it beyond those
  std::string last_referrer;           // the page noted last: one page's links are weighed together
};

struct link_register {
  std::mutex lock;  // traversals' workers check links at once
  std::unordered_map<std::string, size_t> index;            // URL text -> its place in links
  std::vector<std::pair<std::string, checked_link>> links;  // in the order they were met
};

// The run's links: like the run's counters, every traversal adds to it and
// the driver reports it once at the end.
link_register run_links;

checked_link &link_of(const std::string &url_text) {
  auto [at, added] = run_links.index.try_emplace(url_text, run_links.links.size());
  if (added)
    run_links.links.emplace_back(url_text, checked_link{});
  return run_links.links[at->second].second;
}

const char *status_failure_text(status_t status) {
  switch (status) {
    case HOST_FAILED: return "Unknown host";
    case CONNECT_REFUSED: return "Connection refused";
    case SSL_VERIFY_FAILED: return "Certificate refused";
    case SSL_CONNECT_FAILED: return "TLS handshake failed";
    case SSL_CONTEXT_FAILED: return "TLS could not be set up";
    case PROXY_TUNNEL_REFUSED: return "Tunnel refused by the proxy";
    case PROXY_BAD: return "Bad proxy URL";
    case AUTH_FAILED: return "Authorization failed";
    case REDIRECTED: return "Bad redirection";
    case RETRIEVAL_FAILED: return "Redirection failed";
    case HEADER_EOF: return "No data received";
    case FTP_NO_SUCH_FILE: return "No such file";
    case FTP_LOGIN_INCORRECT: return "Login incorrect";
    default: return "Retrieval failed";
  }
}

void report_link(const std::string &url_text, const checked_link &link) {
  logprintf(LOG_NOTQUIET, "%s\n    %s\n", url_text_shown(url_text).c_str(), link.failure->c_str());
  for (const std::string &page : link.referrers)
    logprintf(LOG_NOTQUIET, "    linked from %s\n", page.c_str());
  if (link.more_referrers > 0)
    logprintf(LOG_NOTQUIET, "    and %zu more\n", link.more_referrers);
  logputs(LOG_NOTQUIET, "\n");
}

}  // namespace

bool checking_links() { return opt.spider && opt.recursive; }

void note_link(const std::string &url_text, const std::optional<std::string> &referrer) {
  std::lock_guard<std::mutex> hold(run_links.lock);
  checked_link &link = link_of(url_text);
  if (!referrer || *referrer == link.last_referrer)
    return;
  link.last_referrer = *referrer;
  if (link.referrers.size() < MAX_REFERRERS)
    link.referrers.push_back(*referrer);
  else
    ++link.more_referrers;
}

bool link_checked(const std::string &url_text) {
  std::lock_guard<std::mutex> hold(run_links.lock);
  auto at = run_links.index.find(url_text);
  return at != run_links.index.end() && run_links.links[at->second].second.checked;
}

void note_link_checked(const std::string &url_text, std::optional<std::string> failure) {
  std::lock_guard<std::mutex> hold(run_links.lock);
  checked_link &link = link_of(url_text);
  link.checked = true;
  link.failure = std::move(failure);
}

std::string check_failure_text(status_t status, const link_check &check) {
  if (check.http_status > 0)
    return std::to_string(check.http_status) + " " + check.http_reason;
  // An answer without a readable status line says what was wrong with it.
  if (!check.http_reason.empty())
    return check.http_reason;
  if (status != TRIES_EXHAUSTED)
    return status_failure_text(status);
  // The retries are over: the last one's failure is the link's.
  if (check.attempt_errno != 0)
    return std::strerror(check.attempt_errno);
  return status_failure_text(check.attempt_failure);
}

size_t report_broken_links() {
  std::lock_guard<std::mutex> hold(run_links.lock);
  // A run of FTP recursions alone checks its files its own way.
  if (run_links.links.empty())
    return 0;
  size_t broken = 0;
  for (const auto &[url_text, link] : run_links.links)
    broken += link.failure.has_value();
  if (broken == 0) {
    logputs(LOG_NOTQUIET, "Found no broken links.\n\n");
    return 0;
  }
  logprintf(LOG_NOTQUIET, "Found %zu broken link%s.\n\n", broken, broken == 1 ? "" : "s");
  for (const auto &[url_text, link] : run_links.links)
    if (link.failure)
      report_link(url_text, link);
  return broken;
}
