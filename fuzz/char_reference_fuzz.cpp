// Decoding a character reference uses the bytes from its "&" on, at least
// the "&" and none past the end, makes no more than references can make of
// them, and makes well-formed UTF-8 without NUL whatever follows the "&".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "html/entities.h"

#define CHECK(cond) ((cond) ? (void)0 : std::abort())

namespace {

// Whether text is UTF-8 in shortest form of code points from 1 to U+10FFFF,
// surrogates left out.
bool clean_utf8(const std::string &text) {
  static constexpr uint32_t least[] = {0, 1, 0x80, 0x800, 0x10000};
  for (size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    size_t n = lead < 0x80 ? 1 : lead >= 0xc2 && lead < 0xe0 ? 2 : lead >= 0xe0 && lead < 0xf0 ? 3
             : lead >= 0xf0 && lead < 0xf5 ? 4 : 0;
    if (n == 0 || i + n > text.size())
      return false;
    uint32_t cp = n == 1 ? lead : lead & (0x7fu >> n);
    for (size_t k = 1; k < n; k++) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80)
        return false;
      cp = cp << 6 | (next & 0x3f);
    }
    if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text = "&" + std::string(reinterpret_cast<const char *>(data), size);
  const char *end = text.data() + text.size();
  std::string out;
  const char *after = decode_attribute_reference(out, text.data(), end);
  size_t used = static_cast<size_t>(after - text.data());
  CHECK(used >= 1 && after <= end && out.size() <= max_decoded_size(used));
  CHECK(clean_utf8(out));
  return 0;
}
