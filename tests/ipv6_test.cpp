// IPv6 from the outside: a real nginx listening on [::1] only, recursion on
// a literal IPv6 host, and a name with both an IPv6 and an IPv4 address
// (a private hosts file in a mount namespace of the test's own) whose server
// listens on only one of them, so that the fallback runs both ways.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "nginx_server.h"
#include "run_program.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

constexpr const char *DUAL_NAME = "dual.tuvo.test";

class Ipv6 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!has_ipv6_loopback())
      GTEST_SKIP() << "this machine has no IPv6 loopback (::1): the IPv6 tests are skipped";
    dir_ = make_temp_dir("ipv6");
  }
  void TearDown() override {
    if (!dir_.empty())
      fs::remove_all(dir_);
  }

  program_result run(const std::vector<std::string> &args) {
    return run_program(TUVO_BINARY, "tuvo", args, {"HOME=" + dir_}, dir_, 60);
  }

  // Runs the program with DUAL_NAME resolving to ::1 and 127.0.0.1, in that
  // order; none when this machine cannot make a private mount namespace.
  std::optional<program_result> run_with_dual_name(const std::vector<std::string> &args) {
    std::string hosts = dir_ + "/hosts";
    write_file_text(hosts, std::string("::1 ") + DUAL_NAME + "\n127.0.0.1 " + DUAL_NAME + "\n");
    std::vector<std::string> wrapped = {"-m", "sh", "-c", "mount --bind \"$0\" /etc/hosts || exit 99; shift; exec \"$@\"",
                                        hosts, "tuvo", TUVO_BINARY};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    program_result r = run_program("/usr/bin/unshare", "unshare", wrapped, {"HOME=" + dir_}, dir_, 60);
    if (r.status == 99 || r.err.find("unshare failed") != std::string::npos)
      return std::nullopt;
    return r;
  }

  std::string dir_;
};

TEST_F(Ipv6, NginxOnIpv6LoopbackOnly) {
  nginx_fixture::server srv({.ipv6 = true});
  if (!srv.started())
    GTEST_SKIP() << srv.failure();
  const std::string body(100000, 'v');
  write_file_text(srv.root() + "/a.txt", body);
  std::string port = std::to_string(srv.port());
  ASSERT_EQ(srv.url("a.txt"), "http://[::1]:" + port + "/a.txt");

  program_result r = run({"-x", srv.url("a.txt")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file_text(dir_ + "/::1:" + port + "/a.txt"), body);
  EXPECT_NE(r.err.find("Connecting to [::1]:" + port + "... connected.\n"), std::string::npos) << r.err;

  program_result v4 = run({"-4", "-O", "b.txt", srv.url("a.txt")});
  EXPECT_NE(v4.status, 0);
  EXPECT_FALSE(fs::exists(dir_ + "/b.txt") && fs::file_size(dir_ + "/b.txt") > 0);
}

TEST_F(Ipv6, RecursionOnALiteralHost) {
  nginx_fixture::server srv({.ipv6 = true});
  if (!srv.started())
    GTEST_SKIP() << srv.failure();
  std::string port = std::to_string(srv.port());
  write_file_text(srv.root() + "/index.html",
                  "<a href=\"sub/b.txt\">b</a> <a href=\"http://[::1]:" + port +
                      "/c.txt\">c</a> <a href=\"http://127.0.0.1:" + port + "/d.txt\">d</a>");
  fs::create_directory(srv.root() + "/sub");
  write_file_text(srv.root() + "/sub/b.txt", "bee");
  write_file_text(srv.root() + "/c.txt", "sea");
  write_file_text(srv.root() + "/d.txt", "other host");

  program_result r = run({"-r", "-e", "robots=off", srv.url("index.html")});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string host_dir = dir_ + "/::1:" + port;
  EXPECT_EQ(read_file_text(host_dir + "/sub/b.txt"), "bee");
  EXPECT_EQ(read_file_text(host_dir + "/c.txt"), "sea");
  EXPECT_FALSE(fs::exists(dir_ + "/127.0.0.1:" + port));
}

// The name's addresses come as ::1, then 127.0.0.1; the server is on one.
TEST_F(Ipv6, EachAddressOfANameIsTriedInTurn) {
  struct row {
    const char *name;
    bool server_on_ipv6;
    const char *family_option;  // or none
    bool succeeds;
    const char *connected;      // the address that answered
  };
  const row rows[] = {
      {"IPv6 server, first address", true, nullptr, true, "::1"},
      {"IPv4 server, after ::1 refused", false, nullptr, true, "127.0.0.1"},
      {"IPv4 server with -4", false, "-4", true, "127.0.0.1"},
      {"IPv6 server with -6", true, "-6", true, "::1"},
      {"IPv6 server with -4", true, "-4", false, nullptr},
      {"IPv4 server with -6", false, "-6", false, nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    nginx_fixture::server srv({.ipv6 = r.server_on_ipv6});
    if (!srv.started())
      GTEST_SKIP() << srv.failure();
    write_file_text(srv.root() + "/a.txt", "dual");
    std::string port = std::to_string(srv.port());
    fs::remove(dir_ + "/a.txt");
    std::vector<std::string> args = {"-t", "1"};
    if (r.family_option)
      args.push_back(r.family_option);
    args.push_back(std::string("http://") + DUAL_NAME + ":" + port + "/a.txt");
    std::optional<program_result> result = run_with_dual_name(args);
    if (!result)
      GTEST_SKIP() << "no private mount namespace here: the dual-address name cannot be made";
    if (!r.succeeds) {
      EXPECT_NE(result->status, 0) << result->err;
      EXPECT_FALSE(fs::exists(dir_ + "/a.txt"));
      continue;
    }
    EXPECT_EQ(result->status, 0) << result->err;
    EXPECT_EQ(read_file_text(dir_ + "/a.txt"), "dual");
    EXPECT_NE(result->err.find(std::string("Connecting to ") + DUAL_NAME + "[" + r.connected + "]:" + port +
                               "... connected.\n"),
              std::string::npos)
        << result->err;
    bool fell_back = !r.server_on_ipv6 && !r.family_option;
    EXPECT_EQ(result->err.find(std::string("Connecting to ") + DUAL_NAME + "[::1]:" + port + "... failed: "
                               "Connection refused.\n") != std::string::npos,
              fell_back)
        << result->err;
  }
}

// A name whose IPv6 address drops every packet (a listener on [::1] with a
// full backlog) and whose IPv4 address serves: the IPv4 connection starts a
// quarter of a second after the IPv6 one and wins, with no time-out set.
TEST_F(Ipv6, ASilentIpv6AddressCostsOnlyTheFallbackDelay) {
  nginx_fixture::server srv({.ipv6 = false});
  if (!srv.started())
    GTEST_SKIP() << srv.failure();
  write_file_text(srv.root() + "/a.txt", "dual");
  unaccepting_listener silent("::1", srv.port(), true);
  ASSERT_TRUE(silent.ok);
  std::string port = std::to_string(srv.port());
  std::optional<program_result> result =
      run_with_dual_name({"-t", "1", std::string("http://") + DUAL_NAME + ":" + port + "/a.txt"});
  if (!result)
    GTEST_SKIP() << "no private mount namespace here: the dual-address name cannot be made";
  EXPECT_EQ(result->status, 0) << result->err;
  EXPECT_EQ(read_file_text(dir_ + "/a.txt"), "dual");
  EXPECT_LT(result->seconds, 3);
  EXPECT_NE(result->err.find(std::string("Connecting to ") + DUAL_NAME + "[::1]:" + port + "... no answer yet.\n" +
                             "Connecting to " + DUAL_NAME + "[127.0.0.1]:" + port + "... connected.\n"),
            std::string::npos)
      << result->err;
}

}  // namespace
