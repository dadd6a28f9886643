#include "net/connect.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "core/log.h"
#include "core/options.h"
#include "core/stop.h"
#include "net/host.h"

namespace {

// The connection being opened, named in the messages of its failure; set
// and cleared around one connect by the thread that connects (each thread
// connects on its own, so each has its own).
thread_local const char *connection_host_name = nullptr;
int poll_milliseconds(int seconds) {
  if (seconds < 0)
    return -1;
  if (seconds > INT_MAX / 1000)
    return INT_MAX;
  return seconds * 1000;
}

// Waits for fd under the `timeout` setting, again after each signal that
// is not a stop request.  0 when ready (or no timeout is set and no stop can
// come), -1 with errno otherwise (EINTR for a stop request).
int wait_for_io(int fd, int for_writing) {
  // Without a time-out the wait still watches for a stop request, so that
  // a worker that did not receive the signal wakes too.
  if (opt.timeout <= 0 && stop_wake_fd() < 0)
    return 0;
  int ready;
  do
    ready = select_fd(fd, opt.timeout > 0 ? opt.timeout : -1, for_writing);
  while (ready < 0 && errno == EINTR && !stop_requested_p());
  if (ready == 0) {
    errno = ETIMEDOUT;
    return -1;
  }
  return ready < 0 ? -1 : 0;
}

}  // namespace

int connect_to_one(const ip_address &address, uint16_t port, int silent) {
  socklen_t length;
  sockaddr_storage sa = socket_address(address, port, &length);

  if (!silent) {
    std::string pretty = pretty_print_address(address);
    if (connection_host_name && pretty != connection_host_name)
      logprintf(LOG_VERBOSE, "Connecting to %s[%s]:%hu... ", connection_host_name,
                pretty.c_str(), port);
    else if (address.family == AF_INET6)
      logprintf(LOG_VERBOSE, "Connecting to [%s]:%hu... ", pretty.c_str(), port);
    else
      logprintf(LOG_VERBOSE, "Connecting to %s:%hu... ", pretty.c_str(), port);
  }

  unique_fd sock(socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  bool ok = static_cast<bool>(sock);
  // The bind address is an IPv4 one: it cannot be the source of an IPv6
  // connection, which then fails like any other and the next address is tried.
  if (ok && opt.bindaddress)
    ok = bind(sock.get(), reinterpret_cast<const sockaddr *>(&*opt.bindaddress),
              sizeof(sockaddr_in)) == 0;
  if (ok)
    ok = connect(sock.get(), reinterpret_cast<const sockaddr *>(&sa), length) == 0;
  if (!ok) {
    int saved_errno = errno;
    sock.reset();
    if (!silent)
      logprintf(LOG_VERBOSE, "failed: %s.\n", strerror(saved_errno));
    errno = saved_errno;
    return -1;
  }
  if (!silent)
    logprintf(LOG_VERBOSE, "connected.\n");
  DEBUGP(("Created socket %d.\n", sock.get()));
  return sock.release();
}

int connect_to_many(address_list &al, uint16_t port, int silent) {
  int start, end;
  address_list_get_bounds(al, &start, &end);
  for (int i = start; i < end; i++) {
    int sock = connect_to_one(address_list_copy_one(al, i), port, silent);
    if (sock >= 0)
      return sock;
    int saved_errno = errno;
    address_list_set_faulty(al, i);
    errno = saved_errno;
  }
  return -1;
}

void set_connection_host_name(const char *host) {
  if (host)
    assert(connection_host_name == nullptr);
  else
    assert(connection_host_name != nullptr);
  connection_host_name = host;
}

status_t bindport(int family, unique_fd &listener, uint16_t *port) {
  listener.reset();
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return SOCKET_FAILED;
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
    close(fd);
    return SOCKET_FAILED;
  }
  listener.reset(fd);

  socklen_t length = sizeof(sockaddr_in);
  sockaddr_storage srv{};
  if (family == AF_INET6) {
    srv = socket_address(ip_address(in6addr_any), *port, &length);
  } else if (opt.bindaddress) {
    std::memcpy(&srv, &*opt.bindaddress, sizeof(sockaddr_in));
    reinterpret_cast<sockaddr_in *>(&srv)->sin_port = htons(*port);
  } else {
    srv = socket_address(ip_address(in_addr{htonl(INADDR_ANY)}), *port, &length);
  }
  if (bind(fd, reinterpret_cast<sockaddr *>(&srv), length) < 0) {
    listener.reset();
    return BIND_FAILED;
  }
  DEBUGP(("Master socket fd %d bound.\n", fd));

  if (*port == 0) {
    socklen_t len = sizeof srv;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&srv), &len) < 0) {
      listener.reset();
      return PORT_LOOKUP_FAILED;
    }
    *port = ntohs(srv.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&srv)->sin6_port
                                             : reinterpret_cast<sockaddr_in *>(&srv)->sin_port);
  }
  if (listen(fd, 1) < 0) {
    listener.reset();
    return LISTEN_FAILED;
  }
  return RETRIEVAL_OK;
}

status_t acceptport(unique_fd &listener, int *sock) {
  if (!listener)
    return ACCEPT_FAILED;
  // One wait only: a signal during it counts as a connection that never came.
  if (select_fd(listener.get(), opt.timeout, 0) <= 0) {
    listener.reset();
    return ACCEPT_FAILED;
  }
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int fd = accept4(listener.get(), reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
  if (fd < 0) {
    listener.reset();
    return ACCEPT_FAILED;
  }
  *sock = fd;
  DEBUGP(("Created socket fd %d.\n", fd));
  return RETRIEVAL_OK;
}

std::optional<ip_address> conaddr(int fd) {
  sockaddr_storage mysrv{};
  socklen_t len = sizeof mysrv;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&mysrv), &len) < 0)
    return std::nullopt;
  return address_of(mysrv);
}

std::optional<ip_address> peer_address(int fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) < 0)
    return std::nullopt;
  return address_of(peer);
}

int select_fd(int fd, int maxtime, int for_writing) {
  pollfd p[2]{};
  p[0].fd = fd;
  p[0].events = for_writing ? POLLOUT : (POLLIN | POLLPRI);
  p[1].fd = stop_wake_fd();
  p[1].events = POLLIN;
  int ready = poll(p, p[1].fd >= 0 ? 2 : 1, poll_milliseconds(maxtime));
  if (ready > 0 && p[1].revents != 0) {
    errno = EINTR;
    return -1;
  }
  return ready;
}

int test_socket_open(int fd) {
  pollfd p{};
  p.fd = fd;
  p.events = POLLIN;
  return poll(&p, 1, 0) == 0 ? 1 : 0;
}

ssize_t iread(int fd, char *buf, size_t len) {
  for (;;) {
    // Bytes already waiting need no wait: during a transfer they usually
    // are, and a poll before every read would double the system calls.
    ssize_t n = recv(fd, buf, len, MSG_DONTWAIT);
    if (n >= 0)
      return n;
    if (errno == EINTR && !stop_requested_p())
      continue;
    if (errno == EINTR)
      return -1;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTSOCK)
      return -1;
    if (wait_for_io(fd, 0) < 0)
      return -1;
    n = read(fd, buf, len);
    if (n < 0 && errno == EINTR && !stop_requested_p())
      continue;
    return n;
  }
}

ssize_t iwrite(int fd, const char *buf, size_t len) {
  ssize_t res = 0;
  while (len > 0) {
    // A peer that went away must give an error, not a fatal SIGPIPE.  Room
    // in the socket's buffer needs no wait: for a request there nearly
    // always is, and a poll before every write would double the calls.
    res = send(fd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (res < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait_for_io(fd, 1) < 0)
        return -1;
      res = send(fd, buf, len, MSG_NOSIGNAL);
    }
    if (res < 0 && errno == EINTR && !stop_requested_p())
      continue;
    if (res <= 0)
      break;
    buf += res;
    len -= static_cast<size_t>(res);
  }
  return res;
}
