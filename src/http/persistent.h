// The kept-alive slot: at most one idle HTTP connection kept between
// exchanges, with the host, port and security it was opened for.
#pragma once

#include <cstdint>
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

// Keeps conn for the next exchange to host:port; a connection kept before
// is closed.
void register_persistent(const std::string &host, uint16_t port, http_connection conn);
// 1 when the kept connection fits host (same addresses), port and security
// and is still idle; a kept connection found closed is dropped.
int persistent_available_p(const std::string &host, uint16_t port, int ssl);
// The kept connection, handed to the caller; the slot is empty afterwards.
http_connection persistent_take();
// Empties the slot; a connection still held by it is closed.
void persistent_invalidate();
// Closes a connection of an exchange (SSL shut down first).
void close_and_forget(http_connection &conn);
// Gives back the slot's address list and closes its connection.
void http_cleanup();
