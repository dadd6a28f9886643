// The built program fetches https URLs from a real nginx through a real
// tinyproxy, both private to the test on 127.0.0.1: the proxy sees only a
// CONNECT (with its credentials when it wants them), the origin sees the
// request (without them), and a refused tunnel ends the retrieval at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "nginx_scenarios.h"
#include "nginx_server.h"
#include "test_util.h"
#include "tinyproxy_server.h"

namespace {

using nginx_scenarios::run_against;
using nginx_scenarios::run_tuvo;

TEST(ProxyTunnel, HttpsGoesThroughConnect) {
  nginx_fixture::server origin({.https = true});
  if (!origin.started())
    GTEST_SKIP() << origin.failure();
  tinyproxy_fixture::server open_proxy, guarded({.user = "pu", .password = "pp"}),
      refusing({.refuse_connect = true});
  for (const tinyproxy_fixture::server *p : {&open_proxy, &guarded, &refusing})
    if (!p->started())
      GTEST_SKIP() << p->failure();
  write_file_text(origin.root() + "/doc.txt", "through the tunnel\n");
  std::string authority = "127.0.0.1:" + std::to_string(origin.port());

  struct row {
    const char *name;
    const tinyproxy_fixture::server &proxy;
    std::vector<std::string> options;
    bool trusted;          // the program is given the origin's authority
    const char *message;   // the one line that ends a failed run; null for success
    int status;            // the run's exit status
  };
  const std::vector<row> rows = {
      {"open proxy", open_proxy, {}, true, nullptr, 0},
      {"proxy credentials", guarded, {"--proxy-user=pu", "--proxy-passwd=pp"}, true, nullptr, 0},
      {"credentials missing", guarded, {}, true, "HTTP/1.0 407 Proxy Authentication Required\n", 6},
      {"tunnel refused", refusing, {}, true, "HTTP/1.0 403 Access violation\n", 8},
      {"origin certificate still verified", open_proxy, {}, false,
       "ERROR: cannot trust the certificate of 127.0.0.1: untrusted issuer.", 5},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::string work = make_temp_dir("tunnel");
    size_t origin_before = origin.requests().size();
    size_t proxy_before = r.proxy.requests().size();
    std::vector<std::string> args = {"-t", "3", "-e", "httpsproxy=" + r.proxy.url()};
    args.insert(args.end(), r.options.begin(), r.options.end());
    args.push_back(origin.url("doc.txt"));

    program_result run = r.trusted ? run_against(origin, args, work) : run_tuvo(args, work);

    std::vector<std::string> proxy_saw = r.proxy.requests(proxy_before + 1);
    ASSERT_EQ(proxy_saw.size(), proxy_before + 1) << "one CONNECT, no retry\n" << run.err;
    EXPECT_EQ(proxy_saw.back(), "CONNECT " + authority + " HTTP/1.0");
    std::vector<nginx_fixture::request> origin_saw = origin.requests(origin_before + 1);
    if (!r.message) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(read_file_text(work + "/doc.txt"), "through the tunnel\n");
      ASSERT_EQ(origin_saw.size(), origin_before + 1);
      EXPECT_EQ(origin_saw.back().uri, "/doc.txt");
      EXPECT_TRUE(origin_saw.back().https);
      EXPECT_EQ(origin_saw.back().proxy_authorization, "-");
    } else {
      EXPECT_EQ(run.status, r.status) << run.err;
      EXPECT_NE(run.err.find(r.message), std::string::npos) << run.err;
      EXPECT_FALSE(std::filesystem::exists(work + "/doc.txt"));
      EXPECT_EQ(origin_saw.size(), origin_before) << "the origin was asked";
    }
    std::filesystem::remove_all(work);
  }
}

}  // namespace
