// The PASV reply parser: any line either gives six numbers, which needs at
// least five commas after the reply code, or is refused; nothing is read
// past the line.
#include <cstdint>
#include <string>
#include <string_view>

#include "ftp/ftp-basic.h"

#define CHECK(c)        \
  do {                  \
    if (!(c))           \
      __builtin_trap(); \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An exact-size copy, so that ASan sees any read past the end.
  std::string line(reinterpret_cast<const char *>(data), size);
  unsigned char addr[6];
  if (ftp_parse_pasv(line, addr)) {
    std::string_view numbers = std::string_view(line).substr(4);
    size_t commas = 0;
    for (char c : numbers)
      commas += c == ',';
    CHECK(commas >= 5);
  }
  return 0;
}
