// Retry-After values from a hostile server: a wait is never negative and
// never past the cap, whatever the text and the clock.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/http-head.h"

#define CHECK(cond) ((cond) ? (void)0 : std::abort())

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view value(reinterpret_cast<const char *>(data), size);
  for (int64_t now : {int64_t(0), int64_t(1700000000), int64_t(-1) << 40}) {
    std::optional<int64_t> wait = http_retry_after(value, now);
    CHECK(!wait || (*wait >= 0 && *wait <= MAX_RETRY_AFTER_VALUE));
  }
  return 0;
}
