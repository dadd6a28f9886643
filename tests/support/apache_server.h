// A private Apache httpd for interoperability tests: in the foreground as one
// process tree that the test owns, listening only on 127.0.0.1 at a free
// port, with a configuration, logs and document root in a directory of its
// own, the whole root behind mod_auth_digest for one user.
//
//   apache_fixture::server srv("u", "pw");
//   if (!srv.started()) GTEST_SKIP() << srv.failure();
//   write_file_text(srv.root() + "/a.txt", "hello");   // then srv.publish()
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace apache_fixture {

// The path of the installed httpd, or "" when there is none.
std::string apache_program();

class server {
 public:
  // The root asks for Digest credentials of realm "private": user, password.
  server(const std::string &user, const std::string &password);
  server(const server &) = delete;
  server &operator=(const server &) = delete;
  // Stops httpd (SIGTERM, then SIGKILL) and removes its directory.
  ~server();

  bool started() const { return pid_ > 0; }
  const std::string &failure() const { return failure_; }
  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>/<path>".
  std::string url(const std::string &path) const;
  std::string root() const { return dir_ + "/root"; }
  // Makes everything under root() readable by the server's worker user.
  void publish() const;

 private:
  bool launch();

  std::string dir_;
  std::string failure_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace apache_fixture
