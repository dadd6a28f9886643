// Cookie files are read back from disk: any bytes load without a crash.
#include <cstdint>
#include <string>

#include "fuzz_file.h"
#include "app/settings.h"
#include "core/options.h"
#include "http/cookies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  writable_settings().quiet = 1;
  std::string path = fuzz_input_file(data, size);
  if (path.empty())
    return 0;
  load_cookies(path);
  build_cookies_request("example.com", 80, "", 0);
  cookies_cleanup();
  return 0;
}
