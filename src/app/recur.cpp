#include "app/recur.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "app/jobs.h"
#include "app/link_report.h"
#include "app/retr.h"
#include "core/ascii.h"
#include "core/document.h"
#include "core/files.h"
#include "core/local_file.h"
#include "core/log.h"
#include "core/options.h"
#include "core/outcome.h"
#include "core/stop.h"
#include "html/convert.h"
#include "html/res.h"
#include "net/host.h"
#include "net/transfer.h"
#include "url/registry.h"

namespace {

// One URL waiting to be retrieved.
struct queue_element {
  std::string url_text;                      // the URL to retrieve
  std::optional<std::string> referring_url;  // the page that linked to it; none for the start URL
  int depth = 0;                             // 0 for the start URL, the page's depth + 1 for a link
};

// How an element's referring URL is written in the queue.
enum class referer_mark : char { NONE, SAME, TEXT };

// First in, first out, with the largest count reached for the debug log.
// The elements are bytes in the blocks of a deque, which gives blocks back
// as they are read: a frontier of many thousand links costs their texts,
// not a record and two heap strings each.  The links of one page follow
// each other, so an element whose referring URL is that of the element
// before it says so rather than repeating it.
struct url_queue {
  std::deque<char> bytes;                      // the elements, oldest first
  size_t count = 0;                            // elements in the queue
  size_t maxcount = 0;
  std::optional<std::string> last_enqueued;    // referring URL of the newest element
  std::optional<std::string> last_dequeued;    // referring URL of the element read last
};

void put_number(std::deque<char> &bytes, uint32_t n) {
  char raw[sizeof n];
  std::memcpy(raw, &n, sizeof n);
  bytes.insert(bytes.end(), raw, raw + sizeof n);
}

void put_text(std::deque<char> &bytes, std::string_view text) {
  put_number(bytes, static_cast<uint32_t>(text.size()));
  bytes.insert(bytes.end(), text.begin(), text.end());
}

uint32_t take_number(std::deque<char> &bytes) {
  char raw[sizeof(uint32_t)];
  std::copy_n(bytes.begin(), sizeof raw, raw);
  bytes.erase(bytes.begin(), bytes.begin() + sizeof raw);
  uint32_t n;
  std::memcpy(&n, raw, sizeof n);
  return n;
}

std::string take_text(std::deque<char> &bytes) {
  size_t size = take_number(bytes);
  std::string text(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
  bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
  return text;
}

void url_enqueue(url_queue &queue, std::string url_text, std::optional<std::string> referring_url, int depth) {
  DEBUGP(("Enqueuing %s at depth %d\n", url_text.c_str(), depth));
  put_number(queue.bytes, static_cast<uint32_t>(depth));
  put_text(queue.bytes, url_text);
  if (!referring_url) {
    queue.bytes.push_back(static_cast<char>(referer_mark::NONE));
  } else if (referring_url == queue.last_enqueued) {
    queue.bytes.push_back(static_cast<char>(referer_mark::SAME));
  } else {
    queue.bytes.push_back(static_cast<char>(referer_mark::TEXT));
    put_text(queue.bytes, *referring_url);
  }
  queue.last_enqueued = std::move(referring_url);
  queue.maxcount = std::max(queue.maxcount, ++queue.count);
  DEBUGP(("Queue count %d, maxcount %d.\n", int(queue.count), int(queue.maxcount)));
}

std::optional<queue_element> url_dequeue(url_queue &queue) {
  if (queue.count == 0)
    return std::nullopt;
  queue_element element;
  element.depth = static_cast<int>(take_number(queue.bytes));
  element.url_text = take_text(queue.bytes);
  auto mark = static_cast<referer_mark>(queue.bytes.front());
  queue.bytes.pop_front();
  if (mark == referer_mark::NONE)
    queue.last_dequeued.reset();
  else if (mark == referer_mark::TEXT)
    queue.last_dequeued = take_text(queue.bytes);
  element.referring_url = queue.last_dequeued;
  --queue.count;
  DEBUGP(("Dequeuing %s at depth %d\n", element.url_text.c_str(), element.depth));
  DEBUGP(("Queue count %d, maxcount %d.\n", int(queue.count), int(queue.maxcount)));
  return element;
}

// The depth of the oldest element; none when the queue is empty.
std::optional<int> url_queue_front_depth(const url_queue &queue) {
  if (queue.count == 0)
    return std::nullopt;
  char raw[sizeof(uint32_t)];
  std::copy_n(queue.bytes.begin(), sizeof raw, raw);
  uint32_t depth;
  std::memcpy(&depth, raw, sizeof depth);
  return static_cast<int>(depth);
}

// The text sent as Referer for the links of a page: its URL without the user
// name and password it may carry, which belong to that site alone.
std::string referer_text(const url &page) {
  url shown = page;
  shown.user.reset();
  shown.passwd.reset();
  return url_string(shown, false);
}

// Logs why a link is refused; false.
bool refuse(const char *message) {
  DEBUGP(("%s", message));
  return false;
}

// A stream for a checked page's body: in memory, never a file anywhere,
// and gone when closed.
using page_stream = std::unique_ptr<FILE, int (*)(FILE *)>;

page_stream open_page_stream() {
  int fd = memfd_create("tuvo-page", MFD_CLOEXEC);
  FILE *stream = fd >= 0 ? fdopen(fd, "w+") : nullptr;
  if (!stream) {
    int saved_errno = errno;
    if (fd >= 0)
      close(fd);
    logprintf(LOG_NOTQUIET, "Cannot make a temporary file: %s\n", strerror(saved_errno));
  }
  return page_stream(stream, std::fclose);
}

// Everything written to the page stream; none when it cannot be read.
std::optional<std::string> page_text(FILE *page) {
  std::string text;
  std::rewind(page);
  char block[16 * 1024];
  size_t n;
  while ((n = std::fread(block, 1, sizeof block, page)) > 0)
    text.append(block, n);
  if (std::ferror(page)) {
    logprintf(LOG_NOTQUIET, "Cannot read a temporary file: %s\n", strerror(errno));
    return std::nullopt;
  }
  return text;
}

// The robots file of the site of url_text, read into memory by a link
// check, so that nothing of it reaches the download tree; none when it was
// not retrieved.
std::optional<std::string> res_check_text(const std::string &url_text, const url &named) {
  page_stream page = open_page_stream();
  if (!page)
    return std::nullopt;
  link_check check;
  check.whole_body = true;
  check.page = page.get();
  int dt = 0;
  logputs(LOG_VERBOSE, "Loading robots.txt; please ignore errors.\n");
  status_t status = retrieve_url(uri_merge(url_text, "/robots.txt"), nullptr, nullptr, nullptr, &dt, &named,
                                 false, nullptr, &check);
  if (status != RETRIEVAL_OK || !(dt & DOC_RETRIEVED))
    return std::nullopt;
  return page_text(page.get());
}

// Test 9: the robots rules of the link's server, fetched over the link's
// scheme at the first link to it.  A server whose robots file cannot be
// retrieved, or was retrieved but cannot be read (a copy kept by -nc that is
// no readable file), gets an empty rule set, so it is asked once per run,
// not once per link.
bool robots_allow(const std::string &link_text, const url &link, const url &named) {
  const robot_specs *specs = res_get_specs(link.scheme, link.host, link.port);
  if (!specs) {
    std::optional<std::string> file;
    std::optional<robot_specs> fetched;
    if (checking_links()) {
      if (std::optional<std::string> text = res_check_text(link_text, named))
        fetched = res_parse(*text);
    } else if (res_retrieve_file(link_text, file, &named)) {
      fetched = res_parse_from_file(*file);
    }
    res_register_specs(link.scheme, link.host, link.port, fetched ? std::move(fetched) : res_parse(""));
    specs = res_get_specs(link.scheme, link.host, link.port);
  }
  return res_match_path(specs, link.path);
}

// The web's schemes: a site is served over both.
bool web_scheme(scheme_t scheme) { return scheme == SCHEME_HTTP || scheme == SCHEME_HTTPS; }

// The schemes whose links a recursion follows.
bool followed_scheme(scheme_t scheme) { return web_scheme(scheme) || (scheme == SCHEME_FTP && opt.followftp); }

// Whether the host tests compare a link with its page: links of one kind
// only, so that an FTP link on a web page is never refused by them.
bool same_kind(scheme_t a, scheme_t b) { return a == b || (web_scheme(a) && web_scheme(b)); }

bool default_port_p(const url &u) { return u.port == scheme_default_port(u.scheme); }

// One site: the same host and port, where http and https of a host are one
// site when they share an explicit port or both use their default ones.
bool same_site(const url &a, const url &b) {
  if (!same_kind(a.scheme, b.scheme) || !c_strcaseeq(a.host, b.host))
    return false;
  return a.port == b.port || (a.scheme != b.scheme && default_port_p(a) && default_port_p(b));
}

// The link tests up to the host test; each refusal says why in the debug log.
bool passes_link_tests(const urlpos &link, const text_digest &key, const url &parent, int depth, const url &start,
                       const string_set &blacklist) {
  const std::string &text = link.link_url.url;
  const url &u = link.link_url;
  if (string_set_contains(blacklist, key))
    return refuse("Already on the black list.\n");
  if (https_only_refuses(u))
    return refuse("Not following non-HTTPS links with --https-only.\n");
  if (!followed_scheme(u.scheme))
    return refuse("Not following non-HTTP schemes.\n");
  if (opt.relativeonly && web_scheme(u.scheme) && !link.is_relative)
    return refuse("It doesn't really look like a relative link.\n");
  if (!accept_domain(u))
    return refuse("The domain was not accepted.\n");
  if (opt.noparent && same_site(u, start) && !(link.is_inline && opt.pagerequisites) &&
      !frontcmp(start.dir, u.dir)) {
    DEBUGP(("Going to \"%s\" would escape \"%s\" with no_parent on.\n", u.dir.c_str(), start.dir.c_str()));
    return false;
  }
  if ((!opt.includedirectories.empty() || !opt.excludedirectories.empty()) && !accdir(u.dir, ACC_ALL_ABSOLUTE)) {
    DEBUGP(("%s (%s) is excluded/not-included.\n", text.c_str(), u.dir.c_str()));
    return false;
  }
  if (!u.file.empty()) {
    std::optional<std::string> ext = suffix(text);
    // HTML pages are fetched for their links even when the accept list names
    // other suffixes only; the traversal removes them after reading them.
    bool html_to_scan = (ext == "html" || ext == "htm") && (opt.reclevel == -1 || depth < opt.reclevel);
    if (!html_to_scan && !acceptable(u.file)) {
      DEBUGP(("%s (%s) does not match acc/rej rules.\n", text.c_str(), u.file.c_str()));
      return false;
    }
  }
  if (same_kind(u.scheme, parent.scheme) && !opt.spanhosts && !c_strcaseeq(u.host, parent.host)) {
    DEBUGP(("This is not the same hostname as the parent's (%s and %s).\n", u.host.c_str(), parent.host.c_str()));
    return false;
  }
  return true;
}

// download_child_p, with the link's key in the blacklist worked out already.
bool weigh_link(const urlpos &link, const text_digest &key, const url &parent, int depth,
                const recursion_start &start, string_set &blacklist) {
  const std::string &text = link.link_url.url;
  DEBUGP(("Deciding whether to enqueue \"%s\".\n", text.c_str()));
  bool accepted = passes_link_tests(link, key, parent, depth, start.start, blacklist);
  if (accepted && opt.robots && web_scheme(link.link_url.scheme) &&
      !robots_allow(text, link.link_url, start.named)) {
    DEBUGP(("Not following %s because robots.txt forbids it.\n", text.c_str()));
    string_set_add(blacklist, key);
    accepted = false;
  }
  DEBUGP(("%s", accepted ? "Decided to load it.\n" : "Decided NOT to load it.\n"));
  return accepted;
}

// Removes a file that the traversal wanted only for its links, or that
// --delete-after asks to remove.  Only a file this run wrote is removed.
void remove_unwanted_file(const std::string &file, int dt) {
  bool delete_after = opt.deleteafter != 0;
  if (!delete_after && acceptable(file))
    return;
  if (!local_file_written_p(file, dt))
    return;
  DEBUGP(("Removing file due to %s in recursive_retrieve():\n",
          delete_after ? "--delete-after" : "recursive rejection criteria"));
  logprintf(LOG_VERBOSE, delete_after ? "Removing %s.\n" : "Removing %s since it should be rejected.\n",
            file.c_str());
  if (unlink(file.c_str()) != 0)
    logprintf(LOG_NOTQUIET, "unlink: %s\n", strerror(errno));
  register_delete_file(file);
}

// What one dequeued URL gave.
struct visit {
  std::optional<std::string> file;  // its local file, when one came back
  std::string page_url;             // the URL finally retrieved
  int dt = 0;                       // the document flags of a retrieval made now
  bool descend = false;             // its links are to be read
  document_kind kind = document_kind::HTML;  // what it is when descend is set
};

// The file an earlier retrieval of the run saved the element's URL in, as a
// visit; none when the URL is still to be retrieved.
std::optional<visit> reuse_element(const queue_element &element) {
  std::optional<std::string> reused = registered_file_of_url(element.url_text);
  if (!reused)
    return std::nullopt;
  DEBUGP(("Already downloaded \"%s\", reusing it from \"%s\".\n", element.url_text.c_str(), reused->c_str()));
  visit v;
  v.page_url = element.url_text;
  v.descend = registered_html_p(*reused) || registered_css_p(*reused);
  v.kind = registered_css_p(*reused) ? document_kind::CSS : document_kind::HTML;
  v.file = std::move(reused);
  return v;
}

// Whether a page at depth gets its links read: every link, only its inline
// resources (page requisites one or two levels past the limit), or none.
enum class descent { ALL, INLINE_ONLY, NONE };

descent depth_descent(int depth, document_kind kind) {
  // A browser needs every link of a style sheet that the page uses, however
  // deep the chain of imports goes.
  if (kind == document_kind::CSS || opt.reclevel == -1 || depth < opt.reclevel)
    return descent::ALL;
  if (opt.pagerequisites && (depth == opt.reclevel || depth == opt.reclevel + 1))
    return descent::INLINE_ONLY;
  return descent::NONE;
}

descent depth_rule(int depth, document_kind kind) {
  descent rule = depth_descent(depth, kind);
  if (rule == descent::NONE)
    DEBUGP(("Not descending further; at depth %d, max. %d.\n", depth, opt.reclevel));
  return rule;
}

// What retrieving an element gave, before the traversal weighs it.
struct retrieval_result {
  bool reused = false;  // another worker retrieved it meanwhile: nothing was retrieved now
  status_t status = RETRIEVAL_OK;
  std::optional<std::string> file;
  std::optional<std::string> redirected;
  int dt = 0;
  std::optional<std::string> page;  // a checked page's text, kept to read its links
};

// Checks the element's link under --spider, once per run: a page whose
// links will be read is kept in memory, nothing else is read, and the
// outcome goes to the run's report.
retrieval_result check_element(const queue_element &element, const url &named) {
  retrieval_result r;
  if (link_checked(element.url_text)) {
    DEBUGP(("Already checked %s.\n", element.url_text.c_str()));
    return r;
  }
  link_check check;
  check.page_kinds = DOC_CSS | (depth_descent(element.depth, document_kind::HTML) != descent::NONE ? DOC_HTML : 0);
  page_stream page = open_page_stream();
  check.page = page.get();
  r.status = retrieve_url(element.url_text, nullptr, &r.redirected,
                          element.referring_url ? element.referring_url->c_str() : nullptr, &r.dt, &named, true,
                          nullptr, &check);
  report_retrieval(element.url_text, r.status, std::nullopt);
  // A check the stop request cut short says nothing about the link.
  if (stop_requested_p())
    return r;
  if (r.status != RETRIEVAL_OK) {
    note_link_checked(element.url_text, check_failure_text(r.status, check));
    return r;
  }
  note_link_checked(element.url_text, std::nullopt);
  if (link_check_keeps(check, r.dt))
    r.page = page_text(page.get());
  return r;
}

// Retrieves the element's URL; touches nothing of the traversal, so that a
// worker may run it.
retrieval_result retrieve_element(const queue_element &element, const url &named) {
  if (checking_links())
    return check_element(element, named);
  retrieval_result r;
  // A link is retrieved alone: an FTP link must not start a recursion of its
  // own.  With several jobs, a document another worker was writing under the
  // same name may turn out to be the one wanted: it is reused, as one job
  // reuses it.
  r.status = retrieve_url(element.url_text, &r.file, &r.redirected,
                          element.referring_url ? element.referring_url->c_str() : nullptr, &r.dt,
                          &named, true, &r.reused);
  if (!r.reused)
    report_retrieval(element.url_text, r.status, r.file);
  return r;
}

// Where the start URL's redirections ended is where the traversal starts:
// a directory redirected to its "dir/" form, or a site moved to https or to
// a new version's directory, is no parent of the pages under it.
void move_start(recursion_start &start, const queue_element &element, const std::optional<std::string> &redirected) {
  if (element.depth != 0 || !redirected)
    return;
  if (std::optional<url> moved = url_parse(*redirected))
    start.start = std::move(*moved);
}

// The visit a retrieval gave: whether its links are read, weighing a
// redirection as a link of the element.
visit settle_element(const queue_element &element, retrieval_result r, recursion_start &start,
                     string_set &blacklist) {
  move_start(start, element, r.redirected);
  visit v;
  v.page_url = element.url_text;
  v.file = std::move(r.file);
  v.dt = r.dt;
  v.descend =
      (v.file || r.page) && r.status == RETRIEVAL_OK && (v.dt & DOC_RETRIEVED) && (v.dt & (DOC_HTML | DOC_CSS));
  v.kind = (v.dt & DOC_HTML) ? document_kind::HTML : document_kind::CSS;
  if (r.redirected) {
    if (v.descend) {
      if (descend_redirect_p(*r.redirected, element.url_text, element.depth, start, blacklist))
        string_set_add(blacklist, element.url_text);
      else
        v.descend = false;
    }
    // Where a checked link led was checked too, unless it is a page whose
    // links were not read here: a link naming it needs no second check.
    if (checking_links() && r.status == RETRIEVAL_OK && (v.descend || !r.page))
      note_link_checked(*r.redirected, std::nullopt);
    v.page_url = std::move(*r.redirected);
  }
  return v;
}

// What the links of one page are weighed against as they are scanned.
struct page_links {
  const url &page;           // the page they were found on
  const std::string &referer;
  int depth;                 // the page's depth
  bool inline_only;          // only its resources are wanted
  const recursion_start &start;
  string_set &blacklist;
  url_queue &queue;
};

// Enqueues the link, whose key is given, when it passes the link tests.
void enqueue_keyed_link(const urlpos &link, const text_digest &key, page_links &p) {
  bool accepted = weigh_link(link, key, p.page, p.depth, p.start, p.blacklist);
  // A link met again is checked once, but every page linking to it counts.
  if (checking_links() && (accepted || string_set_contains(p.blacklist, key)))
    note_link(link.link_url.url, p.referer);
  if (!accepted)
    return;
  url_enqueue(p.queue, link.link_url.url, p.referer, p.depth + 1);
  string_set_add(p.blacklist, key);
}

// Whether the page's links include this one at all.
bool link_wanted(const urlpos &link, const page_links &p) {
  return !link.ignore_on_download && !(p.inline_only && !link.is_inline);
}

void enqueue_link(urlpos &link, void *closure) {
  page_links &p = *static_cast<page_links *>(closure);
  if (link_wanted(link, p))
    enqueue_keyed_link(link, string_set_key(link.link_url.url), p);
}

// The page's text as its server sent it: a page this run did not write may
// be one an earlier run converted, whose links are read from the backup.
// Its name and contents; none (logged) when it cannot be read.
std::optional<std::pair<std::string, file_contents>> read_server_text(const std::string &file) {
  std::string source = server_text_file(file);
  std::optional<file_contents> contents = read_file(source);
  if (!contents) {
    logprintf(LOG_NOTQUIET, "%s: %s\n", source.c_str(), strerror(errno));
    return std::nullopt;
  }
  return std::make_pair(std::move(source), std::move(*contents));
}

std::string_view text_of(const file_contents &contents) {
  return std::string_view(contents.data ? contents.data : "", static_cast<size_t>(contents.content_size));
}

// Enqueues the links of a page that pass download_child_p, as the page is
// scanned; only its inline resources when inline_only.
void enqueue_links(const visit &v, int depth, bool inline_only, const recursion_start &start, string_set &blacklist,
                   url_queue &queue) {
  std::optional<url> page = url_parse(v.page_url);
  if (!page)
    return;
  std::string referer = referer_text(*page);
  std::optional<std::pair<std::string, file_contents>> read = read_server_text(*v.file);
  if (!read)
    return;
  const std::string &source = read->first;
  std::string_view text = text_of(read->second);
  page_links p{*page, referer, depth, inline_only, start, blacklist, queue};
  if (v.kind == document_kind::CSS) {
    map_urls_css(text, source, v.page_url, enqueue_link, &p);
    return;
  }
  if (opt.robots && robots_meta_no_follow(text))
    return;
  map_urls_html(text, source, v.page_url, nullptr, enqueue_link, &p);
}

// The links of a page, read on the worker that retrieved it outside the
// traversal's lock, so that only their weighing happens under it.
struct read_links {
  std::optional<url> page;   // none when the page's URL does not parse (no links then)
  std::vector<urlpos> links; // in document order; none when the page forbids following them
  // The blacklist's key of each link, worked out on the worker so that the
  // thread weighing the links under the traversal's lock need not hash them.
  std::vector<text_digest> keys;
};

// The blacklist's keys of the links read.
std::vector<text_digest> keys_of(const std::vector<urlpos> &links) {
  std::vector<text_digest> keys;
  keys.reserve(links.size());
  for (const urlpos &link : links)
    keys.push_back(string_set_key(link.link_url.url));
  return keys;
}

// Fills r's links (and their keys) from a page's text, named source in
// messages: one scan gives the links and the robots meta tag together.
void scan_page_links(read_links &r, std::string_view text, const std::string &source, const std::string &page_url,
                     document_kind kind) {
  if (kind == document_kind::CSS) {
    r.links = get_urls_css_text(text, source, page_url);
  } else {
    int no_follow = 0;
    r.links = get_urls_html_text(text, source, page_url, &no_follow);
    if (opt.robots && no_follow)
      r.links.clear();
  }
  r.keys = keys_of(r.links);
}

// Reads the links of the page a retrieval saved in file, as enqueue_links
// would.
read_links read_page_links(const std::string &file, const std::string &page_url, document_kind kind) {
  read_links r;
  r.page = url_parse(page_url);
  if (!r.page)
    return r;
  // Another worker may be writing the same file for another URL of it (a
  // directory and its index page): the name is held while the page is read.
  name_claim claim(url_base_filename(*r.page));
  std::optional<std::pair<std::string, file_contents>> read = read_server_text(file);
  if (!read)
    return r;
  scan_page_links(r, text_of(read->second), read->first, page_url, kind);
  return r;
}

// The links of a checked page, whose text is in memory: named by its URL.
read_links links_of_text(std::string_view text, const std::string &page_url, document_kind kind) {
  read_links r;
  r.page = url_parse(page_url);
  if (r.page)
    scan_page_links(r, text, page_url, page_url, kind);
  return r;
}

// Enqueues the links read_page_links read that pass download_child_p, as
// enqueue_links does.
void enqueue_read_links(read_links &read, int depth, bool inline_only, const recursion_start &start,
                        string_set &blacklist, url_queue &queue) {
  if (!read.page)
    return;
  std::string referer = referer_text(*read.page);
  page_links p{*read.page, referer, depth, inline_only, start, blacklist, queue};
  for (size_t i = 0; i < read.links.size(); ++i)
    if (link_wanted(read.links[i], p))
      enqueue_keyed_link(read.links[i], read.keys[i], p);
}

// The traversal of one start URL: what the loops below share.
struct traversal {
  // Its start moves under the walk's lock when the start URL redirects; its
  // named URL never changes, so workers read that one unlocked.
  recursion_start start;
  url_queue queue;
  string_set blacklist;
  status_t status = RETRIEVAL_OK;        // of the latest retrieval made
  status_t start_status = RETRIEVAL_OK;  // of the start URL's retrieval
};

bool traversal_stopped(const traversal &t) {
  return downloaded_exceeds_quota() || t.status == FILE_WRITE_FAILED || stop_requested_p();
}

// Reads the links of what the element gave (as its depth allows), or takes
// those a worker read, and removes a file the traversal wanted only for
// its links.
void handle_visit(traversal &t, const queue_element &element, const visit &v, read_links *read = nullptr) {
  descent rule = v.descend ? depth_rule(element.depth, v.kind) : descent::NONE;
  bool inline_only = rule == descent::INLINE_ONLY;
  if (rule != descent::NONE && read)
    enqueue_read_links(*read, element.depth, inline_only, t.start, t.blacklist, t.queue);
  else if (rule != descent::NONE)
    enqueue_links(v, element.depth, inline_only, t.start, t.blacklist, t.queue);
  if (v.file)
    remove_unwanted_file(*v.file, v.dt);
}

// The links of a retrieval's page, read on the worker when they will likely
// be weighed: a page whose redirection is refused is read in vain.  None
// when they will not be weighed.
std::optional<read_links> read_ahead(const queue_element &element, const retrieval_result &r) {
  if (r.reused || !(r.file || r.page) || r.status != RETRIEVAL_OK || !(r.dt & DOC_RETRIEVED) ||
      !(r.dt & (DOC_HTML | DOC_CSS)))
    return std::nullopt;
  document_kind kind = (r.dt & DOC_HTML) ? document_kind::HTML : document_kind::CSS;
  if (depth_descent(element.depth, kind) == descent::NONE)
    return std::nullopt;
  const std::string &page_url = r.redirected ? *r.redirected : element.url_text;
  if (r.page)
    return links_of_text(*r.page, page_url, kind);
  return read_page_links(*r.file, page_url, kind);
}

// Retrieves the element's URL, or reuses the file an earlier retrieval of the
// run saved it in; status is set only when a retrieval is made, and read
// receives the links of a checked page.
visit fetch_element(const queue_element &element, recursion_start &start, string_set &blacklist, status_t &status,
                    std::optional<read_links> &read) {
  if (std::optional<visit> reused = reuse_element(element))
    return std::move(*reused);
  retrieval_result r = retrieve_element(element, start.named);
  status = r.status;
  if (r.page)
    read = read_ahead(element, r);
  return settle_element(element, std::move(r), start, blacklist);
}

// One element at a time, in queue order.
void walk_in_turn(traversal &t) {
  while (!traversal_stopped(t)) {
    std::optional<queue_element> element = url_dequeue(t.queue);
    if (!element)
      break;
    std::optional<read_links> read;
    visit v = fetch_element(*element, t.start, t.blacklist, t.status, read);
    if (element->depth == 0)
      t.start_status = t.status;
    handle_visit(t, *element, v, read ? &*read : nullptr);
  }
}

// The walk shared by the workers of walk_at_once; lock guards it and the
// traversal.
struct shared_walk {
  explicit shared_walk(traversal &walked) : t(walked), workers(static_cast<size_t>(opt.jobs)) {}
  traversal &t;
  std::mutex lock;
  std::condition_variable changed;  // an element was settled, or the walk ended
  size_t in_flight = 0;             // elements taken and not yet settled
  size_t waiting = 0;               // workers waiting on changed
  int depth = 0;                    // of the elements being retrieved
  std::function<void()> worker;     // what each worker runs
  worker_group workers;             // last: started as elements wait with no worker idle
};

// The next element a worker may retrieve, taken under w.lock: it waits while
// the queue's front is of the next depth and elements of this one are still
// being retrieved, settles the elements already retrieved by the run as it
// meets them, and gives none once nothing is queued and nothing is left in
// flight (or the traversal must stop).
std::optional<queue_element> take_element(shared_walk &w, std::unique_lock<std::mutex> &hold) {
  traversal &t = w.t;
  for (;;) {
    std::optional<int> next_depth = url_queue_front_depth(t.queue);
    if (next_depth && !traversal_stopped(t) && (w.in_flight == 0 || *next_depth == w.depth)) {
      queue_element element = *url_dequeue(t.queue);
      w.depth = element.depth;
      std::optional<visit> reused = reuse_element(element);
      if (!reused)
        return element;
      log_hold messages(true);
      handle_visit(t, element, *reused);
      continue;
    }
    if (w.in_flight == 0)
      return std::nullopt;
    ++w.waiting;
    w.changed.wait(hold);
    --w.waiting;
  }
}

// Weighs what a worker retrieved, under w.lock.
void settle_retrieval(traversal &t, const queue_element &element, retrieval_result r, read_links *read) {
  log_hold messages(true);
  if (r.reused) {
    if (std::optional<visit> reused = reuse_element(element))
      handle_visit(t, element, *reused);
    return;
  }
  t.status = r.status;
  if (element.depth == 0)
    t.start_status = t.status;
  visit v = settle_element(element, std::move(r), t.start, t.blacklist);
  handle_visit(t, element, v, read);
}

// One worker of walk_at_once: takes an element, retrieves it and reads its
// links outside the lock, then weighs them and takes the next under it.  No
// thread hands work to another, so a worker with work to do never waits for
// a wake-up.
void walk_worker(shared_walk &w) {
  std::unique_lock<std::mutex> hold(w.lock);
  while (std::optional<queue_element> element = take_element(w, hold)) {
    ++w.in_flight;
    bool more_waiting = w.waiting == 0 && url_queue_front_depth(w.t.queue) == element->depth;
    hold.unlock();
    if (more_waiting)
      w.workers.add(w.worker);
    retrieval_result r;
    std::optional<read_links> read;
    {
      log_hold messages(true);
      r = retrieve_element(*element, w.t.start.named);
      read = read_ahead(*element, r);
    }
    hold.lock();
    settle_retrieval(w.t, *element, std::move(r), read ? &*read : nullptr);
    --w.in_flight;
    if (w.waiting > 0)
      w.changed.notify_all();
  }
  w.changed.notify_all();
}

// Up to opt.jobs elements of one depth at once.  Workers retrieve outside
// the lock; the links of each retrieval are weighed under it, one retrieval
// at a time, in the order the retrievals finish, and depth d + 1 starts once
// depth d is finished, so every decision sees what it sees with one job.
void walk_at_once(traversal &t) {
  shared_walk w(t);
  w.worker = [&w] { walk_worker(w); };
  if (!w.workers.add(w.worker))
    walk_worker(w);
  w.workers.join();
}

}  // namespace

int download_child_p(const urlpos &link, const url &parent, int depth, const recursion_start &start,
                     string_set &blacklist) {
  return weigh_link(link, string_set_key(link.link_url.url), parent, depth, start, blacklist);
}

int descend_redirect_p(const std::string &redirected, const std::string &original, int depth,
                       const recursion_start &start, string_set &blacklist) {
  std::optional<url> original_url = url_parse(original);
  std::optional<url> redirected_url = url_parse(redirected);
  assert(original_url && redirected_url && "both URLs were retrieved, so both parse");
  if (!original_url || !redirected_url)
    return 0;
  urlpos wrapper;
  wrapper.link_url = std::move(*redirected_url);
  int accepted = download_child_p(wrapper, *original_url, depth, start, blacklist);
  if (!accepted)
    DEBUGP(("Redirection \"%s\" failed the test.\n", redirected.c_str()));
  return accepted;
}

int res_retrieve_file(const std::string &url_text, std::optional<std::string> &file,
                      const url *named_by_user) {
  std::string robots_url = uri_merge(url_text, "/robots.txt");
  logputs(LOG_VERBOSE, "Loading robots.txt; please ignore errors.\n");
  status_t status = retrieve_url(robots_url, &file, nullptr, nullptr, nullptr, named_by_user);
  if (status != RETRIEVAL_OK || !file) {
    file.reset();
    return 0;
  }
  return 1;
}

status_t retrieve_tree(const std::string &start_url_text) {
  int error = 0;
  std::optional<url> start = url_parse(start_url_text, &error);
  if (!start) {
    logprintf(LOG_NOTQUIET, "%s: %s.\n", start_url_text.c_str(), url_error(error));
    this_retrieval() = retrieval_outcome{};
    note_failure(failure_class::generic, url_error(error));
    this_retrieval().reported = true;
    report_retrieval(start_url_text, URL_BAD, std::nullopt);
    return URL_BAD;
  }
  traversal t{recursion_start{*start, *start}, url_queue{}, make_string_set(0)};
  url_enqueue(t.queue, start->url, std::nullopt, 0);
  string_set_add(t.blacklist, start->url);

  if (opt.jobs > 1)
    walk_at_once(t);
  else
    walk_in_turn(t);
  while (url_dequeue(t.queue))
    ;

  if (downloaded_exceeds_quota())
    return QUOTA_EXCEEDED;
  if (t.status == FILE_WRITE_FAILED)
    return FILE_WRITE_FAILED;
  return t.start_status;
}
