// The program from the outside: redirections, proxies, input files, quota
// and --delete-after against scripted servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "run_program.h"
#include "script_server.h"
#include "test_util.h"

namespace {

using namespace script;
namespace fs = std::filesystem;

std::string redirect(const std::string &location) {
  return "HTTP/1.0 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n";
}

std::string ok(const std::string &body) {
  return "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::vector<step> answer(const std::string &bytes) { return {expect_head(), send_bytes(bytes), close_conn()}; }

// The request line of a recorded head.
std::string request_line(const std::string &head) { return head.substr(0, head.find("\r\n")); }

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir("dispatch"); }
  void TearDown() override { fs::remove_all(dir_); }

  program_result run(const std::vector<std::string> &args, std::vector<std::string> env = {}) {
    env.push_back("HOME=" + dir_);
    return run_program(TUVO_BINARY, "tuvo", args, env, dir_, 60);
  }
  std::string base(const server &srv) { return "http://127.0.0.1:" + std::to_string(srv.port()); }

  // Asks for /dir/doc?q=1 as Mufasa of a server that answers both requests
  // with a Digest challenge of realm "realm of x", nonce "abc123", opaque
  // "op q" and `first_parameter` in front; the program asks twice and
  // fails.  The heads the server received.
  std::vector<head_record> challenged_twice(const std::string &first_parameter, program_result *r) {
    const std::string challenge = "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest " + first_parameter +
                                  ", opaque = \"op q\", algorithm=MD5, nonce=\"abc123\",realm=\"realm of x\"\r\n"
                                  "Content-Length: 0\r\n\r\n";
    server srv({answer(challenge), answer(challenge)});
    *r = run({"-t", "1", "http://Mufasa:Circle%20Of%20Life@127.0.0.1:" + std::to_string(srv.port()) + "/dir/doc?q=1"});
    EXPECT_EQ(r->status, 6) << "credentials refused";
    std::vector<head_record> heads = srv.heads();
    EXPECT_EQ(heads.size(), 2u);
    return heads;
  }

  std::string dir_;
};

TEST_F(DispatchTest, TwentyRedirectionsFollowedTheTwentyFirstRefused) {
  for (int limit : {20, 21}) {
    SCOPED_TRACE(limit);
    script_list scripts;
    for (int i = 0; i < limit; i++)
      scripts.push_back(answer(redirect("/r" + std::to_string(i + 1))));
    scripts.push_back(answer(ok("final")));
    server srv(scripts);
    program_result r = run({"-t", "1", base(srv) + "/r0"});
    if (limit == 20) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(read_file_text(dir_ + "/r20"), "final");
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("20 redirections exceeded.\n"), std::string::npos) << r.err;
      EXPECT_EQ(srv.heads().size(), 21u);
    }
    fs::remove(dir_ + "/r20");
  }
}

TEST_F(DispatchTest, RedirectionCyclesDetected) {
  struct Row {
    const char *name;
    std::vector<std::string> locations;
    const char *cycle_to;
  } rows[] = {
      {"to itself", {"/a"}, "/a"},
      {"a b a", {"/b", "/a"}, "/a"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    script_list scripts;
    for (const std::string &location : row.locations)
      scripts.push_back(answer(redirect(location)));
    server srv(scripts);
    program_result r = run({"-t", "1", base(srv) + "/a"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(base(srv) + row.cycle_to + ": Redirection cycle detected.\n"), std::string::npos)
        << r.err;
  }
}

TEST_F(DispatchTest, RelativeLocationResolvedAgainstTheRedirectingUrl) {
  server srv({answer(redirect("../other/file.txt")), answer(ok("relative"))});
  program_result r = run({"-t", "1", base(srv) + "/dir/sub/start"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(srv.heads().size(), 2u);
  EXPECT_EQ(request_line(srv.heads()[1].bytes), "GET /dir/other/file.txt HTTP/1.0");
  EXPECT_EQ(read_file_text(dir_ + "/file.txt"), "relative");
}

TEST_F(DispatchTest, ProxyFromEnvironmentShorthandAndNoProxy) {
  server proxy({answer(ok("via proxy"))});
  server origin({answer(ok("direct"))});
  std::string proxy_shorthand = "127.0.0.1:" + std::to_string(proxy.port());

  program_result r = run({"-t", "1", "-O", "out", "http://far.example.test/doc"}, {"http_proxy=" + proxy_shorthand});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(proxy.heads().size(), 1u);
  EXPECT_EQ(request_line(proxy.heads()[0].bytes), "GET http://far.example.test/doc HTTP/1.0");
  EXPECT_EQ(read_file_text(dir_ + "/out"), "via proxy");

  r = run({"-t", "1", "-O", "out2", base(origin) + "/doc"},
          {"http_proxy=" + proxy_shorthand, "no_proxy=.0.0.1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(origin.heads().size(), 1u);
  EXPECT_EQ(read_file_text(dir_ + "/out2"), "direct");
}

TEST_F(DispatchTest, BadProxySettingsRefused) {
  struct Row {
    const char *name, *proxy, *message;
  } rows[] = {
      {"not HTTP", "ftp://proxy.example.test/", "Error in proxy URL ftp://proxy.example.test/: Must be HTTP.\n"},
      {"does not parse", "http://proxy.example.test:99999/",
       "Error parsing proxy URL http://proxy.example.test:99999/: Bad port number.\n"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    program_result r = run({"-t", "1", "http://far.example.test/doc"}, {std::string("http_proxy=") + row.proxy});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
  }
}

TEST_F(DispatchTest, InputFileWithQuotaStopsAfterTheQuota) {
  std::string body(2000, 'x');
  server srv({answer(ok(body)), answer(ok(body)), answer(ok(body))});
  write_file_text(dir_ + "/list", base(srv) + "/one\n\n  " + base(srv) + "/two  \r\n" + base(srv) + "/three\n");
  program_result r = run({"-t", "1", "-Q", "1k", "-i", "list"});
  EXPECT_EQ(srv.heads().size(), 1u);
  EXPECT_TRUE(fs::exists(dir_ + "/one"));
  EXPECT_FALSE(fs::exists(dir_ + "/two"));
  EXPECT_NE(r.err.find("Download quota (1,024 bytes) EXCEEDED!"), std::string::npos) << r.err;
}

TEST_F(DispatchTest, InputFileEntriesAllRetrievedAndBadLinesReported) {
  server srv({answer(ok("1")), answer(ok("2"))});
  write_file_text(dir_ + "/list", base(srv) + "/one\nhttp://bad.example.test:99999/\n" + base(srv) + "/two\n");
  program_result r = run({"-t", "1", "-i", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file_text(dir_ + "/one"), "1");
  EXPECT_EQ(read_file_text(dir_ + "/two"), "2");
  EXPECT_NE(r.err.find("list: Invalid URL http://bad.example.test:99999/: Bad port number\n"), std::string::npos)
      << r.err;
}

// A plain list is read as retrieval proceeds: a line is looked at only once
// the URLs before it are done, so a long list never waits to be parsed whole.
TEST_F(DispatchTest, InputFileLinesAreReadAsRetrievalProceeds) {
  server srv({answer(ok("1"))});
  write_file_text(dir_ + "/list", base(srv) + "/one\nhttp://bad.example.test:99999/\n");
  program_result r = run({"-t", "1", "-i", "list"});
  size_t saved = r.err.find("`one' saved");
  size_t invalid = r.err.find("list: Invalid URL http://bad.example.test:99999/");
  ASSERT_NE(saved, std::string::npos) << r.err;
  ASSERT_NE(invalid, std::string::npos) << r.err;
  EXPECT_LT(saved, invalid) << r.err;
}

TEST_F(DispatchTest, DeleteAfterRemovesOnlyWhatThisRunWrote) {
  server srv({answer(ok("fresh"))});
  write_file_text(dir_ + "/kept", "mine");
  program_result r = run({"-t", "1", "-nc", "--delete-after", base(srv) + "/kept", base(srv) + "/fresh"});
  EXPECT_EQ(read_file_text(dir_ + "/kept"), "mine");
  EXPECT_FALSE(fs::exists(dir_ + "/fresh"));
  EXPECT_EQ(srv.heads().size(), 1u);
}


TEST_F(DispatchTest, DeleteAfterLeavesAFileTheTimeStampCheckKept) {
  write_file_text(dir_ + "/page", "mine");
  server srv({answer("HTTP/1.0 200 OK\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                     "Content-Length: 4\r\n\r\n")});
  program_result r = run({"-t", "1", "-N", "--delete-after", base(srv) + "/page"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(srv.heads().size(), 1u);
  EXPECT_EQ(request_line(srv.heads()[0].bytes), "HEAD /page HTTP/1.0");
  EXPECT_EQ(read_file_text(dir_ + "/page"), "mine");
}

TEST_F(DispatchTest, DigestChallengeAnsweredWithTheExactLineThenASecond401Fails) {
  program_result r;
  std::vector<head_record> heads = challenged_twice("domain=\"/dir\"", &r);
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[1].connection, 1);
  // Answer computed independently (Python's hashlib) for RFC 2069.
  EXPECT_NE(heads[1].bytes.find(
                "\r\nAuthorization: Digest username=\"Mufasa\", realm=\"realm of x\", nonce=\"abc123\", "
                "uri=\"/dir/doc?q=1\", response=\"7b6f1cf6e7e07d4972264b50a2a3bfe4\", opaque=\"op q\"\r\n"),
            std::string::npos)
      << heads[1].bytes;
  EXPECT_NE(r.err.find("Authorization failed.\n"), std::string::npos) << r.err;
}

// With qop the answer carries nc and a fresh client nonce, and its
// response is the RFC 2617 one over them.
TEST_F(DispatchTest, DigestChallengeWithQopAnsweredWithNcAndCnonce) {
  program_result r;
  std::vector<head_record> heads = challenged_twice("qop=\"auth\"", &r);
  ASSERT_EQ(heads.size(), 2u);
  const std::string head = heads[1].bytes;
  const std::string start = "\r\nAuthorization: Digest username=\"Mufasa\", realm=\"realm of x\", nonce=\"abc123\", "
                            "uri=\"/dir/doc?q=1\", algorithm=MD5, response=\"";
  size_t at = head.find(start);
  ASSERT_NE(at, std::string::npos) << head;
  size_t cnonce_at = head.find("cnonce=\"", at);
  ASSERT_NE(cnonce_at, std::string::npos) << head;
  cnonce_at += 8;
  std::string cnonce = head.substr(cnonce_at, head.find('"', cnonce_at) - cnonce_at);
  EXPECT_GE(cnonce.size(), 16u);
  std::string ha1 = md5_hex("Mufasa:realm of x:Circle Of Life");
  std::string ha2 = md5_hex("GET:/dir/doc?q=1");
  std::string response = md5_hex(ha1 + ":abc123:00000001:" + cnonce + ":auth:" + ha2);
  EXPECT_NE(head.find(start + response + "\", qop=auth, nc=00000001, cnonce=\"" + cnonce +
                      "\", opaque=\"op q\"\r\n"),
            std::string::npos)
      << head << " expected response " << response;
}

}  // namespace

TEST_F(DispatchTest, StandardOutputNeverResumesFromOrStampsAFileNamedDash) {
  const std::string body = "hello!";
  const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: 6\r\n"
                            "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n" + body;
  // The retry continues after the four bytes it wrote, not after the three
  // of the file named "-".
  const std::string rest = "HTTP/1.0 206 Partial Content\r\nContent-Length: 2\r\n"
                           "Content-Range: bytes 4-5/6\r\n\r\no!";
  struct row {
    const char *name;
    std::vector<std::string> options;
    script_list scripts;
    std::vector<std::string> ranges;  // the Range line of each request, "" for none
  } rows[] = {
      {"continue on the first try", {"-c"}, {answer(reply)}, {""}},
      {"retry after a cut", {"-t", "2"}, {{expect_head(), cut(reply, reply.size() - 2)}, answer(rest)},
       {"", "Range: bytes=4-\r\n"}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    write_file_text(dir_ + "/-", "abc");
    struct stat before;
    ASSERT_EQ(stat((dir_ + "/-").c_str(), &before), 0);
    server srv(r.scripts);
    std::vector<std::string> args = r.options;
    for (const char *arg : {"-O", "-"})
      args.push_back(arg);
    args.push_back(base(srv) + "/doc");
    program_result p = run(args);
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out, body);
    const std::vector<head_record> heads = srv.heads();
    ASSERT_EQ(heads.size(), r.ranges.size());
    for (size_t i = 0; i < r.ranges.size(); ++i) {
      const std::string &bytes = heads[i].bytes;
      size_t at = bytes.find("Range:");
      EXPECT_EQ(at == std::string::npos ? "" : bytes.substr(at, bytes.find('\n', at) + 1 - at),
                r.ranges[i])
          << bytes;
    }
    struct stat after;
    ASSERT_EQ(stat((dir_ + "/-").c_str(), &after), 0);
    EXPECT_EQ(read_file_text(dir_ + "/-"), "abc");
    EXPECT_EQ(after.st_mtime, before.st_mtime);
  }
}
