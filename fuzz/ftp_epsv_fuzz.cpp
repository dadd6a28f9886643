// The EPSV reply parser: any line either gives a port in 1..65535 written
// in decimal inside the line, or is refused; nothing is read past the line.
#include <cstdint>
#include <string>

#include "ftp/ftp-basic.h"

#define CHECK(c)        \
  do {                  \
    if (!(c))           \
      __builtin_trap(); \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An exact-size copy, so that ASan sees any read past the end.
  std::string line(reinterpret_cast<const char *>(data), size);
  uint16_t port = 0;
  if (ftp_parse_epsv(line, port))
    CHECK(port != 0 && line.find(std::to_string(port)) != std::string::npos);
  return 0;
}
