// A private vsftpd for interoperability tests: anonymous and read-only,
// listening only on 127.0.0.1 at a free port, passive ports in a private
// range, in the foreground as one process that the test owns, with its
// configuration and its document root in a directory of its own.  vsftpd
// runs as root (it changes to its `ftp` user per session); the fixture
// reports why when it cannot start.
//
//   vsftpd_fixture::server srv;
//   if (!srv.started()) GTEST_SKIP() << srv.failure();
//   write_file_text(srv.root() + "/a.bin", "...");   // then srv.publish()
//   ... download srv.url("a.bin") ...
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace vsftpd_fixture {

// The path of the installed vsftpd, or "" when there is none.
std::string vsftpd_program();

// The vsftpd configuration for a server rooted in dir (root: dir/root,
// empty secure directory: dir/empty) on port, with passive ports
// [pasv_min, pasv_min + 19]; on [::1] instead of 127.0.0.1 when ipv6.
std::string vsftpd_configuration(const std::string &dir, uint16_t port, uint16_t pasv_min,
                                 bool ipv6 = false);

class server {
 public:
  // Listens on [::1] instead of 127.0.0.1 when ipv6.
  explicit server(bool ipv6 = false);
  server(const server &) = delete;
  server &operator=(const server &) = delete;
  // Stops vsftpd (SIGTERM, then SIGKILL) and removes its directory.
  ~server();

  bool started() const { return pid_ > 0; }
  const std::string &failure() const { return failure_; }
  uint16_t port() const { return port_; }
  // "ftp://127.0.0.1:<port>/<path>" (ftp://[::1]:... for an IPv6 server).
  std::string url(const std::string &path) const;
  // The anonymous root: files put here must be world-readable (publish()).
  std::string root() const { return dir_ + "/root"; }
  // Makes everything under root() readable by the anonymous user.
  void publish() const;

 private:
  bool launch();
  void stop();

  std::string dir_;
  std::string failure_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool ipv6_ = false;
};

}  // namespace vsftpd_fixture
