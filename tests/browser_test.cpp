// The converted copy in a real browser: mirrors made with link conversion
// (the site of today's markup, and the Apache httpd manual) are opened from
// file:// in headless Chromium, which records every request the pages make
// (support/browser_requests.py, over the DevTools protocol).  Every request
// must be a file:// URL naming a file that exists, and none may fail.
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

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(chromium) || !fs::exists(python))
      GTEST_SKIP() << "chromium or python3 is not installed";
    if (!srv_.started())
      GTEST_SKIP() << srv_.failure();
    mirror_ = srv_.scratch() + "/mirror";
    fs::create_directories(mirror_);
  }

  void mirror(const std::vector<std::string> &args) {
    std::string log = srv_.scratch() + "/log";
    std::vector<std::string> all = args;
    all.insert(all.begin(), {"-nH", "-o", log});
    program_result r = nginx_scenarios::run_tuvo(all, mirror_);
    ASSERT_EQ(r.status, 0) << read_file_text(log).substr(0, 2000);
  }

  nginx_fixture::server srv_;
  std::string mirror_;
};

TEST_F(BrowserTest, ConvertedModernSiteLoadsWholeFromDisk) {
  fs::copy(modern_site::source_dir(), srv_.root() + "/site", fs::copy_options::recursive);
  mirror({"-r", "-np", "-k", srv_.url("site/index.html")});
  std::vector<browser_request> requests =
      open_in_browser({mirror_ + "/site/index.html", mirror_ + "/site/sub/page.html"}, srv_.scratch());
  expect_all_local_and_loaded(requests, mirror_);
  std::set<std::string> paths = requested_paths(requests, mirror_);
  for (const char *wanted : {"/site/css/main.css", "/site/css/theme.css", "/site/fonts/fixture.woff2?v=3",
                             "/site/img/hero.png", "/site/img/bg.png", "/site/img/tile.png",
                             "/site/sub/frame.html", "/site/img/frame.png", "/site/img/nested.png"})
    EXPECT_TRUE(paths.count(wanted)) << "the browser never asked for " << wanted;
}

TEST_F(BrowserTest, ConvertedApacheManualLoadsWholeFromDisk) {
  if (std::string why = nginx_fixture::serve_apache_manual(srv_); !why.empty())
    GTEST_SKIP() << why;
  mirror({"-r", "-l", "1", "-p", "-np", "-k", srv_.url("doc/en/index.html")});
  std::vector<std::string> pages;
  for (const fs::directory_entry &entry : fs::directory_iterator(mirror_ + "/doc/en"))
    if (entry.is_regular_file() && entry.path().extension() == ".html")
      pages.push_back(entry.path().string());
  std::sort(pages.begin(), pages.end());
  ASSERT_GT(pages.size(), 20u);
  std::vector<browser_request> requests = open_in_browser(pages, srv_.scratch());
  expect_all_local_and_loaded(requests, mirror_);
  std::set<std::string> paths = requested_paths(requests, mirror_);
  EXPECT_TRUE(paths.count("/doc/style/css/manual.css"));
  EXPECT_GT(requests.size(), pages.size() * 3) << "each page and at least its style sheets and script";
}

}  // namespace
