#include "ftp/ftp-loop.h"

#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>

#include "core/document.h"
#include "core/files.h"
#include "core/log.h"
#include "core/options.h"
#include "core/strings.h"
#include "net/attempts.h"
#include "net/transfer.h"
#include "url/registry.h"
#include "url/url.h"

namespace {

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

void delete_after(const std::string &locf) {
  DEBUGP(("Removing file due to --delete-after in ftp_loop_internal():\n"));
  logprintf(LOG_VERBOSE, "Removing %s.\n", locf.c_str());
  if (unlink(locf.c_str()) != 0)
    logprintf(LOG_NOTQUIET, "unlink: %s\n", strerror(errno));
}

// The outcome lines and counters of a good try.
void report_success(const url &u, const ftp_connection &con, const std::string &locf, int64_t len,
                    int64_t restval, int count) {
  transfer_report report;
  report.time_text = time_str(nullptr);
  report.url_text = url_string(u, true);
  report.url_label = "URL: ";
  report.shown = locf;
  report.received = len;
  report.restart_at = restval;
  report.elapsed = con.download_time;
  report.count = count;
  report_transfer_outcome(report);
  if ((con.command & DO_LIST) && opt.removelisting)
    return;
  record_saved_file(locf, len, DL_NORMAL);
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
    // Only bytes an earlier try of this retrieval wrote (or, with -c, any
    // local copy) are continued: an older file under the same name is not
    // a prefix of this download.
    int64_t restval = 0;
    if ((wrote || opt.alwaysrest) && !(con.command & DO_LIST))
      restval = local_restart_offset(locf, con.output_start);
    if (opt.alwaysrest && restval > 0)
      con.command |= KEEP_PARTIAL;
    report_attempt_start(time_str(nullptr), u, count, locf);
    int64_t len = 0;
    status_t err = getftp(u, len, restval, con);
    if (rbuf_initialized_p(con.control))
      con.state |= DIR_CHANGED;
    else
      con.state &= ~DIR_CHANGED;
    wrote = wrote || err == FTP_TRANSFER_INTERRUPTED;

    if (err == TRANSFER_FINISHED) {
      if (con.state & STANDALONE)
        ftp_close_control(con);
      report_success(u, con, locf, len, restval, count);
      con.command = keep_control ? con.command | KEEP_CONTROL : con.command & ~KEEP_CONTROL;
      return RETRIEVAL_OK;
    }
    if (!retryable_status(err))
      return err;
    if (another_try_allowed(count))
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
