// Any byte string either fails to parse or gives a record whose printed form
// parses back to the same host, port, path and query.  Parsed into a record
// that held another URL, it gives the same record as a fresh parse; and its
// re-encoded text gives the same record again.
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "url/url.h"

// Release builds drop assert(); a fuzz target must always check.
#define CHECK(cond) ((cond) ? (void)0 : std::abort())

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  int error = -1;
  std::optional<url> u = url_parse(text, &error);
  if (!u) {
    CHECK(error > PARSE_OK && error <= PARSE_BAD_HOST_NAME && url_error(error));
    return 0;
  }
  CHECK(!u->host.empty() && u->port >= 0 && u->port <= 65535);
  CHECK(!u->passwd || u->user);
  std::optional<url> again = url_parse(url_string(*u, false));
  CHECK(again && again->host == u->host && again->port == u->port);
  CHECK(again->path == u->path && again->query == u->query);
  url_string(*u, true);

  url reused;
  CHECK(url_parse_into("ftp://user:pw@other:2121/a%20b/c/d.txt;type=a?q=1#frag", reused));
  CHECK(url_parse_into(text, reused));
  CHECK(reused.url == u->url && reused.scheme == u->scheme && reused.host == u->host && reused.port == u->port);
  CHECK(reused.path == u->path && reused.params == u->params && reused.query == u->query);
  CHECK(reused.fragment == u->fragment && reused.dir == u->dir && reused.file == u->file);
  CHECK(reused.user == u->user && reused.passwd == u->passwd);

  // A text that wants re-encoding has its parts searched for in the
  // re-encoded text; that text itself wants none and has them found by
  // the one pass that indexes its delimiters: both must agree.
  if (std::optional<std::string> reencoded = reencode_string(text)) {
    url indexed;
    CHECK(url_parse_into(*reencoded, indexed));
    CHECK(indexed.url == u->url && indexed.host == u->host && indexed.port == u->port);
    CHECK(indexed.path == u->path && indexed.params == u->params && indexed.query == u->query);
    CHECK(indexed.fragment == u->fragment && indexed.dir == u->dir && indexed.file == u->file);
    CHECK(indexed.user == u->user && indexed.passwd == u->passwd);
  }
  return 0;
}
