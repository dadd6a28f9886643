// The retrieval dispatcher: one URL through a proxy or not with its
// redirections, a file of URLs, and --delete-after.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/document.h"
#include "core/status.h"
#include "url/url.h"

// ---------------------------------------------------------------------------
// Dispatching one URL or a file of URLs

// Retrieves one URL through a proxy or not, following at most 20
// redirections.  file receives the local name written (or none); newloc the
// URL finally retrieved when a redirection was followed (or none); refurl is
// the referring URL (none: the referer setting); dt the document flags.
// named_by_user is the URL the user named, to whose host and port the
// httpuser and httppasswd settings belong (none: origurl itself), so that
// links found by recursion on other sites never carry them.  alone: the
// URL is a link found by recursion; it starts no FTP recursion of its own,
// and when its document would be written under the name of a file this run
// saved for another URL (a directory and its index.html), that file is
// taken as its own and nothing is retrieved.
// With several jobs, retrievals writing one local name take turns; when
// the link (alone) was retrieved by another while this one waited, nothing
// is retrieved, *already_retrieved is set and RETRIEVAL_OK returned.
// check: the URL is a link checked under --spider (see http_loop); no file
// comes back and nothing is registered.
status_t retrieve_url(const std::string &origurl, std::optional<std::string> *file,
                      std::optional<std::string> *newloc, const char *refurl, int *dt,
                      const url *named_by_user = nullptr, bool alone = false,
                      bool *already_retrieved = nullptr, link_check *check = nullptr);
// Ends the retrieval of a URL the user or a recursion asked for (not
// robots.txt): counts it in the run's tally by the class of its failure,
// gives a failure not yet shown its one non-verbose line (URL and reason),
// and writes its "done" event.  file is the local name retrieve_url gave;
// call it on the thread that ran retrieve_url, before that thread retrieves
// anything else.
void report_retrieval(const std::string &url_text, status_t status, const std::optional<std::string> &file);
// Runs every URL of an input file (html: read it as HTML; a plain list is
// parsed a line at a time as retrieval proceeds); count receives the entries
// walked.  FILE_OPEN_FAILED when the file cannot be read (its name and the
// system error logged).
status_t retrieve_from_file(const std::string &file, int html, int *count);
// True when --https-only keeps recursion from following the link: it is
// neither https nor an http URL of a host known for HSTS.
bool https_only_refuses(const url &link);
// The proxy URL for the scheme (setting, else environment), rewritten from a
// shorthand when need be; none when there is no proxy.
std::optional<std::string> getproxy(scheme_t scheme);
// 1 when the retrieval that gave dt wrote the local file itself (dt has
// DOC_WRITTEN, no spider mode, no output document): only such a file may be
// removed, never one kept by no-clobber or time-stamping.
int local_file_written_p(const std::string &file, int dt);
// With --delete-after, removes a file for which local_file_written_p holds.
// caller names the place in the debug message.
void delete_after_retrieval(const std::optional<std::string> &file, int dt, const char *caller);
