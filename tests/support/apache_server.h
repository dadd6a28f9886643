// A private Apache httpd for interoperability tests: in the foreground as one
// process tree that the test owns, listening only on 127.0.0.1 at a free
// port, with a configuration, logs and document root in a directory of its
// own, the whole root behind mod_auth_digest for one user.
//
//   apache_fixture::server srv("u", "pw");
//   if (!srv.started()) GTEST_SKIP() << srv.failure();
//   write_file_text(srv.root() + "/a.txt", "hello");   // then srv.publish()
#pragma once

#include <string>

#include "server_process.h"

namespace apache_fixture {

// The path of the installed httpd, or "" when there is none.
std::string apache_program();

// Stopped (SIGTERM, then SIGKILL) and its directory removed at the end.
class server : public server_process {
 public:
  // The root asks for Digest credentials of realm "private": user, password.
  server(const std::string &user, const std::string &password);

  // "http://127.0.0.1:<port>/<path>".
  std::string url(const std::string &path) const;
  std::string root() const { return dir_ + "/root"; }
  // Makes everything under root() readable by the server's worker user.
  void publish() const { publish_tree(root()); }
};

}  // namespace apache_fixture
