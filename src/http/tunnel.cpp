#include "http/tunnel.h"

#include <optional>
#include <string>
#include <string_view>

#include "http/http-head.h"
#include "net/headers.h"

namespace {

void keep_challenge(tunnel_reply &reply, const std::string &line) {
  std::optional<std::string> challenge;
  if (reply.challenges.size() < MAX_TUNNEL_CHALLENGES &&
      header_process(line, "Proxy-Authenticate", header_strdup, &challenge))
    reply.challenges.push_back(std::move(*challenge));
}

}  // namespace

tunnel_reply read_connect_reply(rbuf &rb) {
  tunnel_reply reply;
  std::string line;
  for (int n = 1; n <= MAX_TUNNEL_REPLY_LINES; ++n) {
    int got = header_get(rb, line, n == 1 ? HEADER_LINE_NO_CONTINUATION : 0);
    if (n == 1)
      reply.status_line = line;
    // A refusal stands however its head ends: proxies often close right
    // after saying no.  An open tunnel that ends has nothing behind it.
    if (got != HEADER_LINE_OK && reply.result == tunnel_result::REFUSED)
      return reply;
    if (got == HEADER_LINE_ERROR) {
      reply.result = tunnel_result::READ_FAILED;
      return reply;
    }
    if (got == HEADER_LINE_EOF) {
      reply.result = tunnel_result::CLOSED;
      return reply;
    }
    if (n == 1) {
      std::string_view reason;
      int status = parse_http_status_line(line, reason);
      if (status < 0)
        return reply;
      reply.status_code = status;
      reply.result = status / 100 == 2 ? tunnel_result::OPEN : tunnel_result::REFUSED;
      continue;
    }
    if (!line.empty()) {
      keep_challenge(reply, line);
      continue;
    }
    // TLS bytes from the origin can only follow the client's first ones; a
    // proxy that sent more after its yes is not a tunnel to trust.  (After
    // a no, the rest is the proxy's error page.)
    if (reply.result == tunnel_result::OPEN && rb.remaining != 0)
      reply.result = tunnel_result::MALFORMED;
    return reply;
  }
  reply.result = tunnel_result::MALFORMED;
  return reply;
}
