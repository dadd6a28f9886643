// Link lists: the links of a document or of a plain list of URLs, in order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.h"
#include "url/url.h"

// What link conversion does with one link.
enum link_conversion {
  LINK_KEEP = 0,
  LINK_TO_RELATIVE = 1,
  LINK_TO_COMPLETE = 2,
  LINK_NULLIFY_BASE = 3,
};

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
  int64_t offset = 0;                     // byte offset of the attribute value in the file
  int64_t length = 0;                     // length of the attribute value, quotes included
};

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
// setting when it is set; lines that are blank are skipped, invalid ones
// reported and skipped.  None at the end of the list.
std::optional<url> next_listed_url(url_list &list);
