// A listing file read in chunks under any system type gives at most
// MAX_LISTING_ENTRIES entries, each named by one safe path component, with
// sizes never negative and no permission bits beyond rwx.
#include <cassert>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_file.h"
#include "ftp/ftp-ls.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string file = fuzz_input_file(data, size);
  if (file.empty())
    return 0;
  for (system_type system : {SYSTEM_UNIX, SYSTEM_WINNT, SYSTEM_VMS, SYSTEM_MACOS}) {
    fileinfo_list list = ftp_parse_ls(file, system);
    assert(list.size() <= MAX_LISTING_ENTRIES);
    for (const fileinfo &f : list) {
      assert(!f.name.empty() && f.name != "." && f.name != "..");
      assert(f.name.find_first_of(std::string_view("/\0\r\n", 4)) == std::string::npos);
      assert(f.size >= 0 && (f.permissions & ~0777) == 0);
    }
  }
  return 0;
}
