// A TLS front for a scripted server, so that a scripted site can be fetched
// over https: it listens on 127.0.0.1, completes the handshake of each
// connection with a certificate of the test's (from test_certificates.h), and
// relays the plain bytes both ways over a connection of its own to the
// scripted server's port.  Each connection to the front is one connection
// to the server, so the server's scripts and records read as over http.
//
//   script::server site(scripts);
//   tls_front::relay front(site.port(), ca.server_certificate(test_certificates::kind::TRUSTED, "srv"));
//   ... fetch https://127.0.0.1:<front.port()>/ with --ca-certificate=<ca.certificate()> ...
#pragma once

#include <chrono>
#include <cstdint>

#include "script_core.h"
#include "test_certificates.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace tls_front {

class relay {
 public:
  // Throws std::runtime_error when the certificate cannot be loaded or no
  // port can be had.  Connections end when either side closes, or once the
  // bound has passed.
  relay(uint16_t server_port, const test_certificates::files &certificate,
        std::chrono::milliseconds bound = std::chrono::seconds(20));
  relay(const relay &) = delete;
  relay &operator=(const relay &) = delete;
  // Stops at once: listening and open connections are closed.
  ~relay();

  // The ephemeral port listened on (127.0.0.1 only).
  uint16_t port() const { return core_.port(); }

 private:
  void play(int fd);

  uint16_t server_port_;
  SSL_CTX *context_ = nullptr;
  scriptcore::core core_;  // last: its threads use the members above
};

}  // namespace tls_front
