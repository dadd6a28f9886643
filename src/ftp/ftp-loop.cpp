#include "ftp/ftp-loop.h"

#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/document.h"
#include "core/files.h"
#include "core/local_file.h"
#include "core/log.h"
#include "core/options.h"
#include "core/outcome.h"
#include "core/strings.h"
#include "core/run_state.h"
#include "core/stop.h"
#include "ftp/ftp-index.h"
#include "ftp/ftp-ls.h"
#include "net/attempts.h"
#include "net/transfer.h"
#include "url/registry.h"
#include "url/url.h"

namespace {

void delete_after(const std::string &locf) {
  DEBUGP(("Removing file due to --delete-after in ftp_loop_internal():\n"));
  logprintf(LOG_VERBOSE, "Removing %s.\n", locf.c_str());
  if (remove_local_file(locf) != 0)
    logprintf(LOG_NOTQUIET, "unlink: %s\n", strerror(errno));
}

// The outcome lines and counters of a good try.
void report_success(const url &u, const ftp_request &request, const ftp_result &result, const std::string &locf,
                    int count) {
  transfer_report report;
  report.time_text = time_str(nullptr);
  report.url_text = url_string(u, true);
  report.url_label = "URL: ";
  report.shown = locf;
  report.received = result.length;
  report.restart_at = request.restart_at;
  report.elapsed = result.download_time;
  report.count = count;
  report_transfer_outcome(report);
  bool listing = request.action == ftp_action::list;
  if (listing && opt.removelisting)
    return;
  record_saved_file(locf, result.length, DL_NORMAL);
  this_retrieval().bytes += result.length;
  if (!listing && opt.deleteafter)
    delete_after(locf);
}

// A transfer the server cut short still holds the whole file when its size
// was known and that many bytes arrived.
bool complete_despite_interruption(const ftp_result &result) {
  return result.status == FTP_TRANSFER_INTERRUPTED && result.judged_size > 0 &&
         result.length == result.judged_size;
}

// The spider's word on a file it found, in place of a transfer.
void report_exists(const url &u) {
  logprintf(LOG_NOTQUIET, "Remote file exists: %s\n\n", url_string(u, true).c_str());
}

// The most directories ftp_retrieve_list may nest.
int depth_limit() {
  return opt.reclevel == -1 ? MAX_FTP_DEPTH : std::min(opt.reclevel, MAX_FTP_DEPTH);
}

// With time-stamping: whether the local copy makes the listed file worth
// fetching, saying why.
bool newer_than_local(const fileinfo &f, const std::string &target, system_type system) {
  std::optional<local_copy> local = find_local_copy(target);
  if (!local)
    return true;
  // Other systems list sizes in blocks or not at all.
  bool sizes_listed = system == SYSTEM_UNIX || system == SYSTEM_WINNT;
  local_comparison cmp = compare_with_local(*local, f.timestamp, sizes_listed ? f.size : -1);
  if (!cmp.sizes_match) {
    logprintf(LOG_VERBOSE, "The sizes do not match (local %lld) -- retrieving.\n\n",
              static_cast<long long>(local->size));
    return true;
  }
  if (!cmp.remote_newer) {
    logprintf(LOG_VERBOSE, "Remote file no newer than local file `%s' -- not retrieving.\n",
              target.c_str());
    remove_local_file(part_file_name(target));
    return false;
  }
  logprintf(LOG_VERBOSE, "Remote file is newer than local file `%s' -- retrieving.\n\n",
            target.c_str());
  return true;
}

// Makes the local symbolic link a listing shows, unless it is already there.
void make_listed_link(const fileinfo &f, const std::string &target) {
  if (!f.link_target) {
    logputs(LOG_NOTQUIET, "Invalid name of the symlink, skipping.\n");
    return;
  }
  char current[4096];
  ssize_t n = readlink(target.c_str(), current, sizeof current);
  if (n >= 0 && std::string_view(current, static_cast<size_t>(n)) == *f.link_target) {
    logprintf(LOG_VERBOSE, "Already have correct symlink %s -> %s\n\n", target.c_str(),
              f.link_target->c_str());
    return;
  }
  logprintf(LOG_VERBOSE, "Creating symlink %s -> %s\n", target.c_str(), f.link_target->c_str());
  if (create_local_symlink(target, *f.link_target) != 0)
    logprintf(LOG_NOTQUIET, "symlink: %s\n", strerror(errno));
  logputs(LOG_VERBOSE, "\n");
}

// Fetches, links or passes over one listing entry whose local name is
// target; sets written when this call transferred the file.
status_t retrieve_entry(url &u, const fileinfo &f, ftp_connection &con, const std::string &target,
                        bool &written) {
  written = false;
  if (opt.spider && (f.type == FILE_PLAIN || f.type == FILE_SYMLINK)) {
    report_exists(u);
    return RETRIEVAL_OK;
  }
  bool fetch = true;
  if (opt.timestamping && f.type == FILE_PLAIN)
    fetch = newer_than_local(f, target, con.server_system);
  switch (f.type) {
    case FILE_SYMLINK:
      if (!opt.retrsymlinks) {
        make_listed_link(f, target);
        return RETRIEVAL_OK;
      }
      [[fallthrough]];
    case FILE_PLAIN:
      return fetch ? ftp_loop_internal(u, &f, con, {ftp_action::retrieve, target}, false, &written)
                   : RETRIEVAL_OK;
    case FILE_DIRECTORY:
      if (!con.recursive)
        logprintf(LOG_VERBOSE, "Skipping directory `%s'.\n", f.name.c_str());
      return RETRIEVAL_OK;
    default:
      logprintf(LOG_NOTQUIET, "%s: unknown/unsupported file type.\n", f.name.c_str());
      return RETRIEVAL_OK;
  }
}

// The listing's time and mode go only onto a file this very try wrote:
// a skipped or failed download keeps what it had.
void apply_listed_attributes(const fileinfo &f, const std::string &target, bool written) {
  if (f.type == FILE_SYMLINK && !opt.retrsymlinks)
    return;
  if (f.timestamp == -1)
    logprintf(LOG_NOTQUIET, "%s: corrupt time-stamp.\n", target.c_str());
  else if (written)
    stamp_written_file(target, f.timestamp);
  if (written && f.type == FILE_PLAIN && f.permissions != 0 && !current_run.output_document)
    set_local_file_mode(target, static_cast<mode_t>(f.permissions));
  else
    DEBUGP(("Unrecognized permissions for %s.\n", target.c_str()));
}

// Drops the entries that are not directories and fail the accept and
// reject lists.
void filter_acceptable(fileinfo_list &list) {
  std::erase_if(list, [](const fileinfo &f) {
    if (f.type == FILE_DIRECTORY || acceptable(f.name))
      return false;
    logprintf(LOG_VERBOSE, "Rejecting `%s'.\n", f.name.c_str());
    return true;
  });
}

// Keeps the entries the URL's file part names: by pattern for GLOB_ALL,
// exactly for GET_ONE.  False (after the message) when the matcher fails.
bool filter_by_name(fileinfo_list &list, const std::string &file, int action) {
  bool failed = false;
  std::erase_if(list, [&](const fileinfo &f) {
    if (action == GET_ONE)
      return f.name != file;
    int res = fnmatch(file.c_str(), f.name.c_str(), 0);
    failed = failed || (res != 0 && res != FNM_NOMATCH);
    return res != 0;
  });
  if (failed)
    logprintf(LOG_NOTQUIET, "%s: %s\n", file.c_str(), strerror(errno));
  return !failed;
}

// The directory URL's listing as an HTML index, reported when verbose.
status_t write_index(const url &u, const fileinfo_list &list) {
  std::string file = opt.outputdocument ? *opt.outputdocument : url_filename(u);
  status_t res = ftp_index(file, u, list);
  if (res != RETRIEVAL_OK || !opt.verbose)
    return res;
  if (opt.outputdocument) {
    logprintf(LOG_NOTQUIET, "Wrote HTML-ized index to `%s'.\n", file.c_str());
    return res;
  }
  struct stat st;
  long long size = stat(file.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
  logprintf(LOG_NOTQUIET, "Wrote HTML-ized index to `%s' [%lld].\n", file.c_str(), size);
  return res;
}

// A directory URL without recursion: its listing, and the index of it.
status_t retrieve_directory(const url &u, ftp_connection &con) {
  fileinfo_list list;
  status_t res = ftp_get_listing(u, con, list);
  if (res == RETRIEVAL_OK && opt.htmlify && !opt.spider)
    res = write_index(u, list);
  return res;
}

}  // namespace

status_t ftp_loop_internal(const url &u, const fileinfo *f, ftp_connection &con, ftp_request request,
                           bool standalone, bool *written) {
  if (written)
    *written = false;
  bool listing = request.action == ftp_action::list;
  // A listing is always fetched afresh: an old one says nothing about now.
  if (opt.noclobber && !listing && file_exists_p(request.target)) {
    logprintf(LOG_VERBOSE, "File `%s' already there, not retrieving.\n", request.target.c_str());
    // What a stopped run left of another copy is of no use beside this one.
    remove_local_file(part_file_name(request.target));
    return RETRIEVAL_OK;
  }
  // The spider only asks whether the file is there and touches nothing local.
  bool check_only = opt.spider && !listing;
  if (!check_only)
    remove_link(request.target);
  const std::string locf = opt.outputdocument ? *opt.outputdocument : request.target;
  request.output_start = output_document_position();
  bool wrote = false;
  // Bytes of this file already on an output document that cannot be
  // rewound: a retry must continue after them or not at all.
  int64_t streamed = 0;

  for (int count = 1;; ++count) {
    sleep_between_retrievals(count, u.host);
    // Only bytes an earlier try of this retrieval wrote (or, with -c, any
    // local copy) are continued: an older file under the same name is not
    // a prefix of this download.
    request.restart_at = 0;
    if ((wrote || opt.alwaysrest) && !listing)
      request.restart_at = local_restart_offset(locf, request.output_start);
    request.continue_only = streamed > 0 && !listing && output_document_unrewindable();
    if (request.continue_only)
      request.restart_at = streamed;
    report_attempt_start(time_str(nullptr), u, count, locf);
    // The listed size of a link is the length of its target's name.
    request.known_size = f && f->type == FILE_PLAIN ? f->size : 0;
    ftp_result result = getftp(u, request, con);
    int saved_errno = errno;
    wrote = wrote || result.status == FTP_TRANSFER_INTERRUPTED;
    if (result.status == FTP_TRANSFER_INTERRUPTED)
      streamed = result.length;

    if (result.status == RETRIEVAL_OK || complete_despite_interruption(result)) {
      bool placed = check_only || listing || put_document_in_place(request.target) == 0;
      if (!placed)
        logprintf(LOG_NOTQUIET, "%s: %s\n", request.target.c_str(), strerror(errno));
      if (standalone)
        ftp_close_control(con);
      if (!placed)
        return FILE_WRITE_FAILED;
      if (check_only)
        report_exists(u);
      else
        report_success(u, request, result, locf, count);
      if (written)
        *written = !check_only;
      return RETRIEVAL_OK;
    }
    note_failed_attempt(result.status, saved_errno);
    if (!retryable_status(result.status))
      return result.status;
    if (another_try_allowed(count))
      continue;
    if (rbuf_initialized_p(con.control) && standalone)
      ftp_close_control(con);
    return TRIES_EXHAUSTED;
  }
}

status_t ftp_get_listing(const url &u, ftp_connection &con, fileinfo_list &list) {
  std::string listing = file_merge(url_filename(u), ".listing");
  DEBUGP(("Using `%s' as listing tmp file.\n", listing.c_str()));
  status_t res = ftp_loop_internal(u, nullptr, con, {ftp_action::list, listing}, false);
  list = res == RETRIEVAL_OK ? ftp_parse_ls(listing, con.server_system) : fileinfo_list{};
  if (opt.removelisting) {
    if (remove_local_file(listing) != 0)
      logprintf(LOG_NOTQUIET, "unlink: %s\n", strerror(errno));
    else
      logprintf(LOG_VERBOSE, "Removed `%s'.\n", listing.c_str());
  }
  return res;
}

status_t ftp_retrieve_list(url &u, const fileinfo_list &list, ftp_connection &con) {
  ++con.depth;
  if (con.depth > depth_limit()) {
    DEBUGP(("Recursion depth %d exceeded max. depth %d.\n", con.depth, depth_limit()));
    --con.depth;
    return DEPTH_EXCEEDED;
  }

  status_t res = RETRIEVAL_OK;
  for (const fileinfo &f : list) {
    if (downloaded_exceeds_quota()) {
      --con.depth;
      return QUOTA_EXCEEDED;
    }
    if (stop_requested_p())
      break;
    std::string old_file = u.file;
    url_set_file(u, f.name);
    std::string target = url_filename(u);
    bool written = false;
    res = retrieve_entry(u, f, con, target, written);
    apply_listed_attributes(f, target, written);
    url_set_file(u, old_file);
    if (res == QUOTA_EXCEEDED || res == HOST_FAILED || res == FILE_WRITE_FAILED)
      break;
  }

  // A disk that refuses writes refuses the subdirectories' files too, and
  // the run must say it failed.
  if (res == FILE_WRITE_FAILED) {
    --con.depth;
    return res;
  }
  if (con.recursive) {
    if (con.depth < depth_limit())
      res = ftp_retrieve_dirs(u, list, con);
    else
      DEBUGP(("Will not retrieve dirs since depth is %d (max %d).\n", con.depth, depth_limit()));
  }
  --con.depth;
  return res;
}

status_t ftp_retrieve_dirs(url &u, const fileinfo_list &list, ftp_connection &con) {
  for (const fileinfo &f : list) {
    if (downloaded_exceeds_quota() || stop_requested_p())
      break;
    if (f.type != FILE_DIRECTORY)
      continue;
    std::string odir = u.dir;
    std::string newdir = odir.empty() || odir == "/" ? odir + f.name : odir + "/" + f.name;
    DEBUGP(("Composing new CWD relative to the initial directory.\n"));
    DEBUGP(("  odir = '%s'\n  f->name = '%s'\n  newdir = '%s'\n\n", odir.c_str(), f.name.c_str(),
            newdir.c_str()));
    if (!accdir(newdir, ACC_ALL_ABSOLUTE)) {
      logprintf(LOG_VERBOSE, "Not descending to `%s' as it is excluded/not-included.\n",
                newdir.c_str());
      continue;
    }
    con.in_directory = false;
    url_set_dir(u, newdir);
    status_t res = ftp_retrieve_glob(u, con, GET_ALL);
    url_set_dir(u, odir);
    if (res == FILE_WRITE_FAILED)
      return res;
  }
  return downloaded_exceeds_quota() ? QUOTA_EXCEEDED : RETRIEVAL_OK;
}

status_t ftp_retrieve_glob(url &u, ftp_connection &con, int action) {
  fileinfo_list list;
  status_t res = ftp_get_listing(u, con, list);
  if (res != RETRIEVAL_OK)
    return res;
  // Servers may leave a file out of their listing that is there all the
  // same; one the listing shows but the lists reject is not wanted.
  bool listed = std::any_of(list.begin(), list.end(), [&](const fileinfo &f) { return f.name == u.file; });
  if (!opt.accept.empty() || !opt.reject.empty())
    filter_acceptable(list);
  if (!u.file.empty() && (action == GLOB_ALL || action == GET_ONE) &&
      !filter_by_name(list, u.file, action))
    return PATTERN_FAILED;
  if (!list.empty()) {
    if (ftp_retrieve_list(u, list, con) == FILE_WRITE_FAILED)
      return FILE_WRITE_FAILED;
  } else if (action == GLOB_ALL) {
    logprintf(LOG_VERBOSE, "No matches on pattern `%s'.\n", u.file.c_str());
  } else if (action == GET_ONE && !u.file.empty() && !listed) {
    return ftp_loop_internal(u, nullptr, con, {ftp_action::retrieve, url_filename(u)}, true);
  }
  return downloaded_exceeds_quota() ? QUOTA_EXCEEDED : RETRIEVAL_OK;
}

status_t ftp_loop(const url &u, int &dt, bool recursive) {
  dt = 0;
  ftp_connection con;
  con.recursive = recursive;
  url work = u;
  status_t result;
  bool pattern = opt.glob && has_wildcards_p(u.file);
  if (u.file.empty() && !recursive) {
    result = retrieve_directory(work, con);
  } else if (pattern || recursive || opt.timestamping || opt.spider) {
    result = ftp_retrieve_glob(work, con, pattern ? GLOB_ALL : GET_ONE);
    // What was listed has been fetched as far as it could be; only a URL
    // that could not be listed (or named a file that is not there) fails.
    if (result == QUOTA_EXCEEDED)
      result = RETRIEVAL_OK;
  } else {
    result = ftp_loop_internal(work, nullptr, con, {ftp_action::retrieve, url_filename(work)}, true);
  }
  if (result == RETRIEVAL_OK)
    dt |= DOC_RETRIEVED;
  if (rbuf_initialized_p(con.control))
    ftp_close_control(con);
  return result;
}
