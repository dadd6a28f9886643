/*
 * Plays scripted FTP conversations for tests. The step builders fill plain step records, and for
 * each accepted control connection server::play builds a session whose play method
 * core_.play_script calls once per step. Command lines are cut from the control socket's bytes,
 * stripped of CR and appended to commands_[connection] under the core's mutex. PORT lines also set
 * the active-mode target. Data connections are either accepted on a listener opened by a PASSIVE
 * step or dialed to that target, and every data step closes both afterwards.
 */
#include "ftp_script_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace ftpscript {

namespace {

using scriptcore::send_at_once;
using scriptcore::set_reset_on_close;
using scriptcore::wait_for;

// Resetting to -1 makes repeated calls harmless, as when data_step closes the sockets and the
// destructor closes them again.
void close_fd(int &fd) {
  if (fd >= 0)
    close(fd);
  fd = -1;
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
  // Only a line that starts with "PORT" and has six numbers matches; otherwise target is left as
  // it was.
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
std::vector<step> login(const std::string &syst, const std::string &pwd) {
  return {reply("220 ready\r\n"), expect(), reply("331 Password please\r\n"), expect(), reply("230 Logged in\r\n"),
          expect(), reply(syst), expect(), reply(pwd), expect(), reply("200 Type set\r\n")};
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

  bool send_all(int fd, const char *bytes, size_t len) { return srv.core_.send_all(fd, bytes, len); }

  bool read_command() {
    for (;;) {
      // A command split over several recv calls waits in pending for its newline, and several
      // commands in one recv are taken one per call.
      size_t end = pending.find('\n');
      if (end != std::string::npos) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r')
          line.pop_back();
        // Each PORT overwrites the target, so later data steps dial the last one sent.
        if (parse_port_line(line, port_target))
          port_given = true;
        // commands() reads the same vectors from the test thread under this mutex.
        std::lock_guard<std::mutex> lock(srv.core_.mutex());
        srv.commands_[connection].push_back(line);
        return true;
      }
      if (srv.core_.stopping())
        return false;
      // A false wait_for only loops, so stopping is checked again between waits.
      if (!wait_for(control, POLLIN))
        continue;
      char buf[4096];
      ssize_t n = recv(control, buf, sizeof buf, 0);
      // Zero or an error means the client closed or failed, which ends an EXPECT step and ends
      // drain.
      if (n <= 0)
        return false;
      pending.append(buf, static_cast<size_t>(n));
    }
  }

  bool open_passive(const step &s) {
    // A second PASSIVE replaces any earlier listener.
    close_fd(data_listen);
    data_listen = scriptcore::listen_loopback(0, 4);
    // A port of 0 marks a failed listen and fails the step.
    uint16_t port = data_listen < 0 ? 0 : scriptcore::local_port(data_listen);
    if (port == 0)
      return false;
    // For port 50000 the reply ends "127,0,0,1,195,80)\r\n", since 50000 / 256 is 195 and 50000 %
    // 256 is 80.
    std::string text = s.bytes + s.address + "," + std::to_string(port / 256) + "," +
                       std::to_string(port % 256) + ")\r\n";
    return send_all(control, text.data(), text.size());
  }

  // Accepts the passive data connection, or connects to the client's PORT.
  bool open_data(const step &s) {
    if (data >= 0)
      return true;
    // An open passive listener takes precedence over any PORT the client sent.
    if (data_listen >= 0) {
      while (!srv.core_.stopping()) {
        if (!wait_for(data_listen, POLLIN))
          continue;
        data = scriptcore::accept_at_once(data_listen);
        return data >= 0;
      }
      return false;
    }
    // Active mode needs a PORT seen earlier on this control connection.
    if (!port_given)
      return false;
    data = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (data < 0)
      return false;
    // Binding to port 0 fixes only the local address; the kernel picks the port.
    if (!s.source.empty()) {
      sockaddr_in from = ipv4(s.source, 0);
      if (bind(data, reinterpret_cast<sockaddr *>(&from), sizeof from) < 0)
        return false;
    }
    send_at_once(data);
    return connect(data, reinterpret_cast<sockaddr *>(&port_target), sizeof port_target) == 0;
  }

  // Keeps the data connection silent until the client closes it.
  void stall_data() {
    char buf[4096];
    while (!srv.core_.stopping()) {
      if (wait_for(data, POLLIN) && recv(data, buf, sizeof buf, 0) <= 0)
        break;
    }
  }

  bool data_step(const step &s) {
    if (!open_data(s))
      return false;
    // data_cut("hello", 3) sends "hel", while a count of 10 sends all five bytes; DATA ignores
    // count.
    size_t count = s.kind == step_kind::DATA ? s.bytes.size() : std::min(s.count, s.bytes.size());
    // A client that went away mid-transfer is part of some scripts.
    bool sent = send_all(data, s.bytes.data(), count);
    // Stalling only follows a send that went through.
    if (s.kind == step_kind::DATA_STALL && sent)
      stall_data();
    // Must come before close_fd so that the close itself resets the connection.
    if (s.kind == step_kind::DATA_RESET)
      set_reset_on_close(data);
    close_fd(data);
    // Closing the listener too means each PASSIVE serves one transfer, and the next needs a new
    // PASSIVE or PORT.
    close_fd(data_listen);
    // Only a whole DATA step fails on a failed send; the cut, stall and reset steps let the script
    // go on.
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
      case step_kind::PAUSE:
        return srv.core_.pause(s.ms);
      case step_kind::CLOSE:
        // Only clears open; the control socket is not closed here.
        open = false;
        return true;
      case step_kind::RESET:
        // Marks the control socket so that its eventual close resets the connection.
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
    : scripts_(std::move(scripts)), core_("ftp script server", scripts_.size(), bound) {
  core_.start([this](int) { commands_.emplace_back(); },
              [this](int connection, int fd) { play(connection, fd); });
}

server::~server() { core_.stop(); }

void server::play(int connection, int fd) {
  // Connections beyond the number of scripts play nothing.
  if (static_cast<size_t>(connection) >= scripts_.size())
    return;
  session s{*this, connection, fd, {}};
  core_.play_script(
      scripts_[connection], [&](const step &st, bool &open) { return s.play(st, open); }, [&] { s.drain(); });
}

bool server::wait() { return core_.wait(); }

std::vector<std::string> server::commands(int connection) {
  std::lock_guard<std::mutex> lock(core_.mutex());
  // Unknown or not yet accepted connections give an empty list; a known one is returned as a copy
  // taken under the lock.
  if (connection < 0 || static_cast<size_t>(connection) >= commands_.size())
    return {};
  return commands_[connection];
}

int server::accepted() { return core_.accepted(); }

}  // namespace ftpscript
