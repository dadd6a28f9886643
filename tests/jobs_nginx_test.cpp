// Several retrievals at once (-j) against a real nginx: the same files, byte
// for byte, and the same conversions as one job, for an input list and a
// recursive mirror; a failed retrieval among others; the quota; at most one
// connection per job; and a log in which each retrieval's lines stay together.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "nginx_scenarios.h"
#include "nginx_server.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using nginx_scenarios::random_bytes;
using nginx_scenarios::run_tuvo;

class JobsNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!srv_.started())
      GTEST_SKIP() << srv_.failure();
    work_ = make_temp_dir("jobs");
    fill_site();
  }
  void TearDown() override {
    std::error_code ignored;
    if (!work_.empty())
      fs::remove_all(work_, ignored);
  }

  // A small site: pages linking across two levels (and back up), a style
  // sheet with its own references, binary files, a missing page and a link
  // through nginx's /redirect.
  void fill_site() {
    std::string root = srv_.root();
    fs::create_directories(root + "/sub/deeper");
    std::string index = "<html><head><link rel=stylesheet href=\"style.css\"></head><body>\n";
    for (int i = 0; i < 6; ++i) {
      std::string n = std::to_string(i);
      index += "<a href=\"sub/page" + n + ".html\">p</a> <img src=\"img" + n + ".bin\">\n";
      write_file_text(root + "/img" + n + ".bin", random_bytes(20000 + 1000 * i, i));
      write_file_text(root + "/sub/page" + n + ".html",
                      "<a href=\"../index.html\">up</a> <a href=\"/sub/deeper/d" + n +
                          ".txt\">d</a> <a href=\"http://127.0.0.1:" + std::to_string(srv_.port()) +
                          "/sub/page" + std::to_string((i + 1) % 6) + ".html\">next</a>\n");
      write_file_text(root + "/sub/deeper/d" + n + ".txt", "deep " + n + "\n");
    }
    index += "<a href=\"missing.html\">gone</a> <a href=\"/redirect\">moved</a></body></html>\n";
    write_file_text(root + "/index.html", index);
    write_file_text(root + "/style.css", "body { background: url(img0.bin) } @import \"more.css\";\n");
    write_file_text(root + "/more.css", "p { background: url(/sub/deeper/d5.txt) }\n");
    write_file_text(root + "/redirect-target.txt", "target\n");
  }

  // Runs with `jobs` in a fresh directory named after it; the tree written.
  std::map<std::string, std::string> mirror(const std::string &name, int jobs,
                                            std::vector<std::string> args, int *status) {
    std::string dir = work_ + "/" + name + "-" + std::to_string(jobs);
    fs::create_directories(dir);
    args.insert(args.begin(), {"-j", std::to_string(jobs), "-o", "../" + name + "-" + std::to_string(jobs) + ".log"});
    program_result run = run_tuvo(args, dir);
    *status = run.status;
    return tree_files(dir);
  }

  std::string log_of(const std::string &name, int jobs) {
    return read_file_text(work_ + "/" + name + "-" + std::to_string(jobs) + ".log");
  }

  nginx_fixture::server srv_;
  std::string work_;
};

TEST_F(JobsNginx, FourJobsWriteWhatOneJobWrites) {
  std::string list = "";
  for (const char *path : {"index.html", "img1.bin", "missing.html", "sub/page2.html", "img3.bin", "redirect",
                           "style.css", "sub/deeper/d4.txt", "img5.bin"})
    list += srv_.url(path) + "\n";
  write_file_text(work_ + "/list.txt", list);
  struct row {
    const char *name;
    std::vector<std::string> args;
  };
  const row rows[] = {
      {"list", {"-x", "-i", "../list.txt"}},
      {"list-k", {"-nH", "-x", "-k", "-i", "../list.txt"}},
      {"mirror", {"-r", "-l", "inf", srv_.url("")}},
      {"mirror-k", {"-r", "-l", "inf", "-k", "-K", srv_.url("index.html")}},
      {"requisites", {"-p", "-k", "-E", srv_.url("index.html")}},
      {"level-1", {"-r", "-l", "1", "-nd", "-k", srv_.url("")}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    int one_status = -1, four_status = -1;
    std::map<std::string, std::string> one = mirror(r.name, 1, r.args, &one_status);
    std::map<std::string, std::string> four = mirror(r.name, 4, r.args, &four_status);
    EXPECT_GT(one.size(), 3u);
    EXPECT_EQ(four_status, one_status) << log_of(r.name, 4);
    EXPECT_EQ(four.size(), one.size());
    for (const auto &[path, bytes] : one) {
      auto found = four.find(path);
      if (found == four.end()) {
        ADD_FAILURE() << path << " is missing with four jobs";
        continue;
      }
      EXPECT_TRUE(found->second == bytes) << path << " differs with four jobs";
    }
    std::string one_log = log_of(r.name, 1), four_log = log_of(r.name, 4);
    // The same documents converted, and the same totals.
    static const std::regex totals(R"((Converted \d+ files|Downloaded: .*))");
    std::vector<std::string> one_totals, four_totals;
    for (std::sregex_iterator i(one_log.begin(), one_log.end(), totals), e; i != e; ++i)
      one_totals.push_back(i->str());
    for (std::sregex_iterator i(four_log.begin(), four_log.end(), totals), e; i != e; ++i)
      four_totals.push_back(i->str());
    EXPECT_EQ(four_totals, one_totals);
  }
}

TEST_F(JobsNginx, AFailureAmongOthersLeavesThemWholeAndFailsTheRun) {
  struct row {
    const char *name;
    std::vector<std::string> paths;
    int status;
  };
  const row rows[] = {
      {"middle", {"img0.bin", "img1.bin", "missing.html", "img2.bin", "img3.bin", "img4.bin"}, 8},
      {"last", {"img0.bin", "img1.bin", "img2.bin", "img3.bin", "img4.bin", "missing.html"}, 8},
      {"refused", {"img0.bin", "img1.bin", "img2.bin", "img3.bin", "img4.bin", "http://127.0.0.1:1/x"}, 4},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::string list;
    for (const std::string &p : r.paths)
      list += (p.starts_with("http:") ? p : srv_.url(p)) + "\n";
    write_file_text(work_ + "/" + r.name + ".txt", list);
    int status = -1;
    std::map<std::string, std::string> got = mirror(r.name, 4, {"-t", "1", "-i", std::string("../") + r.name + ".txt"}, &status);
    EXPECT_EQ(status, r.status) << log_of(r.name, 4);
    for (int i = 0; i < 5; ++i) {
      std::string name = "img" + std::to_string(i) + ".bin";
      EXPECT_TRUE(got[name] == read_file_text(srv_.root() + "/" + name)) << name;
    }
    EXPECT_EQ(got.size(), 5u);
  }
}

TEST_F(JobsNginx, QuotaStopsNewRetrievals) {
  std::string list;
  for (int i = 0; i < 12; ++i) {
    std::string name = "q" + std::to_string(i) + ".bin";
    write_file_text(srv_.root() + "/" + name, random_bytes(60000, 100 + i));
    list += srv_.url(name) + "\n";
  }
  write_file_text(work_ + "/quota.txt", list);
  int status = -1;
  std::map<std::string, std::string> got = mirror("quota", 4, {"-Q", "100k", "-i", "../quota.txt"}, &status);
  std::string log = log_of("quota", 4);
  EXPECT_EQ(status, 1) << log;
  EXPECT_NE(log.find("Download quota (102,400 bytes) EXCEEDED!"), std::string::npos) << log;
  // Two files reach the quota; at most the other workers' retrievals were
  // under way when it was reached, and each of those finished whole.
  EXPECT_GE(got.size(), 2u);
  EXPECT_LE(got.size(), 2u + 4u);
  for (const auto &[name, bytes] : got)
    EXPECT_TRUE(bytes == read_file_text(srv_.root() + "/" + name)) << name;
}

TEST_F(JobsNginx, ARecursionOpensAtMostOneConnectionPerJob) {
  // robots.txt is fetched between the retrievals of the workers, by the
  // thread that weighs the links: it must reuse a connection a worker left
  // idle, and the workers one it left, rather than open one of its own.
  for (int jobs : {1, 2, 4}) {
    SCOPED_TRACE(jobs);
    size_t before = srv_.requests().size();
    int status = -1;
    std::map<std::string, std::string> got =
        mirror("connections", jobs, {"-r", "-l", "inf", srv_.url("index.html")}, &status);
    EXPECT_GT(got.size(), 10u);
    std::vector<nginx_fixture::request> all = srv_.requests(before + 20);
    std::set<long> connections;
    bool robots = false;
    for (size_t i = before; i < all.size(); ++i) {
      connections.insert(all[i].connection);
      robots = robots || all[i].uri == "/robots.txt";
    }
    EXPECT_TRUE(robots);
    EXPECT_GE(connections.size(), 1u);
    EXPECT_LE(connections.size(), size_t(jobs)) << log_of("connections", jobs);
  }
}

TEST_F(JobsNginx, EachRetrievalsLinesStayTogetherInTheLog) {
  std::string list;
  for (int i = 0; i < 8; ++i) {
    std::string name = "big" + std::to_string(i) + ".bin";
    write_file_text(srv_.root() + "/" + name, random_bytes(400000 + 7 * i, 200 + i));
    list += srv_.url(name) + "\n";
  }
  write_file_text(work_ + "/big.txt", list);
  int status = -1;
  mirror("big", 4, {"--progress=dot", "-i", "../big.txt"}, &status);
  std::string log = log_of("big", 4);
  ASSERT_EQ(status, 0) << log;
  // A retrieval's block starts with "--HH:MM:SS--  URL" and ends with the
  // line saying where it was saved; between the two, no other block.
  static const std::regex start(R"(^--\d\d:\d\d:\d\d--  \S+/(big\d)\.bin$)");
  static const std::regex saved(R"(`(big\d)\.bin' saved \[)");
  std::set<std::string> finished;
  std::string open;
  size_t from = 0;
  while (from < log.size()) {
    size_t end = log.find('\n', from);
    std::string line = log.substr(from, end == std::string::npos ? std::string::npos : end - from);
    from = end == std::string::npos ? log.size() : end + 1;
    std::smatch m;
    if (std::regex_search(line, m, start)) {
      EXPECT_EQ(open, "") << "block of " << m[1] << " starts inside the block of " << open;
      open = m[1];
    } else if (std::regex_search(line, m, saved)) {
      EXPECT_EQ(std::string(m[1]), open) << line;
      finished.insert(m[1]);
      open.clear();
    } else if (line.find(".bin") != std::string::npos && !open.empty()) {
      EXPECT_NE(line.find(open), std::string::npos) << "inside the block of " << open << ": " << line;
    }
  }
  EXPECT_EQ(finished.size(), 8u) << log;
}

// The Apache httpd manual, hundreds of pages and style sheets: four jobs
// mirror and convert it exactly as one does.
TEST(JobsManualMirror, FourJobsWriteTheSameMirrorAsOne) {
  nginx_fixture::server srv;
  if (std::string why = nginx_fixture::serve_apache_manual(srv); !why.empty())
    GTEST_SKIP() << why;
  std::map<int, std::map<std::string, std::string>> trees;
  std::map<int, int> statuses;
  for (int jobs : {1, 4}) {
    std::string mirror = srv.scratch() + "/mirror" + std::to_string(jobs);
    fs::create_directories(mirror);
    program_result r = run_tuvo({"-j", std::to_string(jobs), "-r", "-l", "inf", "-np", "-nH", "-k", "-o",
                                 mirror + ".log", srv.url("doc/")},
                                mirror);
    statuses[jobs] = r.status;
    trees[jobs] = tree_files(mirror);
  }
  // The manual links to a few pages it does not hold: their 404s fail both
  // runs alike.
  EXPECT_EQ(statuses[1], 8);
  EXPECT_EQ(statuses[4], statuses[1]);
  EXPECT_GT(trees[1].size(), 500u);
  EXPECT_EQ(trees[4].size(), trees[1].size());
  int differing = 0;
  for (const auto &[path, bytes] : trees[1]) {
    auto found = trees[4].find(path);
    if ((found == trees[4].end() || found->second != bytes) && ++differing <= 10)
      ADD_FAILURE() << path << (found == trees[4].end() ? " is missing" : " differs") << " with four jobs";
  }
  EXPECT_EQ(differing, 0);
}

}  // namespace
