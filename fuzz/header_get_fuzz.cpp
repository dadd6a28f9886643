// header_get and read_line_capped over arbitrary byte streams: lines stay
// within their cap, every result is one of the three codes, a capped line
// never keeps its line feed, and the loops always end.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "app/settings.h"
#include "core/options.h"
#include "net/headers.h"

#define CHECK(c) \
  do {               \
    if (!(c))        \
      __builtin_trap(); \
  } while (0)

namespace {

// A connection that delivers data and then ends; returns the bytes sent.
ssize_t feed(const uint8_t *data, size_t size, int fds[2]) {
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) < 0)
    return -1;
  ssize_t sent = size ? send(fds[1], data, size, MSG_DONTWAIT | MSG_NOSIGNAL) : 0;
  shutdown(fds[1], SHUT_WR);
  return sent < 0 ? 0 : sent;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  writable_settings().timeout = 1;
  int fds[2];
  ssize_t sent = feed(data, size, fds);
  if (sent < 0)
    return 0;
  rbuf rb;
  rbuf_initialize(rb, fds[0]);
  std::string line;
  int res = HEADER_LINE_OK;
  for (int i = 0; res == HEADER_LINE_OK && i <= static_cast<int>(size); i++) {
    res = header_get(rb, line, i == 0 ? HEADER_LINE_NO_CONTINUATION : 0);
    CHECK(res == HEADER_LINE_OK || res == HEADER_LINE_EOF || res == HEADER_LINE_ERROR);
    CHECK(line.size() <= MAX_HEADER_LINE);
    CHECK(rb.head_bytes <= static_cast<size_t>(sent));
  }
  close(fds[0]);
  close(fds[1]);

  constexpr size_t cap = 64;
  if (feed(data, size, fds) < 0)
    return 0;
  rbuf_initialize(rb, fds[0]);
  res = HEADER_LINE_OK;
  for (size_t i = 0; res == HEADER_LINE_OK && i <= size; i++) {
    res = read_line_capped(rb, line, cap);
    CHECK(res == HEADER_LINE_OK || res == HEADER_LINE_EOF || res == HEADER_LINE_ERROR);
    CHECK(line.size() <= cap);
    CHECK(res != HEADER_LINE_OK || line.find('\n') == std::string::npos);
    CHECK(rb.head_bytes == 0);
  }
  close(fds[0]);
  close(fds[1]);
  return 0;
}
