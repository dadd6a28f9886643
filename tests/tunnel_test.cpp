// https URLs through an HTTP proxy: the CONNECT request byte for byte, and
// what each kind of answer from a scripted proxy does to the retrieval; and
// a proxy's Digest challenge answered, on CONNECT and on a plain request.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "http_fixture.h"
#include "http/tunnel.h"
#include "socket_feed.h"
#include "test_util.h"
#include "url/url.h"

namespace {

using script::close_conn;
using script::expect_head;
using script::send_bytes;

// The exact CONNECT that run() sends with its default target and proxy userinfo "pu:pp@". Its
// length is also used to skip past the request in the bytes the proxy received.
const char *const CONNECT_REQUEST =
    "CONNECT origin.test:8443 HTTP/1.0\r\n"
    "User-Agent: Tuvo/1.8.1\r\n"
    "Host: origin.test:8443\r\n"
    "Proxy-Authorization: Basic cHU6cHA=\r\n"
    "\r\n";

class Tunnel : public HttpFixture {
 protected:
  void SetUp() override {
    HttpFixture::SetUp();
    // Two tries, so an answer that is retried shows up as a second connection while a final one
    // shows as one.
    writable_settings().tries = 2;
  }
  // The proxy URL carries the userinfo and points at the scripted server's port. newloc and dt are
  // discarded; only the status is returned.
  status_t run(const script_server &srv, const std::string &target = "https://origin.test:8443/dir/doc?q=1",
               const std::string &userinfo = "pu:pp@") {
    std::optional<url> u = url_parse(target);
    std::optional<url> proxy = url_parse("http://" + userinfo + "127.0.0.1:" + std::to_string(srv.port()) + "/");
    EXPECT_TRUE(u && proxy);
    std::optional<std::string> newloc;
    int dt = 0;
    return http_loop(*u, newloc, &local, std::nullopt, dt, &*proxy);
  }
};

// Every connection to the proxy starts with the same CONNECT; a refusal is
// final, an answer that is no answer is tried again; nothing reaches a file.
TEST_F(Tunnel, ProxyAnswersDecideTheRetrieval) {
  const std::string refused = "HTTP/1.0 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
  struct row {
    const char *name;
    std::vector<std::vector<script::step>> scripts;
    status_t status;
    int connections;
    const char *logged;
  };
  // Each row lists one script per connection it expects. The refusals need one. Nonsense, an
  // immediate close and extra bytes after the 200 are each tried again up to tries = 2, hence two.
  const std::vector<row> rows = {
      {"refused", {{expect_head(), send_bytes(refused), close_conn()}}, PROXY_TUNNEL_REFUSED, 1,
       "Proxy refused the tunnel to origin.test:8443: HTTP/1.0 403 Forbidden\n"},
      {"refused, closed before the blank line",
       {{expect_head(), send_bytes("HTTP/1.1 407 Proxy Authentication Required\r\n"), close_conn()}},
       PROXY_TUNNEL_REFUSED, 1,
       "Proxy refused the tunnel to origin.test:8443: HTTP/1.1 407 Proxy Authentication Required\n"},
      {"nonsense",
       {{expect_head(), send_bytes("SSH-2.0-OpenSSH\r\n\r\n"), close_conn()},
        {expect_head(), send_bytes("SSH-2.0-OpenSSH\r\n\r\n"), close_conn()}},
       TRIES_EXHAUSTED, 2, "Read error (Protocol error) in headers.\n"},
      {"closed at once",
       {{expect_head(), close_conn()}, {expect_head(), close_conn()}},
       TRIES_EXHAUSTED, 2, "End of file while parsing headers.\n"},
      {"bytes after the answer",
       {{expect_head(), send_bytes("HTTP/1.0 200 OK\r\n\r\nHTTP/1.0 200 OK\r\n\r\nforged"), close_conn()},
        {expect_head(), send_bytes("HTTP/1.0 200 OK\r\n\r\nforged"), close_conn()}},
       TRIES_EXHAUSTED, 2, "Read error (Protocol error) in headers.\n"},
  };
  // A fresh scripted server per row, so accepted() and heads() count only that row's connections.
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    script_server srv(r.scripts);

    status_t status = run(srv);

    srv.wait();
    EXPECT_EQ(status, r.status);
    EXPECT_EQ(srv.accepted(), r.connections);
    for (const script::head_record &head : srv.heads())
      EXPECT_EQ(head.bytes, CONNECT_REQUEST);
    EXPECT_NE(log_text().find(r.logged), std::string::npos) << log_text();
    EXPECT_FALSE(std::filesystem::exists(local));
  }
}

// Once the proxy says yes, the next bytes are a TLS hello naming the origin:
// nothing of the request travels in clear.
TEST_F(Tunnel, TlsStartsRightAfterTheProxysYes) {
  // One try and a one-second timeout: one connection, and the unanswered hello fails quickly.
  writable_settings().tries = 1;
  // The scripted proxy never answers the hello: the handshake times out.
  writable_settings().timeout = 1;
  // The script sends the 200 and then stays silent without closing, so the client's hello is
  // recorded as part of the first connection's bytes.
  script_server srv({{expect_head(), send_bytes("HTTP/1.1 200 Connection established\r\n\r\n")}});

  status_t status = run(srv);

  srv.wait();
  EXPECT_EQ(status, SSL_CONNECT_FAILED);
  std::vector<std::string> received = srv.received();
  ASSERT_EQ(received.size(), 1u);
  // More than 5 bytes must follow the CONNECT, so at least one TLS record header is there.
  ASSERT_GT(received[0].size(), std::string(CONNECT_REQUEST).size() + 5);
  std::string after = received[0].substr(std::string(CONNECT_REQUEST).size());
  EXPECT_EQ(after[0], '\x16') << "not a TLS handshake record";
  EXPECT_NE(after.find("origin.test"), std::string::npos) << "no server name";
  // Neither the path nor the Basic credential may appear after the CONNECT.
  EXPECT_EQ(after.find("/dir/doc"), std::string::npos);
  EXPECT_EQ(after.find("cHU6cHA="), std::string::npos);
}

// The answer to DIGEST_CHALLENGE for pu:pp, worked out here on its own.
const char *const DIGEST_CHALLENGE = "Digest realm=\"proxy\", nonce=\"n0nce\"";
std::string digest_answer(const std::string &method, const std::string &uri) {
  // A Digest response without qop: MD5 of HA1:nonce:HA2, where HA1 = MD5("pu:proxy:pp") and HA2 =
  // MD5(method:uri). For CONNECT the uri is "origin.test:8443"; for a plain request through the
  // proxy it is the full http URL.
  std::string response = md5_hex(md5_hex("pu:proxy:pp") + ":n0nce:" + md5_hex(method + ":" + uri));
  return "Proxy-Authorization: Digest username=\"pu\", realm=\"proxy\", nonce=\"n0nce\", uri=\"" + uri +
         "\", response=\"" + response + "\"\r\n";
}

std::string proxy_refusal(const std::string &challenges) {
  // Each challenge passed in must already end in CRLF.
  return "HTTP/1.0 407 Proxy Authentication Required\r\n" + challenges + "Content-Length: 0\r\n\r\n";
}

// A 407 that asks for Digest is asked once more, on a new connection, with
// the answer in place of the Basic line; nothing else changes, and no
// third request follows whatever the proxy says next.  Credentials never go
// in a scheme the proxy did not ask for.
TEST_F(Tunnel, ProxyDigestChallengeIsAnsweredOnce) {
  writable_settings().tries = 1;
  writable_settings().timeout = 1;
  const std::string digest = proxy_refusal("Proxy-Authenticate: " + std::string(DIGEST_CHALLENGE) + "\r\n");
  const std::string connected = "HTTP/1.0 200 Connection established\r\n\r\n";
  const std::string https = "https://origin.test:8443/dir/doc?q=1";
  const std::string http = "http://origin.test:8080/dir/doc?q=1";
  struct row {
    const char *name;
    std::string target;
    std::string userinfo;
    std::vector<std::string> answers;  // the proxy's answer on each connection
    status_t status;
    const char *logged;
  };
  // Each row's number of answers is the number of connections expected. One-answer rows are not
  // retried: the proxy offers nothing answerable (Basic was already sent, auth-int cannot be
  // answered) or there are no credentials. The last row takes four connections: the proxy's
  // Digest, then the origin's 401, then the proxy's Digest again, then the page.
  const std::vector<row> rows = {
      {"CONNECT answered", https, "pu:pp@", {digest, connected}, SSL_CONNECT_FAILED, ""},
      {"CONNECT refused again", https, "pu:pp@", {digest, digest}, PROXY_TUNNEL_REFUSED,
       "Proxy refused the tunnel to origin.test:8443: HTTP/1.0 407 Proxy Authentication Required\n"},
      {"CONNECT: Digest, then Basic offered", https, "pu:pp@",
       {digest, proxy_refusal("Proxy-Authenticate: Basic realm=\"proxy\"\r\n")}, PROXY_TUNNEL_REFUSED,
       "Proxy refused the tunnel"},
      {"CONNECT: Basic and an unanswerable Digest", https, "pu:pp@",
       {proxy_refusal("Proxy-Authenticate: Basic realm=\"proxy\"\r\n"
                      "Proxy-Authenticate: Digest realm=\"proxy\", nonce=\"n\", qop=\"auth-int\"\r\n")},
       PROXY_TUNNEL_REFUSED, "Proxy refused the tunnel"},
      {"CONNECT without credentials", https, "", {digest}, PROXY_TUNNEL_REFUSED, "Proxy refused the tunnel"},
      {"plain request answered", http, "pu:pp@",
       {digest, "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nok\n"}, RETRIEVAL_OK, ""},
      {"plain request refused again", http, "pu:pp@", {digest, digest}, RETRIEVAL_FAILED, "ERROR 407: Proxy Authentication Required.\n"},
      {"plain request: Digest, then Basic offered", http, "pu:pp@",
       {digest, proxy_refusal("Proxy-Authenticate: Basic realm=\"proxy\"\r\n")}, RETRIEVAL_FAILED, "ERROR 407: Proxy Authentication Required.\n"},
      {"plain request without credentials", http, "", {digest}, RETRIEVAL_FAILED, "ERROR 407: Proxy Authentication Required.\n"},
      {"plain request: the origin's challenge answered behind the proxy", "http://ou:op@origin.test:8080/dir/doc",
       "pu:pp@",
       {digest,
        "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"o\", nonce=\"o1\"\r\nContent-Length: 0\r\n\r\n",
        digest, "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nok\n"},
       RETRIEVAL_OK, ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::vector<script::step>> scripts;
    // Every connection reads one request head, sends its answer and closes.
    for (const std::string &answer : r.answers)
      scripts.push_back({expect_head(), send_bytes(answer), close_conn()});
    script_server srv(scripts);

    status_t status = run(srv, r.target, r.userinfo);

    srv.wait();
    EXPECT_EQ(status, r.status) << log_text();
    EXPECT_EQ(srv.accepted(), static_cast<int>(r.answers.size())) << log_text();
    std::vector<script::head_record> heads = srv.heads();
    ASSERT_EQ(heads.size(), r.answers.size());
    const std::string basic = "Proxy-Authorization: Basic cHU6cHA=\r\n";
    size_t at = heads[0].bytes.find(basic);
    // The first request carries the Basic line exactly when userinfo was given.
    EXPECT_EQ(at == std::string::npos, r.userinfo.empty()) << heads[0].bytes;
    // With exactly two connections, the second head must equal the first with only the Basic line
    // replaced by the Digest answer. The four-connection row is checked by count alone.
    if (heads.size() == 2) {
      bool tunnel = r.target == https;
      std::string second = heads[0].bytes;
      second.replace(at, basic.size(), tunnel ? digest_answer("CONNECT", "origin.test:8443")
                                              : digest_answer("GET", http));
      EXPECT_EQ(heads[1].bytes, second);
    }
    EXPECT_NE(log_text().find(r.logged), std::string::npos) << log_text();
    // Removed so the next row starts without a downloaded file.
    std::filesystem::remove(local);
  }
}

// The reader on its own: what each answer head gives.
TEST(TunnelReply, AnswerHeadsAreClassified) {
  struct row {
    const char *name;
    std::string bytes;
    tunnel_result result;
    std::string status_line;
  };
  // The status line is kept even when the result is CLOSED or MALFORMED. A bare LF ends lines too.
  // Bytes after a 200's blank line are MALFORMED, while a refusal's page is still REFUSED. A head
  // cut off before its blank line is CLOSED.
  const std::vector<row> rows = {
      {"open", "HTTP/1.0 200 Connection established\r\nVia: x\r\n\r\n", tunnel_result::OPEN,
       "HTTP/1.0 200 Connection established"},
      {"open, bare LF", "HTTP/1.1 200 OK\n\n", tunnel_result::OPEN, "HTTP/1.1 200 OK"},
      {"refused", "HTTP/1.1 502 Bad Gateway\r\n\r\n", tunnel_result::REFUSED, "HTTP/1.1 502 Bad Gateway"},
      {"refused, closed after the status line", "HTTP/1.1 403 No\r\n", tunnel_result::REFUSED,
       "HTTP/1.1 403 No"},
      {"refused, with a page", "HTTP/1.1 403 No\r\n\r\n<html>", tunnel_result::REFUSED, "HTTP/1.1 403 No"},
      {"status line cut", "HTTP/1.1 403 No", tunnel_result::CLOSED, "HTTP/1.1 403 No"},
      {"open, cut before the blank line", "HTTP/1.0 200 OK\r\nVia: x\r\n", tunnel_result::CLOSED,
       "HTTP/1.0 200 OK"},
      {"nothing", "", tunnel_result::CLOSED, ""},
      {"not HTTP", "220 ftp ready\r\n\r\n", tunnel_result::MALFORMED, "220 ftp ready"},
      {"HTTP/0.9", "HTTP/0.9 200 OK\r\n\r\n", tunnel_result::MALFORMED, "HTTP/0.9 200 OK"},
      {"bytes after the answer", "HTTP/1.0 200 OK\r\n\r\n\x16\x03", tunnel_result::MALFORMED,
       "HTTP/1.0 200 OK"},
      {"cut after a header", "HTTP/1.0 200 OK\r\n" + std::string(200, 'X') + "\r\n", tunnel_result::CLOSED,
       "HTTP/1.0 200 OK"},
  };
  // The status line plus MAX_TUNNEL_REPLY_LINES header lines and a blank line; this head must come
  // out MALFORMED.
  std::string many = "HTTP/1.0 200 OK\r\n";
  for (int i = 0; i < MAX_TUNNEL_REPLY_LINES; ++i)
    many += "X-" + std::to_string(i) + ": y\r\n";
  std::vector<row> all = rows;
  all.push_back({"too many lines", many + "\r\n", tunnel_result::MALFORMED, "HTTP/1.0 200 OK"});
  // Bounds each read from the feed, so a stuck read ends the test instead of hanging it.
  writable_settings().timeout = 5;
  for (const row &r : all) {
    SCOPED_TRACE(r.name);
    // The bytes are served over a descriptor and read through an rbuf, just as a real proxy's
    // answer would be.
    socket_feed feed(r.bytes);
    rbuf rb;
    rbuf_initialize(rb, feed.fd());
    tunnel_reply reply = read_connect_reply(rb);
    EXPECT_EQ(reply.result, r.result);
    EXPECT_EQ(reply.status_line, r.status_line);
  }
}

// A refusal's challenges are kept, a bounded number of them.
TEST(TunnelReply, ProxyChallengesAreKept) {
  // MAX_TUNNEL_CHALLENGES + 3 challenges; only the first MAX_TUNNEL_CHALLENGES are kept, in order.
  std::string many = "HTTP/1.0 407 Proxy Authentication Required\r\n";
  for (size_t i = 0; i < MAX_TUNNEL_CHALLENGES + 3; ++i)
    many += "Proxy-Authenticate: Digest realm=\"r\", nonce=\"" + std::to_string(i) + "\"\r\n";
  struct row {
    const char *name;
    std::string bytes;
    std::vector<std::string> challenges;
  };
  // Header names match regardless of case, and other headers such as Via are skipped.
  // WWW-Authenticate is not taken as a proxy challenge.
  const std::vector<row> rows = {
      {"two schemes",
       "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"r\"\r\n"
       "Via: x\r\nproxy-authenticate: Digest realm=\"r\", nonce=\"n\"\r\n\r\n",
       {"Basic realm=\"r\"", "Digest realm=\"r\", nonce=\"n\""}},
      {"a server's challenge is not the proxy's",
       "HTTP/1.0 407 No\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n\r\n", {}},
  };
  std::vector<row> all = rows;
  std::vector<std::string> kept;
  for (size_t i = 0; i < MAX_TUNNEL_CHALLENGES; ++i)
    kept.push_back("Digest realm=\"r\", nonce=\"" + std::to_string(i) + "\"");
  all.push_back({"too many", many + "\r\n", kept});
  writable_settings().timeout = 5;
  for (const row &r : all) {
    SCOPED_TRACE(r.name);
    socket_feed feed(r.bytes);
    rbuf rb;
    rbuf_initialize(rb, feed.fd());
    tunnel_reply reply = read_connect_reply(rb);
    EXPECT_EQ(reply.result, tunnel_result::REFUSED);
    EXPECT_EQ(reply.status_code, 407);
    EXPECT_EQ(reply.challenges, r.challenges);
  }
}

TEST(TunnelRequest, ConnectRequestIsExact) {
  EXPECT_EQ(compose_connect_request("origin.test", 8443, "Tuvo/1.8.1",
                                    std::string("Proxy-Authorization: Basic cHU6cHA=\r\n")),
            CONNECT_REQUEST);
  // CR and LF are stripped from the host and the agent: "a\r\nX: y" becomes "aX: y" and "agent\n"
  // becomes "agent". With nullopt no authorization line is written.
  EXPECT_EQ(compose_connect_request("a\r\nX: y", 443, "agent\n", std::nullopt),
            "CONNECT aX: y:443 HTTP/1.0\r\nUser-Agent: agent\r\nHost: aX: y:443\r\n\r\n");
  // An IPv6 literal host is bracketed in both the request target and Host.
  EXPECT_EQ(compose_connect_request("2001:db8::1", 8443, "agent", std::nullopt),
            "CONNECT [2001:db8::1]:8443 HTTP/1.0\r\nUser-Agent: agent\r\nHost: [2001:db8::1]:8443\r\n\r\n");
}

}  // namespace
