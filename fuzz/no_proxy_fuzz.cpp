// A no_proxy list and a host, both of any shape: the answer is a yes or no,
// "*" always excludes, and a host is excluded by its own name.
#undef NDEBUG  // the invariants below must hold in every build
#include <cassert>
#include <cstdint>
#include <string>
#include <vector>

#include "core/strings.h"
#include "net/host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  size_t newline = text.find('\n');
  std::string host = text.substr(0, newline);
  std::vector<std::string> entries = newline == std::string::npos ? std::vector<std::string>{}
                                                                  : sepstring(text.c_str() + newline + 1);
  int allowed = no_proxy_match(host, entries);
  assert(allowed == 0 || allowed == 1);
  entries.push_back("*");
  assert(no_proxy_match(host, entries) == 0);
  // A URL's host never holds a slash; with one it could read as a block.
  if (!host.empty() && host.find('/') == std::string::npos)
    assert(no_proxy_match(host, {host}) == 0);
  return 0;
}
