// A private tinyproxy for tests of proxied retrievals.  It runs as the
// current user in the foreground, listening only on 127.0.0.1 at a free port,
// with a configuration and a log in a directory of its own.
//
//   tinyproxy_fixture::server proxy({.user = "pu", .password = "pp"});
//   if (!proxy.started()) GTEST_SKIP() << proxy.failure();
//   ... run the program with https_proxy=proxy.url() ...
//   proxy.requests();   // the request lines it received, from its log
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tinyproxy_fixture {

struct options {
  std::string user{};    // with password: Basic credentials the proxy requires
  std::string password{};
  bool refuse_connect = false;  // CONNECT allowed to port 1 only, so refused everywhere else
};

class server {
 public:
  explicit server(options opts = {});
  server(const server &) = delete;
  server &operator=(const server &) = delete;
  // Stops tinyproxy (SIGTERM, then SIGKILL) and removes its directory.
  ~server();

  bool started() const { return pid_ > 0; }
  const std::string &failure() const { return failure_; }
  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>/"
  std::string url() const;
  // The request lines the proxy logged ("CONNECT 127.0.0.1:443 HTTP/1.0"),
  // waiting (at most two seconds) until there are at least `at_least`.
  std::vector<std::string> requests(size_t at_least = 0) const;

 private:
  bool launch(const options &opts);

  std::string dir_;
  std::string failure_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tinyproxy_fixture
