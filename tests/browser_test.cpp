// The converted copy in a real browser: mirrors made with link conversion
// (the site of today's markup, and the Apache httpd manual), each from nginx
// over plain HTTP and over TLS, are opened from file:// in headless Chromium,
// which records every request the pages make (support/browser_requests.py,
// over the DevTools protocol).  Every request must be a file:// URL naming a
// file that exists inside the page's own mirror, and none may fail.  All the
// pages of one test are opened in one visit, to keep the browser's time down.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/ascii.h"
#include "modern_site.h"
#include "nginx_scenarios.h"
#include "nginx_server.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

const char *const chromium = "/usr/bin/chromium";
const char *const python = "/usr/bin/python3";
// The browser's whole visit, all pages together; the run is killed a little later.
constexpr int BROWSER_SECONDS = 240;

struct browser_request {
  std::string page;
  std::string url;
  std::string outcome;  // "ok", "failed:<error>", or "timeout" for a page that never settled
};

std::string file_url(const std::string &path) { return "file://" + path; }

// The local path a file:// URL reads: without query and fragment, escapes
// decoded.
std::string path_of(const std::string &url) {
  std::string path = url.substr(std::string("file://").size());
  path = path.substr(0, std::min(path.find('?'), path.find('#')));
  std::string decoded;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && c_isxdigit(path[i + 1]) && c_isxdigit(path[i + 2])) {
      decoded += static_cast<char>(std::stoi(path.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      decoded += path[i];
    }
  }
  return decoded;
}

// Opens the pages one after the other in a new profile; every request made.
std::vector<browser_request> open_in_browser(const std::vector<std::string> &pages, const std::string &scratch) {
  std::vector<std::string> args = {std::string(TUVO_SOURCE_DIR) + "/tests/support/browser_requests.py", chromium,
                                   scratch + "/profile", std::to_string(BROWSER_SECONDS)};
  for (const std::string &page : pages)
    args.push_back(file_url(page));
  program_result r = run_program(python, "python3", args, {"PATH=/usr/bin:/bin", "HOME=" + scratch},
                                 scratch, BROWSER_SECONDS + 30);
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
  std::vector<browser_request> requests;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    size_t tab1 = line.find('\t'), tab2 = line.find('\t', tab1 + 1);
    if (tab2 == std::string::npos)
      continue;
    requests.push_back({line.substr(0, tab1), line.substr(tab1 + 1, tab2 - tab1 - 1), line.substr(tab2 + 1)});
  }
  return requests;
}

// Every request stays on the disk, inside the mirror, and succeeds.
void expect_all_local_and_loaded(const std::vector<browser_request> &requests, const std::string &mirror) {
  int bad = 0;
  for (const browser_request &r : requests) {
    bool local = r.url.starts_with("file://") && path_of(r.url).starts_with(mirror + "/") &&
                 fs::is_regular_file(path_of(r.url));
    if ((!local || r.outcome != "ok") && ++bad <= 20)
      ADD_FAILURE() << r.page << " asked for " << r.url << ": " << r.outcome;
  }
  EXPECT_EQ(bad, 0) << "of " << requests.size() << " requests";
}

std::set<std::string> requested_paths(const std::vector<browser_request> &requests, const std::string &mirror) {
  std::set<std::string> paths;
  for (const browser_request &r : requests)
    if (r.url.starts_with("file://"))
      paths.insert(path_of(r.url).substr(mirror.size()));
  return paths;
}

// The requests made by the pages of one mirror.
std::vector<browser_request> requests_of(const std::vector<browser_request> &requests, const std::string &mirror) {
  std::vector<browser_request> own;
  for (const browser_request &r : requests)
    if (r.page.starts_with(file_url(mirror + "/")))
      own.push_back(r);
  return own;
}

// One mirror made for the browser: from which server, with which options.
struct mirror_row {
  const char *name;
  bool tls;
  std::vector<std::string> options;
};

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(chromium) || !fs::exists(python))
      GTEST_SKIP() << "chromium or python3 is not installed";
    for (const nginx_fixture::server *srv : {&plain_, &tls_})
      if (!srv->started())
        GTEST_SKIP() << srv->failure();
  }

  const nginx_fixture::server &server_of(const mirror_row &row) const { return row.tls ? tls_ : plain_; }

  // Mirrors start_path of the row's server into a directory of its own
  // ("http" or "https" in the scratch directory); that directory.
  std::string mirror(const mirror_row &row, const std::string &start_path) {
    const nginx_fixture::server &srv = server_of(row);
    std::string dir = plain_.scratch() + "/" + (row.tls ? "https" : "http");
    fs::create_directories(dir);
    std::string log = plain_.scratch() + "/log";
    std::vector<std::string> all = row.options;
    all.insert(all.begin(), {"-nH", "-o", log});
    all.push_back(srv.url(start_path));
    program_result r = nginx_scenarios::run_against(srv, all, dir);
    EXPECT_EQ(r.status, 0) << row.name << ": " << read_file_text(log).substr(0, 2000);
    return dir;
  }

  nginx_fixture::server plain_;
  nginx_fixture::server tls_{{.https = true}};
};

TEST_F(BrowserTest, ConvertedModernSiteLoadsWholeFromDisk) {
  const std::vector<mirror_row> rows = {
      {"http, -r -np -k", false, {"-r", "-np", "-k"}},
      {"https, -r -np -p -k", true, {"-r", "-np", "-p", "-k"}},
  };
  std::vector<std::string> mirrors, pages;
  for (const mirror_row &row : rows) {
    fs::copy(modern_site::source_dir(), server_of(row).root() + "/site", fs::copy_options::recursive);
    mirrors.push_back(mirror(row, "site/index.html"));
    for (const char *page : {"index.html", "sub/page.html", "versioned.html"})
      pages.push_back(mirrors.back() + "/site/" + page);
  }
  std::vector<browser_request> requests = open_in_browser(pages, plain_.scratch());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    std::vector<browser_request> own = requests_of(requests, mirrors[i]);
    expect_all_local_and_loaded(own, mirrors[i]);
    std::set<std::string> paths = requested_paths(own, mirrors[i]);
    for (const char *wanted : {"/site/css/main.css", "/site/css/theme.css", "/site/fonts/fixture.woff2?v=3.woff2",
                               "/site/img/hero.png", "/site/img/bg.png", "/site/img/tile.png",
                               "/site/sub/frame.html", "/site/img/frame.png", "/site/img/nested.png",
                               "/site/img/stamp.png"})
      EXPECT_TRUE(paths.count(wanted)) << "the browser never asked for " << wanted;
    // The sheet asked for with a query is read from a file whose name still
    // ends in .css, or the browser would not take it for a style sheet.
    bool versioned_sheet = false;
    for (const std::string &path : paths)
      versioned_sheet |= path.starts_with("/site/css/site") && path.ends_with(".css");
    EXPECT_TRUE(versioned_sheet) << "the style sheet linked with a query was not read from a .css file";
  }
}

TEST_F(BrowserTest, ConvertedApacheManualLoadsWholeFromDisk) {
  const std::vector<mirror_row> rows = {
      {"http, -r -l 1 -p -np -k", false, {"-r", "-l", "1", "-p", "-np", "-k"}},
      {"https, -r -l 1 -p -np -k", true, {"-r", "-l", "1", "-p", "-np", "-k"}},
  };
  std::vector<std::string> mirrors, pages;
  std::vector<size_t> page_counts;
  for (const mirror_row &row : rows) {
    if (std::string why = nginx_fixture::serve_apache_manual(server_of(row)); !why.empty())
      GTEST_SKIP() << why;
    mirrors.push_back(mirror(row, "doc/en/index.html"));
    std::vector<std::string> own;
    for (const fs::directory_entry &entry : fs::directory_iterator(mirrors.back() + "/doc/en"))
      if (entry.is_regular_file() && entry.path().extension() == ".html")
        own.push_back(entry.path().string());
    std::sort(own.begin(), own.end());
    page_counts.push_back(own.size());
    pages.insert(pages.end(), own.begin(), own.end());
  }
  std::vector<browser_request> requests = open_in_browser(pages, plain_.scratch());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_GT(page_counts[i], 20u);
    std::vector<browser_request> own = requests_of(requests, mirrors[i]);
    expect_all_local_and_loaded(own, mirrors[i]);
    EXPECT_TRUE(requested_paths(own, mirrors[i]).count("/doc/style/css/manual.css"));
    EXPECT_GT(own.size(), page_counts[i] * 3) << "each page and at least its style sheets and script";
  }
}

}  // namespace
