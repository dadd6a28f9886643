// A private squid for tests of proxies that ask for Digest credentials.  It
// runs in the foreground, listening only on 127.0.0.1 at a free port, with
// no cache, a configuration, a password file and its logs in a directory of
// its own; every request must carry credentials that its digest_file_auth
// helper accepts.
//
//   squid_fixture::server proxy({.user = "pu", .password = "pp"});
//   if (!proxy.started()) GTEST_SKIP() << proxy.failure();
//   ... run the program with http_proxy=proxy.url() ...
//   proxy.requests();   // "GET http://127.0.0.1:8080/doc 200 pu", from its log
#pragma once

#include <string>
#include <vector>

#include "server_process.h"

namespace squid_fixture {

struct options {
  std::string user = "pu";      // the one user the proxy knows
  std::string password = "pp";
  std::string realm = "tuvo-test";
};

// Stopped (SIGTERM, then SIGKILL) and its directory removed at the end.
class server : public server_process {
 public:
  explicit server(options opts = {});

  // "http://127.0.0.1:<port>/"
  std::string url() const;
  // What the proxy logged of each request: method, URL, status and user
  // ("-" when none), waiting (at most five seconds) until there are at
  // least `at_least`.
  std::vector<std::string> requests(size_t at_least = 0) const;
};

}  // namespace squid_fixture
