// A site built the way pages are built today (tests/modern_site: srcset
// candidates, picture, media elements, an iframe, style sheets importing
// each other, a font, background images in style elements and attributes,
// a nested page reached with ../, a style sheet linked with a query),
// mirrored from a real nginx with -p -k and with -r -np -k: the exact set
// of requests, and the exact bytes of every file left behind after
// conversion.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "modern_site.h"
#include "nginx_scenarios.h"
#include "nginx_server.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

// What -p fetches for index.html: the page, its requisites, the frame's
// requisites and the style sheets' chain (imports, the font, backgrounds).
const std::set<std::string> requisites = {
    "/robots.txt",
    "/site/index.html",
    "/site/css/main.css",
    "/site/css/theme.css",
    "/site/fonts/fixture.woff2?v=3",
    "/site/img/badge.svg",
    "/site/img/bg.png",
    "/site/img/diagram.svg",
    "/site/img/frame.png",
    "/site/img/h1.png",
    "/site/img/hero.png",
    "/site/img/icon.png",
    "/site/img/photo-480.png",
    "/site/img/photo-960.png",
    "/site/img/photo.png",
    "/site/img/photo@2x.png",
    "/site/img/poster.png",
    "/site/img/tile.png",
    "/site/media/clip.vtt",
    "/site/media/clip.webm",
    "/site/media/sound.wav",
    "/site/sub/frame.html",
};

// The pages -r -np adds: the nested page and its image, and the page whose
// style sheet is asked for with a query, with the sheet and its image.
const std::set<std::string> pages_below = {
    "/site/sub/page.html", "/site/img/nested.png", "/site/versioned.html", "/site/css/site.css?v=7",
    "/site/img/stamp.png",
};

// The local name of a requisite asked for with a query (the font, the
// versioned sheet) ends in its extension again, since a browser reading it
// from the disk goes by the extension; links to it escape the "?", which a
// browser would take for the start of a query.
std::string local_name(const std::string &source) {
  size_t query = source.find('?');
  if (query == std::string::npos)
    return source;
  size_t dot = source.rfind('.', query);
  return source + source.substr(dot, query - dot);
}

// The fixture's files as conversion must leave them: every link to a file
// that was retrieved is relative (so unchanged where it was), the links to
// requisites with a query naming their local files, the CSS escape in
// theme.css written out, and each link to a page that was not retrieved
// made complete.
std::map<std::string, std::string> expected_files(const std::set<std::string> &paths, const std::string &server) {
  std::map<std::string, std::string> files;
  for (const std::string &path : paths) {
    if (path == "/robots.txt")
      continue;
    std::string source = path.substr(std::string("/site/").size());
    std::string text = read_file_text(modern_site::source_dir() + "/" + source.substr(0, source.find('?')));
    if (source == "css/main.css")
      text = modern_site::replace_once(text, "fixture.woff2?v=3#iefix", "fixture.woff2%3Fv=3.woff2#iefix");
    if (source == "css/theme.css")
      text = modern_site::replace_once(text, "h\\31 .png", "h1.png");
    if (source == "versioned.html")
      text = modern_site::replace_once(text, "\"css/site.css?v=7\"", "\"css/site.css%3Fv=7.css\"");
    if (source == "index.html") {
      for (const char *page : {"sub/page.html", "versioned.html"})
        if (!paths.count(std::string("/site/") + page))
          text = modern_site::replace_once(text, std::string("\"") + page + "\"",
                                           "\"" + server + "site/" + page + "\"");
    }
    files["site/" + local_name(source)] = text;
  }
  return files;
}

class ModernSite : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!srv_.started())
      GTEST_SKIP() << srv_.failure();
    fs::copy(modern_site::source_dir(), srv_.root() + "/site", fs::copy_options::recursive);
    mirror_ = srv_.scratch() + "/mirror";
    fs::create_directories(mirror_);
  }

  // Runs the program with args and the start page; the requests nginx saw,
  // as path and query.
  std::multiset<std::string> mirror(std::vector<std::string> args) {
    std::string log = srv_.scratch() + "/log";
    args.insert(args.end(), {"-nH", "-o", log, srv_.url("site/index.html")});
    program_result r = nginx_scenarios::run_tuvo(args, mirror_);
    EXPECT_EQ(r.status, 0) << read_file_text(log);
    std::multiset<std::string> seen;
    for (const nginx_fixture::request &request : srv_.requests())
      seen.insert(request.uri + (request.query.empty() ? "" : "?" + request.query));
    return seen;
  }

  nginx_fixture::server srv_;
  std::string mirror_;
};

TEST_F(ModernSite, PageRequisitesFetchTheWholeChainOnceAndConvertIt) {
  std::multiset<std::string> seen = mirror({"-p", "-k"});
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), requisites);
  EXPECT_EQ(seen.size(), requisites.size()) << "each file is asked for once";
  EXPECT_EQ(tree_files(mirror_), expected_files(requisites, srv_.url("")));
}

TEST_F(ModernSite, RecursionBelowTheStartFollowsThePagesAndNotTheOtherHost) {
  std::set<std::string> expected = requisites;
  expected.insert(pages_below.begin(), pages_below.end());
  std::multiset<std::string> seen = mirror({"-r", "-np", "-k"});
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), expected);
  EXPECT_EQ(seen.size(), expected.size()) << "each file is asked for once";
  EXPECT_EQ(tree_files(mirror_), expected_files(expected, srv_.url("")));
}

TEST_F(ModernSite, AtTheLastLevelAStyleSheetStillBringsItsChain) {
  std::multiset<std::string> seen = mirror({"-r", "-l", "1", "-np"});
  EXPECT_TRUE(seen.count("/site/css/main.css")) << "the page's own sheet, at the last level";
  EXPECT_TRUE(seen.count("/site/css/theme.css") && seen.count("/site/fonts/fixture.woff2?v=3") &&
              seen.count("/site/img/h1.png"))
      << "the chain below it, past the last level";
  EXPECT_TRUE(seen.count("/site/sub/page.html"));
  EXPECT_FALSE(seen.count("/site/img/nested.png")) << "a page at the last level is not descended into";
}

}  // namespace
