// Recursive retrieval: a start URL and, breadth first, the pages and
// resources it links to, within the user's limits and the sites' robots.txt.
#pragma once

#include <optional>
#include <string>

#include "core/status.h"
#include "core/strings.h"
#include "html/html-url.h"
#include "url/url.h"

// Retrieves start_url and, level by level up to the reclevel setting, what
// it links to.  RETRIEVAL_OK, QUOTA_EXCEEDED, FILE_WRITE_FAILED, or the
// failure of the start URL itself; failures of linked documents only keep
// them from being descended into.
status_t retrieve_tree(const std::string &start_url);

// Where a traversal started, as the link tests measure it.
struct recursion_start {
  url named;  // the start URL as given: the httpuser and httppasswd settings belong to its site
  url start;  // where the start URL's redirections ended (named until it is retrieved):
              // no-parent is measured from its directory
};

// 1 when the link, found on page `parent` at `depth`, is to be enqueued: it
// passes the scheme, relative-only, domain, no-parent, directory, file-name,
// host and robots tests, in this order.  The http and https servers of one
// host are one site.  A link refused by robots.txt joins the blacklist.
int download_child_p(const urlpos &link, const url &parent, int depth, const recursion_start &start,
                     string_set &blacklist);
// 1 when the URL that `original` redirected to passes download_child_p as a
// link of `original`.
int descend_redirect_p(const std::string &redirected, const std::string &original, int depth,
                       const recursion_start &start, string_set &blacklist);

// Retrieves the robots.txt of the site of url_text; 1 with file holding its
// local name when it was retrieved, else 0 with file none.  named_by_user as
// for retrieve_url.
int res_retrieve_file(const std::string &url_text, std::optional<std::string> &file,
                      const url *named_by_user = nullptr);
