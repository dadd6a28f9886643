#include "http/persistent.h"

#include <cassert>

#include "core/log.h"
#include "net/host.h"

namespace {

// The kept-alive connection slot of the thread that runs retrievals: one
// per worker, so that each retrieval in progress has its own connection and
// a host gets at most one kept connection per worker.  A retrieval takes the
// connection out of it or leaves it there; http_cleanup() closes the slot of
// the calling thread, and a worker's slot is closed when the worker ends.
thread_local bool pc_active_p = false;
thread_local address_list_ptr pc_last_host_ip;  // addresses of the host the kept connection went to
thread_local uint16_t pc_last_port = 0;
thread_local http_connection pc_last;           // the kept socket and its SSL connection
thread_local bool pc_active_ssl = false;

void forget_slot(int fd) {
  if (pc_active_p)
    DEBUGP(("Invalidating fd %d from further reuse.\n", fd));
  pc_active_p = false;
  pc_active_ssl = false;
  if (pc_last_host_ip)
    address_list_release(pc_last_host_ip);
}

}  // namespace

void persistent_invalidate() {
  forget_slot(pc_last.fd.get());
  close_and_forget(pc_last);
}

void register_persistent(const std::string &host, uint16_t port, http_connection conn) {
  if (pc_active_p)
    persistent_invalidate();
  assert(pc_last_host_ip == nullptr);
  pc_last_host_ip = lookup_host(host, 1);
  assert(pc_last_host_ip != nullptr);
  pc_last_port = port;
  pc_active_ssl = conn.ssl != nullptr;
  pc_last = std::move(conn);
  pc_active_p = true;
  DEBUGP(("Registered fd %d for persistent reuse.\n", pc_last.fd.get()));
}

int persistent_available_p(const std::string &host, uint16_t port, int ssl) {
  if (!pc_active_p || port != pc_last_port || bool(ssl) != pc_active_ssl)
    return 0;
  address_list_ptr addresses = lookup_host(host, 1);
  if (!addresses)
    return 0;
  int same = address_list_match_all(*addresses, *pc_last_host_ip);
  address_list_release(addresses);
  if (!same)
    return 0;
  // Anything readable on an idle connection means the server closed it (or
  // sent something we cannot place); either way it is no longer usable.
  if (!test_socket_open(pc_last.fd.get())) {
    persistent_invalidate();
    return 0;
  }
  return 1;
}

http_connection persistent_take() {
  int fd = pc_last.fd.get();
  http_connection conn = std::move(pc_last);
  forget_slot(fd);
  return conn;
}

void close_and_forget(http_connection &conn) {
  conn.ssl.reset();
  conn.fd.reset();
}

void http_cleanup() { persistent_invalidate(); }
