/*
 * Provides helpers for IPv4 loopback sockets, and core, which owns one listener. Its accept thread
 * starts a thread per connection that runs play, numbering connections in accept order. mutex_
 * guards the stop flag, the counters and the thread list, and changed_ wakes pause and wait when a
 * stop comes, a script finishes or a connection is accepted. Loops test stopping(), so both stop()
 * and the deadline end them within about one SLICE_MS.
 */
#include "script_core.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace scriptcore {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// A timeout (0) and a poll error (-1) both give false.
bool wait_for(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, ms) > 0;
}

int listen_loopback(uint16_t port, int backlog) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa = loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 || listen(fd, backlog) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

uint16_t local_port(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) < 0)
    return 0;
  return ntohs(sa.sin_port);
}

void send_at_once(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int accept_at_once(int listen_fd) {
  int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0)
    send_at_once(fd);
  return fd;
}

int connect_loopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  // TCP_NODELAY is set before connecting, so even the first write goes out at once.
  send_at_once(fd);
  sockaddr_in sa = loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void set_reset_on_close(int fd) {
  // Linger on with a zero time makes close drop unsent data and send RST instead of FIN.
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

core::core(const char *name, size_t scripts, std::chrono::milliseconds bound)
    : scripts_(scripts), deadline_(std::chrono::steady_clock::now() + bound) {
  listen_fd_ = listen_loopback(0, 16);
  // Port 0 marks failure, so no core exists without a working listener.
  port_ = listen_fd_ < 0 ? 0 : local_port(listen_fd_);
  if (port_ == 0) {
    if (listen_fd_ >= 0)
      close(listen_fd_);
    throw std::runtime_error(std::string(name) + ": cannot listen on 127.0.0.1");
  }
}

core::~core() { stop(); }

void core::start(accept_hook on_accept, play_fn play) {
  on_accept_ = std::move(on_accept);
  play_ = std::move(play);
  acceptor_ = std::thread([this] { accept_loop(); });
}

void core::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  // The acceptor is joined first because it appends to threads_; after this, no thread can be
  // added while the list is joined.
  if (acceptor_.joinable())
    acceptor_.join();
  for (auto &t : threads_)
    t.join();
  threads_.clear();
  if (listen_fd_ >= 0)
    close(listen_fd_);
  listen_fd_ = -1;
}

bool core::stopping() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counting the deadline here bounds every loop that checks stopping(), even when stop() is never
  // called.
  return stop_ || std::chrono::steady_clock::now() >= deadline_;
}

bool core::send_all(int fd, const char *data, size_t len) {
  while (len > 0) {
    if (stopping())
      return false;
    // Waiting in slices rechecks stopping() every SLICE_MS. MSG_NOSIGNAL turns a closed peer into
    // an error instead of SIGPIPE.
    if (!wait_for(fd, POLLOUT))
      continue;
    ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool core::pause(int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Only stop_ cuts the pause short; the deadline passing does not.
  changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_; });
  return !stop_;
}

void core::finished(bool completed) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++finished_;
    if (completed)
      ++completed_;
  }
  changed_.notify_all();
}

bool core::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Example: with scripts 2, one failed and one completed gives finished 2 and completed 1, so the
  // result is false.
  changed_.wait_until(lock, deadline_, [this] { return stop_ || finished_ >= scripts_; });
  return completed_ == scripts_;
}

int core::accepted() {
  std::lock_guard<std::mutex> lock(mutex_);
  return accepted_;
}

void core::accept_loop() {
  while (!stopping()) {
    if (!wait_for(listen_fd_, POLLIN))
      continue;
    int fd = accept_at_once(listen_fd_);
    if (fd < 0)
      continue;
    // The lock is held across the hook and thread creation, so the hook records the connection
    // before play can touch it.
    std::lock_guard<std::mutex> lock(mutex_);
    int connection = accepted_++;
    on_accept_(connection);
    threads_.emplace_back([this, connection, fd] {
      play_(connection, fd);
      close(fd);
    });
    changed_.notify_all();
  }
}

}  // namespace scriptcore
