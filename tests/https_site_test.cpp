// A whole site mirrored over HTTPS from a real nginx that answers under two
// names (127.0.0.1 and localhost) and also listens for plain HTTP, sending
// every plain request to the same path over https with a 301.  Its pages
// link in every way a page can: relative, absolute https://, network-path
// //host:port/ (in pages and in style sheets, url() and @import), a plain
// http:// link that nginx redirects, a path robots.txt forbids, an image on
// the second name, and references a browser cleans up (tabs and newlines
// inside, a backslash, character references).  Each run must leave exactly
// the expected files, byte for byte: the served text, or with -k the served
// text with exactly the expected links rewritten.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "modern_site.h"
#include "nginx_scenarios.h"
#include "nginx_server.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

// Which runs leave a file behind.
enum kept : unsigned {
  RECURSIVE = 1,   // -r from the home page
  NO_PARENT = 2,   // -r -np from the home page
  REQUISITES = 4,  // -p -H from the home page
};

// One served file.  In its text (and in the links of conversions), {P}
// stands for the https port and {Q} for the plain HTTP port, {A} for the
// first name and {B} for the second.
struct site_file {
  const char *host;  // "{A}" or "{B}": the name the runs reach it under
  const char *path;  // below the document root (the same root for both names)
  const char *text;
  unsigned kept_by;
};

const std::vector<site_file> site = {
    {"{A}", "robots.txt", "User-agent: *\nDisallow: /site/private/\n", RECURSIVE | NO_PARENT | REQUISITES},
    {"{B}", "robots.txt", "User-agent: *\nDisallow: /site/private/\n", REQUISITES},
    {"{A}", "site/index.html",
     "<!DOCTYPE html>\n"
     "<html><head><meta charset=\"utf-8\"><title>Home</title>\n"
     "<link rel=\"stylesheet\" href=\"css/site.css\">\n"
     "</head><body>\n"
     "<a href=\"about.html\">relative</a>\n"
     "<a href=\"https://{A}:{P}/site/news/\">absolute</a>\n"
     "<a href=\"//{A}:{P}/site/contact.html\">network-path</a>\n"
     "<a href=\"http://{A}:{Q}/site/legacy.html\">plain http</a>\n"
     "<a href=\"private/secret.html\">forbidden</a>\n"
     "<a href=\"/other/page.html\">above the start</a>\n"
     "<img src=\"https://{B}:{P}/img/logo.png\" alt=\"logo\">\n"
     "<a href=\"//{B}:{P}/site/about.html\">the other name</a>\n"
     "<a href=\"glo\tss\nary.html\">tab and newline</a>\n"
     "<img src=\"img\\badge.png\" alt=\"backslash\">\n"
     "<img src=\"img&sol;star.png\" alt=\"named reference\">\n"
     "<div style=\"background:url(&quot;img/quote.png&quot;)\">quoted</div>\n"
     "<a href=\"&#x263A;.html\">numeric reference</a>\n"
     "</body></html>\n",
     RECURSIVE | NO_PARENT | REQUISITES},
    {"{A}", "site/css/site.css",
     "@import \"//{A}:{P}/site/css/theme.css\";\n"
     "body { background: url(//{A}:{P}/site/img/bg.png) }\n"
     ".logo { background-image: url(\"../img/dot.png\") }\n",
     RECURSIVE | NO_PARENT | REQUISITES},
    {"{A}", "site/css/theme.css",
     "h1 { background: url(https://{A}:{P}/site/img/h1.png) }\n"
     "footer { background: url(//{B}:{P}/img/tile.png) }\n",
     RECURSIVE | NO_PARENT | REQUISITES},
    {"{A}", "site/img/bg.png", "bg\n", RECURSIVE | NO_PARENT | REQUISITES},
    {"{A}", "site/img/dot.png", "dot\n", RECURSIVE | NO_PARENT | REQUISITES},
    {"{A}", "site/img/h1.png", "h1\n", RECURSIVE | NO_PARENT | REQUISITES},
    {"{A}", "site/img/badge.png", "badge\n", RECURSIVE | NO_PARENT | REQUISITES},
    {"{A}", "site/img/star.png", "star\n", RECURSIVE | NO_PARENT | REQUISITES},
    {"{A}", "site/img/quote.png", "quote\n", RECURSIVE | NO_PARENT | REQUISITES},
    {"{B}", "img/logo.png", "logo\n", REQUISITES},
    {"{B}", "img/tile.png", "tile\n", REQUISITES},
    {"{A}", "site/about.html",
     "<!DOCTYPE html>\n"
     "<html><head><link rel=\"stylesheet\" href=\"//{A}:{P}/site/css/site.css\"></head>\n"
     "<body><img src=\"img/photo.png\" alt=\"photo\"><a href=\"index.html\">home</a></body></html>\n",
     RECURSIVE | NO_PARENT},
    {"{A}", "site/img/photo.png", "photo\n", RECURSIVE | NO_PARENT},
    {"{A}", "site/news/index.html",
     "<!DOCTYPE html>\n"
     "<html><body><img src=\"//{A}:{P}/site/img/news.png\" alt=\"news\"><a href=\"../about.html\">about</a>\n"
     "<a href=\"https://{A}:{P}/site/index.html\">home</a></body></html>\n",
     RECURSIVE | NO_PARENT},
    {"{A}", "site/img/news.png", "news\n", RECURSIVE | NO_PARENT},
    {"{A}", "site/contact.html", "<!DOCTYPE html>\n<html><body><a href=\"index.html\">home</a></body></html>\n",
     RECURSIVE | NO_PARENT},
    {"{A}", "site/legacy.html",
     "<!DOCTYPE html>\n<html><body><img src=\"img/legacy.png\" alt=\"legacy\"></body></html>\n",
     RECURSIVE | NO_PARENT},
    {"{A}", "site/img/legacy.png", "legacy\n", RECURSIVE | NO_PARENT},
    {"{A}", "site/glossary.html", "<!DOCTYPE html>\n<p>glossary</p>\n", RECURSIVE | NO_PARENT},
    {"{A}", "site/\u263A.html", "<!DOCTYPE html>\n<p>smile</p>\n", RECURSIVE | NO_PARENT},
    {"{A}", "site/private/secret.html", "<!DOCTYPE html>\n<p>secret</p>\n", 0},
    {"{A}", "other/page.html", "<!DOCTYPE html>\n<html><body><a href=\"../site/index.html\">site</a></body></html>\n",
     RECURSIVE},
};

// How -k rewrites one link of one file: its text as served, and as each
// converting run leaves it (null where that run does not keep the file).
struct link_change {
  const char *path;  // the file's path, as in site
  const char *from;
  const char *recursive;   // -r -k
  const char *no_parent;   // -r -np -k
  const char *requisites;  // -p -H -k
};

const std::vector<link_change> conversions = {
    // Links to files on the disk point at them relatively; links to files
    // that stayed on the server are made complete (or kept when they were).
    {"site/index.html", "\"about.html\"", "\"about.html\"", "\"about.html\"",
     "\"https://{A}:{P}/site/about.html\""},
    {"site/index.html", "\"https://{A}:{P}/site/news/\"", "\"news/index.html\"", "\"news/index.html\"",
     "\"https://{A}:{P}/site/news/\""},
    {"site/index.html", "\"//{A}:{P}/site/contact.html\"", "\"contact.html\"", "\"contact.html\"",
     "\"https://{A}:{P}/site/contact.html\""},
    {"site/index.html", "\"http://{A}:{Q}/site/legacy.html\"", "\"legacy.html\"", "\"legacy.html\"",
     "\"http://{A}:{Q}/site/legacy.html\""},
    {"site/index.html", "\"private/secret.html\"", "\"https://{A}:{P}/site/private/secret.html\"",
     "\"https://{A}:{P}/site/private/secret.html\"", "\"https://{A}:{P}/site/private/secret.html\""},
    {"site/index.html", "\"/other/page.html\"", "\"../other/page.html\"", "\"https://{A}:{P}/other/page.html\"",
     "\"https://{A}:{P}/other/page.html\""},
    {"site/index.html", "\"https://{B}:{P}/img/logo.png\"", "\"https://{B}:{P}/img/logo.png\"",
     "\"https://{B}:{P}/img/logo.png\"", "\"../../{B}:{P}/img/logo.png\""},
    {"site/index.html", "\"//{B}:{P}/site/about.html\"", "\"https://{B}:{P}/site/about.html\"",
     "\"https://{B}:{P}/site/about.html\"", "\"https://{B}:{P}/site/about.html\""},
    {"site/index.html", "\"glo\tss\nary.html\"", "\"glossary.html\"", "\"glossary.html\"",
     "\"https://{A}:{P}/site/glossary.html\""},
    {"site/index.html", "\"img\\badge.png\"", "\"img/badge.png\"", "\"img/badge.png\"", "\"img/badge.png\""},
    {"site/index.html", "\"img&sol;star.png\"", "\"img/star.png\"", "\"img/star.png\"", "\"img/star.png\""},
    {"site/index.html", "\"&#x263A;.html\"", "\"\u263A.html\"", "\"\u263A.html\"",
     "\"https://{A}:{P}/site/%E2%98%BA.html\""},
    {"site/css/site.css", "\"//{A}:{P}/site/css/theme.css\"", "\"theme.css\"", "\"theme.css\"", "\"theme.css\""},
    {"site/css/site.css", "url(//{A}:{P}/site/img/bg.png)", "url(../img/bg.png)", "url(../img/bg.png)",
     "url(../img/bg.png)"},
    {"site/css/theme.css", "url(https://{A}:{P}/site/img/h1.png)", "url(../img/h1.png)", "url(../img/h1.png)",
     "url(../img/h1.png)"},
    {"site/css/theme.css", "url(//{B}:{P}/img/tile.png)", "url(https://{B}:{P}/img/tile.png)",
     "url(https://{B}:{P}/img/tile.png)", "url(../../../{B}:{P}/img/tile.png)"},
    {"site/about.html", "\"//{A}:{P}/site/css/site.css\"", "\"css/site.css\"", "\"css/site.css\"", nullptr},
    {"site/news/index.html", "\"//{A}:{P}/site/img/news.png\"", "\"../img/news.png\"", "\"../img/news.png\"",
     nullptr},
    {"site/news/index.html", "\"https://{A}:{P}/site/index.html\"", "\"../index.html\"", "\"../index.html\"",
     nullptr},
};

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

struct run_row {
  const char *name;
  std::vector<std::string> options;
  bool from_plain_http;  // started at the plain HTTP address, redirected to https
  kept files;            // which files it leaves
  bool converted;        // with -k: links rewritten
  std::set<std::string> robots;  // the sites ("scheme://host:port") asked for robots.txt
};

// Every expected file is there with its text, and nothing else is.
void expect_tree(const std::map<std::string, std::string> &expected, const std::map<std::string, std::string> &found) {
  for (const auto &[name, text] : expected) {
    auto it = found.find(name);
    if (it == found.end())
      ADD_FAILURE() << "missing: " << name;
    else
      EXPECT_EQ(it->second, text) << name;
  }
  for (const auto &[name, text] : found)
    EXPECT_TRUE(expected.count(name)) << "not expected: " << name;
}

class HttpsSite : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!srv_.started())
      GTEST_SKIP() << srv_.failure();
    for (const site_file &f : site) {
      std::string path = srv_.root() + "/" + f.path;
      fs::create_directories(fs::path(path).parent_path());
      write_file_text(path, fill(f.text));
    }
  }

  std::string fill(const std::string &text) const {
    std::string filled = replace_all(text, "{P}", std::to_string(srv_.port()));
    filled = replace_all(filled, "{Q}", std::to_string(srv_.redirect_port()));
    filled = replace_all(filled, "{A}", "127.0.0.1");
    return replace_all(filled, "{B}", "localhost");
  }

  // The local name of a served file: its host directory (name and port), then its path.
  std::string local_name(const site_file &f) const { return fill(std::string(f.host) + ":{P}/" + f.path); }

  // The files a run must leave: the served text, with -k the expected links rewritten.
  std::map<std::string, std::string> expected_tree(const run_row &row) const {
    std::map<std::string, std::string> tree;
    for (const site_file &f : site) {
      if (!(f.kept_by & row.files))
        continue;
      std::string text = f.text;
      for (const link_change &c : conversions) {
        const char *to = row.files == RECURSIVE ? c.recursive : row.files == NO_PARENT ? c.no_parent : c.requisites;
        if (row.converted && to && std::string(c.path) == f.path && std::string(c.from) != to)
          text = modern_site::replace_once(text, c.from, to);
      }
      tree[local_name(f)] = fill(text);
    }
    return tree;
  }

  std::string start_url(bool plain_http) const {
    return plain_http ? "http://127.0.0.1:" + std::to_string(srv_.redirect_port()) + "/site/index.html"
                      : srv_.url("site/index.html");
  }

  nginx_fixture::server srv_{{.https = true, .plain_redirect = true}};
};

TEST_F(HttpsSite, MirrorHoldsExactlyTheExpectedFiles) {
  // robots.txt is asked for per scheme, host and port: the plain address's
  // too (nginx redirects it), the second name's only when it is spanned to.
  const std::set<std::string> followed = {"https://{A}:{P}", "http://{A}:{Q}"};
  const std::set<std::string> spanned = {"https://{A}:{P}", "https://{B}:{P}"};
  const std::vector<run_row> rows = {
      {"-r", {"-r"}, false, RECURSIVE, false, followed},
      {"-r -k", {"-r", "-k"}, false, RECURSIVE, true, followed},
      {"-r -np -k", {"-r", "-np", "-k"}, false, NO_PARENT, true, followed},
      {"-r -np -k from the plain http address", {"-r", "-np", "-k"}, true, NO_PARENT, true, followed},
      {"-p -H", {"-p", "-H"}, false, REQUISITES, false, spanned},
      {"-p -H -k", {"-p", "-H", "-k"}, false, REQUISITES, true, spanned},
  };
  for (const run_row &row : rows) {
    SCOPED_TRACE(row.name);
    std::string work = make_temp_dir("https-site");
    size_t before = srv_.requests().size();
    std::vector<std::string> args = row.options;
    args.push_back(start_url(row.from_plain_http));
    program_result run = nginx_scenarios::run_against(srv_, args, work);
    EXPECT_EQ(run.status, 0) << run.err.substr(0, 3000);
    expect_tree(expected_tree(row), tree_files(work));

    std::vector<nginx_fixture::request> seen = srv_.requests();
    std::set<std::string> robots;
    for (size_t i = before; i < seen.size(); ++i) {
      const nginx_fixture::request &r = seen[i];
      std::string site = (r.https ? "https://" : "http://") + r.host + ":" + std::to_string(r.port);
      EXPECT_TRUE(r.status == 200 || (r.status == 301 && !r.https)) << site << r.uri << " answered " << r.status;
      EXPECT_FALSE(r.uri.starts_with("/site/private/")) << "robots.txt forbids " << r.uri;
      if (r.uri == "/robots.txt")
        robots.insert(site);
    }
    std::set<std::string> expected_robots;
    for (const std::string &site : row.robots)
      expected_robots.insert(fill(site));
    EXPECT_EQ(robots, expected_robots);
    fs::remove_all(work);
  }
}

}  // namespace
