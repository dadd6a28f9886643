// A link resolves as Node's WHATWG URL resolves it wherever both take the
// pair: same scheme, host, port, decoded path and query.  The input is a
// base, a newline and the link; the base is first made what tuvo would use
// (the canonical text of a retrieved URL).  Pairs that fall under a
// difference the browser comparison test lists are skipped, as are hosts
// the two parsers read by different rules.  Without Node, every input is
// skipped.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../tests/support/node_url.h"
#include "core/ascii.h"
#include "url/url.h"

#define CHECK(cond) ((cond) ? (void)0 : std::abort())

namespace {

bool ascii_only(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80)
      return false;
  return true;
}

// A host both parsers read alike: a name of letters, digits, ".", "-" and
// "_" whose last label is no number (a browser reads 127.1 as an IPv4
// address), or an IPv6 address.
bool plain_host(std::string_view host) {
  if (host.find(':') != std::string_view::npos)
    return true;
  for (char c : host)
    if (!c_isalnum(c) && c != '.' && c != '-' && c != '_')
      return false;
  while (host.ends_with('.'))
    host.remove_suffix(1);
  std::string_view last = host.substr(host.rfind('.') + 1);
  bool decimal = !last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos;
  return !decimal && !last.starts_with("0x") && !last.starts_with("0X");
}

// Node 20 leaves the dot segments that follow a name starting with a dot
// ("/x/.a/../b"), which the standard and browsers remove.
bool node_keeps_dots(std::string_view merged) {
  merged = merged.substr(0, merged.find_first_of("?#"));
  for (size_t at = merged.find("/."); at != std::string_view::npos; at = merged.find("/.", at + 1)) {
    std::string_view segment = merged.substr(at + 1, merged.find('/', at + 1) - at - 1);
    if (segment != "." && segment != "..")
      return true;
  }
  return false;
}

// Both took the pair, with hosts read alike, and no listed difference applies.
bool comparable(std::string_view link, const resolution &ours, const resolution &theirs) {
  if (ours == "-" || theirs == "-")
    return false;
  auto host = [](const resolution &r) {
    size_t start = r.find(' ') + 1;
    return std::string_view(r).substr(start, r.find(' ', start) - start);
  };
  bool ftp = theirs.starts_with("ftp ") || ours.starts_with("ftp ");
  return plain_host(host(ours)) && plain_host(host(theirs)) && !(ftp && link.find('\\') != std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // One Node for the whole run: starting it costs more than thousands of pairs.
  static node_url_child node;
  std::string_view text(reinterpret_cast<const char *>(data), size);
  size_t cut = text.find('\n');
  if (!node.started() || cut == std::string_view::npos || !ascii_only(text))
    return 0;
  std::optional<url> base = url_parse(text.substr(0, cut));
  // A canonical text that parses to another ("http://h;p/..", whose params
  // hold a path) is no base a browser would be given.
  std::optional<url> again = base ? url_parse(base->url) : std::nullopt;
  if (!again || again->url != base->url)
    return 0;
  std::string_view link = text.substr(cut + 1);
  resolution ours = tuvo_resolution(base->url, link);
  std::optional<resolution> theirs = node.resolve(base->url, link);
  CHECK(theirs);
  if (comparable(link, ours, *theirs) && !node_keeps_dots(uri_merge(base->url, link)) && ours != *theirs) {
    std::fprintf(stderr, "base %s\ntuvo %s\nnode %s\n", base->url.c_str(), ours.c_str(), theirs->c_str());
    std::abort();
  }
  return 0;
}
