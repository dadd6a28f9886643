// Every srcset candidate is a run of bytes inside the value, in order,
// holding no whitespace and not ending in a comma.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "html/srcset.h"

#define CHECK(cond) ((cond) ? (void)0 : std::abort())

namespace {

struct walk {
  std::string_view value;
  size_t next = 0;  // no candidate starts before this
};

void found(const srcset_candidate &candidate, void *closure) {
  walk &w = *static_cast<walk *>(closure);
  CHECK(candidate.length > 0 && candidate.offset >= w.next && candidate.offset + candidate.length <= w.value.size());
  std::string_view url = w.value.substr(candidate.offset, candidate.length);
  CHECK(url.find_first_of(" \t\n\f\r") == std::string_view::npos && url.back() != ',');
  w.next = candidate.offset + candidate.length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  walk w{std::string_view(reinterpret_cast<const char *>(data), size)};
  map_srcset_candidates(w.value, found, &w);
  return 0;
}
