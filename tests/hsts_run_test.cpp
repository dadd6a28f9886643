// The built program and HSTS: policies learned from a real nginx over
// verified TLS, http URLs of known hosts upgraded before a plain byte is
// sent (a plain listener sees none), and --https-only in recursion.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/retr.h"
#include "http/hsts.h"
#include "http_fixture.h"
#include "nginx_server.h"
#include "run_program.h"
#include "script_server.h"
#include "test_util.h"
#include "url/registry.h"

namespace {

namespace fs = std::filesystem;
using namespace script;

std::string localhost(uint16_t port, const char *scheme, const std::string &path) {
  return std::string(scheme) + "://localhost:" + std::to_string(port) + "/" + path;
}

class HstsRun : public ::testing::Test {
 protected:
  void SetUp() override { home_ = make_temp_dir("hsts-run"); }
  void TearDown() override { fs::remove_all(home_); }

  // The program with HOME in the test's directory, where ~/.tuvo-hsts goes.
  program_result run(std::vector<std::string> args) {
    args.insert(args.begin(), {"-t", "1", "-T", "10"});
    return run_program(TUVO_BINARY, "tuvo", args, {"HOME=" + home_, "PATH=/usr/bin:/bin"}, home_, 60);
  }
  std::string hsts_file() const { return home_ + "/.tuvo-hsts"; }
  // The entries of ~/.tuvo-hsts.
  std::map<std::string, hsts_entry> remembered() const {
    if (!fs::exists(hsts_file()))
      return {};
    return parse_hsts_file(read_file_text(hsts_file()), std::time(nullptr)).entries;
  }
  // Makes localhost a known host, as an earlier run would have.
  void know_localhost() const {
    write_file_text(hsts_file(), "localhost\t0\t" + std::to_string(std::time(nullptr)) + "\t3600\n");
  }

  std::string home_;
};

nginx_fixture::options tls_with(std::vector<std::string> sts) {
  return nginx_fixture::options{.https = true, .sts_headers = std::move(sts)};
}

// A first run learns the policy over verified TLS into ~/.tuvo-hsts (mode
// 0600); a second run given http://localhost:<port>/ goes to the same port
// over TLS, as nginx's log shows, and says so in one line.
TEST_F(HstsRun, PolicyLearnedThenHttpUrlUpgraded) {
  nginx_fixture::server srv(tls_with({"max-age=3600"}));
  if (!srv.started())
    GTEST_SKIP() << srv.failure();
  write_file_text(srv.root() + "/a.txt", "first\n");
  write_file_text(srv.root() + "/b.txt", "second\n");
  const std::string trust = srv.trust_args().at(0);

  program_result first = run({trust, "-O", "a", localhost(srv.port(), "https", "a.txt")});
  ASSERT_EQ(first.status, 0) << first.err;
  std::map<std::string, hsts_entry> known = remembered();
  ASSERT_EQ(known.count("localhost"), 1u) << read_file_text(hsts_file());
  EXPECT_EQ(known["localhost"].max_age, 3600);
  EXPECT_FALSE(known["localhost"].include_subdomains);
  struct stat st;
  ASSERT_EQ(stat(hsts_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  program_result second = run({trust, "-O", "b", localhost(srv.port(), "http", "b.txt")});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(read_file_text(home_ + "/b"), "second\n");
  std::string upgrade = "HSTS: " + localhost(srv.port(), "http", "b.txt") + " upgraded to " +
                        localhost(srv.port(), "https", "b.txt") + "\n";
  EXPECT_NE(second.err.find(upgrade), std::string::npos) << second.err;
  std::vector<nginx_fixture::request> requests = srv.requests(2);
  ASSERT_EQ(requests.size(), 2u);
  for (const nginx_fixture::request &r : requests) {
    EXPECT_TRUE(r.https) << r.uri;
    EXPECT_EQ(r.status, 200) << r.uri;
  }
}

// What the server sends and how the program connects decide whether the
// policy is remembered: only a verified connection to a host named by name
// counts, and only the first header of a response.
TEST_F(HstsRun, WhenThePolicyIsRemembered) {
  struct row {
    const char *name;
    std::vector<std::string> sts;
    std::vector<std::string> args;  // besides the trust options
    bool by_address;                // the URL names 127.0.0.1
    bool trusted;                   // the authority is trusted (else --no-check-certificate)
    std::optional<int64_t> max_age; // what is remembered for localhost
    bool file_written;              // a removal is written too: it may be newer than another run's entry
  };
  const std::vector<row> rows = {
      {"verified, by name", {"max-age=60; includeSubDomains"}, {}, false, true, 60, true},
      {"unverified: --no-check-certificate", {"max-age=60"}, {}, false, false, std::nullopt, false},
      {"--no-hsts", {"max-age=60"}, {"--no-hsts"}, false, true, std::nullopt, false},
      {"an address host", {"max-age=60"}, {}, true, true, std::nullopt, false},
      {"the first header only: removal first", {"max-age=0", "max-age=60"}, {}, false, true, std::nullopt, true},
      {"the first header only: policy first", {"max-age=60", "max-age=0"}, {}, false, true, 60, true},
      {"a malformed header", {"max-age=60; max-age=60"}, {}, false, true, std::nullopt, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove(hsts_file());
    nginx_fixture::server srv(tls_with(r.sts));
    if (!srv.started())
      GTEST_SKIP() << srv.failure();
    write_file_text(srv.root() + "/a.txt", "a\n");
    std::vector<std::string> args = r.args;
    args.push_back(r.trusted ? srv.trust_args().at(0) : "--no-check-certificate");
    args.insert(args.end(), {"-O", "a", r.by_address ? srv.url("a.txt") : localhost(srv.port(), "https", "a.txt")});
    program_result p = run(args);
    ASSERT_EQ(p.status, 0) << p.err;
    std::map<std::string, hsts_entry> known = remembered();
    EXPECT_EQ(known.count("localhost") ? std::optional<int64_t>(known["localhost"].max_age) : std::nullopt,
              r.max_age);
    EXPECT_EQ(fs::exists(hsts_file()), r.file_written);
  }
}

// Where the policy goes: ~/.tuvo-hsts, or the file the options or the
// startup file name; nowhere with HSTS off.
TEST_F(HstsRun, WhereThePolicyIsKept) {
  nginx_fixture::server srv(tls_with({"max-age=60"}));
  if (!srv.started())
    GTEST_SKIP() << srv.failure();
  write_file_text(srv.root() + "/a.txt", "a\n");
  struct row {
    const char *name;
    std::vector<std::string> args;
    std::string tuvorc;   // the user's startup file; empty for none
    const char *written;  // below HOME; null for nowhere
  };
  const std::vector<row> rows = {
      {"default", {}, "", ".tuvo-hsts"},
      {"--hsts-file", {"--hsts-file=" + home_ + "/opt-file"}, "", "opt-file"},
      {"hsts_file command", {"-e", "hsts_file=" + home_ + "/cmd-file"}, "", "cmd-file"},
      {"startup file, tilde", {}, "hsts_file = ~/rc-file\n", "rc-file"},
      {"hsts command off", {"-e", "hsts=off"}, "", nullptr},
      {"startup file, hsts off", {}, "hsts = off\n", nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove(home_ + "/.tuvorc");
    if (!r.tuvorc.empty())
      write_file_text(home_ + "/.tuvorc", r.tuvorc);
    std::set<std::string> before;
    for (const auto &entry : fs::directory_iterator(home_))
      before.insert(entry.path().filename());
    std::vector<std::string> args = r.args;
    args.insert(args.end(), {srv.trust_args().at(0), "-O", "-", localhost(srv.port(), "https", "a.txt")});
    program_result p = run(args);
    ASSERT_EQ(p.status, 0) << p.err;
    std::vector<std::string> added;
    for (const auto &entry : fs::directory_iterator(home_))
      if (!before.count(entry.path().filename()))
        added.push_back(entry.path().filename());
    EXPECT_EQ(added, r.written ? std::vector<std::string>{r.written} : std::vector<std::string>{});
    for (const std::string &name : added)
      fs::remove(home_ + "/" + name);
  }
}

// A listener that speaks no TLS, on a port of a known host: what reaches it
// is a TLS handshake (a record starting with 0x16), never a request line.
TEST_F(HstsRun, PlainListenerSeesNoPlainText) {
  struct row {
    const char *name;
    std::vector<std::string> args;
    bool listed;  // the URL comes from an input file
    bool upgraded;
  };
  const std::vector<row> rows = {
      {"known host", {}, false, true},
      {"known host, from an input file", {}, true, true},
      {"known host, --no-hsts", {"--no-hsts"}, false, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    know_localhost();
    // The listener answers nothing and records all that arrives until the
    // program gives up waiting.
    server plain(script_list{std::vector<step>{}});
    std::vector<std::string> args = r.args;
    std::string target = localhost(plain.port(), "http", "x.txt");
    write_file_text(home_ + "/list", target + "\n");
    args.insert(args.end(), {"-T", "2", "-O", "x"});
    args.insert(args.end(), {r.listed ? "-i" : "--", r.listed ? home_ + "/list" : target});
    program_result p = run(args);
    EXPECT_NE(p.status, 0);
    plain.wait();
    std::vector<std::string> received = plain.received();
    ASSERT_EQ(received.size(), 1u);
    ASSERT_FALSE(received[0].empty());
    EXPECT_EQ(received[0][0] == '\x16', r.upgraded);
    EXPECT_EQ(received[0].find("GET /x.txt") != std::string::npos, !r.upgraded);
  }
}

// A plain server redirects to http://localhost:<port>/ of a known host: the
// redirection goes to that port over TLS.
TEST_F(HstsRun, RedirectionToAKnownHostIsUpgraded) {
  nginx_fixture::server srv(tls_with({}));
  if (!srv.started())
    GTEST_SKIP() << srv.failure();
  write_file_text(srv.root() + "/b.txt", "target\n");
  know_localhost();
  std::string target = localhost(srv.port(), "http", "b.txt");
  server plain({{expect_head(), send_bytes("HTTP/1.0 302 Found\r\nLocation: " + target + "\r\n\r\n"), close_conn()}});

  program_result p = run({srv.trust_args().at(0), "-O", "b",
                          "http://127.0.0.1:" + std::to_string(plain.port()) + "/start"});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(read_file_text(home_ + "/b"), "target\n");
  EXPECT_NE(p.err.find("HSTS: " + target + " upgraded to " + localhost(srv.port(), "https", "b.txt") + "\n"),
            std::string::npos)
      << p.err;
  std::vector<nginx_fixture::request> requests = srv.requests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].https);
}

// A page over TLS sets the policy and links to http://localhost:<port>/ of
// itself: the link, retrieved later in the same run, goes over TLS.  The
// same page without the policy sends the link in plain text to the TLS port,
// which nginx refuses.
TEST_F(HstsRun, LinkLaterInTheRunIsUpgraded) {
  struct row {
    const char *name;
    std::vector<std::string> sts;
    bool link_retrieved;
  };
  const std::vector<row> rows = {
      {"policy sent", {"max-age=60"}, true},
      {"no policy", {}, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove(hsts_file());
    std::string work = make_temp_dir("hsts-link");
    nginx_fixture::server srv(tls_with(r.sts));
    if (!srv.started())
      GTEST_SKIP() << srv.failure();
    write_file_text(srv.root() + "/index.html",
                    "<a href=\"" + localhost(srv.port(), "http", "b.txt") + "\">b</a>\n");
    write_file_text(srv.root() + "/b.txt", "linked\n");
    program_result p = run({srv.trust_args().at(0), "-r", "-l", "1", "-nd", "-e", "robots=off", "-P", work,
                            localhost(srv.port(), "https", "index.html")});
    EXPECT_EQ(fs::exists(work + "/b.txt"), r.link_retrieved) << p.err;
    std::vector<nginx_fixture::request> requests = srv.requests(2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].https, r.link_retrieved);
    EXPECT_EQ(requests[1].status == 200, r.link_retrieved);
    fs::remove_all(work);
  }
}

// --https-only: recursion refuses http links (saying why in the debug log),
// while a start URL given as http is still retrieved.
TEST_F(HstsRun, HttpsOnlyRecursionRefusesHttpLinks) {
  const std::string page = "<a href=\"a.html\">a</a>";
  const std::string answer = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                             std::to_string(page.size()) + "\r\n\r\n" + page;
  struct row {
    const char *name;
    std::vector<std::string> args;
    size_t requests;
  };
  const std::vector<row> rows = {
      {"http links followed", {}, 2},
      {"--https-only", {"--https-only"}, 1},
      {"https_only startup command", {"-e", "https_only=on"}, 1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    server plain({{expect_head(), send_bytes(answer), close_conn()}, {expect_head(), send_bytes(answer), close_conn()}},
                 std::chrono::seconds(5));
    std::vector<std::string> args = r.args;
    args.insert(args.end(), {"-d", "-r", "-l", "1", "-nd", "-e", "robots=off",
                             "http://127.0.0.1:" + std::to_string(plain.port()) + "/"});
    program_result p = run(args);
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(plain.heads().size(), r.requests);
    EXPECT_EQ(p.err.find("Not following non-HTTPS links with --https-only.\n") != std::string::npos,
              r.requests == 1)
        << p.err;
  }
}

// In-process: with --https-only, a link found by recursion (retrieved
// alone) is not redirected to anything but https; a URL the user named is.
class HttpsOnlyRedirect : public HttpFixture {};

TEST_F(HttpsOnlyRedirect, LinksAreNotRedirectedToHttp) {
  struct row {
    const char *name;
    bool https_only;
    bool alone;
    size_t requests;
  };
  const std::vector<row> rows = {
      {"--https-only, a link", true, true, 1},
      {"--https-only, a URL the user named", true, false, 2},
      {"a link without --https-only", false, true, 2},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    writable_settings().https_only = r.https_only;
    writable_settings().tries = 1;
    server target({{expect_head(), send_bytes("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"), close_conn()}});
    std::string location = base(target) + "/b.txt";
    server first({{expect_head(), send_bytes("HTTP/1.0 302 Found\r\nLocation: " + location + "\r\n\r\n"),
                   close_conn()}});
    std::optional<std::string> file, newloc;
    int dt = 0;
    status_t status = retrieve_url(base(first) + "/a.txt", &file, &newloc, nullptr, &dt, nullptr, r.alone);
    EXPECT_EQ(status == RETRIEVAL_OK, r.requests == 2);
    EXPECT_EQ(first.heads().size() + target.heads().size(), r.requests);
    EXPECT_EQ(log_text().find("Not following the redirection to " + location + " with --https-only.\n") !=
                  std::string::npos,
              r.requests == 1)
        << log_text();
    registry_reset();
  }
}

}  // namespace
