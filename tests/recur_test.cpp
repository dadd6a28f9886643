// Recursive retrieval from the outside: small sites served by the scripted
// server, the requests compared in order, the files left behind checked.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>

#include "app/recur.h"
#include "app/settings.h"
#include "ftp_script_server.h"
#include "run_program.h"
#include "script_server.h"
#include "test_certificates.h"
#include "test_util.h"
#include "tls_front.h"

namespace {

using namespace script;
namespace fs = std::filesystem;

// A small site: path -> response bytes.
using site = std::map<std::string, std::string>;

std::string served(const std::string &type, const std::string &body) {
  return "HTTP/1.0 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}
std::string html(const std::string &body) { return served("text/html", body); }
std::string gif() { return served("image/gif", "GIF89a"); }
const std::string not_found = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";

// The scripts that answer the paths in `order` from the site, one connection
// each; a path the site lacks gets a 404.
script_list serve_in_order(const site &pages, const std::vector<std::string> &order) {
  script_list scripts;
  for (const std::string &path : order) {
    auto page = pages.find(path);
    scripts.push_back({expect_head(), send_bytes(page == pages.end() ? not_found : page->second), close_conn()});
  }
  return scripts;
}

// The request targets the server saw, in order.
std::vector<std::string> targets(server &srv) {
  std::vector<std::string> seen;
  for (const head_record &head : srv.heads()) {
    std::string line = head.bytes.substr(0, head.bytes.find("\r\n"));
    size_t start = line.find(' ') + 1;
    seen.push_back(line.substr(start, line.rfind(' ') - start));
  }
  return seen;
}

class RecurTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir("recur"); }
  void TearDown() override { fs::remove_all(dir_); }

  program_result run(std::vector<std::string> args) {
    args.insert(args.begin(), {"-t", "1", "-nH"});
    return run_program(TUVO_BINARY, "tuvo", args, {"HOME=" + dir_}, dir_, 60);
  }
  std::string base(const server &srv) { return "http://127.0.0.1:" + std::to_string(srv.port()); }
  std::string file(const std::string &name) { return read_file_text(dir_ + "/" + name); }
  bool exists(const std::string &name) { return fs::exists(dir_ + "/" + name); }

  std::string dir_;
};

const site tree = {
    {"/", html("<a href=a.html>a</a> <a href=\"b.html\">b</a> <a href=a.html>again</a>")},
    {"/a.html", html("<a href=c.html>c</a> <a href=/>home</a>")},
    {"/b.html", html("<a href=d.html>d</a>")},
    {"/c.html", html("<a href=e.html>e</a>")},
    {"/d.html", html("leaf")},
    {"/e.html", html("leaf")},
};

TEST_F(RecurTest, BreadthFirstToTheDepthAsked) {
  struct Row {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> order;
  } rows[] = {
      {"one level", {"-l", "1"}, {"/", "/robots.txt", "/a.html", "/b.html"}},
      {"two levels", {"-l", "2"}, {"/", "/robots.txt", "/a.html", "/b.html", "/c.html", "/d.html"}},
      {"unlimited", {"-l", "inf"}, {"/", "/robots.txt", "/a.html", "/b.html", "/c.html", "/d.html", "/e.html"}},
  };
  for (Row &row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    server srv(serve_in_order(tree, row.order));
    row.args.insert(row.args.begin(), "-r");
    row.args.push_back(base(srv) + "/");
    program_result r = run(row.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(targets(srv), row.order);
    EXPECT_EQ(file("a.html"), "<a href=c.html>c</a> <a href=/>home</a>");
  }
}

TEST_F(RecurTest, PagesTravelOverTheKeptAliveConnection) {
  auto kept = [](std::string response) { return response.insert(response.find("\r\n") + 2, "Connection: Keep-Alive\r\n"); };
  // An error response closes its connection, so the robots file is found.
  site pages = tree;
  pages["/robots.txt"] = served("text/plain", "User-agent: *\nDisallow:\n");
  std::vector<std::string> order = {"/", "/robots.txt", "/a.html", "/b.html", "/c.html", "/d.html"};
  std::vector<step> one_connection;
  for (const std::string &path : order) {
    one_connection.push_back(expect_head());
    one_connection.push_back(send_bytes(kept(pages.at(path))));
  }
  server srv({one_connection});
  program_result r = run({"-r", "-l", "2", base(srv) + "/"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(targets(srv), order);
  EXPECT_EQ(srv.accepted(), 1);
}

TEST_F(RecurTest, NoParentComparesDirectoriesAsCharacterPrefixes) {
  site pages = {
      {"/a/b/", html("<a href=/a/c.html>up</a><a href=c/d.html>down</a><a href=/a/bc/x.html>prefix</a>")},
      {"/a/b/c/d.html", html("")},
      {"/a/bc/x.html", html("")},
  };
  std::vector<std::string> order = {"/a/b/", "/robots.txt", "/a/b/c/d.html", "/a/bc/x.html"};
  server srv(serve_in_order(pages, order));
  program_result r = run({"-r", "-np", base(srv) + "/a/b/"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(targets(srv), order);
}

// Links that must not be followed point at port 1 of the loopback address:
// a fault would show as a refused connection in the log, never as traffic
// anywhere else.  The https link of the same host is followed (and refused
// at that port), since http and https of one host are one site.
TEST_F(RecurTest, OnlyWebLinksOfTheSameHostAreFollowed) {
  site pages = {
      {"/", html("<a href=https://127.0.0.1:1/secure.html>s</a><a href=http://localhost:1/other.html>o</a>"
                 "<a href=ftp://127.0.0.1:1/f.txt>f</a><a href=mailto:x@y>m</a><a href=/same.html>same</a>")},
      {"/same.html", html("")},
  };
  std::vector<std::string> order = {"/", "/robots.txt", "/same.html"};
  server srv(serve_in_order(pages, order));
  program_result r = run({"-r", "-d", base(srv) + "/"});
  EXPECT_EQ(r.status, 4) << r.err;  // the refused https link
  EXPECT_EQ(targets(srv), order);
  EXPECT_NE(r.err.find("Deciding whether to enqueue \"https://127.0.0.1:1/secure.html\".\n"
                       "Loading robots.txt; please ignore errors.\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Enqueuing https://127.0.0.1:1/secure.html at depth 1\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("This is not the same hostname as the parent's (localhost and 127.0.0.1).\n"),
            std::string::npos);
  EXPECT_NE(r.err.find("Deciding whether to enqueue \"ftp://127.0.0.1:1/f.txt\".\n"
                       "Not following non-HTTP schemes.\n"),
            std::string::npos);
}

TEST_F(RecurTest, FollowFtpRetrievesFtpLinksOfAPage) {
  using namespace ftpscript;
  ftpscript::server ftp({then(login(), {expect(), reply("250 CWD ok\r\n"), expect(), passive(), expect(),
                                        reply("150 go\r\n"), data("ftp bytes"), reply("226 Transfer complete\r\n")})});
  std::string link = "ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/pub/f.txt";
  site pages = {{"/", html("<a href=\"" + link + "\">f</a>")}};
  script::server srv(serve_in_order(pages, {"/", "/robots.txt"}));
  program_result r = run({"-r", "--follow-ftp", "--passive-ftp", base(srv) + "/"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ftp.commands(0).back(), "RETR f.txt");
  EXPECT_EQ(file("pub/f.txt"), "ftp bytes");

  script::server again(serve_in_order(pages, {"/", "/robots.txt"}));
  r = run({"-r", "-d", base(again) + "/"});
  EXPECT_NE(r.err.find("Not following non-HTTP schemes.\n"), std::string::npos) << "FTP links need --follow-ftp";
}

TEST_F(RecurTest, RelativeOnlyFollowsLinksWithoutSchemeOrLeadingSlash) {
  site pages = {{"/d/", html("<a href=a.html>a</a><a href=/d/b.html>b</a>")}, {"/d/a.html", html("")}};
  std::vector<std::string> order = {"/d/", "/robots.txt", "/d/a.html"};
  server srv(serve_in_order(pages, order));
  program_result r = run({"-r", "-L", base(srv) + "/d/"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(targets(srv), order);
}

TEST_F(RecurTest, OtherHostsUnderSpanHostsAndTheDomainLists) {
  struct Row {
    const char *name;
    std::vector<std::string> args;
    bool other_host_visited;
  } rows[] = {
      {"span hosts", {"-H"}, true},
      {"span hosts, domain excluded", {"-H", "--exclude-domains=localhost"}, false},
      {"span hosts, domain not accepted", {"-H", "-D", "example.test"}, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    server other({{expect_head(), send_bytes(not_found), close_conn()}, {expect_head(), send_bytes(html("")), close_conn()}},
                 std::chrono::seconds(5));
    site pages = {{"/", html("<a href=http://localhost:" + std::to_string(other.port()) + "/x.html>x</a>")}};
    server srv(serve_in_order(pages, {"/", "/robots.txt"}));
    std::vector<std::string> args = {"-r", "-l", "1"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    args.push_back(base(srv) + "/");
    program_result r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> expected;
    if (row.other_host_visited)
      expected = {"/robots.txt", "/x.html"};
    EXPECT_EQ(targets(other), expected);
  }
}

TEST_F(RecurTest, AcceptListFetchesPagesForTheirLinksThenRemovesThem) {
  site pages = {
      {"/", html("<img src=a.gif><a href=page.html>p</a><a href=notes.txt>n</a>")},
      {"/a.gif", gif()},
      {"/page.html", html("<img src=b.gif>")},
      {"/b.gif", gif()},
  };
  std::vector<std::string> order = {"/", "/robots.txt", "/a.gif", "/page.html", "/b.gif"};
  server srv(serve_in_order(pages, order));
  program_result r = run({"-r", "-A", "gif", base(srv) + "/"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(targets(srv), order);
  EXPECT_TRUE(exists("a.gif"));
  EXPECT_TRUE(exists("b.gif"));
  EXPECT_FALSE(exists("page.html"));
  EXPECT_FALSE(exists("index.html"));
  EXPECT_NE(r.err.find("Removing page.html since it should be rejected.\n"), std::string::npos) << r.err;
}

TEST_F(RecurTest, RejectedPageKeptWhenThisRunDidNotWriteIt) {
  write_file_text(dir_ + "/page.html", "<img src=b.gif>");
  site pages = {{"/", html("<a href=page.html>p</a>")}, {"/b.gif", gif()}};
  std::vector<std::string> order = {"/", "/robots.txt", "/b.gif"};
  server srv(serve_in_order(pages, order));
  program_result r = run({"-r", "-nc", "-A", "gif", base(srv) + "/"});
  EXPECT_EQ(targets(srv), order);
  EXPECT_EQ(file("page.html"), "<img src=b.gif>") << "no-clobber kept the page, so it is not this run's to delete";
  EXPECT_TRUE(exists("b.gif"));
}

TEST_F(RecurTest, DirectoryListsIncludeAndExclude) {
  site pages = {
      {"/", html("<a href=/in/a.html>i</a><a href=/out/b.html>o</a><a href=/in/skip/c.html>s</a>")},
      {"/in/a.html", html("")},
  };
  std::vector<std::string> order = {"/", "/robots.txt", "/in/a.html"};
  server srv(serve_in_order(pages, order));
  program_result r = run({"-r", "-I", "/in", "-X", "/in/skip", base(srv) + "/"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(targets(srv), order);
}

TEST_F(RecurTest, PageRequisitesAtTheLastLevelAndInsideFrames) {
  site pages = {
      {"/", html("<a href=page.html>p</a><img src=i.gif>")},
      {"/page.html", html("<a href=far.html>f</a><img src=p.gif><iframe src=frame.html></iframe>")},
      {"/i.gif", gif()},
      {"/p.gif", gif()},
      {"/frame.html", html("<img src=fi.gif><a href=far2.html>f</a><iframe src=deep.html></iframe>")},
      {"/fi.gif", gif()},
      {"/deep.html", html("<img src=deep.gif>")},
  };
  // The inner frame is itself an inline resource of the frame: fetched, but
  // three levels down nothing more is read from it.
  std::vector<std::string> order = {"/",      "/robots.txt", "/page.html", "/i.gif",
                                    "/p.gif", "/frame.html", "/fi.gif",    "/deep.html"};
  server srv(serve_in_order(pages, order));
  program_result r = run({"-r", "-l", "1", "-p", base(srv) + "/"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(targets(srv), order);
}

TEST_F(RecurTest, PageRequisitesAloneGetOnePageWithWhatItNeeds) {
  site pages = {
      {"/page.html", html("<a href=next.html>n</a><link rel=stylesheet href=s.css><img src=i.gif>")},
      {"/s.css", served("text/css", "p{}")},
      {"/i.gif", gif()},
  };
  std::vector<std::string> order = {"/page.html", "/robots.txt", "/s.css", "/i.gif"};
  server srv(serve_in_order(pages, order));
  program_result r = run({"-p", base(srv) + "/page.html"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(targets(srv), order);
}

TEST_F(RecurTest, RobotsRulesForThisProgramReplaceTheStarRecord) {
  site pages = {
      {"/robots.txt", served("text/plain", "User-agent: *\nDisallow: /a\n\nUser-agent: tuvo\nDisallow: /b\n")},
      {"/", html("<a href=a.html>a</a><a href=b.html>b</a><a href=bb.html>bb</a>")},
      {"/a.html", html("<a href=b.html>again</a>")},
  };
  std::vector<std::string> order = {"/", "/robots.txt", "/a.html"};
  server srv(serve_in_order(pages, order));
  program_result r = run({"-r", "-d", base(srv) + "/"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(targets(srv), order);
  EXPECT_NE(r.err.find("Not following " + base(srv) + "/bb.html because robots.txt forbids it.\n"),
            std::string::npos);
  EXPECT_TRUE(exists("robots.txt")) << "the robots file is stored like any download";
}

TEST_F(RecurTest, MissingRobotsFileAskedForOncePerRun) {
  site pages = {
      {"/", html("<a href=a.html>a</a><a href=b.html>b</a>")},
      {"/a.html", html("<a href=c.html>c</a>")},
      {"/b.html", html("")},
      {"/c.html", html("")},
  };
  std::vector<std::string> order = {"/", "/robots.txt", "/a.html", "/b.html", "/c.html"};
  server srv(serve_in_order(pages, order));
  program_result r = run({"-r", base(srv) + "/"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(targets(srv), order);
}

// With -nc a robots.txt already on the disk is not fetched again; here it
// is a link to a directory, so it cannot be read.  Its host then has no
// rules, decided once for the run.
TEST_F(RecurTest, UnreadableRobotsFileLoadedOncePerRun) {
  site pages = {
      {"/", html("<a href=a.html>a</a><a href=b.html>b</a><a href=c.html>c</a>")},
      {"/a.html", html("")},
      {"/b.html", html("")},
      {"/c.html", html("")},
  };
  std::vector<std::string> order = {"/", "/a.html", "/b.html", "/c.html"};
  server srv(serve_in_order(pages, order));
  fs::create_directory(dir_ + "/elsewhere");
  fs::create_directory_symlink("elsewhere", dir_ + "/robots.txt");
  program_result r = run({"-r", "-nc", base(srv) + "/"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(targets(srv), order);
  size_t loads = 0;
  for (size_t at = r.err.find("Loading robots.txt"); at != std::string::npos; at = r.err.find("Loading robots.txt", at + 1))
    ++loads;
  EXPECT_EQ(loads, 1u) << r.err;
}

TEST_F(RecurTest, RobotsOffFetchesNoRobotsFile) {
  site pages = {{"/", html("<a href=a.html>a</a>")}, {"/a.html", html("")}};
  std::vector<std::string> order = {"/", "/a.html"};
  server srv(serve_in_order(pages, order));
  program_result r = run({"-r", "-e", "robots=off", base(srv) + "/"});
  EXPECT_EQ(targets(srv), order);
}

TEST_F(RecurTest, MetaRobotsNofollowDropsEveryLink) {
  site pages = {{"/", html("<meta name=robots content=\"noindex,NOFOLLOW\"><a href=a.html>a</a>")}};
  std::vector<std::string> order = {"/"};
  server srv(serve_in_order(pages, order));
  program_result r = run({"-r", base(srv) + "/"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(targets(srv), order);
}

TEST_F(RecurTest, StartUrlRedirectedToAnotherHostIsNotDescended) {
  server target({{expect_head(), send_bytes(html("<a href=/x.html>x</a>")), close_conn()}});
  std::string location = "http://localhost:" + std::to_string(target.port()) + "/home.html";
  server srv({{expect_head(), send_bytes("HTTP/1.0 302 Found\r\nLocation: " + location + "\r\n\r\n"), close_conn()}});
  program_result r = run({"-r", "-d", base(srv) + "/"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(targets(target), (std::vector<std::string>{"/home.html"}));
  EXPECT_NE(r.err.find("Redirection \"" + location + "\" failed the test.\n"), std::string::npos) << r.err;
}

TEST_F(RecurTest, InputFileEntriesAreEachTraversed) {
  site pages = {{"/", html("<a href=a.html>a</a>")}, {"/a.html", html("")}, {"/other.html", html("<img src=a.html>")}};
  std::vector<std::string> order = {"/", "/robots.txt", "/a.html", "/other.html"};
  server srv(serve_in_order(pages, order));
  write_file_text(dir_ + "/list", base(srv) + "/\n" + base(srv) + "/other.html\n");
  program_result r = run({"-r", "-i", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(targets(srv), order) << "a page of an earlier traversal is not fetched again";
}

TEST_F(RecurTest, FailingStartUrlFailsTheRun) {
  server srv(serve_in_order({}, {"/"}));
  struct Row {
    const char *name;
    std::string url;
    int status;
  } rows[] = {
      {"not found", base(srv) + "/", 8},
      {"does not parse", "http://127.0.0.1:99999/", 1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    program_result r = run({"-r", row.url});
    EXPECT_EQ(r.status, row.status) << r.err;
  }
}

TEST_F(RecurTest, QuotaStopsTheTraversal) {
  site pages = {{"/", html("<a href=a.html>a</a>" + std::string(3000, ' '))}, {"/a.html", html("")}};
  // The links of the first page are decided, robots file included, before
  // the quota is looked at again.
  std::vector<std::string> order = {"/", "/robots.txt"};
  server srv(serve_in_order(pages, order));
  program_result r = run({"-r", "-Q", "1k", base(srv) + "/"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(targets(srv), order);
  EXPECT_NE(r.err.find("Download quota (1,024 bytes) EXCEEDED!\n"), std::string::npos) << r.err;
}

// The queue writes a referring URL once for a run of links from one page:
// each request must still name the page its link was found on, the start
// URL none.
TEST_F(RecurTest, EachLinkIsSentWithItsOwnPageAsReferer) {
  std::vector<std::string> order = {"/", "/robots.txt", "/a.html", "/b.html", "/c.html", "/d.html", "/e.html"};
  server srv(serve_in_order(tree, order));
  program_result r = run({"-r", "-l", "inf", base(srv) + "/"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<head_record> heads = srv.heads();
  ASSERT_EQ(heads.size(), order.size());
  const std::map<std::string, std::string> referer_of = {
      {"/a.html", "/"}, {"/b.html", "/"}, {"/c.html", "/a.html"}, {"/d.html", "/b.html"}, {"/e.html", "/c.html"}};
  for (size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(order[i]);
    auto expected = referer_of.find(order[i]);
    if (expected == referer_of.end())
      EXPECT_EQ(heads[i].bytes.find("\r\nReferer:"), std::string::npos) << heads[i].bytes;
    else
      EXPECT_NE(heads[i].bytes.find("\r\nReferer: " + base(srv) + expected->second + "\r\n"), std::string::npos)
          << heads[i].bytes;
  }
}

TEST_F(RecurTest, RefererOfALinkCarriesNoCredentials) {
  site pages = {{"/", html("<a href=a.html>a</a>")}, {"/a.html", html("")}};
  server srv(serve_in_order(pages, {"/", "/robots.txt", "/a.html"}));
  program_result r = run({"-r", "http://user:secret@127.0.0.1:" + std::to_string(srv.port()) + "/"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<head_record> heads = srv.heads();
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_NE(heads[2].bytes.find("\r\nReferer: " + base(srv) + "/\r\n"), std::string::npos) << heads[2].bytes;
  EXPECT_EQ(heads[2].bytes.find("secret@"), std::string::npos);
}

// The link tests in-process, robots off: http and https of one host are one
// site for the host test and for -np, where an explicit port must match and
// the two default ports count as one.
TEST(LinkTests, HttpAndHttpsOfOneHostAreOneSite) {
  struct Row {
    const char *name;
    const char *start;
    const char *page;
    const char *link;
    bool relative_link;
    std::vector<const char *> options;  // "H", "np", "L", "ftp"
    bool enqueued;
  } rows[] = {
      {"https page, https link", "https://h/d/", "https://h/d/", "https://h/d/a.html", false, {}, true},
      {"https page, http link of its host", "https://h/d/", "https://h/d/", "http://h/d/a.html", false, {}, true},
      {"http page, https link of its host", "http://h/d/", "http://h/d/", "https://h/d/a.html", false, {}, true},
      {"https page, https link of another host", "https://h/", "https://h/", "https://g/a.html", false, {}, false},
      {"https page, http link of another host", "https://h/", "https://h/", "http://g/a.html", false, {}, false},
      {"another host under -H", "https://h/", "https://h/", "http://g/a.html", false, {"H"}, true},
      {"FTP link of another host", "https://h/", "https://h/", "ftp://g/a.txt", false, {"ftp"}, true},
      {"FTP link without --follow-ftp", "https://h/", "https://h/", "ftp://h/a.txt", false, {}, false},
      {"-np: http link above the https start", "https://h/d/", "https://h/d/", "http://h/x.html", false, {"np"}, false},
      {"-np: http link below the https start", "https://h/d/", "https://h/d/", "http://h/d/e/x.html", false,
       {"np"}, true},
      {"-np: one explicit port for both", "http://h:8080/d/", "http://h:8080/d/", "https://h:8080/x.html", false,
       {"np"}, false},
      {"-np: another port is another site", "https://h:8443/d/", "https://h:8443/d/", "http://h/x.html", false,
       {"np"}, true},
      {"-np: default port written out", "https://h:443/d/", "https://h/d/", "http://h:80/x.html", false, {"np"},
       false},
      {"-L: absolute https link", "https://h/", "https://h/", "https://h/a.html", false, {"L"}, false},
      {"-L: relative link of an https page", "https://h/", "https://h/", "https://h/a.html", true, {"L"}, true},
  };
  options saved = opt;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    options &o = writable_settings();
    o = saved;
    o.robots = 0;
    for (std::string option : row.options) {
      o.spanhosts |= option == "H";
      o.noparent |= option == "np";
      o.relativeonly |= option == "L";
      o.followftp |= option == "ftp";
    }
    std::optional<url> start = url_parse(row.start), page = url_parse(row.page), link = url_parse(row.link);
    ASSERT_TRUE(start && page && link);
    urlpos pos;
    pos.link_url = *link;
    pos.is_relative = row.relative_link;
    string_set blacklist = make_string_set(0);
    EXPECT_EQ(download_child_p(pos, *page, 0, recursion_start{*start, *start}, blacklist), row.enqueued);
  }
  writable_settings() = saved;
}

// Starts that redirect: -np and the starting directory are measured from
// where the start's redirections ended, with one job or several.
TEST_F(RecurTest, NoParentMeasuredFromWhereTheStartWasRedirected) {
  auto moved = [](const std::string &to) {
    return "HTTP/1.0 301 Moved Permanently\r\nLocation: " + to + "\r\nContent-Length: 0\r\n\r\n";
  };
  struct Row {
    const char *name;
    std::vector<std::string> args;
    std::string start;
    site pages;
    std::vector<std::string> order;
  } rows[] = {
      {"a new version's directory",
       {},
       "/latest/",
       {{"/latest/", moved("/v2/")},
        {"/v2/", html("<a href=a.html>a</a><a href=/other/b.html>b</a><a href=/latest/c.html>c</a>")},
        {"/v2/a.html", html("")}},
       {"/latest/", "/v2/", "/robots.txt", "/v2/a.html"}},
      {"a directory named without its slash",
       {},
       "/html/book",
       {{"/html/book", moved("/html/book/")},
        {"/html/book/", html("<a href=ch1.html>1</a><a href=../index.html>up</a><a href=/html/other.html>o</a>")},
        {"/html/book/ch1.html", html("")}},
       {"/html/book", "/html/book/", "/robots.txt", "/html/book/ch1.html"}},
      {"a new version's directory, two jobs",
       {"-j", "2"},
       "/latest/",
       {{"/latest/", moved("/v2/")},
        {"/v2/", html("<a href=a.html>a</a><a href=/other/b.html>b</a>")},
        {"/v2/a.html", html("")}},
       {"/latest/", "/v2/", "/robots.txt", "/v2/a.html"}},
  };
  for (Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> room_for_more = row.order;
    room_for_more.insert(room_for_more.end(), {"/other/b.html", "/html/index.html", "/html/other.html"});
    server srv(serve_in_order(row.pages, room_for_more));
    std::vector<std::string> args = {"-r", "-np"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    args.push_back(base(srv) + row.start);
    program_result r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(targets(srv), row.order) << r.err;
  }
}

// An update run reaches a changed page as "/" and as "/index.html", both
// kept as index.html: the page is fetched once in the run, and -K keeps the
// text this run fetched as its backup, not the one of the run before.
TEST_F(RecurTest, OneDocumentUnderTwoUrlsIsFetchedOncePerRun) {
  auto dated = [](const std::string &day, const std::string &body) {
    return "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nLast-Modified: " + day + " Jan 2000 00:00:00 GMT\r\n\r\n" + body;
  };
  // The method and target of each request the server saw.
  auto requests = [](server &srv) {
    std::vector<std::string> seen;
    for (const head_record &head : srv.heads())
      seen.push_back(head.bytes.substr(0, head.bytes.find(" HTTP/")));
    return seen;
  };
  const std::string before = "<a href=index.html>self</a> <a href=/>home</a> v1";
  const std::string after = "<a href=index.html>self</a> <a href=/>home</a> v2";
  struct Row {
    const char *name;
    std::vector<std::string> args;
    bool changed;  // the page is newer in the update
    std::vector<std::string> update_requests;
  } rows[] = {
      {"time-stamping", {"-N"}, true, {"HEAD /", "GET /", "GET /robots.txt"}},
      {"time-stamping, converted with backups", {"-N", "-k", "-K"}, true, {"HEAD /", "GET /", "GET /robots.txt"}},
      {"time-stamping, two jobs", {"-N", "-j", "2"}, true, {"HEAD /", "GET /", "GET /robots.txt"}},
      {"time-stamping, page unchanged", {"-N", "-k", "-K"}, false, {"HEAD /", "GET /robots.txt"}},
      {"plain recursion", {}, true, {"GET /", "GET /robots.txt"}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    for (const char *round : {"first run", "update"}) {
      SCOPED_TRACE(round);
      bool update = std::string(round) == "update" && row.changed;
      site pages = {{"/", update ? dated("Sun, 02", after) : dated("Sat, 01", before)},
                    {"/index.html", update ? dated("Sun, 02", after) : dated("Sat, 01", before)}};
      std::vector<std::string> expected = std::string(round) == "update"
                                              ? row.update_requests
                                              : std::vector<std::string>{"GET /", "GET /robots.txt"};
      std::vector<std::string> order;
      for (const std::string &request : expected)
        order.push_back(request.substr(request.find(' ') + 1));
      // Room for the requests of a program that asks for the page again.
      order.insert(order.end(), {"/index.html", "/index.html"});
      server srv(serve_in_order(pages, order));
      std::vector<std::string> args = {"-r"};
      args.insert(args.end(), row.args.begin(), row.args.end());
      args.push_back(base(srv) + "/");
      program_result r = run(args);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(requests(srv), expected) << r.err;
      EXPECT_NE(file("index.html").find(update ? "v2" : "v1"), std::string::npos);
      if (exists("index.html.orig")) {
        EXPECT_EQ(file("index.html.orig"), update ? after : before);
      }
    }
  }
}

// Sites over https: each scripted site is served through a TLS front with a
// certificate of a private authority that the program is told to trust.
class RecurHttpsTest : public RecurTest {
 protected:
  void SetUp() override {
    RecurTest::SetUp();
    ca_dir_ = make_temp_dir("recur-ca");
    ca_ = std::make_unique<test_certificates::authority>(ca_dir_);
    certificate_ = ca_->server_certificate(test_certificates::kind::TRUSTED, "site");
  }
  void TearDown() override {
    fs::remove_all(ca_dir_);
    RecurTest::TearDown();
  }

  program_result run_trusting(std::vector<std::string> args) {
    args.insert(args.begin(), "--ca-certificate=" + ca_->certificate());
    return run(args);
  }
  std::string https_base(const tls_front::relay &front) { return "https://127.0.0.1:" + std::to_string(front.port()); }

  std::string ca_dir_;
  std::unique_ptr<test_certificates::authority> ca_;
  test_certificates::files certificate_;
};

// Replaces each "{H}" of the text by the http site's address.
std::string with_http_site(std::string text, const std::string &http_base) {
  for (size_t at = text.find("{H}"); at != std::string::npos; at = text.find("{H}", at))
    text.replace(at, 3, http_base);
  return text;
}

// A recursion started on an https site: the link rules over https links,
// and over http links of the same host, each on its own server's robots.txt.
TEST_F(RecurHttpsTest, LinksOfAnHttpsSite) {
  struct Row {
    const char *name;
    std::vector<std::string> args;
    std::string index;  // the https site's start page; {H}: the http site
    site https_pages;   // besides the start page
    std::vector<std::string> https_order;
    std::vector<std::string> http_order;
    std::string message;      // in the debug log; empty: none asked for
    std::string converted;    // the start page after the run; empty: not checked
  } rows[] = {
      {"https links followed", {"-r"}, "<a href=a.html>a</a><a href=/b.html>b</a>",
       {{"/a.html", html("")}, {"/b.html", html("")}}, {"/", "/robots.txt", "/a.html", "/b.html"}, {}, "", ""},
      {"https links followed, two jobs", {"-r", "-j", "2"}, "<a href=a.html>a</a>",
       {{"/a.html", html("<a href=b.html>b</a>")}, {"/b.html", html("")}}, {"/", "/robots.txt", "/a.html", "/b.html"},
       {}, "", ""},
      {"http link of the same host followed", {"-r"}, "<a href={H}/h.html>h</a>", {}, {"/"},
       {"/robots.txt", "/h.html"}, "", ""},
      {"another host refused without -H", {"-r"}, "<a href=https://[::1]:1/x.html>x</a>", {}, {"/"}, {},
       "This is not the same hostname as the parent's (::1 and 127.0.0.1).\n", ""},
      {"robots.txt read per scheme and honoured", {"-r"},
       "<a href=private/p.html>p</a><a href=a.html>a</a><a href=b.html>b</a><a href={H}/private/h.html>h</a>",
       {{"/robots.txt", served("text/plain", "User-agent: *\nDisallow: /private\n")},
        {"/a.html", html("<a href=private/q.html>q</a>")},
        {"/b.html", html("")}},
       {"/", "/robots.txt", "/a.html", "/b.html"}, {"/robots.txt", "/private/h.html"}, "", ""},
      {"-L follows relative https links only", {"-r", "-L"}, "<a href=a.html>a</a><a href=/b.html>b</a>",
       {{"/a.html", html("")}}, {"/", "/robots.txt", "/a.html"}, {}, "", ""},
      {"-p fetches https requisites", {"-p"}, "<img src=i.gif><a href=a.html>a</a>", {{"/i.gif", gif()}},
       {"/", "/robots.txt", "/i.gif"}, {}, "", ""},
      {"-k converts https and http links", {"-r", "-k"}, "<a href=/a.html>a</a> <a href={H}/h.html>h</a>",
       {{"/a.html", html("")}}, {"/", "/robots.txt", "/a.html"}, {"/robots.txt", "/h.html"}, "",
       "<a href=\"a.html\">a</a> <a href=\"h.html\">h</a>"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    server http_site(serve_in_order({{"/h.html", html("")}, {"/private/h.html", html("")}}, row.http_order));
    site pages = row.https_pages;
    pages["/"] = html(with_http_site(row.index, base(http_site)));
    server https_site(serve_in_order(pages, row.https_order));
    tls_front::relay front(https_site.port(), certificate_);
    std::vector<std::string> args = row.args;
    args.insert(args.end(), {"-d", https_base(front) + "/"});
    program_result r = run_trusting(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(targets(https_site), row.https_order) << r.err;
    EXPECT_EQ(targets(http_site), row.http_order);
    if (!row.message.empty()) {
      EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
    }
    if (!row.converted.empty()) {
      EXPECT_EQ(file("index.html"), row.converted);
    }
  }
}

// An http page's https link of the same host, given as such or reached by
// a redirection, is followed and read for its own links.
TEST_F(RecurHttpsTest, HttpsOfTheSameHostFollowedFromAnHttpPage) {
  struct Row {
    const char *name;
    bool redirected;
  } rows[] = {{"a link", false}, {"a link redirected to https", true}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    // A redirected link is weighed again, on the robots.txt of its target,
    // once its target is retrieved.
    std::vector<std::string> https_order = {"/robots.txt", "/s.html", "/t.html"};
    if (row.redirected)
      https_order = {"/s.html", "/robots.txt", "/t.html"};
    server https_site(serve_in_order({{"/s.html", html("<a href=t.html>t</a>")}, {"/t.html", html("")}},
                                     https_order));
    tls_front::relay front(https_site.port(), certificate_);
    std::string secure = https_base(front) + "/s.html";
    site pages = {{"/", html("<a href=" + (row.redirected ? std::string("/s.html") : secure) + ">s</a>")},
                  {"/s.html", "HTTP/1.0 301 Moved Permanently\r\nLocation: " + secure + "\r\n\r\n"}};
    std::vector<std::string> http_order = {"/"};
    if (row.redirected)
      http_order.insert(http_order.end(), {"/robots.txt", "/s.html"});
    server http_site(serve_in_order(pages, http_order));
    program_result r = run_trusting({"-r", base(http_site) + "/"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(targets(http_site), http_order);
    EXPECT_EQ(targets(https_site), https_order) << r.err;
  }
}

// An http start moved to https goes on there, and -np is measured from the
// directory it was moved to.
TEST_F(RecurHttpsTest, StartMovedToHttpsGoesOnThere) {
  server https_site(serve_in_order({{"/docs/", html("<a href=a.html>a</a><a href=/up.html>up</a>")},
                                    {"/docs/a.html", html("")}},
                                   {"/docs/", "/robots.txt", "/docs/a.html", "/up.html"}));
  tls_front::relay front(https_site.port(), certificate_);
  std::string moved = "HTTP/1.0 301 Moved Permanently\r\nLocation: " + https_base(front) +
                      "/docs/\r\nContent-Length: 0\r\n\r\n";
  server http_site({{expect_head(), send_bytes(moved), close_conn()}});
  program_result r = run_trusting({"-r", "-np", base(http_site) + "/docs"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(targets(http_site), (std::vector<std::string>{"/docs"}));
  EXPECT_EQ(targets(https_site), (std::vector<std::string>{"/docs/", "/robots.txt", "/docs/a.html"})) << r.err;
}

}  // namespace

namespace {

class ConvertRunTest : public RecurTest {};

TEST_F(ConvertRunTest, LinksRewrittenToLocalFilesOrCompleteUrls) {
  const std::string index =
      "<html><head><meta http-equiv=\"refresh\" content=\"30; url=a.html\"></head>\n"
      "<body><a href=\"a.html#part\">a</a> <a href='/sub/b.html'>b</a> <a href=missing.html>m</a>\n"
      "<a href=\"http://localhost:1/abs.html\">abs</a> <img src=\"sub/i.gif\"></body></html>\n";
  const std::string b = "<base href=\"/sub/\"><a href=\"../a.html#top\">a</a>";
  site pages = {{"/", html(index)}, {"/a.html", html("<p>a")}, {"/sub/b.html", html(b)}, {"/sub/i.gif", gif()}};
  std::vector<std::string> order = {"/", "/robots.txt", "/a.html", "/sub/b.html", "/missing.html", "/sub/i.gif"};
  server srv(serve_in_order(pages, order));
  program_result r = run({"-r", "-k", "-K", base(srv) + "/"});
  EXPECT_EQ(r.status, 8) << "missing.html failed within the recursion\n" << r.err;
  EXPECT_EQ(targets(srv), order);
  EXPECT_EQ(file("index.html"),
            "<html><head><meta http-equiv=\"refresh\" content=\"30; URL=a.html\"></head>\n"
            "<body><a href=\"a.html#part\">a</a> <a href='sub/b.html'>b</a> <a href=\"" +
                base(srv) + "/missing.html\">m</a>\n"
                            "<a href=\"http://localhost:1/abs.html\">abs</a> <img src=\"sub/i.gif\"></body></html>\n");
  EXPECT_EQ(file("sub/b.html"), "<base href=\"\"><a href=\"../a.html#top\">a</a>");
  EXPECT_EQ(file("index.html.orig"), index);
  EXPECT_EQ(file("sub/b.html.orig"), b);
  EXPECT_EQ(file("a.html"), "<p>a") << "a page without links is left alone";
  EXPECT_FALSE(exists("a.html.orig"));
  EXPECT_NE(r.err.find("Converted 3 files in "), std::string::npos) << r.err;
}

TEST_F(ConvertRunTest, AddedHtmlExtensionsAppearInLinks) {
  site pages = {
      {"/", html("<a href=page>p</a> <a href=\"list?x=1\">l</a>")},
      {"/page", html("<a href=/>home</a>")},
      {"/list?x=1", html("")},
  };
  std::vector<std::string> order = {"/", "/robots.txt", "/page", "/list?x=1"};
  server srv(serve_in_order(pages, order));
  program_result r = run({"-r", "-E", "-k", "-K", base(srv) + "/"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(targets(srv), order);
  EXPECT_EQ(file("index.html"), "<a href=\"page.html\">p</a> <a href=\"list%3Fx=1.html\">l</a>");
  EXPECT_EQ(file("page.html"), "<a href=\"index.html\">home</a>");
  EXPECT_EQ(file("page.orig"), "<a href=/>home</a>") << "the backup the time-stamp check looks for";
}

// A page reached again through a redirection is not retrieved twice, and
// the link that was redirected is converted to the same local file.
TEST_F(ConvertRunTest, RedirectionToAPageAlreadyRetrievedReusesIt) {
  site pages = {
      {"/", html("<a href=\"tutorial/\">t</a> <a href=\"tutorial\">t</a>")},
      {"/tutorial/", html("<p>t")},
      {"/tutorial", "HTTP/1.0 301 Moved Permanently\r\nLocation: /tutorial/\r\nContent-Length: 0\r\n\r\n"},
  };
  std::vector<std::string> order = {"/", "/robots.txt", "/tutorial/", "/tutorial"};
  std::vector<std::string> room_for_a_repeat = order;
  room_for_a_repeat.push_back("/tutorial/");
  server srv(serve_in_order(pages, room_for_a_repeat));
  program_result r = run({"-r", "-k", base(srv) + "/"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(targets(srv), order);
  EXPECT_EQ(file("index.html"), "<a href=\"tutorial/index.html\">t</a> <a href=\"tutorial/index.html\">t</a>");
}

// An update run with -N -k -K reads the links of a page it does not fetch
// again from the backup, which holds the server's text: the converted copy
// names local files, not the server's URLs.
TEST_F(ConvertRunTest, UpdateRunReadsLinksOfUnchangedPagesFromTheirBackups) {
  auto dated = [](const std::string &body) {
    return "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nLast-Modified: Sat, 01 Jan 2000 00:00:00 GMT\r\n\r\n" + body;
  };
  const std::string index = "<a href=\"sub/\">s</a>";
  site pages = {{"/", dated(index)}, {"/sub/", dated("<p>leaf")}};
  std::vector<std::string> order = {"/", "/robots.txt", "/sub/"};
  for (const char *round : {"first run", "update"}) {
    SCOPED_TRACE(round);
    server srv(serve_in_order(pages, order));
    program_result r = run({"-r", "-N", "-k", "-K", base(srv) + "/"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(targets(srv), order);
    EXPECT_EQ(file("index.html"), "<a href=\"sub/index.html\">s</a>");
    EXPECT_EQ(file("index.html.orig"), index);
  }
}

TEST_F(ConvertRunTest, DeleteAfterConvertsNothing) {
  site pages = {{"/", html("<a href=a.html>a</a>")}, {"/a.html", html("")}};
  server srv(serve_in_order(pages, {"/", "/robots.txt", "/a.html"}));
  program_result r = run({"-r", "-k", "--delete-after", base(srv) + "/"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(exists("index.html"));
  EXPECT_EQ(r.err.find("Converted"), std::string::npos) << r.err;
}

}  // namespace
