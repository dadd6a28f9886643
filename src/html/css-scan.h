// The link scanner of style sheets: one pass over CSS text that reports the
// URL of every url(...) (quoted or not) and of every @import given as a
// string, with escapes resolved and where the link's text lies.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Longest link text reported, in bytes after escapes are resolved; a longer
// one is skipped.
constexpr size_t MAX_CSS_LINK = 64 * 1024;

// One link, valid only during the callback.
struct css_link {
  size_t offset;          // where the link's text starts in the style sheet: inside
                          // the quotes, or the unquoted url() body without the
                          // whitespace around it
  size_t length;          // the length of that text as written; never 0
  std::string_view text;  // the link with its escapes resolved; never empty
};

// Called once per link, in text order.
using css_link_callback = void (*)(const css_link &link, void *closure);

// Scans css and calls callback for each link.  Comments are skipped, a
// string that is not the argument of @import or url() is no link, and a
// malformed url() is skipped to its ")" as a browser skips it.  Never
// fails; linear in the size of css whatever the bytes are.
void map_css_links(std::string_view css, css_link_callback callback, void *closure);
