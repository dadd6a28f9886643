// What the scripted servers and the fault relay share: a listener on
// 127.0.0.1, sockets that send small writes at once, and for the scripted
// servers one accept loop that plays each connection on a thread of its own
// under a time bound, counting the scripts played to their end.
//
// Accepted sockets have TCP_NODELAY: without it a script that writes two
// small replies in a row ("150", then "226") holds the second back until the
// client's delayed acknowledgement of the first, about 40 ms each time.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace scriptcore {

// Slice of every wait, so that a stop request is seen quickly.
constexpr int SLICE_MS = 20;

// 127.0.0.1:port.
sockaddr_in loopback(uint16_t port);
// Whether fd shows one of events within ms milliseconds.
bool wait_for(int fd, short events, int ms = SLICE_MS);
// A socket listening on 127.0.0.1:port (0: any free port, SO_REUSEADDR set
// so that a port just closed can be taken again); -1 when none can be had.
int listen_loopback(uint16_t port, int backlog);
// The local port of a bound socket; 0 when it cannot be read.
uint16_t local_port(int fd);
// Sends small writes at once (TCP_NODELAY).
void send_at_once(int fd);
// Accepts a waiting connection with TCP_NODELAY set; -1 when there is none.
int accept_at_once(int listen_fd);
// A connection to 127.0.0.1:port with TCP_NODELAY set; -1 when refused.
int connect_loopback(uint16_t port);
// Makes the next close of fd a reset (SO_LINGER 0).
void set_reset_on_close(int fd);

// The listener, accept loop and bookkeeping of a scripted server.  The
// owner records what its connections carry under mutex(), and calls stop()
// first in its destructor, before its records go.
class core {
 public:
  // Called with mutex() held as each connection is accepted (0-based, in
  // accept order), before play starts on it.
  using accept_hook = std::function<void(int connection)>;
  // Plays one connection on its own thread; the socket is closed afterwards.
  using play_fn = std::function<void(int connection, int fd)>;

  // Listens on a free port of 127.0.0.1; throws when none can be had.
  // `scripts` connections are scripted; the bound starts now.
  core(const char *name, size_t scripts, std::chrono::milliseconds bound);
  core(const core &) = delete;
  core &operator=(const core &) = delete;
  ~core();

  // Starts accepting.
  void start(accept_hook on_accept, play_fn play);
  // Stops at once: the listener and the threads end; idempotent.
  void stop();

  uint16_t port() const { return port_; }
  std::mutex &mutex() { return mutex_; }
  // Stop asked for, or the bound passed.
  bool stopping();
  // Sends all of data, waiting while the socket is full; false when the
  // peer is gone or stopping() came first.
  bool send_all(int fd, const char *data, size_t len);
  // Waits ms milliseconds; false when a stop came first.
  bool pause(int ms);
  // Plays a connection's script: play_step(step, open) for each step until
  // one fails (false) or ends the connection (open turns false); counts the
  // script finished; and when it ran to its end with the connection open,
  // calls drain to record what else arrives until the peer closes.
  template <typename Step, typename PlayStep, typename Drain>
  void play_script(const std::vector<Step> &steps, PlayStep play_step, Drain drain) {
    bool completed = true;
    bool open = true;
    for (const Step &s : steps) {
      if (!play_step(s, open)) {
        completed = false;
        break;
      }
      if (!open)
        break;
    }
    finished(completed);
    if (open && completed)
      drain();
  }
  // Waits until every scripted connection has finished or the bound
  // passed; true when every script was played to its end.
  bool wait();
  // Connections accepted so far.
  int accepted();

 private:
  void accept_loop();
  void finished(bool completed);

  size_t scripts_;
  accept_hook on_accept_;
  play_fn play_;
  std::chrono::steady_clock::time_point deadline_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  int accepted_ = 0;
  size_t finished_ = 0;
  size_t completed_ = 0;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace scriptcore
