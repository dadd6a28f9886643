// Any robots file parses into bounded rules that never span a line.
#include <cassert>
#include <cstdint>
#include <string_view>

#include "html/res.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  robot_specs specs = res_parse(text);
  assert(specs.rules.size() <= MAX_ROBOTS_RULES);
  for (const robot_rule &rule : specs.rules) {
    assert(rule.path.size() < MAX_ROBOTS_LINE);
    assert(rule.path.find('\n') == std::string::npos);
    // Rules addressed to this program replace those addressed to "*".
    assert(rule.exact_agent == specs.rules.front().exact_agent);
  }
  res_match_path(&specs, text.substr(0, 64));
  return 0;
}
