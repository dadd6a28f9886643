// A relay on 127.0.0.1 that stands between the program and a real server and
// breaks connections the way networks and servers do, driven by a seed so
// that a failing run can be replayed.  Each accepted connection draws its
// fault from a generator seeded with (seed, connection number): it is cut
// after some bytes (in the head or the body), reset, stalled for longer than
// the program's time-out, trickled slowly, answered with garbage instead of
// a head, or (HTTP only) its Range request is moved so that the 206 answer
// starts somewhere else.  After a cut or a reset the listening socket may be
// closed for a moment, so that the program's immediate retry is refused.
//
// For FTP the relay reads the control connection by lines: the replies may
// be cut or replaced by garbage, and each PASV reply is rewritten to name a
// data relay of its own, where the body faults (cut, reset, stall, trickle)
// strike the data connection.
//
//   fault::injector relay(nginx.port(), seed, {.protocol = fault::HTTP});
//   ... download http://127.0.0.1:<relay.port()>/file ...
//   relay.stats()[fault::CUT_BODY].fired
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace fault {

enum kind {
  NONE,         // relayed untouched
  CUT_HEAD,     // closed inside the response head or an FTP reply (TLS: the first 2 KB)
  CUT_BODY,     // closed inside the body (FTP: the data connection)
  RESET,        // reset (SO_LINGER 0) inside the body
  STALL,        // nothing more for stall_ms, then closed
  TRICKLE,      // the first bytes of the body arrive a few at a time
  GARBAGE,      // bytes that are no response head or reply (TLS: no handshake)
  WRONG_RANGE,  // the Range asked of the server is moved backwards (HTTP only)
  REFUSE,       // the listening socket closed for a moment after a cut or reset
  KIND_COUNT
};

// The kind's name for reports ("cut in body"...).
const char *kind_name(kind k);

enum protocol {
  HTTP,  // plain HTTP: heads are read and may be rewritten
  TLS,   // bytes only: faults are placed by offset
  FTP,   // the control connection by lines, data connections through PASV
};

struct plan {
  protocol proto = HTTP;
  int stall_ms = 1500;         // how long a stall lasts; longer than the program's -T
  int fault_percent = 75;      // chance that a connection carries a fault at all
  int refuse_percent = 10;     // chance that a cut or reset closes the door for a moment
  int64_t body_hint = 1 << 20; // TLS and FTP data: the range in which body cuts are placed
};

// Faults of one kind that actually happened, and how long the program took
// to come back: from the fault to its next connection.
struct kind_stats {
  int fired = 0;
  int recovered = 0;
  int64_t total_recovery_ms = 0;
  int64_t max_recovery_ms = 0;
};

class injector {
 public:
  injector(uint16_t upstream_port, uint64_t seed, plan p);
  injector(const injector &) = delete;
  injector &operator=(const injector &) = delete;
  // Closes the listener and every relayed connection, and joins their threads.
  ~injector();

  uint16_t port() const { return port_; }
  uint64_t seed() const { return seed_; }
  // Counts per kind so far (a copy).
  std::array<kind_stats, KIND_COUNT> stats();
  // Faults that happened so far, of every kind but NONE.
  int total_fired();

 private:
  struct relay;
  void accept_loop();
  bool reopen_listener();
  void serve(int index, int client_fd);
  void send_garbage(relay &r);
  void run_relay(relay &r);
  bool from_upstream(relay &r, std::string &bytes);
  bool pass_on(relay &r, const std::string &bytes);
  void strike(relay &r);
  bool rewrite_pasv(relay &r, std::string &line);
  void serve_data(int listen_fd, uint16_t data_port, kind k, uint64_t data_seed);
  void note_fired(kind k);
  void note_connection();
  void close_door();

  uint16_t upstream_port_;
  uint64_t seed_;
  plan plan_;
  std::atomic<uint16_t> port_{0};  // rewritten (same port) by the accept loop as it reopens
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::array<kind_stats, KIND_COUNT> stats_{};
  kind pending_kind_ = NONE;  // the last fault, until the next connection arrives
  std::chrono::steady_clock::time_point pending_since_;
  std::chrono::steady_clock::time_point door_closed_until_;
  bool door_closing_ = false;
  struct worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<worker> workers_;
  std::thread acceptor_;
};

}  // namespace fault
