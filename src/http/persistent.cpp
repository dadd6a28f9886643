#include "http/persistent.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/log.h"
#include "core/options.h"
#include "net/host.h"

namespace {

// An idle connection kept for a later exchange, with what it was opened for.
struct kept_connection {
  address_list_ptr addresses;  // addresses of the host it went to
  uint16_t port = 0;
  bool ssl = false;
  http_connection conn;
};

// The kept-alive connections of the run, shared by every thread that runs
// retrievals: a thread takes a connection out for its exchange and gives it
// back when the exchange ends, so whichever thread fetched last (a worker
// retrieving a page or a robots.txt) hands its connection on.  At most
// one idle connection per job is kept; with one job that is the single slot
// of a plain sequential run.
std::mutex kept_lock;
std::vector<kept_connection> kept;  // oldest first

size_t kept_limit() { return size_t(std::max(opt.jobs, 1)); }

// Closes connections taken out of the pool, outside the lock: an SSL
// shutdown writes to the socket.
void close_all(std::vector<kept_connection> &closing) {
  for (kept_connection &k : closing) {
    DEBUGP(("Invalidating fd %d from further reuse.\n", k.conn.fd.get()));
    close_and_forget(k.conn);
    address_list_release(k.addresses);
  }
  closing.clear();
}

// Takes out the most recently kept connection that fits (the likeliest to
// be open still); nothing when none does.
std::optional<kept_connection> take_fitting(const address_list &addresses, uint16_t port, int ssl) {
  std::lock_guard<std::mutex> hold(kept_lock);
  for (size_t i = kept.size(); i-- > 0;) {
    kept_connection &k = kept[i];
    if (k.port != port || k.ssl != bool(ssl) || !address_list_match_all(addresses, *k.addresses))
      continue;
    kept_connection taken = std::move(k);
    kept.erase(kept.begin() + long(i));
    return taken;
  }
  return std::nullopt;
}

}  // namespace

void register_persistent(const std::string &host, uint16_t port, http_connection conn) {
  kept_connection k;
  k.addresses = lookup_host(host, 1);
  if (!k.addresses)
    return;  // conn closes here: nothing to match a later exchange against
  k.port = port;
  k.ssl = conn.ssl != nullptr;
  k.conn = std::move(conn);
  int fd = k.conn.fd.get();
  std::vector<kept_connection> closing;
  {
    std::lock_guard<std::mutex> hold(kept_lock);
    while (kept.size() >= kept_limit()) {
      closing.push_back(std::move(kept.front()));
      kept.erase(kept.begin());
    }
    kept.push_back(std::move(k));
  }
  close_all(closing);
  DEBUGP(("Registered fd %d for persistent reuse.\n", fd));
}

std::optional<http_connection> persistent_take(const std::string &host, uint16_t port, int ssl) {
  {
    std::lock_guard<std::mutex> hold(kept_lock);
    if (kept.empty())
      return std::nullopt;
  }
  address_list_ptr addresses = lookup_host(host, 1);
  if (!addresses)
    return std::nullopt;
  std::vector<kept_connection> closing;
  std::optional<http_connection> found;
  // Each round takes one fitting connection out, so the rounds end.
  while (std::optional<kept_connection> k = take_fitting(*addresses, port, ssl)) {
    // Anything readable on an idle connection means the server closed it
    // (or sent something we cannot place); either way it is no longer
    // usable.  The test is a system call: outside the lock, which the other
    // workers want for their own connections meanwhile.
    if (!test_socket_open(k->conn.fd.get())) {
      closing.push_back(std::move(*k));
      continue;
    }
    found = std::move(k->conn);
    address_list_release(k->addresses);
    break;
  }
  address_list_release(addresses);
  close_all(closing);
  return found;
}

void close_and_forget(http_connection &conn) {
  conn.ssl.reset();
  conn.fd.reset();
}

void http_cleanup() {
  std::vector<kept_connection> closing;
  {
    std::lock_guard<std::mutex> hold(kept_lock);
    closing = std::move(kept);
    kept.clear();
  }
  close_all(closing);
}
