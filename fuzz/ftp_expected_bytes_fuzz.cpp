// The byte count of a RETR or LIST reply: never negative, and only found in
// a text that has a "(" and the word "byte".
#include <cstdint>
#include <string>

#include "core/ascii.h"
#include "ftp/ftp.h"

#define CHECK(c)        \
  do {                  \
    if (!(c))           \
      __builtin_trap(); \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  int64_t count = ftp_expected_bytes(text);
  CHECK(count >= 0);
  if (count > 0) {
    std::string lower;
    for (char c : text)
      lower += c_tolower(c);
    CHECK(lower.find('(') != std::string::npos && lower.find("byte") != std::string::npos);
  }
  return 0;
}
