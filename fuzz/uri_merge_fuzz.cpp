// Merging never fails and drops every TAB, LF and CR of the link;
// simplifying never lengthens a path and leaves no "." or ".." component.
// Merging over a text that held something else gives the same result.
#include <algorithm>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "url/url.h"

// Release builds drop assert(); a fuzz target must always check.
#define CHECK(cond) ((cond) ? (void)0 : std::abort())

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  size_t cut = text.find('\n');
  std::string_view base = text.substr(0, cut);
  std::string_view link = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
  std::string merged = uri_merge(base, link);
  auto breaks = [](std::string_view t) { return t.find_first_of("\t\n\r") != std::string_view::npos; };
  CHECK(!breaks(merged) || breaks(base));
  std::string reused = "http://left/over/from/an/earlier/link.html?with=a&long=query";
  uri_merge_into(reused, uri_merge_base(base), link);
  CHECK(reused == merged);

  std::string path(text);
  bool changed = path_simplify(path);
  CHECK(path.size() <= size && changed == (path.size() != size));
  for (size_t at = 0; at < path.size();) {
    size_t end = std::min(path.find('/', at), path.size());
    std::string_view part(path.data() + at, end - at);
    CHECK(part != "." && part != "..");
    at = end + 1;
  }
  return 0;
}
