// The kept-alive connections: idle HTTP connections kept between exchanges,
// with the host, port and security each was opened for, shared by the
// threads that run retrievals.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "net/connect.h"
#include "net/ssl.h"

// One connection of an exchange: the socket and, over HTTPS, the SSL
// connection on it.  Destroying it shuts the SSL connection down, then closes
// the socket.
struct http_connection {
  unique_fd fd;  // the socket; empty when there is no connection
  ssl_conn ssl;  // the SSL connection over fd; null for plain HTTP
};

// Keeps conn, idle, for a later exchange to host:port.  At most one idle
// connection per job is kept; beyond that the oldest is closed.
void register_persistent(const std::string &host, uint16_t port, http_connection conn);
// A kept connection that fits host (same addresses), port and security and
// is still idle, taken out for the caller's exclusive use; kept connections
// found closed are dropped.  Nothing when none fits.
std::optional<http_connection> persistent_take(const std::string &host, uint16_t port, int ssl);
// Closes a connection of an exchange (SSL shut down first).
void close_and_forget(http_connection &conn);
// Closes every kept connection.
void http_cleanup();
