// Server text escaped for a terminal holds no control byte but tab, no DEL
// and no UTF-8 form of U+0080 to U+009F, and text without them is unchanged.
#include <cassert>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  std::string out = escape_controls(text);
  bool changed = false;
  for (size_t i = 0; i < out.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    assert(c >= 0x20 || c == '\t');
    assert(c != 0x7f);
    if (c == 0xc2 && i + 1 < out.size()) {
      unsigned char next = static_cast<unsigned char>(out[i + 1]);
      assert(next < 0x80 || next > 0x9f);
    }
    changed = changed || c == '\\';
  }
  assert(out.size() >= text.size());
  assert(changed || out == text);
  return 0;
}
