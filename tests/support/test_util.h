// Small helpers shared by the test suites.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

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
// True when something accepts a TCP connection on [::1]:port.
bool accepts_connections_ipv6(uint16_t port);
// True when this machine has the IPv6 loopback address ::1 (a listening
// socket can be bound there); tests that need it skip without it.
bool has_ipv6_loopback();

// Waits for the child to end, at most `bound`; true when it did.
bool reap_within(pid_t pid, std::chrono::steady_clock::duration bound);

// Ends a server child: SIGTERM, and SIGKILL when it is still there after
// `bound`; it is reaped either way.
void stop_child(pid_t pid, std::chrono::steady_clock::duration bound);
