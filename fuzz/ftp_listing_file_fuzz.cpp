// A listing file read in chunks under any system type gives at most
// MAX_LISTING_ENTRIES entries, each named by one safe path component, with
// sizes never negative and no permission bits beyond rwx.
#include <sys/mman.h>
#include <unistd.h>

#include <cassert>
#include <cstdint>
#include <string>
#include <string_view>

#include "ftp/ftp-ls.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const int fd = memfd_create("listing", 0);
  static const std::string file = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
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
