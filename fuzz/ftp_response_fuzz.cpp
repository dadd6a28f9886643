// The FTP reply reader over arbitrary byte streams: every reply read ends in
// a final line ("ddd "), lines and replies stay within their caps, and the
// stream is always consumed to a bad reply in a bounded number of reads.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "app/settings.h"
#include "core/options.h"
#include "ftp/ftp-basic.h"

#define CHECK(c)        \
  do {                  \
    if (!(c))           \
      __builtin_trap(); \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) < 0)
    return 0;
  if (size)
    send(fds[1], data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  shutdown(fds[1], SHUT_WR);
  writable_settings().timeout = 1;
  rbuf rb;
  rbuf_initialize(rb, fds[0]);
  status_t status = RETRIEVAL_OK;
  for (size_t replies = 0; status == RETRIEVAL_OK; replies++) {
    CHECK(replies <= size / 4);
    ftp_reply reply = ftp_response(rb);
    const std::string &line = reply.line;
    status = reply.status;
    CHECK(status == RETRIEVAL_OK || status == FTP_BAD_REPLY);
    CHECK(line.size() <= MAX_FTP_REPLY_LINE);
    if (status == RETRIEVAL_OK) {
      CHECK(line.size() >= 4 && line[3] == ' ');
      std::string_view head = ftp_reply_head(reply);
      CHECK(head.size() <= FTP_LAST_RESPLINE_SIZE);
      CHECK(line.compare(0, head.size(), head) == 0);
    }
  }
  close(fds[0]);
  close(fds[1]);
  return 0;
}
