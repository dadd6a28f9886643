// --spider with recursion from the outside: small sites served by the
// scripted server, the requests compared method by method, the report of
// broken links read from the log, the download directory compared before
// and after.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "run_program.h"
#include "script_server.h"
#include "test_certificates.h"
#include "test_util.h"
#include "tls_front.h"

namespace {

using namespace script;
namespace fs = std::filesystem;

// A small site: path -> full response bytes (head and body).
using site = std::map<std::string, std::string>;

std::string served(const std::string &type, const std::string &body) {
  return "HTTP/1.0 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}
std::string html(const std::string &body) { return served("text/html", body); }
const std::string not_found = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
// A file too large to be read for a check; its body is never in the site.
const std::string large_head =
    "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 1000000000\r\n\r\n";

// The answer to one request ("HEAD /a.html"): a HEAD gets the head alone.
std::string answer(const site &pages, const std::string &request) {
  size_t space = request.find(' ');
  auto page = pages.find(request.substr(space + 1));
  std::string response = page == pages.end() ? not_found : page->second;
  if (request.substr(0, space) == "HEAD")
    response.erase(response.find("\r\n\r\n") + 4);
  return response;
}

// One connection per request, answered in the order given.
script_list serve_in_order(const site &pages, const std::vector<std::string> &order) {
  script_list scripts;
  for (const std::string &request : order)
    scripts.push_back({expect_head(), send_bytes(answer(pages, request)), close_conn()});
  return scripts;
}

// The method and target of each request the server saw, in order.
std::vector<std::string> requests(server &srv) {
  std::vector<std::string> seen;
  for (const head_record &head : srv.heads()) {
    std::string line = head.bytes.substr(0, head.bytes.find("\r\n"));
    seen.push_back(line.substr(0, line.rfind(' ')));
  }
  return seen;
}

// Every path under dir with its size (-1 for a directory).
std::map<std::string, std::intmax_t> tree_of(const std::string &dir) {
  std::map<std::string, std::intmax_t> tree;
  for (const fs::directory_entry &e : fs::recursive_directory_iterator(dir))
    tree[e.path().string()] = e.is_directory() ? -1 : static_cast<std::intmax_t>(e.file_size());
  return tree;
}

// A port of 127.0.0.1 where nothing listens: connections to it are refused.
uint16_t closed_port() {
  for (int i = 0; i < 20; ++i) {
    uint16_t port = pick_port();
    if (!accepts_connections(port))
      return port;
  }
  return 1;
}

class SpiderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("spider");
    // What was there before the run must be there after it, untouched.
    fs::create_directories(dir_ + "/kept/dir");
    write_file_text(dir_ + "/kept/page.html", "mine");
  }
  void TearDown() override { fs::remove_all(dir_); }

  program_result run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--spider", "-r", "-t", "1"});
    return run_program(TUVO_BINARY, "tuvo", args, {"HOME=" + dir_}, dir_, 60);
  }
  std::string base(const server &srv) { return "http://127.0.0.1:" + std::to_string(srv.port()); }

  std::string dir_;
};

// A site with a missing page linked from two pages, a missing image, a link
// to a port where nothing listens, a page linked twice, a large file and a
// style sheet whose links are checked too.
TEST_F(SpiderTest, ReportsEachBrokenLinkWithThePagesLinkingToIt) {
  uint16_t refused = closed_port();
  std::string dead = "http://127.0.0.1:" + std::to_string(refused) + "/x.html";
  site pages = {
      {"/", html("<a href=a.html>a</a> <a href=b.html>b</a> <a href=missing.html>m</a> <img src=gone.png> "
                 "<a href=big.iso>iso</a> <a href=" + dead + ">dead</a> <link rel=stylesheet href=style.css>")},
      {"/a.html", html("<a href=missing.html>m</a> <a href=b.html>b again</a>")},
      {"/b.html", html("<a href=a.html>a again</a>")},
      {"/big.iso", large_head},
      {"/style.css", served("text/css", "body { background: url(bg.png) }")},
      {"/bg.png", served("image/png", "PNG")},
  };
  std::vector<std::string> order = {
      "HEAD /",           "GET /",           "GET /robots.txt", "HEAD /a.html",   "GET /a.html",
      "HEAD /b.html",     "GET /b.html",     "HEAD /missing.html", "HEAD /gone.png", "HEAD /big.iso",
      "HEAD /style.css",  "GET /style.css",  "HEAD /bg.png",
  };
  struct Row {
    const char *name;
    std::vector<std::string> args;
    bool report_shown;
  } rows[] = {
      {"verbose", {}, true},
      {"non-verbose", {"-nv"}, true},
      {"quiet", {"-q"}, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::map<std::string, std::intmax_t> before = tree_of(dir_);
    server srv(serve_in_order(pages, order));
    std::vector<std::string> args = row.args;
    args.push_back(base(srv) + "/");
    program_result r = run(args);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(requests(srv), order);
    EXPECT_EQ(tree_of(dir_), before);
    std::string b = base(srv);
    std::string report = "Found 3 broken links.\n\n" +
                         b + "/missing.html\n    404 Not Found\n    linked from " + b + "/\n    linked from " + b +
                         "/a.html\n\n" +
                         b + "/gone.png\n    404 Not Found\n    linked from " + b + "/\n\n" +
                         dead + "\n    Connection refused\n    linked from " + b + "/\n\n";
    if (row.report_shown) {
      EXPECT_NE(r.err.find("Downloaded: 0 bytes in 0 files\n" + report), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err.find("broken link"), std::string::npos) << r.err;
    }
  }
}

// A server that implements GET alone: each URL is asked with GET after the
// refused HEAD; a page's body is read, any other body is left unread (the
// connection is closed at its head, long before the body would end).
TEST_F(SpiderTest, HeadRefusedAsksWithGetAndReadsOnlyPages) {
  for (const char *refusal : {"405 Method Not Allowed", "501 Not Implemented"}) {
    SCOPED_TRACE(refusal);
    std::string refused = std::string("HTTP/1.0 ") + refusal + "\r\nContent-Length: 0\r\n\r\n";
    std::string page = html("<a href=page.html>p</a> <a href=video.mp4>v</a>");
    std::string video_head =
        "HTTP/1.0 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: 100000000\r\n\r\n";
    auto refuse_then = [&](std::string response) {
      return script_list{{expect_head(), send_bytes(refused), close_conn()},
                         {expect_head(), send_bytes(std::move(response)), close_conn()}};
    };
    script_list scripts = refuse_then(page);
    scripts.push_back({expect_head(), send_bytes(not_found), close_conn()});
    for (auto &s : refuse_then(html("leaf")))
      scripts.push_back(s);
    scripts.push_back({expect_head(), send_bytes(refused), close_conn()});
    // The video's body trickles: reading it would outlast the bound below.
    scripts.push_back({expect_head(), send_bytes(video_head + "0123456789"), pause_ms(8000),
                       send_bytes(std::string(1000, 'v')), close_conn()});
    std::map<std::string, std::intmax_t> before = tree_of(dir_);
    server srv(scripts);
    program_result r = run({base(srv) + "/"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(requests(srv), (std::vector<std::string>{"HEAD /", "GET /", "GET /robots.txt", "HEAD /page.html",
                                                       "GET /page.html", "HEAD /video.mp4", "GET /video.mp4"}));
    EXPECT_LT(r.seconds, 6);
    EXPECT_NE(r.err.find("Found no broken links.\n\n"), std::string::npos) << r.err;
    EXPECT_EQ(tree_of(dir_), before);
  }
}

// The recursion's limits decide what is checked: beyond the depth nothing
// is asked, and a page at the last level is only asked with HEAD, since its
// links will not be read.
TEST_F(SpiderTest, DepthLimitsWhatIsChecked) {
  site pages = {
      {"/", html("<a href=a.html>a</a>")},
      {"/a.html", html("<a href=b.html>b</a>")},
      {"/b.html", html("<a href=missing.html>m</a>")},
      {"/robots.txt", served("text/plain", "User-agent: *\nDisallow: /private/\n")},
  };
  struct Row {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> order;
    int status;  // 0, or 1 for a failure
  } rows[] = {
      {"one level", {"-l", "1"}, {"HEAD /", "GET /", "GET /robots.txt", "HEAD /a.html"}, 0},
      {"unlimited",
       {"-l", "inf"},
       {"HEAD /", "GET /", "GET /robots.txt", "HEAD /a.html", "GET /a.html", "HEAD /b.html", "GET /b.html",
        "HEAD /missing.html"},
       1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    server srv(serve_in_order(pages, row.order));
    std::vector<std::string> args = row.args;
    args.push_back(base(srv) + "/");
    program_result r = run(args);
    EXPECT_EQ(r.status != 0, row.status != 0) << r.err;
    EXPECT_EQ(requests(srv), row.order);
  }
}

// Two start URLs linking to one broken link: the second traversal does not
// ask for it again, but its page is named in the report.
TEST_F(SpiderTest, ALinkIsCheckedOncePerRun) {
  site pages = {
      {"/one.html", html("<a href=missing.html>m</a>")},
      {"/two.html", html("<a href=missing.html>m</a>")},
  };
  std::vector<std::string> order = {"HEAD /one.html", "GET /one.html", "GET /robots.txt", "HEAD /missing.html",
                                    "HEAD /two.html", "GET /two.html"};
  server srv(serve_in_order(pages, order));
  std::string b = base(srv);
  program_result r = run({b + "/one.html", b + "/two.html"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(requests(srv), order);
  EXPECT_NE(r.err.find("Found 1 broken link.\n\n" + b + "/missing.html\n    404 Not Found\n    linked from " + b +
                       "/one.html\n    linked from " + b + "/two.html\n\n"),
            std::string::npos)
      << r.err;
}

// A server that accepts and never answers: the check times out, and the
// report says so.
TEST_F(SpiderTest, ATimedOutLinkIsReported) {
  server silent({{expect_head(), pause_ms(5000), close_conn()}});
  std::string slow = "http://127.0.0.1:" + std::to_string(silent.port()) + "/slow.html";
  site pages = {{"/", html("<a href=" + slow + ">slow</a>")}};
  server srv(serve_in_order(pages, {"HEAD /", "GET /"}));
  program_result r = run({"-e", "robots=off", "-T", "1", base(srv) + "/"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Found 1 broken link.\n\n" + slow + "\n    Connection timed out\n    linked from " + base(srv) +
                       "/\n\n"),
            std::string::npos)
      << r.err;
}

// An https link whose certificate no trusted authority signed: the check
// fails at the handshake, and the report says why.
TEST_F(SpiderTest, AnUntrustedCertificateIsReported) {
  std::string ca_dir = make_temp_dir("spider-ca");
  {
    test_certificates::authority ca(ca_dir);
    server hidden({});
    tls_front::relay front(hidden.port(), ca.server_certificate(test_certificates::kind::TRUSTED, "site"));
    std::string secure = "https://127.0.0.1:" + std::to_string(front.port()) + "/";
    site pages = {{"/", html("<a href=" + secure + ">s</a>")}};
    server srv(serve_in_order(pages, {"HEAD /", "GET /", "GET /robots.txt"}));
    program_result r = run({base(srv) + "/"});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(hidden.heads().empty());
    EXPECT_NE(r.err.find("Found 1 broken link.\n\n" + secure + "\n    Certificate refused\n    linked from " + base(srv) +
                         "/\n\n"),
              std::string::npos)
        << r.err;
  }
  fs::remove_all(ca_dir);
}

// A link carrying a password is reported with the password hidden.
TEST_F(SpiderTest, APasswordInABrokenLinkIsHidden) {
  server srv(serve_in_order({}, {"GET /robots.txt", "HEAD /private.html"}));
  std::string with_password = "http://user:secret@127.0.0.1:" + std::to_string(srv.port()) + "/private.html";
  site pages = {{"/", html("<a href=" + with_password + ">p</a>")}};
  server site_srv(serve_in_order(pages, {"HEAD /", "GET /", "GET /robots.txt"}));
  program_result r = run({"-H", base(site_srv) + "/"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Found 1 broken link.\n\nhttp://user:*password*@127.0.0.1:" + std::to_string(srv.port()) +
                       "/private.html\n    404 Not Found\n    linked from " + base(site_srv) + "/\n\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
}

// A page reached by a redirection is read once: where its links were read
// (the new address met first through the old one), a later link to the new
// address is not checked again; where they were not (the new address was
// queued already), the page is read when its own turn comes.
TEST_F(SpiderTest, ARedirectionsTargetIsReadOnce) {
  site pages = {
      {"/next.html", html("<a href=new.html>new</a>")},
      {"/old.html", "HTTP/1.0 301 Moved\r\nLocation: /new.html\r\nContent-Length: 0\r\n\r\n"},
      {"/new.html", html("<a href=missing.html>m</a>")},
  };
  struct Row {
    const char *name;
    std::string index;
    std::vector<std::string> order;
  } rows[] = {
      {"new address met later",
       "<a href=old.html>old</a> <a href=next.html>next</a>",
       {"HEAD /", "GET /", "GET /robots.txt", "HEAD /old.html", "HEAD /new.html", "GET /new.html", "HEAD /next.html",
        "GET /next.html", "HEAD /missing.html"}},
      {"new address queued already",
       "<a href=old.html>old</a> <a href=new.html>new</a>",
       {"HEAD /", "GET /", "GET /robots.txt", "HEAD /old.html", "HEAD /new.html", "GET /new.html", "HEAD /new.html",
        "GET /new.html", "HEAD /missing.html"}},
  };
  for (Row &row : rows) {
    SCOPED_TRACE(row.name);
    pages["/"] = html(row.index);
    server srv(serve_in_order(pages, row.order));
    program_result r = run({base(srv) + "/"});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(requests(srv), row.order);
    EXPECT_NE(r.err.find("    linked from " + base(srv) + "/new.html\n\n"), std::string::npos) << r.err;
  }
}

// Many pages linking to one broken link: it is checked once, the first few
// pages are named and the rest counted.
TEST_F(SpiderTest, ManyReferrersAreCapped) {
  site pages;
  std::string index;
  for (int i = 1; i <= 7; ++i) {
    std::string name = "/p" + std::to_string(i) + ".html";
    index += "<a href=" + name + ">p</a>";
    pages[name] = html("<a href=/missing.html>m</a>");
  }
  pages["/"] = html(index);
  std::vector<std::string> order = {"HEAD /", "GET /", "GET /robots.txt"};
  for (int i = 1; i <= 7; ++i) {
    order.push_back("HEAD /p" + std::to_string(i) + ".html");
    order.push_back("GET /p" + std::to_string(i) + ".html");
  }
  order.push_back("HEAD /missing.html");
  server srv(serve_in_order(pages, order));
  program_result r = run({base(srv) + "/"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(requests(srv), order);
  std::string b = base(srv);
  std::string listed;
  for (int i = 1; i <= 5; ++i)
    listed += "    linked from " + b + "/p" + std::to_string(i) + ".html\n";
  EXPECT_NE(r.err.find("Found 1 broken link.\n\n" + b + "/missing.html\n    404 Not Found\n" + listed +
                       "    and 2 more\n\n"),
            std::string::npos)
      << r.err;
}

}  // namespace
