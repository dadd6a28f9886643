// An input file of any shape yields each URL once, from its own line, and ends.
#include <cassert>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_file.h"
#include "core/log.h"
#include "html/html-url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Invalid lines are reported in the log, not on standard error, where the
  // fuzzer reports its runs and findings.
  static bool quiet = (log_init("/dev/null", 0), true);
  (void)quiet;
  std::string path = fuzz_input_file(data, size);
  if (path.empty())
    return 0;
  std::optional<url_list> list = open_url_list(path);
  if (!list)
    return 0;
  // Every URL takes at least one byte of a line of its own, so there are
  // never more URLs than lines, and the reader only moves forward.
  size_t urls = 0;
  size_t before = list->next;
  while (std::optional<url> u = next_listed_url(*list)) {
    assert(u->url.find('\n') == std::string::npos);
    assert(list->next > before && list->next <= size);
    before = list->next;
    assert(++urls <= size);
  }
  return 0;
}
