// A private nginx for interoperability tests.  It runs as the current user,
// in the foreground as a single process that the test owns, listening only on
// 127.0.0.1 at an ephemeral port, with a configuration, logs and temporary
// paths in a directory of its own, serving a document root that the test
// fills.  Optionally it speaks TLS with a certificate generated for it by a
// private authority of its own (or one of the faulty kinds) and asks clients
// for a certificate.
//
//   nginx_fixture::server srv({.https = true});
//   if (!srv.started()) GTEST_SKIP() << srv.failure();
//   write_file_text(srv.root() + "/a.txt", "hello");
//   ... download srv.url("a.txt"), trusting srv.trust_args() ...
//   auto requests = srv.requests(1);   // from the access log
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "server_process.h"
#include "test_certificates.h"

namespace nginx_fixture {

struct options {
  bool https = false;                   // serve TLS instead of plain HTTP
  // with https: the server's certificate (made by the server's own authority)
  test_certificates::kind certificate = test_certificates::kind::TRUSTED;
  bool ask_client_certificate = false;  // with https: request (not require) a client certificate
  bool gzip = false;                    // compress text/plain answers for clients that ask, HTTP/1.0 too
  bool ipv6 = false;                    // listen on [::1] only instead of 127.0.0.1
  // Strict-Transport-Security values every answer carries, one header each, in order
  std::vector<std::string> sts_headers{};
  // with https: also listen for plain HTTP on 127.0.0.1:redirect_port(),
  // answering every request with 301 to the same host and path over https
  bool plain_redirect = false;
};

// One line of the access log: one request as nginx saw it.
struct request {
  long connection = 0;   // nginx's serial number of the connection that carried it
  std::string method;    // "GET", "HEAD"; empty for a request nginx could not read
  std::string uri;       // the normalized path
  int status = 0;        // the status nginx answered
  int64_t body_bytes = 0;  // body bytes sent
  std::string range;     // the Range header, "-" when there was none
  bool https = false;    // the request came over TLS
  std::string query;     // what followed "?" in the request target; "" when nothing did
  std::string proxy_authorization;  // the Proxy-Authorization header, "-" when there was none
  std::string host;      // the host the client named (Host header or request line), without port
  uint16_t port = 0;     // the port the request arrived on
};

// The path of the installed nginx program, or "" when there is none.
std::string nginx_program();

// Locations every server has, besides the files of the document root:
//   /redirect            301 to /redirect-target.txt (absolute URL)
//   /client-certificate  "<$ssl_client_verify> <$ssl_client_s_dn>\n"
// Stopped (SIGTERM, then SIGKILL) and its directory removed at the end.
class server : public server_process {
 public:
  explicit server(options opts = {});

  // "http://127.0.0.1:<port>/<path>" (https for a TLS server; [::1] for an IPv6 one).
  std::string url(const std::string &path) const;
  // With plain_redirect: the plain HTTP port that redirects to url(); 0 otherwise.
  uint16_t redirect_port() const { return redirect_port_; }
  // The document root, empty at the start.
  std::string root() const { return dir_ + "/root"; }
  // The options that make the program trust this server's authority (an
  // HTTPS server's only): {"--ca-certificate=<file>"}; empty for plain HTTP.
  std::vector<std::string> trust_args() const;
  // The authority's certificate file and hashed directory (HTTPS servers).
  std::string ca_certificate() const { return dir_ + "/ca/ca.crt"; }
  std::string ca_directory() const { return dir_ + "/ca/ca.d"; }
  // A scratch directory beside the server's own files, for the test's use.
  std::string scratch() const { return dir_ + "/scratch"; }

  // The requests of the access log, in order.  Waits (at most two seconds)
  // until there are at least `at_least` of them, since nginx logs a request
  // only after it has handed the whole response to the kernel.
  std::vector<request> requests(size_t at_least = 0) const;

 private:
  bool https_ = false;
  bool ipv6_ = false;
  uint16_t redirect_port_ = 0;
};

// Debian's copy of the Apache httpd manual (apache2-doc): a real site of
// hundreds of pages and style sheets in many languages.
inline const std::string apache_manual = "/usr/share/doc/apache2-doc/manual";

// Serves the Apache httpd manual as srv.url("doc/").  Returns why it cannot
// (the server did not start, the manual is not installed), "" when it does.
std::string serve_apache_manual(const server &srv);

}  // namespace nginx_fixture
