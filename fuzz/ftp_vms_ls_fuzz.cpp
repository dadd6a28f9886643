// Any VMS listing gives entries whose names are one safe path component,
// with sizes never negative and no permission bits beyond rwx.
#include <cassert>
#include <cstdint>
#include <string_view>

#include "ftp/ftp-ls.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view listing(reinterpret_cast<const char *>(data), size);
  for (const fileinfo &f : ftp_parse_vms_ls(listing)) {
    assert(!f.name.empty() && f.name != "." && f.name != "..");
    assert(f.name.find_first_of(std::string_view("/\0\r\n", 4)) == std::string::npos);
    assert(f.size >= 0 && (f.permissions & ~0777) == 0);
  }
  return 0;
}
