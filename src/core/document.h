// What the retrieval loops learn about one document, shared by the
// protocols and the dispatcher.
#pragma once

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
