// Link lists: the links of an HTML page, of a style sheet or of a plain list
// of URLs, in order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.h"
#include "url/registry.h"
#include "url/url.h"

// What link conversion does with one link.
enum link_conversion {
  LINK_KEEP = 0,
  LINK_TO_RELATIVE = 1,
  LINK_TO_COMPLETE = 2,
  LINK_NULLIFY_BASE = 3,
};

// How the text of a link lies in its document, which decides how link
// conversion writes it back.
enum link_form {
  LINK_FORM_ATTRIBUTE = 0,    // a whole attribute value, its quotes included
  LINK_FORM_SRCSET = 1,       // the URL of one srcset candidate, inside an attribute value
  LINK_FORM_CSS = 2,          // the URL of a url() or @import, inside its quotes if any,
                              // in a style sheet or a <style> element
  LINK_FORM_CSS_IN_HTML = 3,  // the same inside a style attribute
};

// Links reported for one document; the rest are skipped with a message, so
// that a page of any size costs a bounded amount of memory for its links.
constexpr size_t MAX_PAGE_LINKS = 100000;

// One link found in a document.  Entries read from a plain URL list carry
// only link_url; every flag, offset and length is 0.
struct urlpos {
  url link_url;                           // the resolved and parsed link
  std::optional<std::string> local_file;  // local name of the target; set by link conversion
  int ignore_on_download = 0;             // must not be retrieved (the base link)
  int is_relative = 0;                    // no scheme and no leading "/"
  int is_complete = 0;                    // the link text had a scheme
  int is_base = 0;                        // the href of a base tag
  int is_inline = 0;                      // a resource of the page, not a page to follow
  int is_refresh = 0;                     // came from a meta refresh
  int refresh_seconds = 0;                // the seconds of a meta refresh
  link_conversion conversion = LINK_KEEP; // set by link conversion
  link_form form = LINK_FORM_ATTRIBUTE;   // what offset and length cover
  int64_t offset = 0;                     // byte offset of the link's text in the file
  int64_t length = 0;                     // length of that text (an attribute's with its quotes)
};

// Called once per link as a scan finds it, in document order; the callback
// may move from the link.
using urlpos_callback = void (*)(urlpos &link, void *closure);

// The links of the HTML text, resolved against url (the document's own URL;
// none: the base setting) and its base tags, handed to callback in document
// order: the URL-bearing attributes of the tag table, every srcset
// candidate, and the url() and @import links of <style> elements and style
// attributes.  document_file names it in messages; offsets are measured
// from text.  no_follow (when given) receives 1 when a robots meta tag
// forbids following the links.
void map_urls_html(std::string_view text, const std::string &document_file, const std::optional<std::string> &url,
                   int *no_follow, urlpos_callback callback, void *closure);
// The url() and @import links of the style sheet text, all inline, resolved
// against url (none: the base setting), handed to callback in order.
void map_urls_css(std::string_view text, const std::string &document_file, const std::optional<std::string> &url,
                  urlpos_callback callback, void *closure);
// 1 when a robots meta tag of the HTML text forbids following its links:
// the no_follow of map_urls_html, known before any link is handed on.
int robots_meta_no_follow(std::string_view text);

// The links of the HTML file, resolved against url (the document's own URL;
// none: the base setting) and against its base tags, in document order; none
// when the file cannot be read.  no_follow (when given) receives 1 when a
// robots meta tag forbids following the links.
std::optional<std::vector<urlpos>> get_urls_html(const std::string &file,
                                                 const std::optional<std::string> &url,
                                                 int *no_follow);
// The same for a document already in memory; document_file names it in
// messages, and offsets are measured from text.
std::vector<urlpos> get_urls_html_text(std::string_view text, const std::string &document_file,
                                       const std::optional<std::string> &url, int *no_follow);
// The links of a style sheet in memory, as a list (see map_urls_css).
std::vector<urlpos> get_urls_css_text(std::string_view text, const std::string &document_file,
                                      const std::optional<std::string> &url);
// A file with one URL per line, handed out one URL at a time: a long list
// costs its text, not a parsed record per URL, and the first URL is
// retrieved before the last line is looked at.
struct url_list {
  std::string file;        // the list's name, for messages
  file_contents contents;  // the whole text of the list
  size_t next = 0;         // offset in contents of the first line not yet read
};

// The list in file, positioned at its first line; none (the error logged)
// when the file cannot be read.
std::optional<url_list> open_url_list(const std::string &file);
// The next valid URL of the list, in file order, resolved against the base
// setting when it is set; blank lines and comment lines ("#" after any
// leading blanks) are skipped, invalid ones reported and skipped.  None at
// the end of the list.
std::optional<url> next_listed_url(url_list &list);
