// A private tinyproxy for tests of proxied retrievals.  It runs as the
// current user in the foreground, listening only on 127.0.0.1 at a free port,
// with a configuration and a log in a directory of its own.
//
//   tinyproxy_fixture::server proxy({.user = "pu", .password = "pp"});
//   if (!proxy.started()) GTEST_SKIP() << proxy.failure();
//   ... run the program with https_proxy=proxy.url() ...
//   proxy.requests();   // the request lines it received, from its log
#pragma once

#include <string>
#include <vector>

#include "server_process.h"

namespace tinyproxy_fixture {

struct options {
  std::string user{};    // with password: Basic credentials the proxy requires
  std::string password{};
  bool refuse_connect = false;  // CONNECT allowed to port 1 only, so refused everywhere else
};

// Stopped (SIGTERM, then SIGKILL) and its directory removed at the end.
class server : public server_process {
 public:
  explicit server(options opts = {});

  // "http://127.0.0.1:<port>/"
  std::string url() const;
  // The request lines the proxy logged ("CONNECT 127.0.0.1:443 HTTP/1.0"),
  // waiting (at most two seconds) until there are at least `at_least`.
  std::vector<std::string> requests(size_t at_least = 0) const;
};

}  // namespace tinyproxy_fixture
