/*
 * Exercises the log module from outside, one case at a time, each in a forked child or on a
 * pseudo-terminal so that its one-way process-wide state starts fresh. Cases check which levels
 * reach a log file under each verbosity setting, truncating or appending on init, and exit status
 * 3 when the file cannot be opened. On a terminal, SIGHUP or SIGUSR1 asks for redirection: the
 * ring of recent lines goes to a newly named file, and later messages follow it. Status rows,
 * progress output and deferred flushing are also checked against the exact bytes written.
 */
#include "app/settings.h"
#include "core/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "pty_session.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

// The log keeps process-wide state that only moves forward (a redirection
// happens once, log_close is final), so every case runs in a child of its own.
int run_in_child(const std::function<int()> &body) {
  // Flushing before fork keeps buffered stdio output from being written twice, once by the parent
  // and once by the child's copy of the buffer.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  // The child ends with _exit, which skips the parent's copied atexit handlers and static
  // destructors but also skips stdio flushing, hence the explicit flush.
  if (pid == 0) {
    int status = body();
    std::fflush(nullptr);
    ::_exit(status);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  // Folds the wait status into one number: the exit code, or 128 plus the signal number when the
  // child was killed by a signal.
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

std::string read_file(const fs::path &path) { return read_file_text(path.string()); }

void on_signal(int signal) {
  // The handler only passes a name; the log uses it in its "... received, redirecting output"
  // notice.
  log_request_redirect_output(signal == SIGHUP ? "SIGHUP" : "SIGUSR1");
}

void install_redirect_handlers() {
  // Value-initialised, so sa_flags is zero.
  struct sigaction action{};
  action.sa_handler = on_signal;
  ::sigaction(SIGHUP, &action, nullptr);
  ::sigaction(SIGUSR1, &action, nullptr);
}

// Builds "line FROM\n" through "line TO\n"; numbered_lines(7, 30) is the last 24 of thirty lines.
std::string numbered_lines(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i)
    text += "line " + std::to_string(i) + "\n";
  return text;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = make_temp_dir("log"); }
  void TearDown() override { fs::remove_all(dir); }

  // Runs BODY on a terminal with the log on standard error, in the scratch directory.
  pty_run_result on_terminal(const std::function<void()> &body) {
    // chdir failing returns 99, so a nonzero status tells setup apart from the log.
    // log_init(nullptr, 0) puts the log on standard error, which here is the terminal.
    return run_on_pty([&] {
      if (::chdir(dir.c_str()) != 0)
        return 99;
      writable_settings() = options{};
      writable_settings().verbose = 1;
      install_redirect_handlers();
      log_init(nullptr, 0);
      body();
      return 0;
    });
  }

  fs::path dir;
};

TEST_F(LogTest, LevelsFollowVerbosity) {
  struct row {
    const char *name;
    int verbose, quiet, debug;
    const char *expected;
  };
  // Read across the rows: LOG_NONVERBOSE appears only when not verbose, quiet keeps LOG_ALWAYS and
  // anything above it, and debug adds the DEBUGP line.
  const std::vector<row> rows = {
      {"default verbose", 1, 0, 0, "notquiet\nverbose\nalways\nabove\n"},
      {"non-verbose", 0, 0, 0, "notquiet\nnonverbose\nalways\nabove\n"},
      {"quiet", 0, 1, 0, "always\nabove\n"},
      {"quiet with debug", 0, 1, 1, "always\nabove\ndebug 7\n"},
      {"verbose with debug", 1, 0, 1, "notquiet\nverbose\nalways\nabove\ndebug 7\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    fs::path file = dir / "log";
    int status = run_in_child([&] {
      writable_settings() = options{};
      writable_settings().verbose = r.verbose;
      writable_settings().quiet = r.quiet;
      writable_settings().debug = r.debug;
      log_init(file.c_str(), 0);
      logputs(LOG_NOTQUIET, "notquiet\n");
      logprintf(LOG_NONVERBOSE, "%s\n", "nonverbose");
      logputs(LOG_VERBOSE, "verbose\n");
      logprintf(LOG_ALWAYS, "always\n");
      // A level past the named ones still reaches the file in every row, quiet ones included.
      logputs(static_cast<log_options>(7), "above\n");
      DEBUGP(("debug %d\n", 7));
      log_close();
      // This must not reach the file: log_close is final.
      logputs(LOG_ALWAYS, "after close\n");
      return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(file), r.expected);
  }
}

TEST_F(LogTest, InitTruncatesOrAppends) {
  fs::path file = dir / "log";
  // The seeded "old\n" tells append (kept) from truncate (gone).
  std::ofstream(file) << "old\n";
  EXPECT_EQ(run_in_child([&] {
              writable_settings() = options{};
              log_init(file.c_str(), 1);
              logputs(LOG_ALWAYS, "appended\n");
              log_close();
              return 0;
            }), 0);
  EXPECT_EQ(read_file(file), "old\nappended\n");
  EXPECT_EQ(run_in_child([&] {
              writable_settings() = options{};
              log_init(file.c_str(), 0);
              logputs(LOG_ALWAYS, "fresh\n");
              log_close();
              return 0;
            }), 0);
  EXPECT_EQ(read_file(file), "fresh\n");
}

TEST_F(LogTest, InitFailureEndsTheProgram) {
  std::string missing = (dir / "no" / "such" / "log").string();
  // EXPECT_EXIT runs this in a death-test child; the message names the path and the errno text.
  EXPECT_EXIT(log_init(missing.c_str(), 0), ::testing::ExitedWithCode(3),
              "/no/such/log: No such file or directory\n");
}

TEST_F(LogTest, CloseLeavesStandardErrorOpen) {
  int status = run_in_child([] {
    writable_settings() = options{};
    log_init(nullptr, 0);
    log_close();
    // The child returns 1 when standard error's descriptor is no longer valid after log_close.
    return ::fcntl(STDERR_FILENO, F_GETFD) == -1 ? 1 : 0;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(LogTest, SighupAfterThirtyLinesKeepsTheLastTwentyFour) {
  pty_run_result run = on_terminal([] {
    for (int i = 1; i <= 30; ++i)
      logprintf(LOG_NOTQUIET, "line %d\n", i);
    ::raise(SIGHUP);
    logputs(LOG_NOTQUIET, "after\n");
    ::raise(SIGUSR1);
    logputs(LOG_NOTQUIET, "later\n");
  });
  ASSERT_EQ(run.status, 0);
  // The terminal shows all thirty lines, then a blank line and the notice; the file gets the last
  // 24 (30 - 24 + 1 = 7 onward) and everything after.
  EXPECT_EQ(run.output, numbered_lines(1, 30) + "\nSIGHUP received, redirecting output to `tuvo-log'.\n");
  EXPECT_EQ(read_file(dir / "tuvo-log"), numbered_lines(7, 30) + "after\nlater\n");
  // SIGUSR1 after an earlier redirection makes no second file.
  EXPECT_FALSE(fs::exists(dir / "tuvo-log.1"));
}

TEST_F(LogTest, FewerLinesThanTheRingComeOutInOrder) {
  pty_run_result run = on_terminal([] {
    logputs(LOG_NOTQUIET, "line 1\nline 2\nline 3\n");
    ::raise(SIGUSR1);
    logputs(LOG_NOTQUIET, "after\n");
  });
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(read_file(dir / "tuvo-log"), numbered_lines(1, 3) + "after\n");
}

TEST_F(LogTest, UnfinishedLineComesLastAndIsContinued) {
  pty_run_result run = on_terminal([] {
    logputs(LOG_NOTQUIET, numbered_lines(1, 25).c_str());
    logputs(LOG_NOTQUIET, "first ");
    logprintf(LOG_NOTQUIET, "%s ", "second");
    logputs(LOG_NOTQUIET, "third");
    ::raise(SIGUSR1);
    logputs(LOG_NOTQUIET, " fourth\n");
  });
  ASSERT_EQ(run.status, 0);
  // 23 complete lines (3 to 25) plus the unfinished one fill 24 places; " fourth" continues that
  // unfinished line in the file.
  EXPECT_EQ(read_file(dir / "tuvo-log"), numbered_lines(3, 25) + "first second third fourth\n");
  EXPECT_NE(run.output.find("\nSIGUSR1 received, redirecting output to `tuvo-log'.\n"),
            std::string::npos);
}

TEST_F(LogTest, LongLinesAreSavedWhole) {
  struct row {
    const char *name;
    std::function<void(const std::string &)> write;
  };
  const std::vector<row> rows = {
      {"one formatted message", [](const std::string &line) { logprintf(LOG_NOTQUIET, "%s\n", line.c_str()); }},
      {"three chunks growing past the inline buffer",
       [](const std::string &line) {
         logputs(LOG_NOTQUIET, line.substr(0, 100).c_str());
         logputs(LOG_NOTQUIET, line.substr(100, 100).c_str());
         logputs(LOG_NOTQUIET, line.substr(200).c_str());
         logputs(LOG_NOTQUIET, "\n");
       }},
  };
  // A 300-character line, written whole or in three 100-character chunks, must come out in one
  // piece.
  std::string line;
  for (int i = 0; i < 300; ++i)
    line += char('a' + i % 26);
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove_all(dir / "tuvo-log");
    pty_run_result run = on_terminal([&] {
      logputs(LOG_NOTQUIET, "before\n");
      r.write(line);
      ::raise(SIGHUP);
      logputs(LOG_NOTQUIET, "after\n");
    });
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "before\n" + line + "\n\nSIGHUP received, redirecting output to `tuvo-log'.\n");
    EXPECT_EQ(read_file(dir / "tuvo-log"), "before\n" + line + "\nafter\n");
  }
}

// tuvo-log and .1 are files, .2 links to an existing file and .3 dangles; every one counts as
// taken, so .4 is chosen and nothing is written through either link.
TEST_F(LogTest, RedirectionNeverReusesAnExistingName) {
  std::ofstream(dir / "tuvo-log") << "keep 0\n";
  std::ofstream(dir / "tuvo-log.1") << "keep 1\n";
  std::ofstream(dir / "outside") << "outside\n";
  fs::create_symlink(dir / "outside", dir / "tuvo-log.2");
  fs::create_symlink(dir / "nowhere", dir / "tuvo-log.3");
  pty_run_result run = on_terminal([] {
    logputs(LOG_NOTQUIET, "saved\n");
    ::raise(SIGHUP);
    logputs(LOG_NOTQUIET, "after\n");
  });
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "saved\n\nSIGHUP received, redirecting output to `tuvo-log.4'.\n");
  EXPECT_EQ(read_file(dir / "tuvo-log.4"), "saved\nafter\n");
  EXPECT_EQ(read_file(dir / "tuvo-log"), "keep 0\n");
  EXPECT_EQ(read_file(dir / "tuvo-log.1"), "keep 1\n");
  EXPECT_EQ(read_file(dir / "outside"), "outside\n");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST_F(LogTest, FailedRedirectionSilencesTheLog) {
  pty_run_result run = on_terminal([&] {
    logputs(LOG_NOTQUIET, "before\n");
    // Removing the working directory makes creating tuvo-log fail, so logging is disabled and even
    // LOG_ALWAYS output is lost.
    fs::remove_all(dir);
    ::raise(SIGHUP);
    logputs(LOG_ALWAYS, "lost\n");
  });
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.output,
            "before\n\nSIGHUP received, redirecting output to `tuvo-log'.\n"
            "tuvo-log: No such file or directory; disabling logging.\n");
}

TEST_F(LogTest, SignalsChangeNothingWithoutATerminal) {
  struct row {
    const char *name;
    bool on_pty;
  };
  // Redirection needs the log on a terminal: a log file opened on a terminal, or standard error
  // pointed at a file, is left in place.
  for (const row &r : std::vector<row>{{"log file on a terminal", true}, {"standard error is a file", false}}) {
    SCOPED_TRACE(r.name);
    fs::path log = dir / "log";
    auto body = [&] {
      if (::chdir(dir.c_str()) != 0)
        return 99;
      writable_settings() = options{};
      install_redirect_handlers();
      if (r.on_pty) {
        log_init(log.c_str(), 0);
      } else {
        // Standard error is pointed at the file first, so log_init(nullptr, 0) writes to a file
        // rather than the terminal.
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, STDERR_FILENO);
        log_init(nullptr, 0);
      }
      logputs(LOG_NOTQUIET, "one\n");
      ::raise(SIGHUP);
      ::raise(SIGUSR1);
      logputs(LOG_NOTQUIET, "two\n");
      return 0;
    };
    // run_on_pty gives the process a terminal while the log goes to a file; run_in_child gives no
    // terminal at all.
    int status = r.on_pty ? run_on_pty(body).status : run_in_child(body);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(read_file(log), "one\ntwo\n");
    EXPECT_FALSE(fs::exists(dir / "tuvo-log"));
  }
}

TEST_F(LogTest, BarOutputStaysOutOfTheRing) {
  pty_run_result run = on_terminal([] {
    logputs(LOG_NOTQUIET, "kept\n");
    // With the save context off, the bar reaches the terminal but not the ring, so the redirected
    // file never sees it.
    int previous = log_set_save_context(0);
    logputs(LOG_VERBOSE, "\r[====>   ]");
    log_set_save_context(previous);
    logputs(LOG_NOTQUIET, "\nalso kept\n");
    ::raise(SIGHUP);
    logputs(LOG_NOTQUIET, "after\n");
  });
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(read_file(dir / "tuvo-log"), "kept\n\nalso kept\nafter\n");
}

TEST_F(LogTest, StatusRowsAreWipedBeforeMessagesAndStayOffTheFile) {
  pty_run_result run = on_terminal([] {
    EXPECT_TRUE(log_to_terminal());
    log_status_block(LOG_VERBOSE, {"total", "row one", "row two"});
    log_status_block(LOG_VERBOSE, {"total 2", "row 1"});
    logputs(LOG_NOTQUIET, "message\n");
    log_status_block(LOG_VERBOSE, {"total 3", "row 1"});
    ::raise(SIGHUP);
    logputs(LOG_NOTQUIET, "after\n");
    EXPECT_FALSE(log_to_terminal());
  });
  ASSERT_EQ(run.status, 0);
  // \033[K erases to the line end and \033[J below the cursor. A redraw climbs one row fewer than
  // the rows shown (three rows: \033[2A), then clears what is left.
  EXPECT_EQ(run.output,
            "\rtotal\033[K\n\rrow one\033[K\n\rrow two\033[K\033[J"  // drawn
            "\r\033[2A\rtotal 2\033[K\n\rrow 1\033[K\033[J"            // over it, a row fewer
            "\r\033[1A\033[Jmessage\n"                                  // wiped
            "\rtotal 3\033[K\n\rrow 1\033[K\033[J"
            "\r\033[1A\033[J\nSIGHUP received, redirecting output to `tuvo-log'.\n");
  // Status rows never reach the file, and after redirection log_to_terminal turns false.
  EXPECT_EQ(read_file(dir / "tuvo-log"), "message\nafter\n");
}

TEST_F(LogTest, DeferredFlushStillDeliversEverything) {
  fs::path file = dir / "log";
  int status = run_in_child([&] {
    writable_settings() = options{};
    log_init(file.c_str(), 0);
    // With flushing off, "a" and "b" may wait in a buffer; turning it back on must write them, so
    // the file holds "ab" before "c\n" is logged.
    log_set_flush(0);
    logputs(LOG_ALWAYS, "a");
    logputs(LOG_ALWAYS, "b");
    log_set_flush(1);
    std::string so_far = read_file(file);
    logputs(LOG_ALWAYS, "c\n");
    log_close();
    return so_far == "ab" ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(file), "abc\n");
}

}  // namespace
