// A relative name, resolved from the page's directory, names the target.
#include <cassert>
#include <cstdint>
#include <string>

#include "html/convert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string input(reinterpret_cast<const char *>(data), size);
  size_t split = input.find('\0');
  if (split == std::string::npos)
    return 0;
  std::string page = input.substr(0, split), target = input.substr(split + 1);
  // Local names never hold ".." components, and both are relative or both absolute.
  if (page.find("..") != std::string::npos || target.find("..") != std::string::npos ||
      page.starts_with('/') != target.starts_with('/'))
    return 0;
  std::string relative = construct_relative(page, target);
  if (target.starts_with('/')) {
    assert(relative == target);
    return 0;
  }
  std::string resolved = page.substr(0, page.rfind('/') + 1);
  std::string_view rest = relative;
  for (; rest.starts_with("../"); rest.remove_prefix(3)) {
    assert(!resolved.empty());
    resolved.pop_back();
    resolved.erase(resolved.rfind('/') + 1);
  }
  assert(resolved + std::string(rest) == target);
  return 0;
}
