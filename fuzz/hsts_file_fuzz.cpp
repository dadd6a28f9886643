// HSTS files are read back from disk: any bytes load without a crash, and
// every host kept is a plain name with a live, bounded policy.
#include <cassert>
#include <cstdint>
#include <string>

#include "app/settings.h"
#include "core/options.h"
#include "fuzz_file.h"
#include "http/hsts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  constexpr int64_t now = 1800000000;
  writable_settings().quiet = 1;
  std::string path = fuzz_input_file(data, size);
  if (path.empty())
    return 0;
  hsts_store store;
  hsts_load(store, path, now);
  for (const auto &[host, e] : store.known) {
    assert(!host.empty() && host.size() <= 253 && !hsts_address_host_p(host));
    assert(host.find_first_of("\t\n\r /") == std::string::npos);
    assert(e.max_age > 0 && e.max_age <= MAX_HSTS_AGE && e.set_at + e.max_age > now);
  }
  return 0;
}
