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

// ftp_connection::state bits.
enum {
  STANDALONE = 1,   // the loop fetches one file and opens and closes the connection itself
  DIR_CHANGED = 2,  // the control connection is open and in the URL's directory
};

// ftp_connection::command bits: what the next exchange must do.
enum {
  DO_LOGIN = 1,       // connect and log in first (also SYST, PWD, TYPE)
  DO_CWD = 2,         // change to the URL's directory
  DO_RETR = 4,        // retrieve the URL's file (SIZE, REST, RETR)
  DO_LIST = 8,        // retrieve the directory listing (LIST)
  KEEP_CONTROL = 16,  // keep the control connection open after a good transfer
  KEEP_PARTIAL = 32,  // a refused REST fails rather than starting from scratch
};

// One FTP URL being processed; owned by the retrieval loop, it lives across
// the exchanges of that URL so that one control connection serves them all.
struct ftp_connection {
  int state = STANDALONE;  // STANDALONE and DIR_CHANGED bits
  int command = 0;         // DO_* and KEEP_* bits for the next exchange
  unique_fd control_fd;    // the control socket; empty when not connected
  rbuf control;            // reads control_fd; uninitialised when not connected
  int64_t download_time = 0;                      // ms of the last data transfer
  system_type server_system = SYSTEM_UNIX;        // from SYST; SYSTEM_UNIX until then
  std::optional<std::string> initial_directory;   // PWD after login (VMS form converted); none before
  std::string target;                             // the local file the transfer writes
  int64_t output_start = 0;  // where this URL's part of a named output document begins
  int64_t judged_size = 0;   // the size the last transfer was judged by; 0 when none was known
  bool recursive = false;    // the retrieval descends into subdirectories
  int depth = 0;             // nesting of directory listings being retrieved
};

// Closes the control connection (debug "Closing fd %d") and marks it gone.
void ftp_close_control(ftp_connection &con);

// One exchange for u as con.command asks.  len holds the known size (0:
// unknown) on entry and the bytes of the local file on exit; restval is the
// offset to continue from.  A size the server announces as the transfer
// begins overrides the known one.  Under the spider setting a DO_RETR only
// asks SIZE and transfers nothing: RETRIEVAL_OK when the file is there.
// Returns RETRIEVAL_OK or the failure's status (messages already logged);
// see the loop for which failures are retried.
status_t getftp(const url &u, int64_t &len, int64_t restval, ftp_connection &con);

// The count of a "(N bytes)" in a reply line (case-insensitive, white space
// allowed around N); 0 when there is none or it does not fit in 64 bits.
int64_t ftp_expected_bytes(std::string_view text);
