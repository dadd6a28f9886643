// The built program when the machine fails it: a file system that fills up
// during a transfer, a download directory that cannot be written, a signal
// that moves the log to a file while a body is being copied, a run stopped
// by SIGINT or SIGTERM, and what a killed run leaves for the next one.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "core/stop.h"
#include "net/connect.h"
#include "nginx_scenarios.h"
#include "pty_session.h"
#include "run_program.h"
#include "script_server.h"
#include "test_util.h"
#include "vsftpd_server.h"

namespace {

using namespace script;
namespace fs = std::filesystem;

constexpr int RUN_BOUND_SECONDS = 60;

std::string ok_head(size_t length) {
  return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::string base(const script_server &srv) {
  return "http://127.0.0.1:" + std::to_string(srv.port());
}

program_result run_tuvo_in(const std::string &cwd, const std::vector<std::string> &args) {
  return run_program(TUVO_BINARY, "tuvo", args, {"HOME=" + cwd, "PATH=/usr/bin:/bin"}, cwd,
                     RUN_BOUND_SECONDS);
}

// A small tmpfs mounted for one test, unmounted at the end; mounted() is
// false (and why() says why) where the test may not mount.
class small_fs {
 public:
  small_fs(const std::string &options, unsigned long flags = 0) : dir_(make_temp_dir("machine")) {
    if (mount("tmpfs", dir_.c_str(), "tmpfs", flags, options.c_str()) == 0)
      mounted_ = true;
    else
      why_ = std::string("cannot mount a tmpfs here (") + strerror(errno) + "); skipped";
  }
  ~small_fs() {
    if (mounted_)
      umount2(dir_.c_str(), MNT_DETACH);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  bool mounted() const { return mounted_; }
  const std::string &why() const { return why_; }
  const std::string &dir() const { return dir_; }
  bool resize(const std::string &options) {
    return mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0;
  }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string why_;
};

TEST(MachineFaults, FullFileSystemFailsHonestlyAndKeepsWhatWasWritten) {
  small_fs disk("size=256k");
  if (!disk.mounted())
    GTEST_SKIP() << disk.why();
  const std::string body = nginx_scenarios::random_bytes(1024 * 1024, 5);
  const std::string local = disk.dir() + "/big.bin";
  script_server first({{expect_head(), send_bytes(ok_head(body.size()) + body), close_conn()}});

  program_result full = run_tuvo_in(disk.dir(), {"-t", "3", base(first) + "/big.bin"});

  EXPECT_EQ(full.status, 3) << full.err;
  EXPECT_NE(full.err.find("Cannot write to `big.bin' (No space left on device)."), std::string::npos)
      << full.err;
  EXPECT_EQ(full.err.find("saved"), std::string::npos) << full.err;
  EXPECT_FALSE(fs::exists(local)) << "an unfinished file took the document's name";
  std::string kept = read_file_text(disk.dir() + "/.big.bin.tuvo-part");
  ASSERT_GT(kept.size(), 0u);
  ASSERT_LT(kept.size(), body.size());
  EXPECT_TRUE(body.compare(0, kept.size(), kept) == 0) << "what was kept is not the body's start";

  // With room again, -c asks for the rest and completes the file.
  ASSERT_TRUE(disk.resize("size=4m"));
  const size_t at = kept.size();
  script_server rest({{expect_head(),
                       send_bytes("HTTP/1.0 206 Partial Content\r\nContent-Range: bytes " +
                                  std::to_string(at) + "-" + std::to_string(body.size() - 1) + "/" +
                                  std::to_string(body.size()) + "\r\nContent-Length: " +
                                  std::to_string(body.size() - at) + "\r\n\r\n" + body.substr(at)),
                       close_conn()}});

  program_result resumed = run_tuvo_in(disk.dir(), {"-c", base(rest) + "/big.bin"});

  EXPECT_EQ(resumed.status, 0) << resumed.err;
  ASSERT_EQ(rest.heads().size(), 1u);
  EXPECT_NE(rest.heads()[0].bytes.find("\r\nRange: bytes=" + std::to_string(at) + "-\r\n"),
            std::string::npos);
  EXPECT_TRUE(read_file_text(local) == body) << "the continued file differs";
  EXPECT_FALSE(fs::exists(disk.dir() + "/.big.bin.tuvo-part"));
}

// An FTP recursion whose disk fills up fails the run like an HTTP one, and
// what was kept of each file is the start of that file.
TEST(MachineFaults, FullFileSystemFailsAnFtpRecursion) {
  small_fs disk("size=256k");
  if (!disk.mounted())
    GTEST_SKIP() << disk.why();
  vsftpd_fixture::server srv;
  if (!srv.started())
    GTEST_SKIP() << srv.failure();
  const std::string big = nginx_scenarios::random_bytes(1024 * 1024, 6);
  fs::create_directories(srv.root() + "/tree/sub");
  write_file_text(srv.root() + "/tree/big.bin", big);
  write_file_text(srv.root() + "/tree/sub/small.txt", "small\n");
  srv.publish();

  program_result run = run_tuvo_in(disk.dir(), {"-r", "-nH", "-t", "2", srv.url("tree/")});

  EXPECT_NE(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(disk.dir() + "/tree/big.bin")) << "an unfinished file took the file's name";
  std::string kept = read_file_text(disk.dir() + "/tree/.big.bin.tuvo-part");
  ASSERT_LT(kept.size(), big.size());
  EXPECT_TRUE(big.compare(0, kept.size(), kept) == 0) << "what was kept is not the file's start";
}

TEST(MachineFaults, ReadOnlyDownloadDirectoryGivesTheFileOpenMessage) {
  small_fs disk("size=64k", MS_RDONLY);
  if (!disk.mounted())
    GTEST_SKIP() << disk.why();
  script_server srv({{expect_head(), send_bytes(ok_head(3) + "hi\n"), close_conn()}});

  program_result run = run_tuvo_in(disk.dir(), {base(srv) + "/doc.txt"});

  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_NE(run.err.find("Cannot write to `doc.txt' (Read-only file system)."), std::string::npos)
      << run.err;
}

// SIGHUP or SIGUSR1 in the middle of a body: the terminal says where the log
// went, and the file holds the context already shown and everything after,
// down to the final report: not a line lost.
TEST(MachineFaults, SignalMovesTheLogWithoutLosingALine) {
  struct row {
    const char *signal;
  };
  const row rows[] = {{"HUP"}, {"USR1"}};
  const std::string body(200 * 1024, 'x');
  for (const row &r : rows) {
    SCOPED_TRACE(r.signal);
    std::string dir = make_temp_dir("machine");
    // The body stops halfway for two seconds; the signal arrives meanwhile.
    script_server srv({{expect_head(), send_bytes(ok_head(body.size()) + body.substr(0, 100 * 1024)),
                        pause_ms(2000), send_bytes(body.substr(100 * 1024)), close_conn()}});
    std::string script = "cd '" + dir + "' && " TUVO_BINARY " " + base(srv) +
                         "/doc.txt & pid=$!; sleep 1; kill -" + r.signal +
                         " $pid; wait $pid";

    pty_run_result run = run_on_pty(
        [&] {
          execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char *>(nullptr));
          return 127;
        },
        20000);

    EXPECT_EQ(run.status, 0) << run.output;
    std::string moved = read_file_text(dir + "/tuvo-log");
    EXPECT_NE(run.output.find(std::string("SIG") + r.signal +
                              " received, redirecting output to `tuvo-log'."),
              std::string::npos)
        << run.output;
    for (const char *line : {"Connecting to 127.0.0.1:", "HTTP request sent, awaiting response... 200 OK",
                             "Length: 204,800", "`doc.txt' saved [204800/204800]"})
      EXPECT_NE(moved.find(line), std::string::npos) << line << " is missing from:\n" << moved;
    EXPECT_NE(run.output.find("Connecting to 127.0.0.1:"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("saved ["), std::string::npos) << run.output;
    EXPECT_EQ(read_file_text(dir + "/doc.txt"), body);
    fs::remove_all(dir);
  }
}

// The log cannot move when the signal comes (the working directory is
// gone), while four jobs are each halfway through a body: logging is turned
// off for all of them at once, and every document still lands whole.
TEST(MachineFaults, LogThatCannotMoveIsTurnedOffUnderJobs) {
  const std::string body(200 * 1024, 'x');
  std::vector<std::vector<script::step>> scripts;
  for (int i = 0; i < 4; ++i)
    scripts.push_back({expect_head(), send_bytes(ok_head(body.size()) + body.substr(0, 100 * 1024)), pause_ms(2000),
                       send_bytes(body.substr(100 * 1024)), close_conn()});
  script_server srv(scripts);
  std::string top = make_temp_dir("machine");
  std::string gone = top + "/gone", dl = top + "/dl";
  fs::create_directory(gone);
  std::string urls;
  for (int i = 0; i < 4; ++i)
    urls += " " + base(srv) + "/doc" + std::to_string(i) + ".txt";
  std::string script = "cd '" + gone + "' && " TUVO_BINARY " -j 4 -P '" + dl + "'" + urls +
                       " & pid=$!; sleep 1; rmdir '" + gone + "'; kill -HUP $pid; wait $pid";

  pty_run_result run = run_on_pty(
      [&] {
        execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char *>(nullptr));
        return 127;
      },
      20000);

  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("; disabling logging."), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("saved ["), std::string::npos) << run.output;
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(read_file_text(dl + "/doc" + std::to_string(i) + ".txt") == body) << i;
  fs::remove_all(top);
}

// A disk that fills up while the links are converted: the page that could
// not be rewritten is left whole, beside no backup and no temporary file,
// and the next run, with room, converts it and keeps the server's text as
// its backup without fetching anything again.
TEST(MachineFaults, FullFileSystemDuringConversionLeavesPagesWhole) {
  small_fs disk("size=64k");
  if (!disk.mounted())
    GTEST_SKIP() << disk.why();
  const std::string index = "<a href=a.html>a</a>" + std::string(40000, ' ');
  auto dated = [](const std::string &body) {
    return "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nLast-Modified: Sat, 01 Jan 2000 00:00:00 GMT\r\n\r\n" + body;
  };
  const std::string not_found = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  auto serve = [&] {
    script_list scripts;
    for (const std::string &response : {dated(index), not_found, dated("<p>a")})
      scripts.push_back({expect_head(), send_bytes(response), close_conn()});
    return scripts;
  };
  auto methods = [](script_server &srv) {
    std::vector<std::string> seen;
    for (const head_record &head : srv.heads())
      seen.push_back(head.bytes.substr(0, head.bytes.find(" HTTP/")));
    return seen;
  };
  script_server first(serve());
  program_result full = run_tuvo_in(disk.dir(), {"-r", "-N", "-k", "-K", "-nH", base(first) + "/"});
  EXPECT_EQ(full.status, 0) << full.err;
  EXPECT_NE(full.err.find("Converting index.html... Cannot convert links in index.html: No space left on device\n"),
            std::string::npos)
      << full.err;
  EXPECT_EQ(methods(first), (std::vector<std::string>{"GET /", "GET /robots.txt", "GET /a.html"}));
  using tree = std::map<std::string, std::string>;
  EXPECT_TRUE(tree_files(disk.dir()) == (tree{{"a.html", "<p>a"}, {"index.html", index}}));

  ASSERT_TRUE(disk.resize("size=1m"));
  script_server again(serve());
  program_result room = run_tuvo_in(disk.dir(), {"-r", "-N", "-k", "-K", "-nH", base(again) + "/"});
  EXPECT_EQ(room.status, 0) << room.err;
  EXPECT_EQ(room.err.find("Cannot"), std::string::npos) << room.err;
  EXPECT_EQ(methods(again), (std::vector<std::string>{"HEAD /", "GET /robots.txt", "HEAD /a.html"}));
  const std::string converted = "<a href=\"a.html\">a</a>" + std::string(40000, ' ');
  EXPECT_TRUE(tree_files(disk.dir()) ==
              (tree{{"a.html", "<p>a"}, {"index.html", converted}, {"index.html.orig", index}}));
}

// What a killed run leaves (the first 50,000 bytes under the part name, the
// document's name untouched) is never taken for the document: the next run
// retrieves it whole, or continues the part with -c, and leaves no part.
TEST(MachineFaults, LeftoverPartFileIsNeverTakenForTheDocument) {
  enum class reply { whole_without_length, whole, rest };
  struct row {
    const char *name;
    std::vector<std::string> options;
    reply answer;
    bool range_asked;  // the request asks for the rest of the part
  };
  const std::string body = nginx_scenarios::random_bytes(200000, 13);
  const size_t kept = 50000;
  const row rows[] = {
      {"-N, no length", {"-N"}, reply::whole_without_length, false},
      {"-nc", {"-nc"}, reply::whole, false},
      {"no option", {}, reply::whole, false},
      {"-c", {"-c"}, reply::rest, true},
      // The part is this program's own: it starts over where a file of
      // the document's name would be refused.
      {"-c, the server ignores the range", {"-c"}, reply::whole, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::string dir = make_temp_dir("machine");
    write_file_text(dir + "/.doc.tuvo-part", body.substr(0, kept));
    std::string last_modified = "Last-Modified: Mon, 07 Dec 2026 10:00:00 GMT\r\n";
    std::string answer =
        r.answer == reply::rest
            ? "HTTP/1.0 206 Partial Content\r\n" + last_modified +
                  "Content-Range: bytes 50000-199999/200000\r\nContent-Length: 150000\r\n\r\n" + body.substr(kept)
        : r.answer == reply::whole ? "HTTP/1.0 200 OK\r\n" + last_modified + "Content-Length: 200000\r\n\r\n" + body
                                   : "HTTP/1.0 200 OK\r\n" + last_modified + "\r\n" + body;
    script_server srv({{expect_head(), send_bytes(answer), close_conn()}});
    std::vector<std::string> args = r.options;
    args.push_back(base(srv) + "/doc");

    program_result run = run_tuvo_in(dir, args);

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("`doc' saved ["), std::string::npos) << run.err;
    ASSERT_EQ(srv.heads().size(), 1u);
    EXPECT_EQ(srv.heads()[0].bytes.find("\r\nRange: bytes=50000-\r\n") != std::string::npos, r.range_asked)
        << srv.heads()[0].bytes;
    EXPECT_TRUE(read_file_text(dir + "/doc") == body) << "doc is not the document";
    EXPECT_FALSE(fs::exists(dir + "/.doc.tuvo-part")) << "the part file was left behind";
    fs::remove_all(dir);
  }
}

// A run with -c -O FILE and one URL, killed and run again: FILE is that
// document's start and is continued from its size like any local file.
TEST(MachineFaults, ContinuedOutputDocumentAsksForTheRest) {
  struct row {
    const char *name;
    size_t kept;
    std::string answer;
  };
  const std::string body = nginx_scenarios::random_bytes(200000, 11);
  const std::string partial =
      "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 50000-199999/200000\r\n"
      "Content-Length: 150000\r\nConnection: close\r\n\r\n" + body.substr(50000);
  const row rows[] = {
      {"half there", 50000, partial},
      {"all there", 200000,
       "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */200000\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::string dir = make_temp_dir("machine");
    write_file_text(dir + "/out", body.substr(0, r.kept));
    script_server srv({{expect_head(), send_bytes(r.answer), close_conn()}});

    program_result run = run_tuvo_in(dir, {"-c", "-O", "out", base(srv) + "/doc"});

    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(srv.heads().size(), 1u);
    EXPECT_NE(srv.heads()[0].bytes.find("\r\nRange: bytes=" + std::to_string(r.kept) + "-\r\n"),
              std::string::npos)
        << srv.heads()[0].bytes;
    EXPECT_TRUE(read_file_text(dir + "/out") == body) << "out is not the document";
    fs::remove_all(dir);
  }
}

// A stop request wakes a wait in another thread at once (not at its
// time-out), and a second request ends the process with 128 + its signal.
// In a child process: a stop request cannot be taken back.
TEST(MachineFaults, StopRequestWakesWaitsAndASecondOneEndsTheProcess) {
  auto start = std::chrono::steady_clock::now();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    stop_prepare();
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
      _exit(2);
    std::thread asker([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      stop_request(SIGTERM);
    });
    int ready = select_fd(pair[0], 30, 0);
    int error = errno;
    asker.join();
    if (ready != -1 || error != EINTR)
      _exit(3);
    if (stop_signal() != SIGTERM)
      _exit(4);
    stop_request(SIGINT);
    _exit(5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "the wait ran to its time-out";
}

// SIGINT or SIGTERM while bodies stall halfway: every job wakes at once
// (not after the read time-out), each file keeps exactly the bytes that
// arrived, the log gets its last line, the cookies are saved and the exit
// status tells which signal stopped the run.
TEST(MachineFaults, StopSignalEndsTheRunCleanly) {
  struct row {
    const char *name;
    const char *signal;
    int jobs;
    int expected_status;
    const char *last_line;
  };
  const row rows[] = {
      {"interrupt, one file", "INT", 1, 130, "Stopped by SIGINT.\n"},
      {"terminate, two jobs", "TERM", 2, 143, "Stopped by SIGTERM.\n"},
  };
  const std::string body = nginx_scenarios::random_bytes(200000, 9);
  const size_t sent = 50000;
  const std::string head =
      "HTTP/1.0 200 OK\r\nSet-Cookie: kept=yes; Max-Age=3600\r\nContent-Length: 200000\r\n\r\n";
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::string dir = make_temp_dir("machine");
    std::vector<std::unique_ptr<script_server>> servers;
    std::string urls;
    for (int i = 0; i < r.jobs; ++i) {
      servers.push_back(std::make_unique<script_server>(script_list{
          {expect_head(), send_bytes(head + body.substr(0, sent)), pause_ms(20000), send_bytes(body.substr(sent)),
           close_conn()}}));
      urls += " " + base(*servers.back()) + "/doc" + std::to_string(i);
    }
    std::string script = "cd '" + dir + "' && " TUVO_BINARY " -o log --save-cookies cookies.txt -j " +
                         std::to_string(r.jobs) + urls + " & pid=$!; sleep 2; kill -" + r.signal +
                         " $pid; wait $pid; echo $? > status";

    program_result run = run_program("/bin/sh", "sh", {"-c", script}, {"PATH=/usr/bin:/bin"}, dir, 30);

    EXPECT_EQ(read_file_text(dir + "/status"), std::to_string(r.expected_status) + "\n") << run.err;
    EXPECT_LT(run.seconds, 10.0) << "a job waited for its read time-out";
    std::string log = read_file_text(dir + "/log");
    EXPECT_NE(log.find("(Interrupted system call). Giving up.\n\n"), std::string::npos) << log;
    EXPECT_TRUE(log.size() >= std::strlen(r.last_line) &&
                log.compare(log.size() - std::strlen(r.last_line), std::string::npos, r.last_line) == 0)
        << log;
    EXPECT_NE(read_file_text(dir + "/cookies.txt").find("\tkept\tyes"), std::string::npos);
    for (int i = 0; i < r.jobs; ++i) {
      std::string name = "doc" + std::to_string(i);
      EXPECT_FALSE(fs::exists(dir + "/" + name)) << "an unfinished file took the document's name";
      EXPECT_TRUE(read_file_text(dir + "/." + name + ".tuvo-part") == body.substr(0, sent))
          << name << "'s part file is not the bytes that arrived";
    }
    fs::remove_all(dir);
  }
}

}  // namespace
