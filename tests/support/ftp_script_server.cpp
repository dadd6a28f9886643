#include "ftp_script_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace ftpscript {

namespace {

// Slice of every wait, so that a stop request is seen quickly.
constexpr int SLICE_MS = 20;

bool wait_for(int fd, short events) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, SLICE_MS) > 0;
}

void close_fd(int &fd) {
  if (fd >= 0)
    close(fd);
  fd = -1;
}

void set_reset_on_close(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

sockaddr_in ipv4(const std::string &address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  return sa;
}

// The address and port of a "PORT h1,h2,h3,h4,p1,p2" line.
bool parse_port_line(const std::string &line, sockaddr_in &target) {
  unsigned h[4], p[2];
  if (std::sscanf(line.c_str(), "PORT %u,%u,%u,%u,%u,%u", &h[0], &h[1], &h[2], &h[3], &p[0], &p[1]) != 6)
    return false;
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", h[0], h[1], h[2], h[3]);
  target = ipv4(text, static_cast<uint16_t>(p[0] * 256 + p[1]));
  return true;
}

step make_step(step_kind kind, std::string bytes = {}, size_t count = 0) {
  step s{};
  s.kind = kind;
  s.bytes = std::move(bytes);
  s.count = count;
  return s;
}

}  // namespace

step expect() { return make_step(step_kind::EXPECT); }
step reply(std::string bytes) { return make_step(step_kind::REPLY, std::move(bytes)); }
step passive(std::string before, std::string address) {
  step s = make_step(step_kind::PASSIVE, std::move(before));
  s.address = std::move(address);
  return s;
}
step data(std::string bytes) { return make_step(step_kind::DATA, std::move(bytes)); }
step data_cut(std::string bytes, size_t count) { return make_step(step_kind::DATA_CUT, std::move(bytes), count); }
step data_stall(std::string bytes, size_t count) { return make_step(step_kind::DATA_STALL, std::move(bytes), count); }
step data_reset(std::string bytes, size_t count) { return make_step(step_kind::DATA_RESET, std::move(bytes), count); }
step with_source(step s, std::string source) {
  s.source = std::move(source);
  return s;
}
step pause_ms(int ms) {
  step s = make_step(step_kind::PAUSE);
  s.ms = ms;
  return s;
}
step close_control() { return make_step(step_kind::CLOSE); }
step reset_control() { return make_step(step_kind::RESET); }

// The state of one control connection while its script plays.
struct server::session {
  server &srv;
  int connection;
  int control;
  std::string pending;     // bytes received but not yet taken as a command
  int data_listen = -1;    // passive mode: the data port
  int data = -1;           // the open data connection
  bool port_given = false;  // active mode: the client's PORT was seen
  sockaddr_in port_target{};

  ~session() {
    close_fd(data);
    close_fd(data_listen);
  }

  bool send_all(int fd, const char *bytes, size_t len) {
    while (len > 0) {
      if (srv.stopping())
        return false;
      if (!wait_for(fd, POLLOUT))
        continue;
      ssize_t n = send(fd, bytes, len, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      bytes += n;
      len -= static_cast<size_t>(n);
    }
    return true;
  }

  bool read_command() {
    for (;;) {
      size_t end = pending.find('\n');
      if (end != std::string::npos) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r')
          line.pop_back();
        if (parse_port_line(line, port_target))
          port_given = true;
        std::lock_guard<std::mutex> lock(srv.mutex_);
        srv.commands_[connection].push_back(line);
        return true;
      }
      if (srv.stopping())
        return false;
      if (!wait_for(control, POLLIN))
        continue;
      char buf[4096];
      ssize_t n = recv(control, buf, sizeof buf, 0);
      if (n <= 0)
        return false;
      pending.append(buf, static_cast<size_t>(n));
    }
  }

  bool open_passive(const step &s) {
    close_fd(data_listen);
    data_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = ipv4("127.0.0.1", 0);
    socklen_t len = sizeof sa;
    if (data_listen < 0 || bind(data_listen, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 ||
        listen(data_listen, 4) < 0 || getsockname(data_listen, reinterpret_cast<sockaddr *>(&sa), &len) < 0)
      return false;
    uint16_t port = ntohs(sa.sin_port);
    std::string text = s.bytes + s.address + "," + std::to_string(port / 256) + "," +
                       std::to_string(port % 256) + ")\r\n";
    return send_all(control, text.data(), text.size());
  }

  // Accepts the passive data connection, or connects to the client's PORT.
  bool open_data(const step &s) {
    if (data >= 0)
      return true;
    if (data_listen >= 0) {
      while (!srv.stopping()) {
        if (!wait_for(data_listen, POLLIN))
          continue;
        data = accept4(data_listen, nullptr, nullptr, SOCK_CLOEXEC);
        return data >= 0;
      }
      return false;
    }
    if (!port_given)
      return false;
    data = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (data < 0)
      return false;
    if (!s.source.empty()) {
      sockaddr_in from = ipv4(s.source, 0);
      if (bind(data, reinterpret_cast<sockaddr *>(&from), sizeof from) < 0)
        return false;
    }
    return connect(data, reinterpret_cast<sockaddr *>(&port_target), sizeof port_target) == 0;
  }

  // Keeps the data connection silent until the client closes it.
  void stall_data() {
    char buf[4096];
    while (!srv.stopping()) {
      if (wait_for(data, POLLIN) && recv(data, buf, sizeof buf, 0) <= 0)
        break;
    }
  }

  bool data_step(const step &s) {
    if (!open_data(s))
      return false;
    size_t count = s.kind == step_kind::DATA ? s.bytes.size() : std::min(s.count, s.bytes.size());
    // A client that went away mid-transfer is part of some scripts.
    bool sent = send_all(data, s.bytes.data(), count);
    if (s.kind == step_kind::DATA_STALL && sent)
      stall_data();
    if (s.kind == step_kind::DATA_RESET)
      set_reset_on_close(data);
    close_fd(data);
    close_fd(data_listen);
    return sent || s.kind != step_kind::DATA;
  }

  // Plays one step; false when the script cannot go on.
  bool play(const step &s, bool &open) {
    switch (s.kind) {
      case step_kind::EXPECT:
        return read_command();
      case step_kind::REPLY:
        return send_all(control, s.bytes.data(), s.bytes.size());
      case step_kind::PASSIVE:
        return open_passive(s);
      case step_kind::DATA:
      case step_kind::DATA_CUT:
      case step_kind::DATA_STALL:
      case step_kind::DATA_RESET:
        return data_step(s);
      case step_kind::PAUSE: {
        std::unique_lock<std::mutex> lock(srv.mutex_);
        srv.changed_.wait_for(lock, std::chrono::milliseconds(s.ms), [this] { return srv.stop_; });
        return !srv.stop_;
      }
      case step_kind::CLOSE:
        open = false;
        return true;
      case step_kind::RESET:
        set_reset_on_close(control);
        open = false;
        return true;
    }
    return false;
  }

  // Records the commands of a script that ended with the connection open,
  // until the client closes it.
  void drain() {
    while (read_command()) {
    }
  }
};

server::server(script_list scripts, std::chrono::milliseconds bound)
    : scripts_(std::move(scripts)), deadline_(std::chrono::steady_clock::now() + bound) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = ipv4("127.0.0.1", 0);
  socklen_t len = sizeof sa;
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 ||
      listen(listen_fd_, 16) < 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&sa), &len) < 0) {
    close_fd(listen_fd_);
    throw std::runtime_error("ftp script server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(sa.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

server::~server() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  acceptor_.join();
  for (auto &t : threads_)
    t.join();
  close_fd(listen_fd_);
}

bool server::stopping() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stop_ || std::chrono::steady_clock::now() >= deadline_;
}

void server::accept_loop() {
  while (!stopping()) {
    if (!wait_for(listen_fd_, POLLIN))
      continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      continue;
    std::lock_guard<std::mutex> lock(mutex_);
    int connection = accepted_++;
    commands_.emplace_back();
    threads_.emplace_back([this, connection, fd] { play(connection, fd); });
    changed_.notify_all();
  }
}

void server::play(int connection, int fd) {
  bool scripted = static_cast<size_t>(connection) < scripts_.size();
  bool completed = scripted;
  bool open = true;
  {
    session s{*this, connection, fd, {}};
    if (scripted) {
      for (const step &st : scripts_[connection]) {
        if (!s.play(st, open)) {
          completed = false;
          break;
        }
        if (!open)
          break;
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (scripted) {
        ++finished_;
        if (completed)
          ++completed_;
      }
      changed_.notify_all();
    }
    if (scripted && open && completed)
      s.drain();
  }
  close(fd);
}

bool server::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_until(lock, deadline_, [this] { return stop_ || static_cast<size_t>(finished_) >= scripts_.size(); });
  return static_cast<size_t>(completed_) == scripts_.size();
}

std::vector<std::string> server::commands(int connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (connection < 0 || static_cast<size_t>(connection) >= commands_.size())
    return {};
  return commands_[connection];
}

int server::accepted() {
  std::lock_guard<std::mutex> lock(mutex_);
  return accepted_;
}

}  // namespace ftpscript
