// Several retrievals at once (-j) against scripted servers: a connection that
// breaks among others fails its own URL only; kept-alive connections are
// reused per worker; the progress on a terminal (a row per retrieval under
// the totals, the bar fitted to the width, -nv with and without
// --show-progress); the setting's range.
#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>

#include "pty_session.h"
#include "run_program.h"
#include "script_server.h"
#include "test_util.h"

namespace {

using namespace script;
namespace fs = std::filesystem;

std::string ok(const std::string &body, const char *connection) {
  return "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nConnection: " + std::string(connection) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The path of a recorded head's request line ("GET /f3 HTTP/1.0": "/f3").
std::string request_path(const std::string &head) {
  size_t start = head.find(' ') + 1;
  return head.substr(start, head.find(' ', start) - start);
}

class JobsTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir("jobs"); }
  void TearDown() override { fs::remove_all(dir_); }

  program_result run(const std::vector<std::string> &args) {
    return run_program(TUVO_BINARY, "tuvo", args, {"HOME=" + dir_}, dir_, 60);
  }
  // An input file of /f0 ... /f<count - 1> on srv.
  std::string list_of(const server &srv, int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
      text += "http://127.0.0.1:" + std::to_string(srv.port()) + "/f" + std::to_string(i) + "\n";
    write_file_text(dir_ + "/list", text);
    return dir_ + "/list";
  }

  std::string dir_;
};

TEST_F(JobsTest, ABrokenConnectionFailsItsOwnUrlOnly) {
  const std::string body = "the same body for every file\n";
  // Whichever URL the third connection carries is reset; the others answer.
  for (int jobs : {1, 3}) {
    SCOPED_TRACE(jobs);
    std::vector<std::vector<step>> scripts;
    for (int i = 0; i < 6; ++i)
      scripts.push_back(i == 2 ? std::vector<step>{expect_head(), reset_conn()}
                               : std::vector<step>{expect_head(), send_bytes(ok(body, "close")), close_conn()});
    server srv(scripts);
    fs::remove_all(dir_ + "/out");
    fs::create_directory(dir_ + "/out");
    program_result r = run({"-j", std::to_string(jobs), "-t", "1", "-P", dir_ + "/out", "-i", list_of(srv, 6)});
    std::vector<head_record> heads = srv.heads();
    ASSERT_EQ(heads.size(), 6u) << r.err;
    std::string broken;
    for (const head_record &h : heads)
      if (h.connection == 2)
        broken = request_path(h.bytes).substr(1);
    std::set<std::string> saved;
    for (const fs::directory_entry &e : fs::directory_iterator(dir_ + "/out")) {
      saved.insert(e.path().filename().string());
      EXPECT_EQ(read_file_text(e.path().string()), body) << e.path();
    }
    EXPECT_EQ(saved.size(), 5u) << r.err;
    EXPECT_FALSE(saved.contains(broken)) << broken;
    // The reset fails the run wherever it fell among the URLs.
    EXPECT_EQ(r.status, 4) << r.err;
  }
}

TEST_F(JobsTest, EachWorkerKeepsItsOwnConnectionAlive) {
  const std::string body = "kept\n";
  // Two connections, each ready for every request: each worker opens one
  // and reuses it, so no third connection is ever needed.
  std::vector<step> keep;
  for (int i = 0; i < 8; ++i) {
    keep.push_back(expect_head());
    keep.push_back(send_bytes(ok(body, "Keep-Alive")));
  }
  server srv({keep, keep});
  program_result r = run({"-j", "2", "-i", list_of(srv, 8)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_GE(srv.accepted(), 1);
  EXPECT_LE(srv.accepted(), 2) << r.err;
  std::set<std::string> paths;
  for (const head_record &h : srv.heads())
    paths.insert(request_path(h.bytes));
  EXPECT_EQ(paths.size(), 8u);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(read_file_text(dir_ + "/f" + std::to_string(i)), body) << i;
}

// The workers take the URLs of an input file themselves: each listed URL is
// requested exactly once, a bad line is reported and skipped, and the
// summary counts every file, for a plain list and for an HTML page (-F).
TEST_F(JobsTest, WorkersTakeEveryListedUrlOnce) {
  constexpr int count = 12;
  struct row {
    const char *name;
    bool html;
  } rows[] = {{"plain list", false}, {"HTML page", true}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove_all(dir_ + "/out");
    fs::create_directory(dir_ + "/out");
    std::vector<std::vector<step>> scripts(count, {expect_head(), send_bytes(ok("body\n", "close")), close_conn()});
    server srv(scripts);
    std::string base = "http://127.0.0.1:" + std::to_string(srv.port());
    std::string text;
    for (int i = 0; i < count; ++i) {
      std::string u = base + "/f" + std::to_string(i);
      text += r.html ? "<a href=\"" + u + "\">x</a>\n" : u + "\n";
      if (i == count / 2)
        text += r.html ? "<a href=\"mailto:x@y\">m</a>\n" : "http://bad.example.test:99999/\n";
    }
    write_file_text(dir_ + "/list", text);
    std::vector<std::string> args = {"-j", "3", "-t", "1", "-P", dir_ + "/out", "-i", dir_ + "/list"};
    if (r.html)
      args.insert(args.begin(), "-F");
    program_result result = run(args);
    EXPECT_EQ(result.status, 0) << result.err;
    std::multiset<std::string> paths;
    for (const head_record &h : srv.heads())
      paths.insert(request_path(h.bytes));
    EXPECT_EQ(paths.size(), size_t(count)) << result.err;
    for (int i = 0; i < count; ++i) {
      std::string name = "f" + std::to_string(i);
      EXPECT_EQ(paths.count("/" + name), 1u) << name;
      EXPECT_EQ(read_file_text(dir_ + "/out/" + name), "body\n") << name;
    }
    if (!r.html) {
      EXPECT_NE(result.err.find("Invalid URL http://bad.example.test:99999/: Bad port number"), std::string::npos)
          << result.err;
    }
    EXPECT_NE(result.err.find("in 12 files"), std::string::npos) << result.err;
  }
}

TEST_F(JobsTest, TwoUrlsOfOneLocalFileTakeTurns) {
  // "dir/" and "dir/index.html" are one local file.  The first connection
  // sends half its body and stalls; were the second retrieval let through,
  // its body would land in the middle of the first's.
  const std::string a(200000, 'a'), b(1000, 'b');
  std::string head_a = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(a.size()) + "\r\n\r\n";
  server srv({{expect_head(), send_bytes(head_a + a.substr(0, 100000)), pause_ms(300), send_bytes(a.substr(100000)),
               close_conn()},
              {expect_head(), send_bytes(ok(b, "close")), close_conn()}});
  std::string base = "http://127.0.0.1:" + std::to_string(srv.port());
  write_file_text(dir_ + "/list", base + "/dir/\n" + base + "/dir/index.html\n");
  program_result r = run({"-j", "2", "-x", "-nH", "-i", dir_ + "/list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(srv.heads().size(), 2u);
  std::string got = read_file_text(dir_ + "/dir/index.html");
  EXPECT_TRUE(got == a || got == b) << got.size() << " bytes, neither document";
}

TEST_F(JobsTest, ATerminalShowsOneSummaryLineAndWholeMessages) {
  const std::string body(30000, 'x');
  std::vector<std::vector<step>> scripts(6, {expect_head(), send_bytes(ok(body, "close")), close_conn()});
  server srv(scripts);
  std::string list = list_of(srv, 6);
  pty_run_result run = run_on_pty(
      [&] {
        if (::chdir(dir_.c_str()) != 0)
          return 99;
        execl(TUVO_BINARY, "tuvo", "-j", "3", "-i", list.c_str(), static_cast<char *>(nullptr));
        return 127;
      },
      20000);
  EXPECT_EQ(run.status, 0) << run.output;
  // The bar of a single retrieval never shows; the summary counts them all.
  EXPECT_EQ(run.output.find("[="), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("6 done, 0 in progress, 180,000 bytes"), std::string::npos) << run.output;
  // Every message line arrives whole, never broken by the summary line.
  static const std::regex saved(R"(\n\d\d:\d\d:\d\d \([^)]*\) - `f\d' saved \[30000/30000\]\r?\n)");
  EXPECT_EQ(std::distance(std::sregex_iterator(run.output.begin(), run.output.end(), saved), std::sregex_iterator()),
            6)
      << run.output;
}

// Runs the program in DIR on a terminal of COLUMNS columns.
pty_run_result run_on_terminal(const std::string &dir, int columns, std::vector<std::string> args) {
  std::vector<char *> argv;
  static char name[] = "tuvo";
  argv.push_back(name);
  for (std::string &arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  return run_on_pty(
      [&] {
        winsize size{24, static_cast<unsigned short>(columns), 0, 0};
        if (::chdir(dir.c_str()) != 0 || ::ioctl(STDERR_FILENO, TIOCSWINSZ, &size) != 0)
          return 99;
        execv(TUVO_BINARY, argv.data());
        return 127;
      },
      20000);
}

TEST_F(JobsTest, ATerminalShowsARowPerRetrievalUnderTheTotals) {
  // Every body stalls half-way, so that all four are drawn at once.
  const std::string body(100000, 'x');
  std::string head = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  std::vector<std::vector<step>> scripts(
      4, {expect_head(), send_bytes(head + body.substr(0, 50000)), pause_ms(700), send_bytes(body.substr(50000)),
          close_conn()});
  server srv(scripts);
  pty_run_result run = run_on_terminal(dir_, 60, {"-j", "4", "-i", list_of(srv, 4)});
  EXPECT_EQ(run.status, 0) << run.output;
  terminal_screen screen = render_terminal(run.output, 60);
  EXPECT_FALSE(screen.wrapped) << run.output;
  EXPECT_FALSE(screen.unknown_escape) << run.output;
  // A block of the totals and four rows, redrawn in place.
  EXPECT_NE(run.output.find("\r\033[4A"), std::string::npos) << run.output;
  static const std::regex row(R"(\rf\d +\d+%.{11} ETA (\d\d:\d\d|--:--)\x1b\[K)");
  EXPECT_GE(std::distance(std::sregex_iterator(run.output.begin(), run.output.end(), row), std::sregex_iterator()), 4)
      << run.output;
  // What stays on the screen is the messages, whole, and no row of a retrieval.
  int saved = 0;
  for (const std::string &line : screen.rows) {
    EXPECT_LE(line.size(), 59u) << line;
    EXPECT_FALSE(std::regex_search(line, std::regex("^f\\d "))) << line;
    saved += std::regex_search(line, std::regex(R"(^\d\d:\d\d:\d\d \([^)]*\) - `f\d' saved \[100000/100000\]$)"));
  }
  EXPECT_EQ(saved, 4) << run.output;
}

TEST_F(JobsTest, TheBarOnATerminalFollowsVerbosityAndWidth) {
  struct terminal_case {
    const char *name;
    int columns;
    std::vector<std::string> args;
    bool bar;
    bool messages;
  };
  const std::vector<terminal_case> cases = {
      {"40 columns", 40, {}, true, true},
      {"120 columns", 120, {}, true, true},
      {"-nv: no bar", 80, {"-nv"}, false, true},
      {"-nv --show-progress: the bar too", 40, {"-nv", "--show-progress"}, true, true},
      {"-q --show-progress: the bar alone", 80, {"-q", "--show-progress"}, true, false},
      {"-q and show_progress off: nothing", 80, {"-q", "-e", "show_progress=off"}, false, false},
  };
  const std::string body(300000, 'x');
  const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: 300000\r\n\r\n";
  for (const terminal_case &c : cases) {
    SCOPED_TRACE(c.name);
    server srv({{expect_head(), send_bytes(head + body.substr(0, 150000)), pause_ms(300),
                 send_bytes(body.substr(150000)), close_conn()}});
    std::vector<std::string> args = c.args;
    args.push_back("-O");
    args.push_back("out");
    args.push_back("http://127.0.0.1:" + std::to_string(srv.port()) + "/f");
    pty_run_result run = run_on_terminal(dir_, c.columns, args);
    EXPECT_EQ(run.status, 0) << run.output;
    // Every image the bar draws over the last one fits the terminal.
    bool bar_row = false;
    for (size_t at = run.output.find('\r'); at != std::string::npos; at = run.output.find('\r', at + 1)) {
      std::string image = run.output.substr(at + 1, run.output.find_first_of("\r\n", at + 1) - at - 1);
      EXPECT_LE(image.size(), static_cast<size_t>(c.columns - 1)) << image;
      bar_row = bar_row || image.rfind("100%[", 0) == 0;
    }
    EXPECT_EQ(bar_row, c.bar) << run.output;
    EXPECT_EQ(run.output.find("' saved [300000/300000]") != std::string::npos ||
                  run.output.find("\"out\" [1]") != std::string::npos,
              c.messages)
        << run.output;
    EXPECT_EQ(run.output.find("ETA") != std::string::npos, c.columns >= 80 && c.bar) << run.output;
  }
}

TEST_F(JobsTest, JobsMustBeAWholeNumberOfOneOrMore) {
  struct row {
    std::vector<std::string> args;
    bool accepted;
  };
  const row rows[] = {
      {{"-j", "0"}, false},  {{"--jobs=-2"}, false}, {{"--jobs=two"}, false},
      {{"-e", "jobs=3"}, true}, {{"--jobs=1"}, true},  {{"-j", "8"}, true}, {{"-j", "100000"}, true},
  };
  for (const row &r : rows) {
    std::vector<std::string> args = r.args;
    args.push_back("--version");
    program_result result = run(args);
    EXPECT_EQ(result.err.find("Invalid specification") == std::string::npos, r.accepted)
        << r.args.back() << ": " << result.err;
  }
}

// Threads the system refuses (an address space too small for 64 stacks)
// mean fewer retrievals at once, never an abort: every URL is still
// retrieved, by the workers that did start.
TEST_F(JobsTest, RefusedThreadsMeanFewerJobs) {
#if defined(UNDER_SANITIZER)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#endif
  const int count = 20;
  std::vector<std::vector<step>> scripts;
  for (int i = 0; i < count; ++i)
    scripts.push_back({expect_head(), pause_ms(50), send_bytes(ok("x", "close")), close_conn()});
  server srv(scripts);
  std::string list = list_of(srv, count);
  std::string command = "ulimit -v 200000 && exec " TUVO_BINARY " -nv -j 64 -i " + list;
  program_result r = run_program("/bin/sh", "sh", {"-c", command}, {"HOME=" + dir_}, dir_, 60);
  EXPECT_EQ(r.status, 0) << r.err;
  for (int i = 0; i < count; ++i)
    EXPECT_EQ(read_file_text(dir_ + "/f" + std::to_string(i)), "x") << i << "\n" << r.err;
}

}  // namespace
