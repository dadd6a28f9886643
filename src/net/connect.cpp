#include "net/connect.h"

#include <arpa/inet.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/options.h"
#include "core/process.h"
#include "core/stop.h"
#include "net/host.h"

namespace {

// The connection being opened, named in the messages of its failure; set
// and cleared around one connect by the thread that connects (each thread
// connects on its own, so each has its own).
thread_local const char *connection_host_name = nullptr;

// Milliseconds of a positive time in seconds, at least 1 so that a short
// time-out still waits.
int64_t seconds_to_ms(double seconds) {
  double ms = seconds * 1000;
  return ms >= double(INT64_MAX / 4) ? INT64_MAX / 4 : std::max<int64_t>(1, int64_t(ms));
}

int poll_milliseconds(double seconds) {
  if (seconds < 0)
    return -1;
  if (seconds == 0)
    return 0;
  return int(std::min<int64_t>(seconds_to_ms(seconds), INT_MAX));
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

// The other family's first address starts this long after the preferred
// family's first when that has not answered yet (RFC 8305's Connection
// Attempt Delay): a dead family then costs a quarter of a second, not a
// whole time-out.
constexpr int64_t FALLBACK_DELAY_MS = 250;
// The connect of one host waits out at most this many connect time-outs:
// a host with a long list of dead addresses fails in bounded time, and the
// faulty mark sends its next connection to the addresses not yet tried.
constexpr int MAX_TIMEOUTS_PER_HOST = 3;

// The messages of one connect's attempts, in the order the attempts
// started.  Attempts run side by side, but each line reads as one attempt's
// "Connecting to ... " and its outcome: a line is written once the lines
// before it are complete, and only the oldest open line is shown while it
// waits (a lone connection reads as it always has).
struct attempt_log {
  struct line {
    std::string opening;                 // "Connecting to ... "
    std::optional<std::string> outcome;  // "connected.\n", "failed: ...\n"; none while pending
    bool dropped = false;                // started after the winner: never shown
  };
  bool silent = false;
  std::vector<line> lines;
  size_t written = 0;   // lines written whole
  bool opened = false;  // the opening of lines[written] is on the log
};

void flush_attempt_log(attempt_log &log) {
  while (!log.silent && log.written < log.lines.size()) {
    attempt_log::line &l = log.lines[log.written];
    if (l.dropped) {
      ++log.written;
      continue;
    }
    if (!log.opened) {
      logputs(LOG_VERBOSE, l.opening.c_str());
      log.opened = true;
    }
    if (!l.outcome)
      return;
    logputs(LOG_VERBOSE, l.outcome->c_str());
    log.opened = false;
    ++log.written;
  }
}

std::string connecting_text(const ip_address &address, uint16_t port) {
  std::string pretty = pretty_print_address(address);
  std::string port_text = std::to_string(port);
  if (connection_host_name && pretty != connection_host_name)
    return "Connecting to " + std::string(connection_host_name) + "[" + pretty + "]:" + port_text + "... ";
  if (address.family == AF_INET6)
    return "Connecting to [" + pretty + "]:" + port_text + "... ";
  return "Connecting to " + pretty + ":" + port_text + "... ";
}

// An address to connect to, with its place in the list's usable range.
struct candidate {
  size_t order;
  ip_address address;
};

// One connection under way.
struct attempt {
  size_t order;         // of its candidate
  size_t line;          // its entry in the attempt log
  unique_fd sock;
  int64_t deadline_ms;  // on the race's clock; -1 for none
};

// The addresses of one family, tried one after the other.
struct lane {
  std::vector<candidate> queue;
  size_t next = 0;                  // the first candidate not yet started
  std::optional<attempt> running;
  int64_t opens_ms = 0;             // on the race's clock: when it may start
};

// Connecting to a host: the preferred family's lane at once, the other's
// after the fallback delay (or as soon as the first lane is idle), each
// attempt bounded by `connect_timeout`; the first connection wins.
struct connect_race {
  connect_race(uint16_t port_, int silent) : port(port_) {
    log.silent = silent;
    lanes[1].opens_ms = FALLBACK_DELAY_MS;
    if (opt.connect_timeout > 0)
      host_deadline_ms = seconds_to_ms(opt.connect_timeout * MAX_TIMEOUTS_PER_HOST);
  }
  int run();

  uint16_t port;
  lane lanes[2];
  attempt_log log;
  std::vector<bool> lost;      // by order: tried and not connected (only for lists)
  wtimer clock = wtimer_new();
  int64_t host_deadline_ms = -1;
  int last_errno = 0;
};

void mark_lost(connect_race &race, size_t order) {
  if (order < race.lost.size())
    race.lost[order] = true;
}

void fail_attempt(connect_race &race, attempt &a, int error) {
  a.sock.reset();
  race.last_errno = error;
  mark_lost(race, a.order);
  race.log.lines[a.line].outcome = "failed: " + std::string(strerror(error)) + ".\n";
  flush_attempt_log(race.log);
}

// Opens a socket to the candidate without waiting for the connection.  The
// attempt is kept while the connection is under way or already made; a
// failure at once is logged and leaves nothing running.
std::optional<attempt> start_attempt(connect_race &race, const candidate &c) {
  size_t line = race.log.lines.size();
  race.log.lines.push_back({race.log.silent ? "" : connecting_text(c.address, race.port), std::nullopt});
  flush_attempt_log(race.log);
  attempt a{c.order, line, unique_fd(socket(c.address.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)), -1};
  int64_t now = wtimer_elapsed(race.clock);
  if (opt.connect_timeout > 0)
    a.deadline_ms = std::min(now + seconds_to_ms(opt.connect_timeout), race.host_deadline_ms);
  bool ok = static_cast<bool>(a.sock);
  // The bind address is an IPv4 one: it cannot be the source of an IPv6
  // connection, which then fails like any other and the next address is tried.
  if (ok && opt.bindaddress)
    ok = bind(a.sock.get(), reinterpret_cast<const sockaddr *>(&*opt.bindaddress), sizeof(sockaddr_in)) == 0;
  if (ok) {
    socklen_t length;
    sockaddr_storage sa = socket_address(c.address, race.port, &length);
    ok = connect(a.sock.get(), reinterpret_cast<const sockaddr *>(&sa), length) == 0 || errno == EINPROGRESS;
  }
  if (!ok) {
    fail_attempt(race, a, errno);
    return std::nullopt;
  }
  return a;
}

// Starts the next candidate of every lane that is open and idle.  The
// second lane opens early when the first has nothing running.
void start_idle_lanes(connect_race &race) {
  int64_t now = wtimer_elapsed(race.clock);
  if (race.host_deadline_ms >= 0 && now >= race.host_deadline_ms)
    return;
  for (lane &l : race.lanes) {
    if (&l == &race.lanes[1] && !race.lanes[0].running)
      l.opens_ms = std::min(l.opens_ms, now);
    while (!l.running && l.next < l.queue.size() && now >= l.opens_ms)
      l.running = start_attempt(race, l.queue[l.next++]);
  }
}

// Milliseconds until the next deadline or lane opening; -1 for none.
int poll_wait_ms(const connect_race &race) {
  int64_t now = wtimer_elapsed(race.clock), soonest = -1;
  auto consider = [&](int64_t at) {
    if (at >= 0 && (soonest < 0 || at < soonest))
      soonest = at;
  };
  for (const lane &l : race.lanes) {
    if (l.running)
      consider(l.running->deadline_ms);
    else if (l.next < l.queue.size())
      consider(l.opens_ms);
  }
  if (soonest < 0)
    return -1;
  return int(std::clamp<int64_t>(soonest - now, 0, INT_MAX));
}

// The connection is made: a blocking descriptor for the reads and writes
// that follow (they bound their own waits).
int take_winner(connect_race &race, lane &won) {
  attempt a = std::move(*won.running);
  won.running.reset();
  int flags = fcntl(a.sock.get(), F_GETFL);
  if (flags >= 0)
    fcntl(a.sock.get(), F_SETFL, flags & ~O_NONBLOCK);
  race.log.lines[a.line].outcome = "connected.\n";
  for (lane &l : race.lanes) {
    if (!l.running)
      continue;
    attempt_log::line &other = race.log.lines[l.running->line];
    if (l.running->line < a.line)
      other.outcome = "no answer yet.\n";
    else
      other.dropped = true;
    mark_lost(race, l.running->order);
    l.running.reset();
  }
  flush_attempt_log(race.log);
  DEBUGP(("Created socket %d.\n", a.sock.get()));
  return a.sock.release();
}

// Looks at what poll found (or the clock) for each running attempt; the
// lane of a connection made, or none.
lane *settle_attempts(connect_race &race, const pollfd *fds, lane *const *owners, size_t n) {
  int64_t now = wtimer_elapsed(race.clock);
  for (size_t i = 0; i < n; i++) {
    lane &l = *owners[i];
    if (fds[i].revents) {
      int error = 0;
      socklen_t len = sizeof error;
      if (getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &error, &len) < 0)
        error = errno;
      if (error == 0)
        return &l;
      fail_attempt(race, *l.running, error);
      l.running.reset();
    } else if (l.running->deadline_ms >= 0 && now >= l.running->deadline_ms) {
      fail_attempt(race, *l.running, ETIMEDOUT);
      l.running.reset();
    }
  }
  return nullptr;
}

int connect_race::run() {
  for (;;) {
    start_idle_lanes(*this);
    pollfd fds[3];
    lane *owners[2];
    size_t n = 0;
    for (lane &l : lanes) {
      if (!l.running)
        continue;
      fds[n] = {l.running->sock.get(), POLLOUT, 0};
      owners[n++] = &l;
    }
    bool more = lanes[0].next < lanes[0].queue.size() || lanes[1].next < lanes[1].queue.size();
    bool out_of_time = host_deadline_ms >= 0 && wtimer_elapsed(clock) >= host_deadline_ms;
    if (n == 0 && (!more || out_of_time)) {
      errno = last_errno ? last_errno : ETIMEDOUT;
      return -1;
    }
    // A stop request ends the connect in every thread, not only in the one
    // the signal interrupted.
    fds[n] = {stop_wake_fd(), POLLIN, 0};
    int ready = poll(fds, nfds_t(fds[n].fd >= 0 ? n + 1 : n), poll_wait_ms(*this));
    if (stop_requested_p()) {
      errno = EINTR;
      return -1;
    }
    if (ready < 0 && errno != EINTR) {
      int error = errno;
      for (lane &l : lanes)
        if (l.running) {
          fail_attempt(*this, *l.running, error);
          l.running.reset();
        }
      continue;
    }
    if (ready < 0)
      continue;
    if (lane *won = settle_attempts(*this, fds, owners, n))
      return take_winner(*this, *won);
  }
}

}  // namespace

int connect_to_one(const ip_address &address, uint16_t port, int silent) {
  connect_race race(port, silent);
  race.lanes[0].queue.push_back({0, address});
  return race.run();
}

int connect_to_many(address_list &al, uint16_t port, int silent) {
  int start, end;
  address_list_get_bounds(al, &start, &end);
  if (start >= end)
    return -1;
  connect_race race(port, silent);
  // The family of the first usable address is the one preferred: the
  // resolver's order says so, and the faulty mark may have moved past a
  // family that failed before.
  int preferred = address_list_copy_one(al, start).family;
  for (int i = start; i < end; i++) {
    ip_address address = address_list_copy_one(al, i);
    race.lanes[address.family == preferred ? 0 : 1].queue.push_back({size_t(i - start), address});
  }
  race.lost.assign(size_t(end - start), false);
  int sock = race.run();
  int saved_errno = errno;
  // In list order, as far as the addresses were tried and lost: the next
  // connection to the host starts with the first that may still answer.
  for (size_t k = 0; k < race.lost.size() && race.lost[k]; k++)
    address_list_set_faulty(al, start + int(k));
  errno = saved_errno;
  return sock;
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

int select_fd(int fd, double maxtime, int for_writing) {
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
