#include "ftp/ftp-loop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/document.h"
#include "core/files.h"
#include "core/log.h"
#include "core/options.h"
#include "core/progress.h"
#include "core/strings.h"
#include "net/transfer.h"
#include "url/registry.h"
#include "url/url.h"

namespace {

long long ll(int64_t value) { return static_cast<long long>(value); }

// Where a named output document stands now: the start of this URL's part.
// Zero for what cannot be cut back (standard output, pipes).
int64_t output_document_position() {
  FILE *out = opt.output_document_stream;
  struct stat st;
  if (!out || opt.outputdocument == "-" || fstat(fileno(out), &st) != 0 || !S_ISREG(st.st_mode))
    return 0;
  fflush(out);
  off_t position = ftello(out);
  return position < 0 ? 0 : position;
}

// Size of the regular file (not a link) called name, 0 when there is none.
int64_t regular_file_size(const std::string &name) {
  struct stat st;
  if (lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return 0;
  return st.st_size;
}

// What the next exchange must do for this try.
void set_command(ftp_connection &con) {
  bool connected = rbuf_initialized_p(con.control);
  if (con.state & STANDALONE) {
    con.command = DO_RETR | KEEP_CONTROL | (connected ? 0 : DO_LOGIN | DO_CWD);
    return;
  }
  con.command = (con.command & ~(DO_LOGIN | DO_CWD)) | (connected ? 0 : DO_LOGIN) |
                ((con.state & DIR_CHANGED) ? 0 : DO_CWD);
}

// The offset to continue from: what an earlier try of this retrieval (or,
// with -c, anybody) left in the local file.  A file that was there before
// and that no try wrote is not a prefix of this download.
int64_t restart_offset(const ftp_connection &con, const std::string &locf, bool continuing) {
  if (!continuing || (con.command & DO_LIST))
    return 0;
  int64_t size = regular_file_size(locf);
  if (opt.output_document_stream)
    size = size > con.output_start ? size - con.output_start : 0;
  return size;
}

// Statuses of getftp after which another try cannot do better.
bool fatal_p(status_t status) {
  switch (status) {
    case HOST_FAILED:
    case CONNECT_REFUSED:
    case FTP_LOGIN_INCORRECT:
    case FTP_NO_SUCH_FILE:
    case FILE_OPEN_FAILED:
    case FILE_WRITE_FAILED:
    case RESUME_UNSUPPORTED:
      return true;
    default:
      return false;
  }
}

void delete_after(const std::string &locf) {
  DEBUGP(("Removing file due to --delete-after in ftp_loop_internal():\n"));
  logprintf(LOG_VERBOSE, "Removing %s.\n", locf.c_str());
  if (unlink(locf.c_str()) != 0)
    logprintf(LOG_NOTQUIET, "unlink: %s\n", strerror(errno));
}

// The outcome lines and counters of a good try.
void report_success(const url &u, const ftp_connection &con, const std::string &locf, int64_t len,
                    int64_t restval, int count) {
  std::string tms = time_str(nullptr);
  std::string rate = retr_rate(len - restval, con.download_time, 0);
  downloaded_file(DL_NORMAL, locf);
  logprintf(LOG_VERBOSE, "%s (%s) - `%s' saved [%lld]\n\n", tms.c_str(), rate.c_str(), locf.c_str(), ll(len));
  if (opt.verbose <= 0 && !opt.quiet)
    logprintf(LOG_NONVERBOSE, "%s URL: %s [%lld] -> \"%s\" [%d]\n", tms.c_str(), url_string(u, true).c_str(),
              ll(len), locf.c_str(), count);
  if ((con.command & DO_LIST) && opt.removelisting)
    return;
  downloaded_increase(len);
  ++opt.downloaded_files;
  if (!(con.command & DO_LIST) && opt.deleteafter)
    delete_after(locf);
}

}  // namespace

status_t ftp_loop_internal(const url &u, [[maybe_unused]] const fileinfo *f, ftp_connection &con) {
  // Listing entries come with listings, which this loop does not fetch yet.
  assert(f == nullptr && "listings are not retrieved yet");
  if (con.target.empty())
    con.target = url_filename(u);
  if (opt.noclobber && file_exists_p(con.target)) {
    logprintf(LOG_VERBOSE, "File `%s' already there, not retrieving.\n", con.target.c_str());
    return RETRIEVAL_OK;
  }
  remove_link(con.target);
  const std::string locf = opt.outputdocument ? *opt.outputdocument : con.target;
  if (con.state & STANDALONE)
    con.state = STANDALONE;
  bool keep_control = con.command & KEEP_CONTROL;
  con.output_start = output_document_position();
  bool wrote = false;

  for (int count = 1;; ++count) {
    sleep_between_retrievals(count);
    set_command(con);
    int64_t restval = restart_offset(con, locf, wrote || opt.alwaysrest);
    if (opt.alwaysrest && restval > 0)
      con.command |= KEEP_PARTIAL;
    if (opt.verbose > 0) {
      char tries_text[32] = "        ";
      if (count > 1)
        snprintf(tries_text, sizeof tries_text, "(try:%2d)", count);
      logprintf(LOG_VERBOSE, "--%s--  %s\n  %s => `%s'\n", time_str(nullptr).c_str(), url_string(u, true).c_str(),
                tries_text, locf.c_str());
    }
    int64_t len = 0;
    status_t err = getftp(u, len, restval, con);
    if (rbuf_initialized_p(con.control))
      con.state |= DIR_CHANGED;
    else
      con.state &= ~DIR_CHANGED;
    // Only an interrupted transfer leaves bytes of this file behind.
    wrote = wrote || err == FTP_TRANSFER_INTERRUPTED;

    if (err == TRANSFER_FINISHED) {
      if (con.state & STANDALONE)
        ftp_close_control(con);
      report_success(u, con, locf, len, restval, count);
      con.command = keep_control ? con.command | KEEP_CONTROL : con.command & ~KEEP_CONTROL;
      return RETRIEVAL_OK;
    }
    if (fatal_p(err))
      return err;
    printwhat(count, opt.tries);
    if (opt.tries == 0 || count < opt.tries)
      continue;
    if (rbuf_initialized_p(con.control) && (con.state & STANDALONE))
      ftp_close_control(con);
    return TRIES_EXHAUSTED;
  }
}

status_t ftp_loop(const url &u, int &dt) {
  dt = 0;
  ftp_connection con;
  status_t result;
  if (u.file.empty() && !opt.recursive) {
    logprintf(LOG_NOTQUIET, "%s: FTP directory listings are not supported yet.\n", url_string(u, true).c_str());
    result = RETRIEVAL_FAILED;
  } else if ((opt.glob && has_wildcards_p(u.file)) || opt.recursive || opt.timestamping) {
    logprintf(LOG_NOTQUIET, "%s: FTP wildcards, recursion and time-stamping are not supported yet.\n",
              url_string(u, true).c_str());
    result = RETRIEVAL_FAILED;
  } else {
    result = ftp_loop_internal(u, nullptr, con);
  }
  if (result == FTP_DONE)
    result = RETRIEVAL_OK;
  if (result == RETRIEVAL_OK)
    dt |= DOC_RETRIEVED;
  if (rbuf_initialized_p(con.control))
    ftp_close_control(con);
  return result;
}
