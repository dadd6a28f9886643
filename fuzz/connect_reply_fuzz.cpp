// read_connect_reply over arbitrary byte streams: it always ends, the status
// line and the proxy's challenges stay within their caps, and a tunnel is
// only ever reported open for a 2xx status line with nothing left over in
// the buffer.
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/settings.h"
#include "core/options.h"
#include "http/http-head.h"
#include "http/tunnel.h"
#include "net/headers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  writable_settings().timeout = 1;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) < 0)
    return 0;
  if (size)
    send(fds[1], data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  shutdown(fds[1], SHUT_WR);
  rbuf rb;
  rbuf_initialize(rb, fds[0]);
  tunnel_reply reply = read_connect_reply(rb);
  assert(reply.status_line.size() <= MAX_HEADER_LINE);
  assert(reply.challenges.size() <= MAX_TUNNEL_CHALLENGES);
  for (const std::string &challenge : reply.challenges)
    assert(challenge.size() <= MAX_HEADER_LINE);
  if (reply.result == tunnel_result::OPEN) {
    std::string_view reason;
    assert(parse_http_status_line(reply.status_line, reason) / 100 == 2);
    assert(rb.remaining == 0);
  }
  close(fds[0]);
  close(fds[1]);
  return 0;
}
