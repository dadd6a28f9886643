// Small helpers shared by the test suites.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// Set in the sanitizer trees, whose programs run slower and hold more: GCC
// names the sanitizers with macros, clang only through __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define UNDER_SANITIZER 1
#endif
#endif

// A new empty directory under the system's temporary directory; the caller
// removes it.
std::string make_temp_dir(const std::string &tag);

// The whole content of a file, or "" when it cannot be read.
std::string read_file_text(const std::string &path);
// Every regular file below dir, by its path relative to dir ("a/b.html"),
// with its contents: two trees compared whole.
std::map<std::string, std::string> tree_files(const std::string &dir);

// Writes text to path, replacing what was there.
void write_file_text(const std::string &path, const std::string &text);

// Seconds since the epoch of a date and time in the machine's zone, as the
// listing parsers compute it.
time_t local_time(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);
// The same date and time read in UTC.
time_t utc_time(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

// The MD5 digest of text in lower-case hex (as Digest authentication uses it).
std::string md5_hex(const std::string &text);

// A port on 127.0.0.1 that was free a moment ago; a server started on it may
// still lose it to someone else, so launchers retry.  Throws when none is.
uint16_t pick_port();

// Whether something accepts TCP connections on 127.0.0.1:port.
bool accepts_connections(uint16_t port);
// True when something accepts a TCP connection on [::1]:port.
bool accepts_connections_ipv6(uint16_t port);
// True when this machine has the IPv6 loopback address ::1 (a listening
// socket can be bound there); tests that need it skip without it.
bool has_ipv6_loopback();

// A socket listening on address (dotted IPv4 or IPv6 text) and port (0: the
// system picks) that never accepts.  A connection to it completes in the
// kernel while its backlog has room.  With `fill`, the backlog is filled at
// once by connections that are never accepted, so that a further
// connection attempt hears nothing at all (its SYN is dropped): a host that
// drops packets, on the loopback interface.
struct unaccepting_listener {
  unaccepting_listener(const std::string &address, uint16_t port, bool fill);
  ~unaccepting_listener();
  unaccepting_listener(const unaccepting_listener &) = delete;
  unaccepting_listener &operator=(const unaccepting_listener &) = delete;

  bool ok = false;       // listening (and, with fill, the backlog full)
  uint16_t port = 0;     // the port it listens on
  std::vector<int> fds;  // the listener first, then the connections filling it
};

// Waits until done() holds, looking every `step`, at most `bound`; true
// when it held.  The one way the suites wait for an event they cannot be
// told of (a port that opens, a file that fills, a child that ends).
bool wait_until(const std::function<bool()> &done, std::chrono::steady_clock::duration bound,
                std::chrono::milliseconds step = std::chrono::milliseconds(20));

// Waits for the child to end, at most `bound`; true when it did.
bool reap_within(pid_t pid, std::chrono::steady_clock::duration bound);

// Ends a server child: SIGTERM, and SIGKILL when it is still there after
// `bound`; it is reaped either way.
void stop_child(pid_t pid, std::chrono::steady_clock::duration bound);

// A server child started by launch_server.
struct launched {
  pid_t pid = -1;       // the child, accepting connections; -1 when it is not
  std::string failure;  // why not: "<name> stopped at start-up: ..." and the like
};

// Starts a server child (argv[0] looked up as execvp does, standard input
// /dev/null, standard output and error appended to `output`) and waits until
// it accepts connections on 127.0.0.1:port (::1 when `ipv6`), at most
// `bound_seconds`.  A child that does not is reaped (killed first if need
// be), and the failure quotes the files in `logs`.
launched launch_server(const std::string &name, const std::vector<std::string> &argv,
                       const std::string &output, uint16_t port, int bound_seconds,
                       const std::vector<std::string> &logs, bool ipv6 = false);
