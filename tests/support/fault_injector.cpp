#include "fault_injector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <stdexcept>

#include "script_core.h"

namespace fault {

namespace {

using clock_type = std::chrono::steady_clock;

// Slice of every wait, so that a stop request is seen quickly.
constexpr int SLICE_MS = 20;
// How long one relayed connection may live at most.
constexpr auto CONNECTION_BOUND = std::chrono::seconds(120);
// How long the listener stays closed when the door is shut.
constexpr auto DOOR_CLOSED = std::chrono::milliseconds(20);
// How long a closed-for-writing connection is drained before it is closed.
constexpr auto DRAIN_BOUND = std::chrono::seconds(3);
// TLS: cuts "in the head" fall inside the handshake and the first records.
constexpr int64_t TLS_EARLY_BYTES = 2048;
// A trickle covers at most this many bytes after the head.
constexpr int64_t TRICKLE_SPAN = 16 * 1024;
// A head longer than this is no head the relay cares to read.
constexpr size_t MAX_HEAD = 64 * 1024;
// How long a data relay waits for the program to connect.
constexpr auto DATA_ACCEPT_BOUND = std::chrono::seconds(10);
// FTP: cuts in the replies fall inside the first bytes of the control
// connection, where the greeting and the login replies are.
constexpr int64_t FTP_EARLY_BYTES = 300;

const char *const NAMES[KIND_COUNT] = {
    "none",  "cut in head or reply", "cut in body", "reset",
    "stall", "slow trickle",         "garbage head or reply", "206 of a wrong range",
    "refused connection"};

using scriptcore::wait_for;

bool send_all(int fd, const char *data, size_t len) {
  while (len > 0) {
    if (!wait_for(fd, POLLOUT, 1000))
      return false;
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

// Reads and forgets what the peer still sends, until it closes or the bound
// passes, so that closing does not turn into a reset of unread bytes.
void drain(int fd, const std::atomic<bool> &stop) {
  auto deadline = clock_type::now() + DRAIN_BOUND;
  char buf[4096];
  while (!stop && clock_type::now() < deadline) {
    if (!wait_for(fd, POLLIN, SLICE_MS))
      continue;
    if (recv(fd, buf, sizeof buf, 0) <= 0)
      return;
  }
}

void reset_close(int fd) {
  scriptcore::set_reset_on_close(fd);
  close(fd);
}

// The decimal value of a header in head (exact name, as nginx writes it), or -1.
int64_t header_number(const std::string &head, const std::string &name) {
  size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos)
    return -1;
  int64_t value = 0;
  for (size_t i = at + name.size() + 4; i < head.size() && head[i] >= '0' && head[i] <= '9'; ++i) {
    if (value > (INT64_MAX - 9) / 10)
      return -1;
    value = value * 10 + (head[i] - '0');
  }
  return value;
}

// Bytes that are no status line or reply: printable, never starting with
// "H" or a digit (TLS: any bytes).
std::string garbage(std::mt19937_64 &rng, protocol proto) {
  std::string bytes(8 + rng() % 200, '\0');
  for (char &c : bytes)
    c = static_cast<char>(proto == TLS ? rng() % 256 : 'I' + rng() % 50);
  if (proto == HTTP)
    return bytes + "\r\n\r\n";
  return proto == FTP ? bytes + "\r\n" : bytes;
}

kind draw_kind(std::mt19937_64 &rng, const plan &p) {
  if (static_cast<int>(rng() % 100) >= p.fault_percent)
    return NONE;
  // Weights in percent; stalls are rare because each one costs a time-out.
  struct weight {
    kind k;
    int percent;
  };
  static const weight table[] = {{CUT_HEAD, 15}, {CUT_BODY, 28}, {RESET, 20}, {STALL, 4},
                                 {TRICKLE, 12},  {GARBAGE, 4},   {WRONG_RANGE, 17}};
  int pick = static_cast<int>(rng() % 100);
  for (const weight &w : table) {
    if (pick < w.percent)
      return (w.k == WRONG_RANGE && p.proto != HTTP) ? CUT_BODY : w.k;
    pick -= w.percent;
  }
  return NONE;
}

// Moves "Range: bytes=N-" of a request head to a start before N; false when
// the request asks for no range past 0.
bool move_range(std::string &request, std::mt19937_64 &rng) {
  const std::string field = "\r\nRange: bytes=";
  size_t at = request.find(field);
  if (at == std::string::npos)
    return false;
  size_t digits = at + field.size();
  size_t end = request.find('-', digits);
  if (end == std::string::npos || end == digits || end - digits > 15)
    return false;
  int64_t start = std::stoll(request.substr(digits, end - digits));
  if (start <= 0)
    return false;
  int64_t moved = static_cast<int64_t>(rng() % static_cast<uint64_t>(start));
  request.replace(digits, end - digits, std::to_string(moved));
  return true;
}

}  // namespace

const char *kind_name(kind k) { return NAMES[k]; }

injector::injector(uint16_t upstream_port, uint64_t seed, plan p)
    : upstream_port_(upstream_port), seed_(seed), plan_(p) {
  if (!reopen_listener())
    throw std::runtime_error("fault injector: cannot listen on 127.0.0.1");
  acceptor_ = std::thread([this] { accept_loop(); });
}

injector::~injector() {
  stop_ = true;
  acceptor_.join();
  for (worker &w : workers_)
    w.thread.join();
  if (listen_fd_ >= 0)
    close(listen_fd_);
}

std::array<kind_stats, KIND_COUNT> injector::stats() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_;
}

int injector::total_fired() {
  std::lock_guard<std::mutex> lock(mutex_);
  int total = 0;
  for (int k = CUT_HEAD; k < KIND_COUNT; ++k)
    total += stats_[k].fired;
  return total;
}

// Listens on port_ (any free port the first time).  Called only by the
// constructor and the accept loop.
bool injector::reopen_listener() {
  int fd = scriptcore::listen_loopback(port_, 64);
  uint16_t port = fd < 0 ? 0 : scriptcore::local_port(fd);
  if (port == 0) {
    if (fd >= 0)
      close(fd);
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  port_ = port;
  listen_fd_ = fd;
  return true;
}

// Stops listening at once, from a relay thread: connections attempted in the
// next moments are refused.  The accept loop opens the door again.
void injector::close_door() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (door_closing_ || listen_fd_ < 0)
    return;
  shutdown(listen_fd_, SHUT_RD);
  door_closing_ = true;
  door_closed_until_ = clock_type::now() + DOOR_CLOSED;
  ++stats_[REFUSE].fired;
  pending_kind_ = REFUSE;
  pending_since_ = clock_type::now();
}

void injector::accept_loop() {
  int index = 0;
  while (!stop_) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (door_closing_) {
        if (listen_fd_ >= 0)
          close(listen_fd_);
        listen_fd_ = -1;
        bool still_closed = clock_type::now() < door_closed_until_;
        lock.unlock();
        if (still_closed || !reopen_listener()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          continue;
        }
        lock.lock();
        door_closing_ = false;
      }
    }
    workers_.remove_if([](worker &w) {
      if (!*w.done)
        return false;
      w.thread.join();
      return true;
    });
    if (!wait_for(listen_fd_, POLLIN, SLICE_MS))
      continue;
    int fd = scriptcore::accept_at_once(listen_fd_);
    if (fd < 0)
      continue;
    note_connection();
    auto done = std::make_shared<std::atomic<bool>>(false);
    int number = index++;
    workers_.push_back({std::thread([this, number, fd, done] {
                          serve(number, fd);
                          *done = true;
                        }),
                        done});
  }
}

void injector::note_connection() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pending_kind_ == NONE)
    return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() -
                                                                  pending_since_)
                .count();
  kind_stats &s = stats_[pending_kind_];
  ++s.recovered;
  s.total_recovery_ms += ms;
  s.max_recovery_ms = std::max<int64_t>(s.max_recovery_ms, ms);
  pending_kind_ = NONE;
}

void injector::note_fired(kind k) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++stats_[k].fired;
  pending_kind_ = k;
  pending_since_ = clock_type::now();
}

// One relayed connection: its two sockets, its fault, and how far the
// response has come.
struct injector::relay {
  int client;
  int upstream = -1;
  kind k = NONE;
  std::mt19937_64 rng{};
  protocol mode = HTTP;   // FTP data connections are relayed as TLS is: bytes only
  int64_t to_client = 0;  // response bytes passed on so far
  int64_t fire_at = -1;   // offset where the fault strikes; -1 not placed yet
  int64_t trickle_end = 0;
  bool trickled = false;
  std::string head{};     // HTTP: the response held until its head is complete; FTP: a partial reply line
  bool head_done = false;
  std::string request{};  // WRONG_RANGE: the request held until its head is complete
  bool request_done = false;
  kind data_kind = NONE;  // FTP: the fault for the data connection
  std::vector<std::thread> data_relays{};
};

namespace {

// Places a body fault between from and from + span.
void place_body(kind k, std::mt19937_64 &rng, int64_t from, int64_t span, int64_t &fire_at,
                int64_t &trickle_end) {
  if (span <= 0)
    return;
  if (k == CUT_BODY || k == RESET || k == STALL)
    fire_at = from + static_cast<int64_t>(rng() % static_cast<uint64_t>(span));
  if (k == TRICKLE)
    trickle_end = from + static_cast<int64_t>(rng() % TRICKLE_SPAN) + 1;
}

}  // namespace

void injector::serve(int index, int client_fd) {
  relay r{client_fd};
  r.rng.seed(seed_ * 1000003u + static_cast<uint64_t>(index));
  r.mode = plan_.proto;
  r.k = draw_kind(r.rng, plan_);
  if (r.k == GARBAGE) {
    send_garbage(r);
    return;
  }
  if (plan_.proto == FTP && r.k != CUT_HEAD) {
    r.data_kind = r.k;
    r.k = NONE;
  }
  r.upstream = scriptcore::connect_loopback(upstream_port_);
  if (r.upstream < 0) {
    close(client_fd);
    return;
  }
  if (plan_.proto == TLS)
    place_body(r.k, r.rng, TLS_EARLY_BYTES, plan_.body_hint, r.fire_at, r.trickle_end);
  if (r.k == CUT_HEAD && plan_.proto != HTTP)
    r.fire_at = static_cast<int64_t>(r.rng() % (plan_.proto == FTP ? FTP_EARLY_BYTES : TLS_EARLY_BYTES));
  run_relay(r);
  for (std::thread &t : r.data_relays)
    t.join();
}

// Garbage instead of the answer: for HTTP and TLS after the client has
// spoken, so that it is read as the answer to the request; for FTP at once,
// in place of the greeting.
void injector::send_garbage(relay &r) {
  auto deadline = clock_type::now() + CONNECTION_BOUND;
  std::string first;
  char buf[4096];
  while (plan_.proto != FTP && !stop_ && clock_type::now() < deadline &&
         (first.empty() || (plan_.proto == HTTP && first.find("\r\n\r\n") == std::string::npos))) {
    if (!wait_for(r.client, POLLIN, SLICE_MS))
      continue;
    ssize_t n = recv(r.client, buf, sizeof buf, 0);
    if (n <= 0)
      break;
    first.append(buf, static_cast<size_t>(n));
  }
  std::string bytes = garbage(r.rng, plan_.proto);
  if ((plan_.proto == FTP || !first.empty()) && send_all(r.client, bytes.data(), bytes.size())) {
    note_fired(GARBAGE);
    shutdown(r.client, SHUT_WR);
    drain(r.client, stop_);
  }
  close(r.client);
}

void injector::run_relay(relay &r) {
  auto deadline = clock_type::now() + CONNECTION_BOUND;
  bool upstream_open = true;
  std::vector<char> buf(64 * 1024);
  while (!stop_ && clock_type::now() < deadline) {
    pollfd fds[2] = {{r.client, POLLIN, 0}, {upstream_open ? r.upstream : -1, POLLIN, 0}};
    if (poll(fds, 2, SLICE_MS) <= 0)
      continue;
    if (fds[0].revents) {
      ssize_t n = recv(r.client, buf.data(), buf.size(), 0);
      if (n <= 0)
        break;
      std::string bytes(buf.data(), static_cast<size_t>(n));
      if (r.k == WRONG_RANGE && !r.request_done) {
        r.request += bytes;
        if (r.request.find("\r\n\r\n") == std::string::npos && r.request.size() < MAX_HEAD)
          continue;
        r.request_done = true;
        if (move_range(r.request, r.rng))
          note_fired(WRONG_RANGE);
        bytes.swap(r.request);
      }
      if (upstream_open && !send_all(r.upstream, bytes.data(), bytes.size()))
        break;
    }
    if (!upstream_open || !fds[1].revents)
      continue;
    ssize_t n = recv(r.upstream, buf.data(), buf.size(), 0);
    if (n <= 0) {
      if (!r.head_done && !send_all(r.client, r.head.data(), r.head.size()))
        break;
      upstream_open = false;
      shutdown(r.client, SHUT_WR);
      continue;
    }
    std::string bytes(buf.data(), static_cast<size_t>(n));
    if (!from_upstream(r, bytes))
      continue;
    if (!pass_on(r, bytes))
      break;
    if (r.fire_at >= 0 && r.to_client >= r.fire_at) {
      strike(r);
      return;
    }
  }
  if (r.trickled)
    note_fired(TRICKLE);
  if (r.upstream >= 0)
    close(r.upstream);
  close(r.client);
}

// Reads what the server sent as the protocol needs: false while it is held
// (an HTTP head, an FTP reply line not yet complete).
bool injector::from_upstream(relay &r, std::string &bytes) {
  if (r.mode == HTTP && !r.head_done) {
    r.head += bytes;
    size_t end = r.head.find("\r\n\r\n");
    if (end == std::string::npos && r.head.size() < MAX_HEAD)
      return false;
    r.head_done = true;
    int64_t head_len = end == std::string::npos ? static_cast<int64_t>(r.head.size())
                                                : static_cast<int64_t>(end + 4);
    if (r.k == CUT_HEAD)
      r.fire_at = static_cast<int64_t>(r.rng() % static_cast<uint64_t>(head_len));
    place_body(r.k, r.rng, head_len, header_number(r.head, "Content-Length"), r.fire_at,
               r.trickle_end);
    bytes.swap(r.head);
    return true;
  }
  if (r.mode != FTP)
    return true;
  r.head += bytes;
  bytes.clear();
  for (size_t end; (end = r.head.find('\n')) != std::string::npos;) {
    std::string line = r.head.substr(0, end + 1);
    r.head.erase(0, end + 1);
    if (line.rfind("227", 0) == 0 && !rewrite_pasv(r, line))
      line = "421 the relay cannot open a data relay\r\n";
    bytes += line;
  }
  r.head_done = r.head.empty();
  return !bytes.empty();
}

// Passes bytes on up to the fault's offset, slowly inside a trickle; false
// when the program's side is gone.
bool injector::pass_on(relay &r, const std::string &bytes) {
  size_t pass = bytes.size();
  if (r.fire_at >= 0)
    pass = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(pass), r.fire_at - r.to_client));
  for (size_t sent = 0; sent < pass;) {
    size_t piece = pass - sent;
    if (r.to_client < r.trickle_end) {
      piece = std::min<size_t>(piece, 1 + r.rng() % 512);
      std::this_thread::sleep_for(std::chrono::milliseconds(1 + r.rng() % 8));
      r.trickled = true;
    }
    if (!send_all(r.client, bytes.data() + sent, piece))
      return false;
    sent += piece;
    r.to_client += static_cast<int64_t>(piece);
  }
  return true;
}

// The fault strikes: both sides are closed, after a stall, by a reset or
// plainly; a cut or a reset may shut the door on the immediate retry.
void injector::strike(relay &r) {
  note_fired(r.k);
  close(r.upstream);
  r.upstream = -1;
  if (r.k == STALL) {
    auto until = clock_type::now() + std::chrono::milliseconds(plan_.stall_ms);
    while (!stop_ && clock_type::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(SLICE_MS));
    close(r.client);
    return;
  }
  if (static_cast<int>(r.rng() % 100) < plan_.refuse_percent)
    close_door();
  if (r.k == RESET) {
    reset_close(r.client);
    return;
  }
  shutdown(r.client, SHUT_WR);
  drain(r.client, stop_);
  close(r.client);
}

// Points a "227 ... (h1,h2,h3,h4,p1,p2)" reply at a data relay of our own
// that carries the session's data fault; false when none can be opened.
bool injector::rewrite_pasv(relay &r, std::string &line) {
  size_t open = line.find('(');
  size_t close_at = line.find(')', open);
  if (open == std::string::npos || close_at == std::string::npos)
    return true;
  unsigned numbers[6];
  if (sscanf(line.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &numbers[0], &numbers[1], &numbers[2],
             &numbers[3], &numbers[4], &numbers[5]) != 6)
    return true;
  uint16_t data_port = static_cast<uint16_t>(numbers[4] * 256 + numbers[5]);
  int fd = scriptcore::listen_loopback(0, 1);
  uint16_t relay_port = fd < 0 ? 0 : scriptcore::local_port(fd);
  if (relay_port == 0) {
    if (fd >= 0)
      close(fd);
    return false;
  }
  line = line.substr(0, open) + "(127,0,0,1," + std::to_string(relay_port >> 8) + "," +
         std::to_string(relay_port & 0xff) + line.substr(close_at);
  kind k = r.data_kind;
  r.data_kind = NONE;  // one fault per session: later transfers go through untouched
  uint64_t data_seed = r.rng();
  r.data_relays.emplace_back([this, fd, data_port, k, data_seed] { serve_data(fd, data_port, k, data_seed); });
  return true;
}

void injector::serve_data(int listen_fd, uint16_t data_port, kind k, uint64_t data_seed) {
  auto deadline = clock_type::now() + DATA_ACCEPT_BOUND;
  int client = -1;
  while (client < 0 && !stop_ && clock_type::now() < deadline)
    if (wait_for(listen_fd, POLLIN, SLICE_MS))
      client = scriptcore::accept_at_once(listen_fd);
  close(listen_fd);
  if (client < 0)
    return;
  relay r{client};
  r.rng.seed(data_seed);
  r.mode = TLS;
  r.k = k;
  r.upstream = scriptcore::connect_loopback(data_port);
  if (r.upstream < 0) {
    close(client);
    return;
  }
  place_body(r.k, r.rng, 0, plan_.body_hint, r.fire_at, r.trickle_end);
  run_relay(r);
}

}  // namespace fault
