// Strict-Transport-Security values from a hostile server: no crash, and a
// policy read always has a max-age within its bound.
#include <cassert>
#include <cstdint>
#include <optional>
#include <string_view>

#include "http/hsts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::optional<sts_policy> policy = parse_sts_header(std::string_view(reinterpret_cast<const char *>(data), size));
  if (policy)
    assert(policy->max_age >= 0 && policy->max_age <= MAX_HSTS_AGE);
  return 0;
}
