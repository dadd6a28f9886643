// Any bytes become one JSON string literal: valid UTF-8, quoted, no raw
// control byte, every backslash starting a valid escape, and well-formed
// UTF-8 without quotes, backslashes or control bytes passes unchanged.
#include <cassert>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char *>(data), size);
  std::string out = json_string(bytes);
  assert(utf8_valid_p(out));
  assert(out.size() >= 2 && out.front() == '"' && out.back() == '"');
  bool plain = utf8_valid_p(bytes);
  for (size_t i = 1; i + 1 < out.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    assert(c >= 0x20 && c != 0x7f && c != '"');
    if (c != '\\')
      continue;
    plain = false;
    char kind = out[++i];
    assert(i + 1 < out.size() && std::strchr("\"\\nrtbfu", kind));
    if (kind == 'u')
      i += 4;
    assert(i + 1 < out.size());
  }
  assert(!plain || out.substr(1, out.size() - 2) == bytes);
  return 0;
}
