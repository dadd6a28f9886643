// Every link of a style sheet covers bytes inside it, in order, never
// empty, and its text stays within the named limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "html/css-scan.h"

#define CHECK(cond) ((cond) ? (void)0 : std::abort())

namespace {

struct walk {
  size_t size;
  size_t next = 0;  // no link starts before this
};

void found(const css_link &link, void *closure) {
  walk &w = *static_cast<walk *>(closure);
  CHECK(link.length > 0 && link.offset >= w.next && link.offset + link.length <= w.size);
  CHECK(!link.text.empty() && link.text.size() <= MAX_CSS_LINK);
  w.next = link.offset + link.length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  walk w{size};
  map_css_links(std::string_view(reinterpret_cast<const char *>(data), size), found, &w);
  return 0;
}
