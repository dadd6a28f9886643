// CONNECT tunnels through an HTTP proxy: the reader of the proxy's answer
// (compose_connect_request in http-head lays out the request).  What travels inside the tunnel is the
// caller's business (TLS to the origin, then an ordinary request).
#pragma once

#include <string>
#include <vector>

#include "net/rbuf.h"

// Most lines of the proxy's answer to CONNECT, status line included; a proxy
// sending more is broken, like one whose head outgrows the read buffer's caps.
constexpr int MAX_TUNNEL_REPLY_LINES = 100;

enum class tunnel_result {
  OPEN,         // a 2xx answer: the connection now carries bytes to the origin
  REFUSED,      // a well-formed answer with another status
  CLOSED,       // the proxy closed before the end of its answer
  READ_FAILED,  // reading failed or a cap was passed (errno says which)
  MALFORMED,    // no HTTP status line, too many lines, or bytes after a 2xx answer
};

// Most Proxy-Authenticate lines of one answer kept: a proxy offers a scheme
// or an algorithm per line, a handful at most.
constexpr size_t MAX_TUNNEL_CHALLENGES = 8;

// What the proxy answered.
struct tunnel_reply {
  tunnel_result result = tunnel_result::MALFORMED;
  std::string status_line;  // the first line as received (may be empty or partial)
  int status_code = -1;     // the status, -1 when the first line is no status line
  std::vector<std::string> challenges;  // the Proxy-Authenticate values, at most MAX_TUNNEL_CHALLENGES
};

// Reads the proxy's answer to CONNECT from rb, through the empty line that
// ends it.  A proxy may not send anything past that line before the client
// speaks: bytes already there after a 2xx make the answer MALFORMED, so
// nothing of an open tunnel is ever left behind in rb.
tunnel_reply read_connect_reply(rbuf &rb);
