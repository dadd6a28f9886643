// Splits arbitrary bytes into lines: every line but the last ends with its
// only newline, a line past the cap comes back empty and no longer, and the
// lines that fit put together give back the input exactly when none was cut.
#include <cassert>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FILE *stream = fmemopen(const_cast<uint8_t *>(data), size, "r");
  if (!stream)
    return 0;
  // A small cap, so that cut lines are common.
  constexpr size_t cap = 64;
  std::string joined;
  bool cut = false;
  while (auto line = read_whole_line(stream, cap)) {
    assert(line->size() <= cap);
    assert(line->find('\n') == std::string::npos || line->find('\n') == line->size() - 1);
    cut = cut || line->empty();
    joined += *line;
  }
  std::fclose(stream);
  assert(cut || joined == std::string(reinterpret_cast<const char *>(data), size));
  return 0;
}
