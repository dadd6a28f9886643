// Every link found is a URL whose text parses again, holds no line break or
// NUL, and points at bytes inside the document, in document order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "html/html-url.h"

#define CHECK(cond) ((cond) ? (void)0 : std::abort())

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  int no_follow = -1;
  int64_t last = 0;
  for (const urlpos &u : get_urls_html_text(text, "fuzz.html", std::string("http://h/d/p.html"), &no_follow)) {
    CHECK(u.offset >= last && u.length > 0 && u.offset + u.length <= static_cast<int64_t>(size));
    CHECK(u.link_url.url.find_first_of(std::string_view("\0\r\n", 3)) == std::string::npos);
    std::optional<url> again = url_parse(u.link_url.url);
    CHECK(again && again->scheme == u.link_url.scheme);
    last = u.offset;
  }
  CHECK(no_follow == 0 || no_follow == 1);
  return 0;
}
