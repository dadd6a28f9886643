// The program from the outside: redirections, proxies, input files, quota
// and --delete-after against scripted servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "core/unique_fd.h"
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

namespace {

// What the program does with a list whose comment lines hold URLs: none is
// asked for and none is reported as invalid.
TEST_F(DispatchTest, InputFileCommentLinesAreSkipped) {
  server srv({answer(ok("1")), answer(ok("2"))});
  write_file_text(dir_ + "/list", "# mirrors of the week\n" + base(srv) + "/one\n   # " + base(srv) +
                                      "/skipped\n\t#" + base(srv) + "/also-skipped\n" + base(srv) + "/two\n#\n");
  program_result r = run({"-t", "1", "-i", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(srv.heads().size(), 2u);
  EXPECT_EQ(request_line(srv.heads()[0].bytes), "GET /one HTTP/1.0");
  EXPECT_EQ(request_line(srv.heads()[1].bytes), "GET /two HTTP/1.0");
  EXPECT_EQ(r.err.find("Invalid URL"), std::string::npos) << r.err;
}

// A host that drops packets (a listener whose backlog is full): each way of
// setting the connect time-out bounds the run.
TEST_F(DispatchTest, ConnectTimeOutBoundsTheRun) {
  unaccepting_listener dead("127.0.0.1", 0, true);
  ASSERT_TRUE(dead.ok);
  const std::string url = "http://127.0.0.1:" + std::to_string(dead.port) + "/doc";
  const std::vector<std::vector<std::string>> spellings = {
      {"--connect-timeout=1"}, {"--connect-timeout=0.5"}, {"-T", "1"}, {"--timeout=1"}, {"-e", "connect_timeout=1"},
  };
  for (const std::vector<std::string> &spelling : spellings) {
    SCOPED_TRACE(spelling.back());
    std::vector<std::string> args = {"-t", "1"};
    args.insert(args.end(), spelling.begin(), spelling.end());
    args.push_back(url);
    program_result r = run(args);
    EXPECT_NE(r.status, 0);
    EXPECT_GE(r.seconds, 0.45);
    EXPECT_LT(r.seconds, 4);
    EXPECT_NE(r.err.find("Connecting to 127.0.0.1:" + std::to_string(dead.port) +
                         "... failed: Connection timed out.\n"),
              std::string::npos)
        << r.err;
  }
}

// A port that refuses at first and listens a moment later: a refusal ends
// the retrieval unless --retry-connrefused asks to try again.
TEST_F(DispatchTest, RefusedConnectionRetriedOnDemand) {
  struct row {
    const char *name;
    std::vector<std::string> options;
    bool saved;
  };
  const std::vector<row> rows = {
      {"a refusal is final", {}, false},
      {"--retry-connrefused", {"--retry-connrefused"}, true},
      {"retry_connrefused", {"-e", "retry_connrefused=on"}, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    unique_fd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(bind(sock.get(), reinterpret_cast<sockaddr *>(&sa), len), 0);
    getsockname(sock.get(), reinterpret_cast<sockaddr *>(&sa), &len);
    std::string url = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "/doc";
    // Bound but not listening: refused until the server opens half a second on.
    std::atomic<bool> program_done = false;
    std::thread server_thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      listen(sock.get(), 4);
      pollfd p{sock.get(), POLLIN, 0};
      if (!wait_until([&] { return program_done || poll(&p, 1, 0) == 1; }, std::chrono::seconds(10)) ||
          program_done)
        return;
      unique_fd client(accept(sock.get(), nullptr, nullptr));
      char buf[4096];
      std::string head;
      for (int reads = 0; reads < 100 && head.find("\r\n\r\n") == std::string::npos; reads++) {
        ssize_t n = read(client.get(), buf, sizeof buf);
        if (n <= 0)
          break;
        head.append(buf, static_cast<size_t>(n));
      }
      std::string reply = ok("late");
      (void)!write(client.get(), reply.data(), reply.size());
    });
    std::vector<std::string> args = {"-t", "5", "--waitretry=1", "-O", "out"};
    args.insert(args.end(), r.options.begin(), r.options.end());
    args.push_back(url);
    program_result result = run(args);
    program_done = true;
    server_thread.join();
    EXPECT_EQ(read_file_text(dir_ + "/out") == "late", r.saved) << result.err;
    EXPECT_EQ(result.status == 0, r.saved) << result.err;
    EXPECT_NE(result.err.find("failed: Connection refused.\n"), std::string::npos) << result.err;
    fs::remove(dir_ + "/out");
  }
}

// Runs the program in a mount and network namespace of the test's own,
// whose /etc/resolv.conf names 127.0.0.1, where a UDP socket that the
// program inherits and never reads is bound: a name server that never
// answers.  None when this machine does not permit the namespaces.
std::optional<program_result> run_with_silent_resolver(const std::string &dir, const std::vector<std::string> &args) {
  write_file_text(dir + "/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
  write_file_text(dir + "/hosts", "127.0.0.1 localhost\n");
  write_file_text(dir + "/nsswitch.conf", "hosts: files dns\n");
  const char *bind_and_exec =
      "import os, socket, sys\n"
      "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
      "s.bind(('127.0.0.1', 53))\n"
      "os.set_inheritable(s.fileno(), True)\n"
      "os.execv(sys.argv[1], sys.argv[2:])\n";
  std::vector<std::string> wrapped = {
      "-m", "-n", "sh", "-c",
      "/usr/sbin/ip link set lo up && mount --bind \"$0\"/resolv.conf /etc/resolv.conf && "
      "mount --bind \"$0\"/hosts /etc/hosts && mount --bind \"$0\"/nsswitch.conf /etc/nsswitch.conf || exit 99; "
      "py=$1; binary=$2; shift 2; exec /usr/bin/python3 -c \"$py\" \"$binary\" tuvo \"$@\"",
      dir, bind_and_exec, TUVO_BINARY};
  wrapped.insert(wrapped.end(), args.begin(), args.end());
  program_result r = run_program("/usr/bin/unshare", "unshare", wrapped, {"HOME=" + dir}, dir, 60);
  if (r.status == 99 || r.err.find("unshare failed") != std::string::npos)
    return std::nullopt;
  return r;
}

TEST_F(DispatchTest, DnsTimeOutBoundsTheLookup) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a bounded lookup runs on glibc's own getaddrinfo_a thread, which ThreadSanitizer cannot "
                  "follow (its allocator crashes there)";
#endif
  if (!fs::exists("/usr/sbin/ip") || !fs::exists("/usr/bin/python3"))
    GTEST_SKIP() << "needs /usr/sbin/ip (iproute2) and /usr/bin/python3 to make the silent name server";
  const std::vector<std::vector<std::string>> spellings = {{"--dns-timeout=1"}, {"-T", "1"}};
  for (const std::vector<std::string> &spelling : spellings) {
    SCOPED_TRACE(spelling.back());
    std::vector<std::string> args = {"-t", "1"};
    args.insert(args.end(), spelling.begin(), spelling.end());
    args.push_back("http://never.tuvo.test/doc");
    std::optional<program_result> r = run_with_silent_resolver(dir_, args);
    if (!r)
      GTEST_SKIP() << "no private mount and network namespace here (unshare -m -n refused)";
    EXPECT_NE(r->status, 0);
    EXPECT_GE(r->seconds, 0.9);
    EXPECT_LT(r->seconds, 5) << r->err;
    EXPECT_NE(r->err.find("Resolving never.tuvo.test... failed: Name lookup timed out.\n"), std::string::npos)
        << r->err;
  }
}

}  // namespace
