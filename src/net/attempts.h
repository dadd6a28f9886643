// What the HTTP and FTP retrieval loops share around their attempts: the
// banner of each try, where a continued download resumes, which failures
// may be tried again, the comparison of the remote time-stamp and size with
// the local copy, the one-line reports of a finished transfer, and the
// bookkeeping of a saved file.  Each function logs what the user reads;
// the loops keep only their protocol's own decisions.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include "core/status.h"
#include "url/registry.h"

struct url;

// Logs the verbose banner of try `count` (1 for the first):
// "--TIME--  URL\n  (try:NN) => `SHOWN'\n", with eight blanks in place of
// the try field on the first try and the URL's password hidden.
void report_attempt_start(const std::string &time_text, const url &u, int count,
                          const std::string &shown);

// Where the output document stands now: the start of this retrieval's part
// of it.  0 without an output document or for one that cannot be cut back
// (standard output, pipes), and 0 when the output document is the one
// document of a -c run (output_document_whole).
int64_t output_document_position();

// True when the output document cannot be cut back (standard output, a pipe
// or a device): a retry must continue where the bytes already written end.
bool output_document_unrewindable();

// Cuts a named output document back to start, where the current
// retrieval's part of it began.  Standard output, or anything that is not a
// regular file, is never rewound: what is already there is somebody else's.
void restart_output_document(FILE *out, int64_t start);

// The offset a continued transfer resumes from: with an output document,
// its bytes past output_start when it is a regular file and 0 otherwise
// (standard output has no size, and no file named "-" is ever looked at);
// without one, the size of local_name's write_target when it is a regular
// file, else 0.
int64_t local_restart_offset(const std::string &local_name, int64_t output_start);

// The file the document of name is written to: with -c, its part file when
// one is there, else name itself when it is there (a file continued in
// place); otherwise the part file, renamed onto name once whole.
std::string write_target(const std::string &name);

// Puts the whole document of name in place: its part file is renamed onto
// name (after rotating name's backups with --backups, unless rotate is
// false).  Nothing when the document went to the output document or was
// written in place.  0, or -1 with errno.
int put_document_in_place(const std::string &name, bool rotate = true);

// True for the failures of an attempt that another try may cure (the
// connection or the server failed along the way, or the connection was
// refused and `retry_connrefused` is on); false for the ones that end the
// retrieval at once (no host, refused connection, refused login, missing
// file, local write errors, unsupported resume...).
bool retryable_status(status_t status);

// After a failed try `count`: writes "Retrying." or "Giving up." as
// `printwhat` does, and returns true when the `tries` setting allows
// another try (0 means no limit).  Never once the run is asked to stop
// ("Giving up." then).
bool another_try_allowed(int count);

// The local file a time-stamp comparison is made against.
struct local_copy {
  std::string name;   // the file examined
  time_t mtime = -1;  // its modification time
  int64_t size = 0;   // its size in bytes
};

// The local copy of name to compare with the remote file, or none when
// there is nothing to compare.  With `backupconverted`, name + ".orig" is
// preferred: link conversion keeps the server's version of a page there.
std::optional<local_copy> find_local_copy(const std::string &name);

// How the remote file compares with the local copy.
struct local_comparison {
  bool remote_newer = false;  // the remote time-stamp is later than the local one
  bool sizes_match = false;   // equal sizes, or the remote size is unknown (-1)
};

// Compares remote_time (seconds since the epoch) and remote_size (-1 when
// unknown) with the local copy.  The loops word the verdict their own way.
local_comparison compare_with_local(const local_copy &local, int64_t remote_time,
                                    int64_t remote_size);

// Sets the time of the file written to remote_time: the local file, or the
// output document when one is in use (only when it is a regular file).
void stamp_written_file(const std::string &local_name, time_t remote_time);

// A finished transfer as the outcome lines report it.
struct transfer_report {
  std::string time_text;          // when the transfer ended (time_str)
  std::string url_text;           // the URL as the non-verbose line shows it
  std::string shown;              // the file written (output document or local name)
  int64_t received = 0;           // document bytes present locally
  int64_t expected = -1;          // announced length, -1 when unknown
  int64_t restart_at = 0;         // where this transfer resumed; the rate counts from it
  int64_t elapsed = 0;            // milliseconds spent on the body
  bool read_clean = true;         // the body ended without a read error (else errno holds it)
  bool decoded = true;            // false when the body's coding did not decode
  int count = 1;                  // the try number
  const char *url_label = "URL:"; // starts the URL in the non-verbose line
};

// Writes the outcome lines of a finished transfer at verbose and
// non-verbose level and returns true when the document counts as saved:
// all announced bytes arrived, the length was unknown, or more arrived than
// announced and `killlonger` is off.  Otherwise (cut short, a body that did
// not decode, or a read error whose text errno still holds) it writes why, without a line end, and
// returns false: the caller tries again.
bool report_transfer_outcome(const transfer_report &report);

// Counts a saved file: one more download, its bytes added to the run's
// total, and the file recorded in the download registry under kind.
void record_saved_file(const std::string &shown, int64_t bytes, downloaded_file_t kind);
