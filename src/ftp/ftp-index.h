// The HTML index of a listing: a small HTML 2.0 page with one preformatted
// line per entry giving its date, its kind, a link back to the entry on the
// server, and its size or link target.
#pragma once

#include <string>

#include "core/status.h"
#include "ftp/ftp-ls.h"

struct url;

// The page for the listing of the URL's directory.  Every text taken from
// the URL or the listing is HTML-quoted, so none of them can add markup.
std::string ftp_index_page(const url &u, const fileinfo_list &list);

// Writes the page to the open output document (flushed), else to file
// (created or truncated, never through a symbolic link).  RETRIEVAL_OK, or
// FILE_OPEN_FAILED / FILE_WRITE_FAILED after the not-quiet message
// "file: system error".
status_t ftp_index(const std::string &file, const url &u, const fileinfo_list &list);
