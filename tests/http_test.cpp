// One HTTP exchange against the scripted server: the exact request, the
// response head, the outcome decisions and the body on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app/settings.h"
#include "core/local_file.h"
#include "core/run_state.h"
#include "http/cookies.h"
#include "http_fixture.h"
#include "url/url.h"

namespace {

using script::close_conn;
using script::cut;
using script::expect_head;
using script::pause_ms;
using script::send_bytes;

// The fetch result: the status gethttp returned, plus hs and dt as gethttp left them, so tests can
// chain a retry from them.
struct outcome {
  status_t status;
  http_response_info hs;
  int dt;
};

// Adds one helper that runs a single gethttp call, and a helper that checks whether a path exists.
class HttpExchange : public HttpFixture {
 protected:
  // One exchange for text; hs and dt start from the given values.
  outcome fetch(const std::string &text, http_response_info hs = {}, int dt = DOC_ACCEPT_RANGES,
                const std::string *proxy_text = nullptr) {
    std::optional<url> u = url_parse(text);
    EXPECT_TRUE(u.has_value()) << text;
    std::optional<url> proxy;
    if (proxy_text)
      proxy = url_parse(*proxy_text);
    // local_file points at the fixture's own local. A rename gethttp chooses, such as an added
    // .html extension, is therefore visible in local after the call.
    hs.local_file = &local;
    status_t status = gethttp(*u, hs, dt, proxy ? &*proxy : nullptr);
    return {status, std::move(hs), dt};
  }

  // lstat, not stat, so a symbolic link counts as existing even when its target does not.
  bool exists(const std::string &name) {
    struct stat st;
    return lstat(name.c_str(), &st) == 0;
  }
};

TEST_F(HttpExchange, SendsTheExactRequest) {
  struct row {
    const char *name;
    bool proxy;
    int httpkeepalive;
    int64_t restart_at;
    int dt;
    std::string expected;  // with PORT standing for the server's port
  };
  const std::vector<row> rows = {
      {"GET on a non-default port", false, 1, 0, DOC_ACCEPT_RANGES,
       "GET /dir/a%20b?q=1 HTTP/1.0\r\nUser-Agent: Tuvo/1.8.1\r\nHost: 127.0.0.1:PORT\r\n"
       "Accept: */*\r\nConnection: Keep-Alive\r\n\r\n"},
      {"keep-alive off, HEAD, resume, no cache", false, 0, 1000,
       DOC_HEAD_ONLY | DOC_NO_CACHE,
       "HEAD /dir/a%20b?q=1 HTTP/1.0\r\nUser-Agent: Tuvo/1.8.1\r\nHost: 127.0.0.1:PORT\r\n"
       "Accept: */*\r\nRange: bytes=1000-\r\nPragma: no-cache\r\n\r\n"},
      {"through a proxy", true, 1, 0, DOC_ACCEPT_RANGES,
       "GET http://origin.test:8080/dir/a%20b?q=1 HTTP/1.0\r\nUser-Agent: Tuvo/1.8.1\r\n"
       "Host: origin.test:8080\r\nAccept: */*\r\n\r\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Each row gets a fresh one-connection server that records the request head and answers 204,
    // so the test checks only the bytes sent.
    script_server srv({{expect_head(), send_bytes("HTTP/1.0 204 No Content\r\n\r\n"), close_conn()}});
    writable_settings().httpkeepalive = r.httpkeepalive;
    // In the proxy row the scripted server plays the proxy. origin.test only appears in the
    // request line and the Host header.
    std::string proxy_text = base(srv);
    std::string target = r.proxy ? "http://origin.test:8080/dir/a%20b?q=1"
                                 : base(srv) + "/dir/a%20b?q=1";
    http_response_info hs;
    hs.restart_at = r.restart_at;
    outcome o = fetch(target, hs, r.dt, r.proxy ? &proxy_text : nullptr);
    EXPECT_EQ(o.status, RETRIEVAL_OK);
    ASSERT_TRUE(srv.wait());
    ASSERT_EQ(srv.heads().size(), 1u);
    std::string expected = r.expected;
    // The expected text names the port as PORT because the scripted server's port is only known at
    // run time. It is replaced once, which is enough since each expected text holds at most one
    // PORT.
    size_t at = expected.find("PORT");
    if (at != std::string::npos)
      expected.replace(at, 4, std::to_string(srv.port()));
    EXPECT_EQ(srv.heads()[0].bytes, expected);
  }
}

// Each row sends one raw reply and checks status, code, reason text, the expected length, the
// Location and what reached disk. If Content-Length appears twice the first one wins (3, not 5). A
// malformed or oversized length gives -1, and the body is then read to the close. An empty value
// continued on the next line yields 4. A header line of 70000 bytes fails the read.
TEST_F(HttpExchange, ReadsStatusLineAndHeaders) {
  struct row {
    const char *name;
    std::string reply;
    status_t status;
    int code;
    std::optional<std::string> text;
    int64_t expected;
    std::optional<std::string> body;  // the local file, or none when not written
    std::optional<std::string> location;
  };
  const std::vector<row> rows = {
      {"no reason phrase", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nhi", RETRIEVAL_OK, 200,
       "(no description)", 2, "hi", std::nullopt},
      {"two-digit status", "HTTP/1.0 20 OK\r\n\r\nhi", RETRIEVAL_OK, -1,
       "Malformed status line", -1, std::nullopt, std::nullopt},
      {"version 0.9", "HTTP/0.9 200 OK\r\n\r\nhi", RETRIEVAL_OK, -1, "Malformed status line", -1,
       std::nullopt, std::nullopt},
      {"empty response", "", RETRIEVAL_OK, -1, "No data received", -1, std::nullopt,
       std::nullopt},
      {"two Content-Length headers", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabc",
       RETRIEVAL_OK, 200, "OK", 3, "abc", std::nullopt},
      {"Content-Length with a letter", "HTTP/1.0 200 OK\r\nContent-Length: 3x\r\n\r\nabcd",
       RETRIEVAL_OK, 200, "OK", -1, "abcd", std::nullopt},
      {"Content-Length past 64 bits",
       "HTTP/1.0 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nabcd", RETRIEVAL_OK, 200,
       "OK", -1, "abcd", std::nullopt},
      {"continued Content-Length", "HTTP/1.0 200 OK\r\nContent-Length:\r\n  4\r\nX-A: b\r\n\r\nabcd",
       RETRIEVAL_OK, 200, "OK", 4, "abcd", std::nullopt},
      {"status line is never continued", "HTTP/1.0 200 OK\r\n Content-Length: 2\r\n\r\nab",
       RETRIEVAL_OK, 200, "OK", -1, "ab", std::nullopt},
      {"head closed before the empty line", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n",
       RETRIEVAL_OK, 200, "OK", 0, "", std::nullopt},
      {"head of a document closed before its length is a cut", "HTTP/1.0 200 OK\r\n", HEADER_EOF,
       200, "OK", -1, std::nullopt, std::nullopt},
      {"head of a document closed after a header, before its length",
       "HTTP/1.0 200 OK\r\nServer: x\r\n", HEADER_EOF, 200, "OK", -1, std::nullopt, std::nullopt},
      {"head of a redirection closed before the empty line",
       "HTTP/1.0 302 Found\r\nLocation: http://x.test/\r\n", REDIRECTED, 302, "Found", -1,
       std::nullopt, "http://x.test/"},
      {"cut inside a header line", "HTTP/1.0 200 OK\r\nContent-Le", HEADER_EOF, 200, "OK", -1,
       std::nullopt, std::nullopt},
      {"header line past the cap", "HTTP/1.0 200 OK\r\nX: " + std::string(70000, 'a'),
       HEADER_READ_FAILED, 200, "OK", -1, std::nullopt, std::nullopt},
      {"302 with Location", "HTTP/1.0 302 Found\r\nLocation: http://x.test/\r\nContent-Length: 2\r\n\r\nhi",
       REDIRECTED, 302, "Found", -1, std::nullopt, "http://x.test/"},
      {"301 without Location", "HTTP/1.0 301 Moved\r\n\r\n", REDIRECTED, 301, "Moved", -1,
       std::nullopt, std::nullopt},
      {"300 without Location is a document", "HTTP/1.0 300 Choices\r\n\r\nlist", RETRIEVAL_OK,
       300, "Choices", -1, "list", std::nullopt},
      {"303 is not a redirection", "HTTP/1.0 303 See\r\nLocation: /x\r\n\r\n", RETRIEVAL_OK, 303,
       "See", -1, std::nullopt, "/x"},
      {"404 writes nothing", "HTTP/1.0 404 Not Found\r\nContent-Length: 3\r\n\r\nnop",
       RETRIEVAL_OK, 404, "Not Found", 3, std::nullopt, std::nullopt},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // local is removed first so that the check that a row wrote nothing is not fooled by an
    // earlier row's file.
    std::filesystem::remove(local);
    script_server srv({{expect_head(), send_bytes(r.reply), close_conn()}});
    outcome o = fetch(base(srv) + "/doc");
    EXPECT_EQ(o.status, r.status);
    EXPECT_EQ(o.hs.status_code, r.code);
    EXPECT_EQ(o.hs.status_text, r.text);
    EXPECT_EQ(o.hs.new_location, r.location);
    // expected is only checked for RETRIEVAL_OK, since the other outcomes stop before a length is
    // settled.
    if (r.status == RETRIEVAL_OK) {
      EXPECT_EQ(o.hs.expected, r.expected);
    }
    // A row with a body must set DOC_RETRIEVED and count exactly the file's bytes in received. A
    // row without one must leave no file, as with the 404 and the redirections.
    if (r.body) {
      EXPECT_TRUE(o.dt & DOC_RETRIEVED);
      EXPECT_EQ(read_file_text(local), *r.body);
      EXPECT_EQ(o.hs.received, int64_t(r.body->size()));
    } else {
      EXPECT_FALSE(exists(local));
    }
  }
}

TEST_F(HttpExchange, KeepsLastModifiedInEverySpelling) {
  const std::vector<std::string> dates = {
      "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
      "Sun, 06-Nov-1994 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"};
  for (const std::string &date : dates) {
    SCOPED_TRACE(date);
    // Last-Modified is sent twice and the first value is kept as the raw text. That text is not
    // normalized, yet each spelling still converts to the same epoch second.
    script_server srv({{expect_head(),
                        send_bytes("HTTP/1.0 200 OK\r\nLast-Modified: " + date +
                                   "\r\nLast-Modified: Mon, 07 Nov 1994 08:49:37 GMT\r\n\r\n"),
                        close_conn()}});
    // DOC_HEAD_ONLY makes gethttp send HEAD. The check below shows it then never creates the local
    // file.
    outcome o = fetch(base(srv) + "/doc", {}, DOC_HEAD_ONLY);
    EXPECT_EQ(o.status, RETRIEVAL_OK);
    ASSERT_TRUE(o.hs.last_modified.has_value());
    EXPECT_EQ(*o.hs.last_modified, date);
    EXPECT_EQ(http_atotm(*o.hs.last_modified), 784111777);
    EXPECT_FALSE(exists(local)) << "a HEAD request never opens the file";
  }
}

TEST_F(HttpExchange, ResumeDecisions) {
  struct row {
    const char *name;
    int alwaysrest;
    std::string reply;
    status_t status;
    int64_t expected;
    std::string file;  // the local file afterwards; it starts as 100 'x'
  };
  // A retry continues the part file its earlier try wrote; -c continues the
  // file in place.  A document not put in place stays in its part file.
  const std::string old(100, 'x');
  const std::vector<row> rows = {
      {"matching range", 0,
       "HTTP/1.1 206 Partial\r\nContent-Range: bytes 100-102/103\r\nContent-Length: 3\r\n\r\nabc",
       RETRIEVAL_OK, 103, old + "abc"},
      {"matching range with a colon", 0,
       "HTTP/1.1 206 Partial\r\nContent-Range: bytes: 100-102/103\r\nContent-Length: 3\r\n\r\nabc",
       RETRIEVAL_OK, 103, old + "abc"},
      {"range elsewhere", 0,
       "HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-2/103\r\nContent-Length: 3\r\n\r\nabc",
       RANGE_MISMATCH, -1, old},
      {"unreadable range restarts", 0,
       "HTTP/1.1 200 OK\r\nContent-Range: bytes */103\r\nContent-Length: 3\r\n\r\nabc",
       RETRIEVAL_OK, 3, "abc"},
      {"range ignored, retry", 0, "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc",
       RETRIEVAL_OK, 3, "abc"},
      {"-c, already complete", 1, "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n", NOTHING_TO_DO,
       -1, old},
      {"-c, range ignored", 1, "HTTP/1.0 200 OK\r\nContent-Length: 200\r\n\r\n", RESUME_UNSUPPORTED,
       -1, old},
      // Apache's answer to a range past the end of a file that is whole.
      {"-c, 416 naming the local size: already complete", 1,
       "HTTP/1.1 416 Requested Range Not Satisfiable\r\nServer: Apache/2.4.57 (Debian)\r\n"
       "Content-Range: bytes */100\r\nContent-Type: text/html; charset=iso-8859-1\r\n\r\n"
       "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n<title>416</title>\n",
       NOTHING_TO_DO, -1, old},
      {"retry, 416 naming the local size: already complete", 0,
       "HTTP/1.1 416 Requested Range Not Satisfiable\r\nContent-Range: bytes */100\r\n\r\n",
       NOTHING_TO_DO, -1, old},
      {"-c, 416 naming another size: refused as before", 1,
       "HTTP/1.1 416 Requested Range Not Satisfiable\r\nContent-Range: bytes */150\r\n\r\n",
       RESUME_UNSUPPORTED, -1, old},
      {"-c, 416 without a size: refused as before", 1,
       "HTTP/1.1 416 Requested Range Not Satisfiable\r\n\r\n", RESUME_UNSUPPORTED, -1, old},
      {"-c, 416 naming a smaller size: the remote file changed", 1,
       "HTTP/1.1 416 Requested Range Not Satisfiable\r\nContent-Range: bytes */60\r\n"
       "Content-Length: 20\r\n\r\n01234567890123456789",
       RESUME_UNSUPPORTED, -1, old},
      {"-c, whole document shorter than the local file: the remote file changed", 1,
       "HTTP/1.0 200 OK\r\nContent-Length: 60\r\n\r\n", RESUME_UNSUPPORTED, -1, old},
      {"206 without a Content-Range", 0, "HTTP/1.1 206 Partial\r\nContent-Length: 3\r\n\r\nabc",
       RANGE_MISMATCH, -1, old},
      {"206 without a Content-Range under -c", 1,
       "HTTP/1.1 206 Partial\r\nContent-Length: 3\r\n\r\nabc", RANGE_MISMATCH, -1, old},
      {"-c, 404 is a failure, not complete", 1,
       "HTTP/1.0 404 Not Found\r\nContent-Length: 10\r\n\r\n0123456789", RETRIEVAL_OK, 10, old},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // A retry's earlier bytes live in the part file; -c's live in local itself. Both are reset
    // before each row so rows cannot see each other's files.
    const std::string part = part_file_name(local);
    std::filesystem::remove(local);
    std::filesystem::remove(part);
    write_file_text(r.alwaysrest ? local : part, old);
    writable_settings().alwaysrest = r.alwaysrest;
    script_server srv({{expect_head(), send_bytes(r.reply), close_conn()}});
    http_response_info hs;
    // restart_at 100 matches the 100 'x' bytes already on disk, so every row's request carries
    // "Range: bytes=100-".
    hs.restart_at = 100;
    hs.no_truncate = r.alwaysrest;
    outcome o = fetch(base(srv) + "/doc", hs);
    EXPECT_EQ(o.status, r.status);
    if (r.status == RETRIEVAL_OK) {
      EXPECT_EQ(o.hs.expected, r.expected);
    }
    // -c always works on local. A retry's part file is moved to local when it succeeds or is found
    // complete, and otherwise stays under the part name. For example, "range elsewhere" ends as
    // RANGE_MISMATCH with the 100 'x' still in the part file.
    bool in_place = r.alwaysrest || r.status == RETRIEVAL_OK || r.status == NOTHING_TO_DO;
    EXPECT_EQ(read_file_text(in_place ? local : part), r.file);
    EXPECT_EQ(exists(part), !in_place) << "a whole document left its part file behind";
    ASSERT_TRUE(srv.wait());
    EXPECT_NE(srv.heads()[0].bytes.find("Range: bytes=100-\r\n"), std::string::npos);
  }
  // At least one NOTHING_TO_DO row must have logged the already-retrieved message, with its exact
  // indentation and blank line after.
  EXPECT_NE(log_text().find("\n    The file is already fully retrieved; nothing to do.\n\n"),
            std::string::npos);
}

// The URL carries user and password, so the first request always sends a Basic Authorization line
// unasked. A Basic challenge after that fails at once on one connection. A Digest challenge is
// answered once on a second connection (index 1), and that one fails too. An unknown scheme fails
// with its own message.
TEST_F(HttpExchange, AuthenticationChallenges) {
  struct row {
    const char *name;
    std::string challenge;
    int connections;
    const char *second_authorization;  // prefix in the second request, if any
    const char *message;
  };
  const std::vector<row> rows = {
      {"Basic was already answered", "Basic realm=\"r\"", 1, nullptr, "Authorization failed.\n"},
      {"Digest is answered once", "Digest realm=\"r\", nonce=\"n\"", 2, "Authorization: Digest ",
       "Authorization failed.\n"},
      {"unknown scheme", "Magic x", 1, nullptr, "Unknown authentication scheme.\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const std::string reply = "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: " + r.challenge +
                              "\r\nContent-Length: 0\r\n\r\n";
    // Two connections are scripted even for rows that use one, so the connections count shows how
    // many gethttp actually opened.
    script_server srv({{expect_head(), send_bytes(reply), close_conn()},
                       {expect_head(), send_bytes(reply), close_conn()}});
    std::string target = "http://u:p@127.0.0.1:" + std::to_string(srv.port()) + "/doc";
    outcome o = fetch(target);
    EXPECT_EQ(o.status, AUTH_FAILED);
    std::vector<script::head_record> heads = srv.heads();
    ASSERT_EQ(int(heads.size()), r.connections);
    EXPECT_NE(heads[0].bytes.find("Authorization: Basic dTpw\r\n"), std::string::npos);
    if (r.second_authorization) {
      EXPECT_EQ(heads[1].connection, 1);
      EXPECT_NE(heads[1].bytes.find(r.second_authorization), std::string::npos);
    }
    EXPECT_NE(log_text().find(r.message), std::string::npos);
  }
}

// A stale nonce is answered once more with the new one, and of several
// challenges the strongest Digest algorithm is answered.
TEST_F(HttpExchange, DigestStaleNonceAndStrongestAlgorithm) {
  struct row {
    const char *name;
    std::vector<std::string> replies;  // the 401 heads before the 200
    const char *last_answer;           // in the last request
  };
  const std::string ok = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const std::vector<row> rows = {
      {"stale nonce answered again",
       {"WWW-Authenticate: Digest realm=\"r\", nonce=\"n1\", qop=\"auth\"\r\n",
        "WWW-Authenticate: Digest realm=\"r\", nonce=\"n2\", qop=\"auth\", stale=true\r\n"},
       "nonce=\"n2\""},
      {"SHA-256 preferred over MD5",
       {"WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", algorithm=MD5, qop=\"auth\"\r\n"
        "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256, qop=\"auth\"\r\n"
        "WWW-Authenticate: Basic realm=\"r\"\r\n"},
       "algorithm=SHA-256, response=\""},
  };
  // Each 401 answer is a separate connection followed by a final 200. The last request must carry
  // the new nonce or the SHA-256 answer, a nonce count of 00000001, and no Basic line, even though
  // a Basic challenge was offered too.
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    script::script_list script;
    for (const std::string &challenge : r.replies)
      script.push_back({expect_head(),
                        send_bytes("HTTP/1.0 401 Unauthorized\r\n" + challenge + "Content-Length: 0\r\n\r\n"),
                        close_conn()});
    script.push_back({expect_head(), send_bytes(ok), close_conn()});
    script_server srv(script);
    outcome o = fetch("http://u:p@127.0.0.1:" + std::to_string(srv.port()) + "/doc");
    EXPECT_EQ(o.status, RETRIEVAL_OK);
    EXPECT_EQ(o.hs.status_code, 200);
    std::vector<script::head_record> heads = srv.heads();
    ASSERT_EQ(heads.size(), r.replies.size() + 1);
    EXPECT_NE(heads.back().bytes.find(r.last_answer), std::string::npos) << heads.back().bytes;
    EXPECT_NE(heads.back().bytes.find("qop=auth, nc=00000001, cnonce=\""), std::string::npos);
    EXPECT_EQ(heads.back().bytes.find("Basic"), std::string::npos);
  }
}

// Once a server asked for Digest, later requests to it carry no Basic line.
TEST_F(HttpExchange, NoBasicToAServerThatAskedForDigest) {
  const std::string challenge =
      "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\"\r\n"
      "Content-Length: 0\r\n\r\n";
  const std::string ok = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
  script_server srv({{expect_head(), send_bytes(challenge), close_conn()},
                     {expect_head(), send_bytes(ok), close_conn()},
                     {expect_head(), send_bytes(challenge), close_conn()},
                     {expect_head(), send_bytes(ok), close_conn()}});
  std::string target = "http://u:p@127.0.0.1:" + std::to_string(srv.port());
  // Both fetches go to the same server. The second sends no Authorization at all (heads[2]) until
  // challenged, then answers with Digest (heads[3]). The server's earlier Digest challenge
  // therefore suppresses the unasked Basic line.
  EXPECT_EQ(fetch(target + "/one").hs.status_code, 200);
  EXPECT_EQ(fetch(target + "/two").hs.status_code, 200);
  std::vector<script::head_record> heads = srv.heads();
  ASSERT_EQ(heads.size(), 4u);
  EXPECT_NE(heads[0].bytes.find("Authorization: Basic dTpw\r\n"), std::string::npos);
  EXPECT_EQ(heads[2].bytes.find("Authorization"), std::string::npos) << heads[2].bytes;
  EXPECT_NE(heads[3].bytes.find("Authorization: Digest "), std::string::npos);
}

// Without credentials in the URL a 401 is not an auth failure. It is an ordinary status with the
// code recorded and no DOC_RETRIEVED flag.
TEST_F(HttpExchange, UnansweredChallengeIsAnOrdinaryStatus) {
  script_server srv({{expect_head(), send_bytes("HTTP/1.0 401 Unauthorized\r\n\r\n"), close_conn()}});
  outcome o = fetch(base(srv) + "/doc");
  EXPECT_EQ(o.status, RETRIEVAL_OK);
  EXPECT_EQ(o.hs.status_code, 401);
  EXPECT_FALSE(o.dt & DOC_RETRIEVED);
}

TEST_F(HttpExchange, KeptConnectionDroppedAfterTheRequestIsARetryableEof) {
  const std::string reply =
      "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok";
  // The server keeps the first connection and answers the second request's head by closing. The
  // second fetch must reuse that connection and see an end of file in the headers, which is
  // reported as HEADER_EOF.
  script_server srv({{expect_head(), send_bytes(reply), expect_head(), close_conn()}});
  EXPECT_EQ(fetch(base(srv) + "/a").status, RETRIEVAL_OK);
  outcome o = fetch(base(srv) + "/b");
  EXPECT_EQ(o.status, HEADER_EOF);
  EXPECT_NE(log_text().find("End of file while parsing headers.\n"), std::string::npos);
}

TEST_F(HttpExchange, AcceptRangesNoneClearsTheFlag) {
  // dt starts with DOC_ACCEPT_RANGES from fetch's default, and "Accept-Ranges: none" must clear
  // it.
  script_server srv({{expect_head(), send_bytes("HTTP/1.0 200 OK\r\nAccept-Ranges: none\r\n\r\n"),
                      close_conn()}});
  outcome o = fetch(base(srv) + "/doc");
  EXPECT_EQ(o.status, RETRIEVAL_OK);
  EXPECT_FALSE(o.dt & DOC_ACCEPT_RANGES);
}

TEST_F(HttpExchange, StalledServerFailsWithinTheTimeout) {
  // With a 1-second timeout, both stalls of 5 seconds must end in a read error. The 4-second bound
  // on the total shows each ended near the timeout, not at the server's pause.
  writable_settings().timeout = 1;
  script_server srv({{expect_head(), send_bytes("HTTP/1.0 200 OK\r\n"), pause_ms(5000)},
                     {expect_head(), send_bytes("HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\nabc"),
                      pause_ms(5000)}},
                    std::chrono::seconds(8));
  auto start = std::chrono::steady_clock::now();
  outcome head = fetch(base(srv) + "/doc");
  EXPECT_EQ(head.status, HEADER_READ_FAILED);
  // The second server sends 3 of 9 body bytes and stalls. The status is still RETRIEVAL_OK, with
  // the failure reported only in read_result, and the 3 bytes stay in the part file instead of
  // taking local's name.
  outcome body = fetch(base(srv) + "/doc");
  EXPECT_EQ(body.status, RETRIEVAL_OK);
  EXPECT_EQ(body.hs.read_result, copy_result::read_failed);
  EXPECT_EQ(read_file_text(part_file_name(local)), "abc");
  EXPECT_FALSE(exists(local)) << "a cut body took the document's name";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_NE(log_text().find("Read error (Connection timed out) in headers.\n"), std::string::npos);
}

TEST_F(HttpExchange, KeptAliveBodyStopsAtItsLengthAndIsReused) {
  const std::string reply =
      "HTTP/1.0 200 OK\r\nContent-Length: 5\r\nConnection: Keep-Alive\r\n\r\nhello";
  // Both answers go out on one connection that the server never closes. The second fetch must
  // reuse it (accepted 1, heads[1] on connection 0), which works only if the first body stopped at
  // its 5 bytes.
  script_server srv({{expect_head(), send_bytes(reply), expect_head(), send_bytes(reply)}});
  outcome first = fetch(base(srv) + "/a");
  EXPECT_EQ(first.status, RETRIEVAL_OK);
  EXPECT_TRUE(copy_clean_p(first.hs.read_result));
  EXPECT_EQ(first.hs.received, 5);
  outcome second = fetch(base(srv) + "/b");
  EXPECT_EQ(second.status, RETRIEVAL_OK);
  EXPECT_EQ(read_file_text(local), "hello");
  // http_cleanup closes the kept connection; without it srv.wait would have nothing to end the
  // script.
  http_cleanup();
  ASSERT_TRUE(srv.wait());
  std::vector<script::head_record> heads = srv.heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[1].connection, 0);
  EXPECT_EQ(srv.accepted(), 1);
  EXPECT_NE(log_text().find("Reusing connection to 127.0.0.1:" + std::to_string(srv.port()) + ".\n"),
            std::string::npos);
}

// HTTP/1.1 connections persist unless closed: a server that keeps one open
// without saying so must not make the body wait for the time-out.  Bytes
// past the length are never the document's.
TEST_F(HttpExchange, BodyEndsAtItsLengthWhenTheConnectionMayPersist) {
  struct Row {
    const char *name;
    std::string head;
    std::string file;
    bool stalls;  // the server keeps the connection open after the body
  } rows[] = {
      {"1.1 with a length, connection left open", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
       "hello", true},
      {"1.1 with a length and Connection: close, stops at the length",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n", "hello", false},
      {"1.0 without keep-alive, stops at the length", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n",
       "hello", false},
      {"1.1 without a length, read to the end", "HTTP/1.1 200 OK\r\n\r\n", "helloEXTRA", false},
  };
  // The timeout is 5 seconds while each row must finish within 2500 ms. A body that waited for the
  // close or the timeout, instead of stopping at its length, would fail the time check, since the
  // server pauses 3000 ms.
  writable_settings().timeout = 5;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // Every head is followed by "helloEXTRA". Rows with a length must write only "hello", and the
    // row without one reads to the close and keeps all ten bytes.
    std::vector<script::step> steps = {expect_head(), send_bytes(row.head + "helloEXTRA")};
    steps.push_back(row.stalls ? pause_ms(3000) : close_conn());
    script_server srv({steps});
    auto start = std::chrono::steady_clock::now();
    outcome o = fetch(base(srv) + "/a");
    EXPECT_EQ(o.status, RETRIEVAL_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    EXPECT_EQ(read_file_text(local), row.file);
    http_cleanup();
  }
}

TEST_F(HttpExchange, BufferedBytesPastTheLengthAreNotWritten) {
  // "helloEXTRA" arrives in the same send as the head, so the body copy must trim bytes already
  // buffered past Content-Length: 5, both on disk and in received.
  script_server srv({{expect_head(),
                      send_bytes("HTTP/1.0 200 OK\r\nContent-Length: 5\r\nKeep-Alive: 1\r\n\r\n"
                                 "helloEXTRA"),
                      close_conn()}});
  outcome o = fetch(base(srv) + "/a");
  EXPECT_EQ(o.status, RETRIEVAL_OK);
  EXPECT_EQ(read_file_text(local), "hello");
  EXPECT_EQ(o.hs.received, 5);
}

TEST_F(HttpExchange, ShortKeptAliveBodyIsNotKept) {
  script_server srv(
      {{expect_head(), cut("HTTP/1.0 200 OK\r\nContent-Length: 10\r\nKeep-Alive: 1\r\n\r\nhello", 60)},
       {expect_head(), send_bytes("HTTP/1.0 204 None\r\n\r\n"), close_conn()}});
  outcome first = fetch(base(srv) + "/a");
  EXPECT_EQ(first.status, RETRIEVAL_OK);
  EXPECT_LT(first.hs.received, 10);
  fetch(base(srv) + "/b");
  ASSERT_TRUE(srv.wait());
  EXPECT_EQ(srv.accepted(), 2);
}

// Answers whose body nobody stores leave a kept-alive connection for the
// next request when their body is known and short; the rest close it.
TEST_F(HttpExchange, UnwantedBodiesKeepTheConnectionWhenShortAndKnown) {
  struct row {
    const char *name;
    int dt;
    script::step first;  // the answer to the first request
    status_t status;
    int connections;     // accepted for both requests
    int64_t restart_at = 0;  // the first request resumes from here
  };
  // 70000 bytes of body is more than gethttp reads past for an unwanted answer, so that row closes
  // instead.
  const std::string big(70000, 'x');
  const std::vector<row> rows = {
      {"HEAD", DOC_HEAD_ONLY,
       send_bytes("HTTP/1.0 200 OK\r\nContent-Length: 5\r\nConnection: Keep-Alive\r\n\r\n"),
       RETRIEVAL_OK, 1},
      {"redirection read past", DOC_ACCEPT_RANGES,
       send_bytes("HTTP/1.0 302 Found\r\nLocation: /b\r\nContent-Length: 6\r\n"
                  "Connection: Keep-Alive\r\n\r\nmoved\n"),
       REDIRECTED, 1},
      {"error page read past", DOC_ACCEPT_RANGES,
       send_bytes("HTTP/1.0 404 Not Found\r\nContent-Length: 9\r\nKeep-Alive: 1\r\n\r\nnot here\n"),
       RETRIEVAL_OK, 1},
      {"not modified has no body", DOC_ACCEPT_RANGES,
       send_bytes("HTTP/1.1 304 Not Modified\r\nContent-Length: 50\r\nConnection: keep-alive\r\n\r\n"),
       RETRIEVAL_OK, 1},
      {"error page too long to read", DOC_ACCEPT_RANGES,
       send_bytes("HTTP/1.0 404 Not Found\r\nContent-Length: 70000\r\nKeep-Alive: 1\r\n\r\n" + big),
       RETRIEVAL_OK, 2},
      {"error page without keep-alive", DOC_ACCEPT_RANGES,
       send_bytes("HTTP/1.0 404 Not Found\r\nContent-Length: 9\r\n\r\nnot here\n"), RETRIEVAL_OK,
       2},
      {"redirection without a length", DOC_ACCEPT_RANGES,
       send_bytes("HTTP/1.0 302 Found\r\nLocation: /b\r\nConnection: Keep-Alive\r\n\r\n"), REDIRECTED,
       2},
      {"error page of a resumed request, its range aside", DOC_ACCEPT_RANGES,
       send_bytes("HTTP/1.0 404 Not Found\r\nContent-Length: 9\r\nContent-Range: bytes 100-108/200\r\n"
                  "Keep-Alive: 1\r\n\r\nnot here\n"),
       RETRIEVAL_OK, 1, 100},
      {"error page cut short", DOC_ACCEPT_RANGES,
       cut("HTTP/1.0 404 Not Found\r\nContent-Length: 9\r\nKeep-Alive: 1\r\n\r\nnot", 63),
       RETRIEVAL_OK, 2},
  };
  const std::string second =
      "HTTP/1.0 200 OK\r\nContent-Length: 5\r\nConnection: Keep-Alive\r\n\r\nhello";
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // The first connection can serve both requests. The second connection exists for rows whose
    // first answer makes gethttp close, so connections is 1 when the unwanted body was read past
    // and 2 otherwise.
    script_server srv({{expect_head(), r.first, expect_head(), send_bytes(second)},
                       {expect_head(), send_bytes(second)}});
    http_response_info resumed;
    resumed.restart_at = r.restart_at;
    outcome first = fetch(base(srv) + "/a", resumed, r.dt);
    EXPECT_EQ(first.status, r.status);
    // received stays 0 for every first answer, since none of these bodies is stored.
    EXPECT_EQ(first.hs.received, 0);
    outcome o = fetch(base(srv) + "/b");
    EXPECT_EQ(o.status, RETRIEVAL_OK);
    EXPECT_EQ(read_file_text(local), "hello");
    std::vector<script::head_record> heads = srv.heads();
    ASSERT_EQ(heads.size(), 2u);
    // connection holds the index of the connection each head arrived on, so 0 means the second
    // request reused the first connection.
    EXPECT_EQ(heads[1].connection, r.connections - 1);
    EXPECT_EQ(srv.accepted(), r.connections);
    http_cleanup();
    std::filesystem::remove(local);
  }
}

TEST_F(HttpExchange, NeverWritesThroughSymbolicLinks) {
  std::string outside = make_temp_dir("http-outside");
  write_file_text(outside + "/victim", "keep");
  const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nnew";

  // local is made a link to a file outside dir. A successful fetch must replace the link with a
  // regular file and leave the target holding "keep".
  ASSERT_EQ(symlink((outside + "/victim").c_str(), local.c_str()), 0);
  {
    script_server srv({{expect_head(), send_bytes(reply), close_conn()}});
    outcome o = fetch(base(srv) + "/doc");
    EXPECT_EQ(o.status, RETRIEVAL_OK);
    EXPECT_EQ(read_file_text(local), "new");
    struct stat st;
    ASSERT_EQ(lstat(local.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link at the final name is replaced";
  }
  // A directory link in the path cannot be replaced that way. The open fails with the ELOOP
  // message and nothing is written through the link.
  ASSERT_EQ(symlink(outside.c_str(), (dir + "/sub").c_str()), 0);
  {
    std::string nested = dir + "/sub/doc";
    script_server srv({{expect_head(), send_bytes(reply), close_conn()}});
    std::optional<url> u = url_parse(base(srv) + "/doc");
    http_response_info hs;
    hs.local_file = &nested;
    int dt = DOC_ACCEPT_RANGES;
    EXPECT_EQ(gethttp(*u, hs, dt, nullptr), FILE_OPEN_FAILED);
    EXPECT_FALSE(exists(outside + "/doc"));
    EXPECT_NE(log_text().find(nested + ": Too many levels of symbolic links\n"), std::string::npos);
  }
  EXPECT_EQ(read_file_text(outside + "/victim"), "keep");
  std::filesystem::remove_all(outside);
}

TEST_F(HttpExchange, BackupsRotateOnlyForAFreshFile) {
  // With two backups allowed, a resumed 206 appends to the part file and rotates nothing. Two
  // fresh 200s on the same retrieval rotate only once, so "abcdef" moves to .1 and no .2 appears.
  writable_settings().backups = 2;
  const std::string reply = "HTTP/1.1 206 Partial\r\nContent-Range: bytes 3-5/6\r\n\r\ndef";
  write_file_text(part_file_name(local), "abc");
  {
    script_server srv({{expect_head(), send_bytes(reply), close_conn()}});
    http_response_info hs;
    hs.restart_at = 3;
    EXPECT_EQ(fetch(base(srv) + "/doc", hs).status, RETRIEVAL_OK);
  }
  EXPECT_EQ(read_file_text(local), "abcdef");
  EXPECT_FALSE(exists(local + ".1"));
  {
    script_server srv({{expect_head(), send_bytes("HTTP/1.0 200 OK\r\n\r\nnew"), close_conn()},
                       {expect_head(), send_bytes("HTTP/1.0 200 OK\r\n\r\nnewer"), close_conn()}});
    http_response_info hs;
    outcome first = fetch(base(srv) + "/doc", hs);
    EXPECT_EQ(first.status, RETRIEVAL_OK);
    // Passing first.hs and first.dt makes the second fetch a retry of the same retrieval, which is
    // why it does not rotate again.
    outcome retry = fetch(base(srv) + "/doc", first.hs, first.dt);
    EXPECT_EQ(retry.status, RETRIEVAL_OK);
  }
  EXPECT_EQ(read_file_text(local), "newer");
  EXPECT_EQ(read_file_text(local + ".1"), "abcdef");
  EXPECT_FALSE(exists(local + ".2")) << "one rotation per retrieval";
}

TEST_F(HttpExchange, HtmlExtensionDecidesAgainForTheNewName) {
  // Because page.php.html already exists, the HTML answer is stored under the next numbered name,
  // .1, and the user's file keeps "mine". With noclobber the same clash becomes NOTHING_TO_DO
  // instead.
  writable_settings().htmlextension = 1;
  const std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=x\r\n\r\n<p>";
  local = dir + "/page.php";
  write_file_text(dir + "/page.php.html", "mine");
  {
    SCOPED_TRACE("numbered name");
    script_server srv({{expect_head(), send_bytes(reply), close_conn()}});
    outcome o = fetch(base(srv) + "/page.php");
    EXPECT_EQ(o.status, RETRIEVAL_OK);
    EXPECT_TRUE(o.dt & DOC_ADDED_HTML_EXTENSION);
    EXPECT_EQ(local, dir + "/page.php.html.1");
    EXPECT_EQ(read_file_text(local), "<p>");
    EXPECT_EQ(read_file_text(dir + "/page.php.html"), "mine");
  }
  {
    SCOPED_TRACE("no-clobber");
    writable_settings().noclobber = 1;
    local = dir + "/page.php";
    script_server srv({{expect_head(), send_bytes(reply), close_conn()}});
    outcome o = fetch(base(srv) + "/page.php");
    EXPECT_EQ(o.status, NOTHING_TO_DO);
    EXPECT_EQ(read_file_text(dir + "/page.php.html"), "mine");
    writable_settings().noclobber = 0;
  }
  {
    SCOPED_TRACE("-c continues the new name");
    writable_settings().alwaysrest = 1;
    local = dir + "/page.php";
    // Under -c the first answer only reveals text/html. gethttp then decides again for
    // page.php.html, finds its 4 bytes, and asks again on a second connection with "Range:
    // bytes=4-", appending "!!".
    script_server srv(
        {{expect_head(), send_bytes(reply), close_conn()},
         {expect_head(),
          send_bytes("HTTP/1.1 206 P\r\nContent-Type: text/html\r\nContent-Range: bytes 4-5/6\r\n\r\n!!"),
          close_conn()}});
    outcome o = fetch(base(srv) + "/page.php");
    EXPECT_EQ(o.status, RETRIEVAL_OK);
    EXPECT_EQ(local, dir + "/page.php.html");
    EXPECT_EQ(read_file_text(local), "mine!!");
    ASSERT_TRUE(srv.wait());
    EXPECT_NE(srv.heads()[1].bytes.find("Range: bytes=4-\r\n"), std::string::npos);
  }
  {
    SCOPED_TRACE("an .HTM name is kept");
    writable_settings().alwaysrest = 0;
    // An existing .HTM suffix already counts as HTML whatever its case, so the name is kept and
    // the flag stays clear.
    local = dir + "/x.HTM";
    script_server srv({{expect_head(), send_bytes(reply), close_conn()}});
    outcome o = fetch(base(srv) + "/x.HTM");
    EXPECT_EQ(local, dir + "/x.HTM");
    EXPECT_FALSE(o.dt & DOC_ADDED_HTML_EXTENSION);
  }
}

TEST_F(HttpExchange, NamedOutputDocumentRestartsOnlyItsOwnPart) {
  std::string doc = dir + "/out";
  writable_settings().outputdocument = doc;
  // The output document already holds "FIRST", and output_start 5 marks where this document begins
  // in it.
  current_run.output_document = std::fopen(doc.c_str(), "wb");
  ASSERT_NE(current_run.output_document, nullptr);
  std::fputs("FIRST", current_run.output_document);
  std::fflush(current_run.output_document);
  script_server srv({{expect_head(), cut("HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nsec", 41)},
                     {expect_head(), send_bytes("HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nsecond"),
                      close_conn()}});
  http_response_info hs;
  hs.output_start = 5;
  // The cut answer delivers "sec" (received 3). The retry rewrites from offset 5, so the file ends
  // as "FIRSTsecond" rather than "FIRSTsecsecond", and local is never created.
  outcome broken = fetch(base(srv) + "/b", hs);
  EXPECT_EQ(broken.hs.received, 3);
  outcome retry = fetch(base(srv) + "/b", broken.hs, broken.dt);
  EXPECT_EQ(retry.status, RETRIEVAL_OK);
  std::fclose(current_run.output_document);
  current_run.output_document = nullptr;
  EXPECT_EQ(read_file_text(doc), "FIRSTsecond");
  EXPECT_FALSE(exists(local));
}

TEST_F(HttpExchange, StandardOutputIsNeverRewound) {
  // "-O - >> log": standard output is a regular file holding earlier output.
  std::string log_file = dir + "/appended";
  write_file_text(log_file, "EARLIER\n");
  writable_settings().outputdocument = "-";
  // Standard output opened in append mode stands for a shell redirection. The body must land after
  // "EARLIER\n" and never rewind over it.
  current_run.output_document = std::fopen(log_file.c_str(), "ab");
  ASSERT_NE(current_run.output_document, nullptr);
  script_server srv({{expect_head(), send_bytes("HTTP/1.0 200 OK\r\n\r\nbody"), close_conn()}});
  EXPECT_EQ(fetch(base(srv) + "/b").status, RETRIEVAL_OK);
  std::fclose(current_run.output_document);
  current_run.output_document = nullptr;
  EXPECT_EQ(read_file_text(log_file), "EARLIER\nbody");
}

TEST_F(HttpExchange, CookiesSetByAResponseGoWithTheNextRequest) {
  // The cookie set by the answer for /p/q has path=/, so the second request, for /r, must carry
  // it. The first request must carry no Cookie line.
  script_server srv({{expect_head(),
                      send_bytes("HTTP/1.0 200 OK\r\nSet-Cookie: a=1; path=/\r\n\r\n"), close_conn()},
                     {expect_head(), send_bytes("HTTP/1.0 200 OK\r\n\r\n"), close_conn()}});
  EXPECT_EQ(fetch(base(srv) + "/p/q").status, RETRIEVAL_OK);
  EXPECT_EQ(fetch(base(srv) + "/r").status, RETRIEVAL_OK);
  cookies_cleanup();
  ASSERT_TRUE(srv.wait());
  std::vector<script::head_record> heads = srv.heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[0].bytes.find("Cookie:"), std::string::npos);
  EXPECT_NE(heads[1].bytes.find("\r\nCookie: a=1\r\n"), std::string::npos);
}

}  // namespace
