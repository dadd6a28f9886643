// The Apache httpd manual mirrored from a real nginx with -r -np -k: every
// page reachable inside the tree is retrieved, and no converted page still
// sends the reader to the server for a file that is on the disk; the pages
// and the style sheets are converted.  And a small mirror run again after a
// run killed during its link conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "html/convert.h"
#include "nginx_scenarios.h"
#include "nginx_server.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

// The href and src values of a page, found by a plain search for the
// attribute names: a reference that shares nothing with the program's own
// scanner (std::regex would take minutes over the whole manual).
std::vector<std::string> attribute_links(const std::string &page) {
  std::string lower = page;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::vector<std::string> links;
  for (const char *name : {"href", "src"}) {
    for (size_t at = lower.find(name); at != std::string::npos; at = lower.find(name, at + 1)) {
      if (at == 0 || !std::isspace(static_cast<unsigned char>(lower[at - 1])))
        continue;
      size_t i = at + std::strlen(name);
      while (i < page.size() && std::isspace(static_cast<unsigned char>(page[i])))
        ++i;
      if (i == page.size() || page[i] != '=')
        continue;
      ++i;
      while (i < page.size() && std::isspace(static_cast<unsigned char>(page[i])))
        ++i;
      if (i == page.size())
        break;
      char quote = page[i] == '"' || page[i] == '\'' ? page[i] : 0;
      size_t start = quote ? i + 1 : i;
      size_t end = quote ? page.find(quote, start) : page.find_first_of(" \t\r\n>", start);
      links.push_back(page.substr(start, (end == std::string::npos ? page.size() : end) - start));
    }
  }
  return links;
}

// The link without fragment and query.
std::string bare(std::string link) {
  return link.substr(0, std::min(link.find('#'), link.find('?')));
}

bool has_scheme(const std::string &link) {
  size_t colon = link.find(':');
  return colon != std::string::npos && colon > 0 && link.find_first_of("/?#") > colon;
}

// "/doc/..." path of a link on the page at "/doc/..." path, normalized; "" when
// it leaves the server's root.
std::string resolve(const std::string &page_path, const std::string &link) {
  fs::path joined = link.starts_with('/') ? fs::path(link) : fs::path(page_path).parent_path() / link;
  std::string normal = joined.lexically_normal().generic_string();
  if (link.ends_with('/') || link.empty() || normal.ends_with("/."))
    normal = (fs::path(normal) / "").lexically_normal().generic_string();
  return normal.starts_with("/..") ? "" : normal;
}

// The file a "/doc/..." path names in the manual: a directory means its index.
std::string served_file(const std::string &path) {
  std::string file = nginx_fixture::apache_manual + path.substr(4);
  return path.ends_with('/') ? file + "index.html" : file;
}

// Every "/doc/..." path reachable from /doc/ through links inside /doc/.
std::set<std::string> reachable_paths() {
  std::set<std::string> seen = {"/doc/"};
  std::deque<std::string> queue = {"/doc/"};
  while (!queue.empty()) {
    std::string path = queue.front();
    queue.pop_front();
    std::string file = served_file(path);
    if (!file.ends_with(".html"))
      continue;
    for (const std::string &link : attribute_links(read_file_text(file))) {
      if (has_scheme(link))
        continue;
      std::string target = resolve(path, bare(link));
      if (!target.starts_with("/doc/") || seen.count(target) || !fs::is_regular_file(served_file(target)))
        continue;
      seen.insert(target);
      queue.push_back(target);
    }
  }
  return seen;
}

TEST(ApacheManualMirror, EveryReachablePageRetrievedAndNoneLeftPointingAtTheServer) {
  nginx_fixture::server srv;
  if (std::string why = nginx_fixture::serve_apache_manual(srv); !why.empty())
    GTEST_SKIP() << why;
  std::string mirror = srv.scratch() + "/mirror";
  fs::create_directories(mirror);

  std::string log = srv.scratch() + "/log";
  program_result r = nginx_scenarios::run_tuvo({"-r", "-l", "inf", "-np", "-nH", "-k", "-o", log, srv.url("doc/")}, mirror);
  std::string log_text = read_file_text(log);
  // The manual links to a few pages it does not hold: only their 404s fail
  // the run.
  EXPECT_EQ(r.status, 8) << log_text.substr(0, 2000);
  size_t errors = 0, not_found = 0;
  for (size_t at = log_text.find(" ERROR "); at != std::string::npos; at = log_text.find(" ERROR ", at + 1)) {
    ++errors;
    not_found += log_text.compare(at, 12, " ERROR 404: ") == 0;
  }
  EXPECT_GT(errors, 0u);
  EXPECT_EQ(not_found, errors);

  std::set<std::string> reachable = reachable_paths();
  int missing = 0;
  for (const std::string &path : reachable) {
    std::string local = mirror + (path.ends_with('/') ? path + "index.html" : path);
    if (!fs::exists(local) && ++missing <= 10)
      ADD_FAILURE() << "not retrieved: " << path;
  }
  EXPECT_EQ(missing, 0) << "of " << reachable.size() << " reachable paths";

  std::string server = srv.url("");
  int pointing_back = 0, pages = 0, sheets = 0;
  for (const fs::directory_entry &entry : fs::recursive_directory_iterator(mirror)) {
    if (entry.is_regular_file() && entry.path().extension() == ".css")
      ++sheets;
    if (!entry.is_regular_file() || entry.path().extension() != ".html")
      continue;
    ++pages;
    for (const std::string &link : attribute_links(read_file_text(entry.path().string()))) {
      if (!link.starts_with(server))
        continue;
      std::string local = mirror + "/" + bare(link.substr(server.size()));
      if (fs::is_regular_file(local) && ++pointing_back <= 10)
        ADD_FAILURE() << entry.path() << " still points at the server for " << link;
    }
  }
  EXPECT_EQ(pointing_back, 0);
  EXPECT_GT(pages, 500);
  EXPECT_GT(sheets, 0) << "the style sheets the pages name are retrieved";
  EXPECT_NE(log_text.find("Converted " + std::to_string(pages + sheets) + " files in "), std::string::npos)
      << log_text.substr(log_text.size() > 2000 ? log_text.size() - 2000 : 0);
}

}  // namespace

// A mirror kept with -m -k -K and run again after a run that was killed
// during its link conversion: the state the kill left is made on the disk
// after a first, whole run, the same command is run again, and it must
// leave what the whole run left (every converted page beside its backup,
// which has the server's text and time, no temporary file), so that a third
// run only asks with HEAD.
namespace {

const std::map<std::string, std::string> served_pages = {
    {"index.html", "<a href=\"a.html\">a</a> <a href=sub/b.html>b</a> <img src=\"i.gif\">\n"},
    {"a.html", "<a href=\"/sub/b.html#x\">b</a> <a href=\"/none.html\">gone</a>\n"},
    {"sub/b.html", "<a href=\"../\">home</a>\n"},
    {"i.gif", "GIF89a"},
};
const time_t served_time = 946684800;

using file_tree = std::map<std::string, std::string>;

// What a whole run leaves.
file_tree mirrored(const nginx_fixture::server &srv) {
  file_tree files;
  for (const auto &[name, text] : served_pages)
    files[name] = text;
  files["index.html"] = "<a href=\"a.html\">a</a> <a href=\"sub/b.html\">b</a> <img src=\"i.gif\">\n";
  files["a.html"] = "<a href=\"sub/b.html#x\">b</a> <a href=\"" + srv.url("none.html") + "\">gone</a>\n";
  files["sub/b.html"] = "<a href=\"../index.html\">home</a>\n";
  for (const char *page : {"index.html", "a.html", "sub/b.html"})
    files[std::string(page) + ".orig"] = served_pages.at(page);
  return files;
}

// The method of each request nginx answered with a document.
std::vector<std::string> answered_methods(const std::vector<nginx_fixture::request> &requests) {
  std::vector<std::string> methods;
  for (const nginx_fixture::request &request : requests)
    if (request.status == 200)
      methods.push_back(request.method);
  return methods;
}

// Puts text at name in the mirror with the server's time, as a download would.
void write_served(const std::string &mirror, const std::string &name, const std::string &text) {
  write_file_text(mirror + "/" + name, text);
  nginx_scenarios::set_mtime(mirror + "/" + name, served_time);
}

TEST(KilledConversion, RerunLeavesWhatAWholeRunLeaves) {
  nginx_fixture::server srv;
  if (!srv.started())
    GTEST_SKIP() << srv.failure();
  for (const auto &[name, text] : served_pages) {
    fs::create_directories(fs::path(srv.root() + "/" + name).parent_path());
    write_file_text(srv.root() + "/" + name, text);
    nginx_scenarios::set_mtime(srv.root() + "/" + name, served_time);
  }
  struct Row {
    const char *name;
    std::vector<std::string> jobs;
    // What the kill left, made in the mirror of a whole run.
    std::function<void(const std::string &mirror)> kill;
  } rows[] = {
      {"killed before two pages were converted",
       {},
       [](const std::string &mirror) {
         for (const char *page : {"a.html", "sub/b.html"}) {
           write_served(mirror, page, served_pages.at(page));
           fs::remove(mirror + "/" + page + ".orig");
         }
       }},
      {"killed before two pages were converted, four jobs",
       {"-j", "4"},
       [](const std::string &mirror) {
         write_served(mirror, "index.html", served_pages.at("index.html"));
         fs::remove(mirror + "/index.html.orig");
         write_served(mirror, "sub/b.html", served_pages.at("sub/b.html"));
         fs::remove(mirror + "/sub/b.html.orig");
       }},
      {"killed between moving a page to its backup and putting its new text in place",
       {},
       [](const std::string &mirror) { fs::remove(mirror + "/a.html"); }},
      {"killed with new texts in temporary files",
       {"-j", "4"},
       [](const std::string &mirror) {
         write_file_text(mirror + "/" + conversion_temporary_name("index.html"), "<a href=\"a.ht");
         write_file_text(mirror + "/" + conversion_temporary_name("sub/b.html"), "");
         // Removed as it is, never followed.
         fs::create_symlink("index.html", mirror + "/" + conversion_temporary_name("a.html"));
         write_served(mirror, "a.html", served_pages.at("a.html"));
         fs::remove(mirror + "/a.html.orig");
       }},
  };
  const file_tree whole = mirrored(srv);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::string mirror = srv.scratch() + "/mirror";
    fs::remove_all(mirror);
    fs::create_directories(mirror);
    std::string log = srv.scratch() + "/log";
    std::vector<std::string> args = {"-m", "-k", "-K", "-nH", "-o", log};
    args.insert(args.end(), row.jobs.begin(), row.jobs.end());
    args.push_back(srv.url(""));
    auto run = [&](const char *which, std::vector<std::string> methods) {
      SCOPED_TRACE(which);
      size_t before = srv.requests().size();
      program_result r = nginx_scenarios::run_tuvo(args, mirror);
      std::string log_text = read_file_text(log);
      EXPECT_EQ(r.status, 8) << log_text;  // the missing page, as in every run
      EXPECT_EQ(log_text.find("Cannot"), std::string::npos) << log_text;
      EXPECT_EQ(tree_files(mirror), whole);
      // Each run asks for robots.txt and the missing page too.
      std::vector<nginx_fixture::request> requests = srv.requests(before + methods.size() + 2);
      requests.erase(requests.begin(), requests.begin() + long(before));
      EXPECT_EQ(answered_methods(requests), methods);
    };
    run("whole run", {"GET", "GET", "GET", "GET"});
    row.kill(mirror);
    run("run after the kill", {"HEAD", "HEAD", "HEAD", "HEAD"});
    run("third run", {"HEAD", "HEAD", "HEAD", "HEAD"});
  }
}

}  // namespace
