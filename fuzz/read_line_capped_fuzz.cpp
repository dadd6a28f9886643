// read_line_capped over arbitrary byte streams with a small cap: no line
// outgrows it, none keeps its line feed, and the loop always ends.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "core/options.h"
#include "net/headers.h"

#define CHECK(c) \
  do {               \
    if (!(c))        \
      __builtin_trap(); \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  constexpr size_t cap = 64;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) < 0)
    return 0;
  if (size)
    send(fds[1], data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  shutdown(fds[1], SHUT_WR);
  opt.timeout = 1;
  rbuf rb;
  rbuf_initialize(rb, fds[0]);
  std::string line;
  int res = HEADER_LINE_OK;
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
