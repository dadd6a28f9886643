// The FTP side of the dispatcher: one ftp:// URL with its retries around
// the exchanges of getftp.
#pragma once

#include "core/status.h"
#include "ftp/ftp.h"

struct url;
struct fileinfo;

// Retrieves the file an ftp:// URL names, with retries.  dt receives the
// document flags (DOC_RETRIEVED on success).  Returns RETRIEVAL_OK,
// TRIES_EXHAUSTED, RETRIEVAL_FAILED for what is not built yet (directory
// listings, wildcards, recursion and time-stamping over FTP), or a status
// of getftp that retrying cannot mend.
status_t ftp_loop(const url &u, int &dt);

// The retry loop for one file (f: its listing entry, none when the URL names
// it directly) over the connection record con.  RETRIEVAL_OK, TRIES_EXHAUSTED
// or a status of getftp that ends the retrieval at once.
status_t ftp_loop_internal(const url &u, const fileinfo *f, ftp_connection &con);
