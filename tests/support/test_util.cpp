/*
 * Helpers shared by the test suites: temporary directories, whole-file reads and writes, calendar
 * times, loopback probes, a listener that never accepts, and server children. launch_server forks
 * a child through spawn_server, then polls until the child either exits or accepts connections on
 * the given port. If neither happens, it kills the child and builds a failure message from the
 * given logs. stop_child and reap_within end a child's life and collect its status.
 */
#include "test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/unique_fd.h"
#include "script_core.h"

std::string make_temp_dir(const std::string &tag) {
  // mkdtemp replaces the XXXXXX in place, so pattern itself becomes the new directory's path;
  // failure throws instead of returning a path.
  std::string pattern = (std::filesystem::temp_directory_path() / ("tuvo-" + tag + "-XXXXXX")).string();
  if (!mkdtemp(pattern.data()))
    throw std::runtime_error("mkdtemp failed for " + pattern);
  return pattern;
}

std::string read_file_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // A missing file gives an empty string, because the failed stream supplies no characters.
  out << in.rdbuf();
  return out.str();
}

std::map<std::string, std::string> tree_files(const std::string &dir) {
  std::map<std::string, std::string> files;
  // Keys are paths relative to dir with forward slashes, so dir/a/b.txt becomes "a/b.txt"; only
  // regular files are kept, so empty directories leave no entry.
  for (const std::filesystem::directory_entry &e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file())
      files[std::filesystem::relative(e.path(), dir).generic_string()] = read_file_text(e.path().string());
  return files;
}

void write_file_text(const std::string &path, const std::string &text) {
  // Any existing file is truncated, and a failure to open is ignored.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

namespace {

struct tm date_fields(int year, int month, int day, int hour, int minute, int second) {
  struct tm fields = {};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  // year - 1900 and month - 1 follow struct tm's counting; tm_isdst -1 lets mktime decide daylight
  // saving for the local zone.
  fields.tm_isdst = -1;
  return fields;
}

}  // namespace

time_t local_time(int year, int month, int day, int hour, int minute, int second) {
  struct tm fields = date_fields(year, month, day, hour, minute, second);
  return mktime(&fields);
}

time_t utc_time(int year, int month, int day, int hour, int minute, int second) {
  struct tm fields = date_fields(year, month, day, hour, minute, second);
  return timegm(&fields);
}

unaccepting_listener::unaccepting_listener(const std::string &address, uint16_t port_, bool fill) {
  sockaddr_storage ss{};
  socklen_t length;
  in_addr v4;
  in6_addr v6;
  // Only numeric IPv4 or IPv6 literals are accepted; any other string returns with ok still false
  // and no socket made.
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    auto *sa = reinterpret_cast<sockaddr_in *>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_addr = v4;
    sa->sin_port = htons(port_);
    length = sizeof *sa;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    auto *sa = reinterpret_cast<sockaddr_in6 *>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_addr = v6;
    sa->sin6_port = htons(port_);
    length = sizeof *sa;
  } else {
    return;
  }
  int listener = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0)
    return;
  // Each descriptor joins fds as soon as it exists, so the destructor closes it even when a later
  // step returns early.
  fds.push_back(listener);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (ss.ss_family == AF_INET6)
    setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  // A backlog of 0 holds one connection; the kernel drops SYNs beyond it.
  if (bind(listener, reinterpret_cast<sockaddr *>(&ss), length) != 0 || listen(listener, fill ? 0 : 16) != 0)
    return;
  socklen_t got = sizeof ss;
  // Reads back the real port, needed when port_ is 0 and the kernel chose one; ss then also serves
  // as the target of the filling connects.
  getsockname(listener, reinterpret_cast<sockaddr *>(&ss), &got);
  port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                        : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
  if (fill) {
    // Three nonblocking connects are made against the backlog of 0; their results are not checked,
    // and nothing ever calls accept.
    for (int i = 0; i < 3; i++) {
      int client = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (client < 0)
        return;
      fds.push_back(client);
      connect(client, reinterpret_cast<sockaddr *>(&ss), got);
    }
    // Long enough for the handshakes that fit the backlog to complete.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ok = true;
}

unaccepting_listener::~unaccepting_listener() {
  for (int fd : fds)
    close(fd);
}

uint16_t pick_port() {
  int fd = scriptcore::listen_loopback(0, 1);
  uint16_t port = fd < 0 ? 0 : scriptcore::local_port(fd);
  if (fd >= 0)
    close(fd);
  // A failed listen and a port read back as 0 both end in the same exception.
  if (port == 0)
    throw std::runtime_error("cannot find a free port on 127.0.0.1");
  return port;
}

bool accepts_connections(uint16_t port) {
  int fd = scriptcore::connect_loopback(port);
  if (fd < 0)
    return false;
  close(fd);
  return true;
}

bool wait_until(const std::function<bool()> &done, std::chrono::steady_clock::duration bound,
                std::chrono::milliseconds step) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // done is tested before the deadline, so it runs at least once even with a zero bound, and
    // once more after the last sleep.
    if (done())
      return true;
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(step);
  }
}

bool accepts_connections_ipv6(uint16_t port) {
  unique_fd sock{socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(port);
  addr.sin6_addr = in6addr_loopback;
  return sock.get() >= 0 && connect(sock.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
}

bool has_ipv6_loopback() {
  unique_fd sock{socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  // With port 0 only whether ::1 can be bound matters, not any particular port.
  return sock.get() >= 0 && bind(sock.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
}

bool reap_within(pid_t pid, std::chrono::steady_clock::duration bound) {
  return wait_until(
      [pid] {
        int wstatus = 0;
        pid_t done = waitpid(pid, &wstatus, WNOHANG);
        // ECHILD counts as reaped: no such child remains to wait for, so waiting longer could
        // never succeed.
        return done == pid || (done < 0 && errno == ECHILD);
      },
      bound);
}

void stop_child(pid_t pid, std::chrono::steady_clock::duration bound) {
  // SIGKILL follows only when SIGTERM has not ended the child within bound, so the whole wait can
  // reach twice bound.
  kill(pid, SIGTERM);
  if (!reap_within(pid, bound)) {
    kill(pid, SIGKILL);
    reap_within(pid, bound);
  }
}

namespace {

pid_t spawn_server(const std::vector<std::string> &argv, const std::string &output) {
  std::vector<char *> args;
  for (const std::string &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  // The parent returns here with the child's pid, or with -1 when fork failed.
  if (pid != 0)
    return pid;
  // In the child, stdin reads /dev/null and stdout and stderr append to output; exit status 127
  // marks a failure to set up or to exec.
  int null_fd = open("/dev/null", O_RDONLY);
  int out_fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (null_fd < 0 || out_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(out_fd, 2) < 0)
    _exit(127);
  execvp(args[0], args.data());
  _exit(127);
}

std::string quoted(const std::vector<std::string> &logs) {
  std::string text;
  for (const std::string &log : logs)
    text += read_file_text(log);
  return text;
}

}  // namespace

launched launch_server(const std::string &name, const std::vector<std::string> &argv,
                       const std::string &output, uint16_t port, int bound_seconds,
                       const std::vector<std::string> &logs, bool ipv6) {
  pid_t pid = spawn_server(argv, output);
  if (pid < 0)
    return {-1, "cannot fork for " + name};
  bool exited = false;
  bool listening = wait_until(
      [&] {
        int wstatus = 0;
        // exited keeps the result of the last poll, so after the wait it tells whether the child
        // ended rather than listened.
        exited = waitpid(pid, &wstatus, WNOHANG) == pid;
        return exited || (ipv6 ? accepts_connections_ipv6(port) : accepts_connections(port));
      },
      std::chrono::seconds(bound_seconds));
  // Exit is tested before listening, so a child already reaped here is never reported as started.
  if (exited)
    return {-1, name + " stopped at start-up: " + quoted(logs)};
  if (listening)
    return {pid, ""};
  // Past the bound the child is killed and reaped, so a failed attempt leaves no process running.
  kill(pid, SIGKILL);
  reap_within(pid, std::chrono::seconds(3));
  return {-1, name + " did not accept connections within " + std::to_string(bound_seconds) +
                  " seconds: " + quoted(logs)};
}

std::string md5_hex(const std::string &text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // EVP_MAX_MD_SIZE covers any digest; for MD5, length comes back as 16, giving 32 hex characters.
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += "0123456789abcdef"[digest[i] >> 4];
    hex += "0123456789abcdef"[digest[i] & 0xf];
  }
  return hex;
}
