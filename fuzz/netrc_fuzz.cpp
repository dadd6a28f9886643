// A user's .netrc of any shape parses without reading past a line.
#include <cassert>
#include <cstdint>
#include <string>

#include "fuzz_file.h"
#include "core/log.h"
#include "core/netrc.h"
#include "core/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The parser's warnings go to the log, not to standard error, where the
  // fuzzer reports its runs and findings.
  static bool quiet = (log_init("/dev/null", 0), true);
  (void)quiet;
  std::string path = fuzz_input_file(data, size);
  if (path.empty())
    return 0;
  // Tokens never run across a line's end.
  for (const netrc_entry &entry : parse_netrc(path)) {
    assert(entry.login.find('\n') == std::string::npos);
    assert(!entry.password || entry.password->find('\n') == std::string::npos);
  }
  return 0;
}
