// Small helpers shared by the test suites.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A new empty directory under the system's temporary directory; the caller
// removes it.
std::string make_temp_dir(const std::string &tag);

// The whole content of a file, or "" when it cannot be read.
std::string read_file_text(const std::string &path);

// Writes text to path, replacing what was there.
void write_file_text(const std::string &path, const std::string &text);

// A port on 127.0.0.1 that was free a moment ago; a server started on it may
// still lose it to someone else, so launchers retry.  Throws when none is.
uint16_t pick_port();

// Whether something accepts TCP connections on 127.0.0.1:port.
bool accepts_connections(uint16_t port);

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

// Starts a server child: argv[0] is looked up as execvp does, standard input
// is /dev/null, standard output and error are appended to `output`.
// Returns the child, or -1 when fork fails.
pid_t spawn_server(const std::vector<std::string> &argv, const std::string &output);

// How a server child came up.
enum class launch_result {
  LISTENING,  // it accepts connections on the port
  EXITED,     // it ended at start-up (reaped)
  SILENT,     // it did not listen within the bound (killed and reaped)
};

// Waits until the child accepts connections on 127.0.0.1:port, at most `bound`.
launch_result await_listening(pid_t pid, uint16_t port, std::chrono::steady_clock::duration bound);
