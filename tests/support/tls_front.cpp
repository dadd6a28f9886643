/*
 * Terminates TLS in front of a scripted server. The constructor loads a certificate chain and key
 * into one SSL_CTX that every connection shares, then starts the core with play as the handler for
 * each accepted connection. play blocks SIGPIPE on its thread, makes the client socket
 * non-blocking and completes the handshake. It then opens its own loopback connection to
 * server_port_ and pumps bytes both ways until either side ends or the core stops. Every wait
 * lasts at most one slice, so stopping() is checked between waits. The destructor stops the core
 * before freeing the context its threads use.
 */
#include "tls_front.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>

namespace tls_front {

namespace {

// Deleter for ssl_ptr, so every early return in play frees the SSL object.
struct ssl_free {
  void operator()(SSL *ssl) const { SSL_free(ssl); }
};
using ssl_ptr = std::unique_ptr<SSL, ssl_free>;

// Both ends are made non-blocking, so SSL calls and recv return "would block" instead of hanging,
// and the loops get back to checking stopping().
void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Whether an SSL call that returned n only has to wait for the socket; it
// waits one slice for it when so.
bool wait_for_ssl(SSL *ssl, int fd, int n) {
  // Any error other than WANT_READ or WANT_WRITE, such as a closed peer or a protocol failure,
  // ends the caller's loop.
  int error = SSL_get_error(ssl, n);
  if (error == SSL_ERROR_WANT_READ)
    scriptcore::wait_for(fd, POLLIN);
  else if (error == SSL_ERROR_WANT_WRITE)
    scriptcore::wait_for(fd, POLLOUT);
  else
    return false;
  return true;
}

bool handshake(scriptcore::core &core, SSL *ssl, int fd) {
  for (;;) {
    // SSL_accept returns 1 once the handshake is done. Anything else waits one slice for the
    // socket and tries again, until the core stops or a real error comes.
    int n = SSL_accept(ssl);
    if (n == 1)
      return true;
    if (core.stopping() || !wait_for_ssl(ssl, fd, n))
      return false;
  }
}

// Loops until every byte is written, advancing past each positive SSL_write. It gives up when the
// core is stopping or the socket has failed.
bool ssl_send_all(scriptcore::core &core, SSL *ssl, int fd, const char *data, size_t len) {
  while (len > 0) {
    int n = SSL_write(ssl, data, static_cast<int>(len));
    if (n > 0) {
      data += n;
      len -= static_cast<size_t>(n);
      continue;
    }
    if (core.stopping() || !wait_for_ssl(ssl, fd, n))
      return false;
  }
  return true;
}

// What one pass of the relay moved: bytes, nothing yet, or the end.
enum class moved { BYTES, NOTHING, END };

// Decrypts up to 16384 bytes from the client and forwards them to the server. A failed send ends
// the relay, just as a closed or failed TLS read does.
moved client_to_server(scriptcore::core &core, SSL *ssl, int server) {
  char buf[16384];
  int n = SSL_read(ssl, buf, sizeof buf);
  if (n > 0)
    return core.send_all(server, buf, static_cast<size_t>(n)) ? moved::BYTES : moved::END;
  int error = SSL_get_error(ssl, n);
  return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? moved::NOTHING : moved::END;
}

// recv returning 0 means the server closed, which ends the relay. EAGAIN or EWOULDBLOCK means
// nothing is waiting yet.
moved server_to_client(scriptcore::core &core, SSL *ssl, int client, int server) {
  char buf[16384];
  ssize_t n = recv(server, buf, sizeof buf, 0);
  if (n > 0)
    return ssl_send_all(core, ssl, client, buf, static_cast<size_t>(n)) ? moved::BYTES : moved::END;
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? moved::NOTHING : moved::END;
}

// The client side is read first; if it has ended, the server is not read at all. Only when both
// directions moved nothing does it poll both sockets for input for one slice, so the loop does not
// spin while idle.
void pump(scriptcore::core &core, SSL *ssl, int client, int server) {
  while (!core.stopping()) {
    moved up = client_to_server(core, ssl, server);
    moved down = up == moved::END ? moved::END : server_to_client(core, ssl, client, server);
    if (up == moved::END || down == moved::END)
      return;
    if (up == moved::NOTHING && down == moved::NOTHING) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      poll(fds, 2, scriptcore::SLICE_MS);
    }
  }
}

}  // namespace

relay::relay(uint16_t server_port, const test_certificates::files &certificate, std::chrono::milliseconds bound)
    : server_port_(server_port), core_("tls front", 0, bound) {
  context_ = SSL_CTX_new(TLS_server_method());
  // SSL_CTX_free accepts a null context. Throwing here, before core_.start, means no thread ever
  // sees the context.
  if (!context_ || SSL_CTX_use_certificate_chain_file(context_, certificate.certificate.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context_, certificate.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(context_);
    throw std::runtime_error("tls front: cannot load " + certificate.certificate);
  }
  // The first handler ignores its argument. The second receives each accepted connection's
  // descriptor and runs play with it.
  core_.start([](int) {}, [this](int, int fd) { play(fd); });
}

// The core is stopped first, so no relay thread still uses context_ when it is freed.
relay::~relay() {
  core_.stop();
  SSL_CTX_free(context_);
}

void relay::play(int fd) {
  // A client that goes away makes a write fail with EPIPE on this thread
  // alone, instead of killing the test.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  set_nonblocking(fd);
  ssl_ptr ssl(SSL_new(context_));
  // A failed handshake returns before any connection to the server is made.
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || !handshake(core_, ssl.get(), fd))
    return;
  // When the server cannot be reached, the client is dropped after its handshake.
  int server = scriptcore::connect_loopback(server_port_);
  if (server < 0)
    return;
  set_nonblocking(server);
  pump(core_, ssl.get(), fd, server);
  // One SSL_shutdown attempt on a non-blocking socket, so close_notify may not be fully exchanged.
  // Only the server socket is closed here; the client descriptor is not.
  SSL_shutdown(ssl.get());
  close(server);
}

}  // namespace tls_front
