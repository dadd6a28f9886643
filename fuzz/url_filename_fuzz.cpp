// Whatever the URL and the naming settings, the local name stays inside the
// directory prefix: no "." or ".." or empty component below it, and no
// control byte (C0, DEL, or a C1 control in UTF-8).
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/settings.h"
#include "core/options.h"
#include "url/url.h"

// Release builds drop assert(); a fuzz target must always check.
#define CHECK(cond) ((cond) ? (void)0 : std::abort())

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1)
    return 0;
  static const char *const prefixes[] = {".", "dl", "/tmp/fuzz-prefix", "../up"};
  writable_settings().dirstruct = data[0] & 1;
  writable_settings().addhostdir = (data[0] >> 1) & 1;
  writable_settings().cutdirs = (data[0] >> 2) & 3;
  writable_settings().dirprefix = prefixes[(data[0] >> 4) & 3];
  writable_settings().convertlinks = data[0] >> 7;
  std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
  size_t cut = rest.find('\n');
  std::optional<url> u = url_parse("http://" + std::string(rest.substr(0, cut)));
  if (!u)
    return 0;
  if (cut != std::string_view::npos && (data[0] & 0x40))
    url_set_file(*u, rest.substr(cut + 1));
  else if (cut != std::string_view::npos)
    url_set_dir(*u, rest.substr(cut + 1));

  std::string name = url_filename(*u);
  std::string prefix = *opt.dirprefix == "." ? "" : *opt.dirprefix + "/";
  CHECK(name.starts_with(prefix));
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    CHECK(c >= 0x20 && c != 0x7F);
    CHECK(c != 0xC2 || i + 1 == name.size() || static_cast<unsigned char>(name[i + 1]) < 0x80 ||
          static_cast<unsigned char>(name[i + 1]) > 0x9F);
  }
  std::string below = "/" + name.substr(prefix.size()) + "/";
  CHECK(below.find("//") == std::string::npos);
  CHECK(below.find("/./") == std::string::npos && below.find("/../") == std::string::npos);
  return 0;
}
