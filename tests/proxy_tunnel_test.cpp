// The built program fetches https URLs from a real nginx through a real
// tinyproxy, both private to the test on 127.0.0.1: the proxy sees only a
// CONNECT (with its credentials when it wants them), the origin sees the
// request (without them), and a refused tunnel ends the retrieval at once.
// Through a real squid that takes only Digest credentials, http and https
// URLs get through with one answer to its challenge.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "nginx_scenarios.h"
#include "nginx_server.h"
#include "squid_server.h"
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

// Each retrieval asks twice: first with the Basic line that goes to every
// proxy with credentials, which squid refuses, then with the answer to its
// Digest challenge.  A wrong password gets the second refusal and no third
// request.
TEST(ProxyTunnel, DigestOnlyProxyIsAnswered) {
  squid_fixture::server proxy;
  if (!proxy.started())
    GTEST_SKIP() << proxy.failure();
  nginx_fixture::server plain, secure({.https = true});
  for (const nginx_fixture::server *origin : {&plain, &secure})
    if (!origin->started())
      GTEST_SKIP() << origin->failure();
  write_file_text(plain.root() + "/doc.txt", "through squid\n");
  write_file_text(secure.root() + "/doc.txt", "through squid\n");
  std::string proxy_with_user = "http://pu:pp@127.0.0.1:" + std::to_string(proxy.port()) + "/";
  std::string connect_target = "127.0.0.1:" + std::to_string(secure.port());

  struct row {
    const char *name;
    const nginx_fixture::server &origin;
    std::vector<std::string> options;
    std::string logged_target;     // the request's target as squid logs it
    const char *answered;          // the status squid gave the Digest answer
    const char *message;           // the line that ends a failed run; null for success
  };
  const std::vector<row> rows = {
      {"http", plain, {"-e", "http_proxy=" + proxy.url(), "--proxy-user=pu", "--proxy-passwd=pp"},
       plain.url("doc.txt"), "200", nullptr},
      {"http, credentials in the proxy URL", plain, {"-e", "http_proxy=" + proxy_with_user},
       plain.url("doc.txt"), "200", nullptr},
      {"https through CONNECT", secure, {"-e", "https_proxy=" + proxy.url(), "--proxy-user=pu", "--proxy-passwd=pp"},
       connect_target, "200", nullptr},
      {"http, wrong password", plain, {"-e", "http_proxy=" + proxy.url(), "--proxy-user=pu", "--proxy-passwd=no"},
       plain.url("doc.txt"), "407", "ERROR 407: Proxy Authentication Required."},
      {"https, wrong password", secure,
       {"-e", "https_proxy=" + proxy.url(), "--proxy-user=pu", "--proxy-passwd=no"}, connect_target, "407",
       "Proxy refused the tunnel to 127.0.0.1"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::string work = make_temp_dir("squid-run");
    size_t before = proxy.requests().size();
    std::vector<std::string> args = {"-t", "1"};
    args.insert(args.end(), r.options.begin(), r.options.end());
    args.push_back(r.origin.url("doc.txt"));

    program_result run = run_against(r.origin, args, work);

    std::vector<std::string> saw = proxy.requests(before + 2);
    ASSERT_EQ(saw.size(), before + 2) << run.err;
    const char *method = r.logged_target == connect_target ? "CONNECT " : "GET ";
    EXPECT_EQ(saw[before].rfind(method + r.logged_target + " 407 ", 0), 0u) << saw[before];
    EXPECT_EQ(saw[before + 1].rfind(method + r.logged_target + " " + r.answered + " ", 0), 0u) << saw[before + 1];
    if (!r.message) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(read_file_text(work + "/doc.txt"), "through squid\n");
    } else {
      EXPECT_EQ(run.status, 6) << run.err;  // credentials refused
      EXPECT_NE(run.err.find(r.message), std::string::npos) << run.err;
      EXPECT_FALSE(std::filesystem::exists(work + "/doc.txt"));
    }
    std::filesystem::remove_all(work);
  }
}

}  // namespace
