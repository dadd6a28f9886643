// One FTP exchange (getftp): login, directory, data connection, RETR or
// LIST into the local file, and the closing reply; and the byte count that
// servers announce in their RETR and LIST replies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/status.h"
#include "ftp/ftp-basic.h"
#include "core/unique_fd.h"
#include "net/rbuf.h"

struct url;

// What one exchange transfers.
enum class ftp_action {
  retrieve,  // the URL's file (SIZE, REST, RETR)
  list,      // the listing of the URL's directory (LIST)
};

// One exchange as the retrieval loop asks for it.
struct ftp_request {
  ftp_action action = ftp_action::retrieve;  // what the data connection carries
  std::string target;        // the local file the transfer writes; never empty
  int64_t known_size = 0;    // the size known before (a listing's); 0 when unknown
  int64_t restart_at = 0;    // the offset to continue from; 0 for the whole file
  int64_t output_start = 0;  // where this URL's part of a named output document begins
  bool continue_only = false;  // restart_at bytes already went to an output that cannot be
                               // rewound: a refused REST fails rather than starting over
};

// What one exchange did.
struct ftp_result {
  status_t status = RETRIEVAL_OK;  // RETRIEVAL_OK or the failure (messages already logged)
  int64_t length = 0;         // the bytes of the local file after a transfer; else the known
                              // size, or what SIZE answered
  int64_t judged_size = 0;    // the size the transfer was judged by; 0 when none was known
  int64_t download_time = 0;  // ms of the data transfer; 0 when none ran
};

// The control connection of one FTP URL; owned by the retrieval loop, it
// lives across the exchanges of that URL so that one connection serves them all.
struct ftp_connection {
  unique_fd control_fd;    // the control socket; empty when not connected
  rbuf control;            // reads control_fd; uninitialised when not connected
  bool in_directory = false;  // connected and moved to the URL's directory; cleared when
                              // the connection closes or the URL's directory changes
  system_type server_system = SYSTEM_UNIX;        // from SYST; SYSTEM_UNIX until then
  std::optional<std::string> initial_directory;   // PWD after login (VMS form converted); none before
  bool recursive = false;    // the retrieval descends into subdirectories
  int depth = 0;             // nesting of directory listings being retrieved
};

// Closes the control connection (debug "Closing fd %d") and marks it gone.
void ftp_close_control(ftp_connection &con);

// One exchange for u over con: logs in when con is not connected, moves to
// the URL's directory unless con is there already, then transfers what the
// request asks into its target, leaving the control connection open after a
// good transfer.  A size the server announces as the transfer begins
// overrides the known one.  Under the spider setting a retrieval only asks
// SIZE and transfers nothing: RETRIEVAL_OK when the file is there.  See the
// loop for which failures are retried.
ftp_result getftp(const url &u, const ftp_request &request, ftp_connection &con);

// The count of a "(N bytes)" in a reply line (case-insensitive, white space
// allowed around N); 0 when there is none or it does not fit in 64 bits.
int64_t ftp_expected_bytes(std::string_view text);
