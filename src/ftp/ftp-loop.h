// The FTP side of the dispatcher: one ftp:// URL with its retries around
// the exchanges of getftp, its listings, patterns and recursion.
#pragma once

#include "core/status.h"
#include "ftp/ftp-ls.h"
#include "ftp/ftp.h"

struct url;

// What ftp_retrieve_glob takes from a listing.
enum {
  GLOB_ALL = 0,  // the entries matching the URL's file part as a pattern
  GET_ALL = 1,   // every entry (a subdirectory of a recursive retrieval)
  GET_ONE = 2,   // the entry named exactly by the URL's file part
};

// Most directories one recursive retrieval nests, whatever the depth
// setting: a server that lists a directory inside every directory, forever,
// must not exhaust the stack or the descriptors.
constexpr int MAX_FTP_DEPTH = 256;

// Retrieves what an ftp:// URL names: one file, a directory's listing (as
// an HTML index), the files matching a pattern, or a whole tree.  dt
// receives the document flags (DOC_RETRIEVED on success); recursive says
// whether it descends into subdirectories.  Returns RETRIEVAL_OK, or the
// failure of the URL itself: a file that could not be fetched, or a
// directory that could not be listed.
status_t ftp_loop(const url &u, int &dt, bool recursive);

// The retry loop for one file (f: its listing entry, none when the URL names
// it directly) over the connection record con.  The request names the
// action and the target; the loop sets the rest for each try.  A standalone
// retrieval closes the control connection after success and after its last
// try.  RETRIEVAL_OK, TRIES_EXHAUSTED or a status of getftp that ends the
// retrieval at once.  written, when given, is set when this call
// transferred the file (not when -nc kept an existing one).
status_t ftp_loop_internal(const url &u, const fileinfo *f, ftp_connection &con, ftp_request request,
                           bool standalone, bool *written = nullptr);

// Fetches the listing of the URL's directory into the ".listing" file beside
// its local name and parses it into list (empty on failure); the file is
// removed afterwards unless --dont-remove-listing.  The status of the fetch.
status_t ftp_get_listing(const url &u, ftp_connection &con, fileinfo_list &list);

// Fetches, links or passes over each entry of a listing of the URL's
// directory, then descends into its subdirectories when recursive.  The
// status of the last entry, DEPTH_EXCEEDED or QUOTA_EXCEEDED; a local write
// failure (FILE_WRITE_FAILED) ends the walk and is passed up.
status_t ftp_retrieve_list(url &u, const fileinfo_list &list, ftp_connection &con);

// Retrieves each subdirectory of the list that the include and exclude
// lists allow.  QUOTA_EXCEEDED, FILE_WRITE_FAILED (the walk stopped) or
// RETRIEVAL_OK.
status_t ftp_retrieve_dirs(url &u, const fileinfo_list &list, ftp_connection &con);

// Lists the URL's directory and retrieves the entries the action selects
// (after the accept and reject lists).  The listing's failure,
// PATTERN_FAILED, the status of a direct retrieval of a named file the
// listing does not show, FILE_WRITE_FAILED, QUOTA_EXCEEDED or RETRIEVAL_OK.
status_t ftp_retrieve_glob(url &u, ftp_connection &con, int action);
