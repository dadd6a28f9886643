#include "net/headers.h"

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/ascii.h"
#include "core/log.h"
#include "core/parse.h"

namespace {

// Drops the line feed ending line, and a carriage return before it.
void strip_line_end(std::string &line) {
  if (!line.empty() && line.back() == '\n')
    line.pop_back();
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
}

// Appends the bytes up to and including the next line feed.  A peer must not
// make us hold an endless line in memory, nor, for a response head, an
// endless head: past either cap the read fails with EMSGSIZE, the byte that
// went past it consumed.  The buffered bytes are taken a stretch at a time.
int append_line(rbuf &rb, std::string &line, size_t cap, bool counts_to_head) {
  for (;;) {
    int res = rbuf_fill(rb);
    if (res == 0)
      return HEADER_LINE_EOF;
    if (res < 0)
      return HEADER_LINE_ERROR;
    const char *start = rb.data + rb.cursor;
    const void *feed = std::memchr(start, '\n', rb.remaining);
    size_t wanted = feed ? size_t(static_cast<const char *>(feed) - start) + 1 : rb.remaining;
    size_t room = line.size() < cap ? cap - line.size() : 0;
    if (counts_to_head)
      room = std::min(room, MAX_HEADER_BLOCK - rb.head_bytes);
    size_t taken = std::min(wanted, room);
    line.append(start, taken);
    rbuf_flush(rb, nullptr, wanted > room ? taken + 1 : taken);
    if (counts_to_head)
      rb.head_bytes += taken;
    if (wanted > room) {
      errno = EMSGSIZE;
      return HEADER_LINE_ERROR;
    }
    if (feed)
      return HEADER_LINE_OK;
  }
}

}  // namespace

int read_line_capped(rbuf &rb, std::string &line, size_t cap) {
  line.clear();
  int result = append_line(rb, line, cap, false);
  if (result == HEADER_LINE_OK)
    strip_line_end(line);
  return result;
}

int header_get(rbuf &rb, std::string &line, int flags) {
  line.clear();
  line.reserve(80);
  for (;;) {
    int result = append_line(rb, line, MAX_HEADER_LINE, true);
    if (result != HEADER_LINE_OK)
      return result;
    // The blank line ending a head is never followed by a look-ahead: the
    // bytes after it belong to the body.
    if ((flags & HEADER_LINE_NO_CONTINUATION) || line.size() == 1 ||
        (line.size() == 2 && line[0] == '\r'))
      break;
    char next;
    int res = rbuf_peek(rb, &next);
    if (res == 0) {
      strip_line_end(line);
      return HEADER_LINE_EOF;
    }
    if (res < 0)
      return HEADER_LINE_ERROR;
    if (!c_isblank(next))
      break;
  }
  strip_line_end(line);
  DEBUGP(("%s\n", line.c_str()));
  return HEADER_LINE_OK;
}

int header_process_at_colon(const std::string &line, std::string_view name, header_processor proc,
                            void *closure) {
  if (line.size() <= name.size() || line[name.size()] != ':' ||
      !c_strcaseeq(std::string_view(line).substr(0, name.size()), name))
    return 0;
  size_t i = name.size();
  // The processors see a C string: a NUL would silently cut the value short
  // and let "5\0x" pass where "5x" is refused.
  if (line.find('\0', i) != std::string::npos)
    return 0;
  const char *value = line.c_str() + i + 1;
  value += skip_lws(value);
  return proc(value, closure);
}

int header_extract_number(const char *value, void *closure) {
  std::string_view rest(value);
  std::optional<int64_t> number = read_decimal(rest, INT64_MAX);
  if (!number || skip_class(rest, 0, c_islws) != rest.size())
    return 0;
  *static_cast<int64_t *>(closure) = *number;
  return 1;
}

int header_strdup(const char *value, void *closure) {
  *static_cast<std::optional<std::string> *>(closure) = std::string(value);
  return 1;
}

int header_append_list(const char *value, void *closure) {
  std::optional<std::string> &list = *static_cast<std::optional<std::string> *>(closure);
  if (list)
    *list += std::string(", ") + value;
  else
    list = std::string(value);
  return 1;
}

int header_exists(const char *, void *closure) {
  *static_cast<int *>(closure) = 1;
  return 1;
}

int skip_lws(const char *text) {
  int n = 0;
  while (c_islws(text[n]))
    ++n;
  return n;
}
