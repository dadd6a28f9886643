#include "script_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

namespace script {

namespace {

// One past the blank line ending a head, searching from `from`; npos when
// the head is not complete yet.
size_t head_end(const std::string &s, size_t from) {
  size_t crlf = s.find("\r\n\r\n", from);
  size_t lf = s.find("\n\n", from);
  if (crlf == std::string::npos && lf == std::string::npos)
    return std::string::npos;
  if (lf == std::string::npos || (crlf != std::string::npos && crlf < lf))
    return crlf + 4;
  return lf + 2;
}

}  // namespace

step expect_head() { return {step_kind::EXPECT_HEAD, {}, 0, 0}; }
step send_bytes(std::string bytes) { return {step_kind::SEND, std::move(bytes), 0, 0}; }
step pause_ms(int ms) { return {step_kind::PAUSE, {}, 0, ms}; }
step cut(std::string bytes, size_t count) { return {step_kind::CUT, std::move(bytes), count, 0}; }
step close_conn() { return {step_kind::CLOSE, {}, 0, 0}; }
step reset_conn() { return {step_kind::RESET, {}, 0, 0}; }
step repeat(std::string bytes, size_t times) { return {step_kind::REPEAT, std::move(bytes), times, 0}; }

server::server(std::vector<std::vector<step>> scripts, std::chrono::milliseconds bound)
    : scripts_(std::move(scripts)), core_("script server", scripts_.size(), bound) {
  core_.start(
      [this](int) {
        received_.emplace_back();
        pending_.emplace_back();
      },
      [this](int connection, int fd) { play(connection, fd); });
}

server::~server() { core_.stop(); }

// Reads what is there (waiting one slice); 1 read something, 0 nothing yet,
// -1 end of stream or error.
int server::receive_some(int connection, int fd) {
  if (!scriptcore::wait_for(fd, POLLIN))
    return 0;
  char buf[4096];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  if (n <= 0)
    return -1;
  std::lock_guard<std::mutex> lock(core_.mutex());
  received_[connection].append(buf, static_cast<size_t>(n));
  pending_[connection].append(buf, static_cast<size_t>(n));
  return 1;
}

bool server::read_head(int connection, int fd) {
  // Bytes already searched for the blank line, less the three that could
  // start one, so a large head is scanned once.
  size_t scanned = 0;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(core_.mutex());
      std::string &pending = pending_[connection];
      size_t end = head_end(pending, scanned);
      if (end != std::string::npos) {
        heads_.push_back({connection, pending.substr(0, end)});
        pending.erase(0, end);
        return true;
      }
      scanned = pending.size() > 3 ? pending.size() - 3 : 0;
    }
    if (core_.stopping() || receive_some(connection, fd) < 0)
      return false;
  }
}

// Keeps an unclosed connection open until the peer closes it.
void server::drain(int connection, int fd) {
  while (!core_.stopping() && receive_some(connection, fd) >= 0) {
  }
}

// Plays one step; false when the script cannot go on.  `open` turns false
// when the step ends the connection.
bool server::play_step(const step &s, int connection, int fd, bool &open) {
  switch (s.kind) {
    case step_kind::EXPECT_HEAD:
      return read_head(connection, fd);
    case step_kind::SEND:
      return core_.send_all(fd, s.bytes.data(), s.bytes.size());
    case step_kind::REPEAT:
      for (size_t i = 0; i < s.count; ++i)
        if (!core_.send_all(fd, s.bytes.data(), s.bytes.size()))
          return false;
      return true;
    case step_kind::PAUSE:
      return core_.pause(s.ms);
    case step_kind::CUT:
      open = false;
      return core_.send_all(fd, s.bytes.data(), std::min(s.count, s.bytes.size()));
    case step_kind::CLOSE:
      open = false;
      return true;
    case step_kind::RESET:
      scriptcore::set_reset_on_close(fd);
      open = false;
      return true;
  }
  return false;
}

void server::play(int connection, int fd) {
  if (static_cast<size_t>(connection) >= scripts_.size())
    return;
  core_.play_script(
      scripts_[connection], [&](const step &s, bool &open) { return play_step(s, connection, fd, open); },
      [&] { drain(connection, fd); });
}

bool server::wait() { return core_.wait(); }

std::vector<head_record> server::heads() {
  std::lock_guard<std::mutex> lock(core_.mutex());
  return heads_;
}

std::vector<std::string> server::received() {
  std::lock_guard<std::mutex> lock(core_.mutex());
  return received_;
}

int server::accepted() { return core_.accepted(); }

}  // namespace script
