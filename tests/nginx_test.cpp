// The built program against a real nginx over plain HTTP on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "nginx_scenarios.h"
#include "nginx_server.h"
#include "test_util.h"

namespace {

using namespace nginx_scenarios;

// Sends raw bytes on one connection and reads until nginx closes it.
std::string raw_exchange(uint16_t port, const std::string &bytes) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval bound{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
      write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
      reply.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return reply;
}

// The premise of the keep-alive tests: nginx keeps an HTTP/1.0 connection
// open for a client that asks for it, and logs both requests on it.
TEST(NginxFixture, KeepsHttp10ConnectionsAliveOnRequest) {
  nginx_fixture::server srv;
  if (!srv.started())
    GTEST_SKIP() << srv.failure();
  write_file_text(srv.root() + "/a.txt", "alpha\n");
  const std::string ask =
      "GET /a.txt HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: Keep-Alive\r\n\r\n";
  const std::string last = "GET /redirect HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";

  std::string reply = raw_exchange(srv.port(), ask + last);

  EXPECT_NE(reply.find("Connection: keep-alive\r\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\r\n\r\nalpha\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("Location: " + srv.url("redirect-target.txt") + "\r\n"),
            std::string::npos)
      << reply;
  auto seen = srv.requests(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].connection, seen[1].connection);
  EXPECT_EQ(seen[0].status, 200);
  EXPECT_EQ(seen[1].status, 301);
  EXPECT_FALSE(seen[0].https);
}

// nginx compresses on the fly for a client that asks: the stored file is the
// document itself, the wire carried far less, and a continued download and
// the HEAD of -N ask for the plain document, whose length is the stored one.
TEST(NginxGzip, CompressedAnswerIsStoredAsTheDocument) {
  nginx_fixture::server srv({.gzip = true});
  if (!srv.started())
    GTEST_SKIP() << srv.failure();
  std::string text;
  for (int line = 0; text.size() < 3'000'000; ++line)
    text += "line " + std::to_string(line) + " of a text nginx compresses\n";
  write_file_text(srv.root() + "/text.txt", text);
  const std::string work = make_temp_dir("gzip");

  program_result run = run_tuvo({"--compression=auto", srv.url("text.txt")}, work);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(read_file_text(work + "/text.txt") == text) << "text.txt differs";
  auto seen = srv.requests(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_LT(seen[0].body_bytes, static_cast<int64_t>(text.size() / 10));

  run = run_tuvo({"-N", "--compression=auto", srv.url("text.txt")}, work);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("-- not retrieving."), std::string::npos) << run.err;

  write_file_text(work + "/text.txt", text.substr(0, 1'000'000));
  run = run_tuvo({"-c", "--compression=auto", srv.url("text.txt")}, work);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(read_file_text(work + "/text.txt") == text) << "continued text.txt differs";

  run = run_tuvo({"-O", "plain.txt", srv.url("text.txt")}, work);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(read_file_text(work + "/plain.txt") == text) << "plain.txt differs";
  seen = srv.requests(4);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].method, "HEAD");
  EXPECT_EQ(seen[2].status, 206);
  EXPECT_EQ(seen[2].body_bytes, static_cast<int64_t>(text.size() - 1'000'000));
  EXPECT_EQ(seen[3].body_bytes, static_cast<int64_t>(text.size()));
  std::filesystem::remove_all(work);
}

class NginxHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!srv_.started())
      GTEST_SKIP() << srv_.failure();
  }
  nginx_fixture::server srv_;
};

TEST_F(NginxHttp, LargeFileArrivesWhole) { large_download(srv_); }

TEST_F(NginxHttp, ContinueResumesFromTheMiddleWithRange) { resume_from_middle(srv_); }

TEST_F(NginxHttp, TimestampingFollowsLastModified) { timestamping(srv_); }

TEST_F(NginxHttp, SeveralUrlsShareOneKeptAliveConnection) { keep_alive_reuse(srv_); }

TEST_F(NginxHttp, RedirectIsFollowed) { redirect(srv_); }

// A mirror and its -N update each travel over one kept-alive connection:
// HEADs, a redirection and a missing page leave it open for the next request.
TEST_F(NginxHttp, MirrorAndItsUpdateKeepOneConnection) {
  const int pages = 12;
  std::string index = "<a href=\"missing.html\">gone</a> <a href=\"redirect\">moved</a>\n";
  for (int i = 0; i < pages; ++i) {
    std::string name = "p" + std::to_string(i) + ".html";
    index += "<a href=\"" + name + "\">" + name + "</a>\n";
    write_file_text(srv_.root() + "/" + name, "<a href=\"p" + std::to_string((i + 1) % pages) + ".html\">next</a>\n");
  }
  write_file_text(srv_.root() + "/index.html", index);
  write_file_text(srv_.root() + "/redirect-target.txt", "the target\n");
  std::string work = srv_.scratch();
  for (const char *pass : {"mirror", "update"}) {
    SCOPED_TRACE(pass);
    size_t before = srv_.requests().size();
    program_result run = run_tuvo({"-r", "-l", "inf", "-nH", "-N", srv_.url("")}, work);
    EXPECT_EQ(run.status, 8) << "missing.html fails the run\n" << run.err;
    std::vector<nginx_fixture::request> seen = srv_.requests(before + pages + 4);
    ASSERT_GE(seen.size(), before + pages + 4);
    std::set<long> connections;
    for (size_t i = before; i < seen.size(); ++i)
      connections.insert(seen[i].connection);
    EXPECT_EQ(connections.size(), 1u);
  }
  for (int i = 0; i < pages; ++i)
    EXPECT_TRUE(std::filesystem::exists(work + "/p" + std::to_string(i) + ".html"));
}

// A rate limit holds at rates where one read takes well under a millisecond.
// Each download should last about three seconds; without the limit it takes a
// fraction of one.  The bounds leave room for a loaded machine and for the
// lag under 200 ms the limiter may leave unslept.
TEST_F(NginxHttp, HighRateLimitsHoldOverSeconds) {
  struct row {
    const char *rate;
    uintmax_t size;
  };
  const row rows[] = {{"20m", 60ull << 20}, {"100m", 300ull << 20}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.rate);
    // Sparse: nginx serves the zeros without the disk holding them.
    write_file_text(srv_.root() + "/paced.bin", "");
    std::filesystem::resize_file(srv_.root() + "/paced.bin", r.size);
    std::string work = srv_.scratch();
    program_result run = run_tuvo({"-q", "-O", "/dev/null", "--limit-rate=" + std::string(r.rate), srv_.url("paced.bin")},
                                  work);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_GE(run.seconds, 2.7);
    EXPECT_LE(run.seconds, 8.0);
  }
}

}  // namespace
