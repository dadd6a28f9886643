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

#include <cstdint>
#include <string>

#include "server_process.h"

namespace vsftpd_fixture {

// The path of the installed vsftpd, or "" when there is none.
std::string vsftpd_program();

// The vsftpd configuration for a server rooted in dir (root: dir/root,
// empty secure directory: dir/empty) on port, with passive ports
// [pasv_min, pasv_min + 19]; on [::1] instead of 127.0.0.1 when ipv6.
std::string vsftpd_configuration(const std::string &dir, uint16_t port, uint16_t pasv_min,
                                 bool ipv6 = false);

// Stopped (SIGTERM, then SIGKILL) and its directory removed at the end.
class server : public server_process {
 public:
  // Listens on [::1] instead of 127.0.0.1 when ipv6.
  explicit server(bool ipv6 = false);

  // "ftp://127.0.0.1:<port>/<path>" (ftp://[::1]:... for an IPv6 server).
  std::string url(const std::string &path) const;
  // The anonymous root: files put here must be world-readable (publish()).
  std::string root() const { return dir_ + "/root"; }
  // Makes everything under root() readable by the anonymous user.
  void publish() const { publish_tree(root()); }

 private:
  bool ipv6_ = false;
};

}  // namespace vsftpd_fixture
