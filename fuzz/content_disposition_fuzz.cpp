// Any Content-Disposition value: the name it offers becomes a local name
// inside the download directory, one component below the URL's directory,
// never a dot file, never with a "." or ".." or empty component, never with
// a control byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/settings.h"
#include "core/options.h"
#include "http/http-head.h"
#include "url/url.h"

// Release builds drop assert(); a fuzz target must always check.
#define CHECK(cond) ((cond) ? (void)0 : std::abort())

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1)
    return 0;
  writable_settings().dirstruct = data[0] & 1;
  writable_settings().dirprefix = (data[0] & 2) ? "dl" : ".";
  std::string_view value(reinterpret_cast<const char *>(data + 1), size - 1);
  std::optional<std::string> offered = parse_content_disposition(value);
  if (!offered)
    return 0;
  CHECK(offered->size() <= 2 * value.size());
  static const std::optional<url> u = url_parse("http://example.test/dir/file?q=1");
  std::optional<std::string> name = offered_filename(*u, *offered);
  if (!name)
    return 0;
  std::string prefix = *opt.dirprefix == "." ? "" : *opt.dirprefix + "/";
  prefix += opt.dirstruct ? "example.test/dir/" : "";
  CHECK(name->starts_with(prefix));
  std::string base = name->substr(prefix.size());
  CHECK(!base.empty() && base[0] != '.' && base.find('/') == std::string::npos);
  for (unsigned char c : base)
    CHECK(c >= 0x20 && c != 0x7F);
  return 0;
}
