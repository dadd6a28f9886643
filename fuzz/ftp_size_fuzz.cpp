// The SIZE reply: any line gives a size that is never negative; a line with
// no digit after its code gives 0.
#include <cstdint>
#include <string>

#include "core/ascii.h"
#include "ftp/ftp-basic.h"

#define CHECK(c)        \
  do {                  \
    if (!(c))           \
      __builtin_trap(); \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string line(reinterpret_cast<const char *>(data), size);
  int64_t parsed = ftp_parse_size(line);
  CHECK(parsed >= 0);
  bool digit = false;
  for (size_t i = 4; i < line.size(); i++)
    digit = digit || c_isdigit(line[i]);
  CHECK(digit || parsed == 0);
  return 0;
}
