// What the retrieval loops learn about one document, shared by the
// protocols and the dispatcher.
#pragma once

#include <cstdio>
#include <string>

#include "core/status.h"

// Bits describing one retrieved document, filled by the retrieval loops.
enum document_flags_bits {
  DOC_HTML = 1,                  // Content-Type begins with "text/html"
  DOC_RETRIEVED = 2,             // the response allowed the document to be stored
  DOC_HEAD_ONLY = 4,             // send HEAD instead of GET; no body is read
  DOC_NO_CACHE = 8,              // send "Pragma: no-cache"
  DOC_ACCEPT_RANGES = 16,        // the server may honour ranges
  DOC_ADDED_HTML_EXTENSION = 32, // ".html" was appended to the local name
  DOC_WRITTEN = 64,              // this retrieval stored the body in its local file
  DOC_CSS = 128,                 // a style sheet: Content-Type "text/css", or a ".css" name without a type
};

// One link checked by a --spider recursion: what its retrieval is asked
// for and what it learns.  A document of page_kinds, or any document with
// whole_body, goes to `page` and nowhere else: nothing is written in the
// download tree and nothing is registered as downloaded.
struct link_check {
  int page_kinds = 0;       // DOC_HTML, DOC_CSS: the kinds whose links will be read
  bool whole_body = false;  // ask with GET at once and keep any body (robots.txt)
  FILE *page = nullptr;     // where a kept body goes; none when nothing is kept
  int http_status = 0;      // the error status the server answered; 0 when none, -1 when unreadable
  std::string http_reason;  // its reason phrase, or what was wrong with the status line
  status_t attempt_failure = RETRIEVAL_OK;  // why the last failed attempt failed
  int attempt_errno = 0;                    // the system error behind it; 0 when none
};

// Whether a link check keeps the body of a document described by dt.
inline bool link_check_keeps(const link_check &check, int dt) {
  return check.page && (check.whole_body || (dt & check.page_kinds));
}
