#include "test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

std::string make_temp_dir(const std::string &tag) {
  std::string pattern = (std::filesystem::temp_directory_path() / ("tuvo-" + tag + "-XXXXXX")).string();
  if (!mkdtemp(pattern.data()))
    throw std::runtime_error("mkdtemp failed for " + pattern);
  return pattern;
}

std::string read_file_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file_text(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

namespace {

struct fd_closer {
  int fd;
  ~fd_closer() {
    if (fd >= 0)
      close(fd);
  }
};

sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

uint16_t pick_port() {
  fd_closer sock{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (sock.fd < 0 || bind(sock.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      getsockname(sock.fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
    throw std::runtime_error("cannot find a free port on 127.0.0.1");
  return ntohs(addr.sin_port);
}

bool accepts_connections(uint16_t port) {
  fd_closer sock{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in addr = loopback(port);
  return sock.fd >= 0 && connect(sock.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
}

bool accepts_connections_ipv6(uint16_t port) {
  fd_closer sock{socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(port);
  addr.sin6_addr = in6addr_loopback;
  return sock.fd >= 0 && connect(sock.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
}

bool has_ipv6_loopback() {
  fd_closer sock{socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  return sock.fd >= 0 && bind(sock.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
}

bool reap_within(pid_t pid, std::chrono::steady_clock::duration bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    int wstatus = 0;
    pid_t done = waitpid(pid, &wstatus, WNOHANG);
    if (done == pid || (done < 0 && errno == ECHILD))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void stop_child(pid_t pid, std::chrono::steady_clock::duration bound) {
  kill(pid, SIGTERM);
  if (!reap_within(pid, bound)) {
    kill(pid, SIGKILL);
    reap_within(pid, bound);
  }
}
