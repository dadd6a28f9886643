// The program over FTP listings, against the scripted FTP server: directory
// URLs and their index, patterns, time-stamping, symbolic links, recursion
// with its limits, NT and VMS servers, and hostile listings that must not
// write anywhere but the download directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ftp/ftp-index.h"
#include "ftp/ftp-loop.h"
#include "ftp/ftp-ls.h"
#include "ftp_script_server.h"
#include "run_program.h"
#include "test_util.h"
#include "url/url.h"

namespace {

using namespace ftpscript;
namespace fs = std::filesystem;
using commands = std::vector<std::string>;

std::vector<step> cwd() { return {expect(), reply("250 Directory successfully changed.\r\n")}; }

std::vector<step> list(const std::string &listing) {
  return {expect(), passive(), expect(), reply("150 Here comes the directory listing.\r\n"), data(listing),
          reply("226 Directory send OK.\r\n")};
}

std::vector<step> retr(const std::string &body) {
  return {expect(), passive(), expect(), reply("150 Opening BINARY mode data connection.\r\n"), data(body),
          reply("226 Transfer complete.\r\n")};
}

// Listing dates carry years and are read in UTC, so no answer depends on
// today's date or the machine's zone.
const std::string TREE_ROOT =
    "-rw-r-----   1 ftp      ftp             5 Jan  5  2001 a.txt\r\n"
    "drwxr-xr-x   2 ftp      ftp          4096 Mar  3  1999 sub\r\n"
    "lrwxrwxrwx   1 ftp      ftp             5 Feb  1  2000 link -> a.txt\r\n";
const std::string TREE_SUB = "-rw-r--r--   1 ftp      ftp             3 Apr  4  2002 b.txt\r\n";

class FtpTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    dir_ = make_temp_dir("ftp-tree");
  }
  void TearDown() override { fs::remove_all(dir_); }

  program_result run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--passive-ftp", "-t", "1"});
    return run_program(TUVO_BINARY, "tuvo", args, {"HOME=" + dir_, "TZ=UTC"}, dir_, 60);
  }
  std::string url(const server &srv, const std::string &path) {
    return "ftp://127.0.0.1:" + std::to_string(srv.port()) + "/" + path;
  }
  std::string file(const std::string &name) { return read_file_text(dir_ + "/" + name); }
  bool exists(const std::string &name) { return fs::exists(fs::symlink_status(dir_ + "/" + name)); }
  struct stat stat_of(const std::string &name) {
    struct stat st = {};
    EXPECT_EQ(lstat((dir_ + "/" + name).c_str(), &st), 0) << name;
    return st;
  }

  std::string dir_;
};

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST_F(FtpTreeTest, DirectoryUrlWritesTheIndexOfItsListing) {
  const std::string listing = TREE_ROOT + "-rw-r--r--   1 ftp ftp 5000000000 Jun  6  2006 big & <odd>.iso\r\n";
  server srv({then(login(), then(cwd(), list(listing)))});
  program_result r = run({url(srv, "pub/")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(srv.commands(0), then(LOGIN_COMMANDS, {"CWD /pub", "PASV", "LIST"}));
  std::string page = ftp_index_page(*url_parse(url(srv, "pub/")), ftp_parse_unix_ls(listing, 0, 0));
  EXPECT_EQ(file("index.html"), page);
  EXPECT_TRUE(contains(page, "big&#32;&amp;&#32;&lt;odd&gt;.iso</a>  (5,000,000,000 bytes)")) << page;
  EXPECT_TRUE(contains(r.err, "Removed `.listing'.\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "Wrote HTML-ized index to `index.html' [" + std::to_string(page.size()) + "].\n"))
      << r.err;
  EXPECT_FALSE(exists(".listing"));
}

TEST_F(FtpTreeTest, KeptListingAndAnIndexInTheOutputDocument) {
  server srv({then(login(), then(cwd(), list(TREE_ROOT)))});
  program_result r = run({"--dont-remove-listing", "-O", "out.html", url(srv, "pub/")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(file(".listing"), TREE_ROOT);
  EXPECT_EQ(file("out.html"),
            ftp_index_page(*url_parse(url(srv, "pub/")), ftp_parse_unix_ls(TREE_ROOT, 0, 0)));
  EXPECT_TRUE(contains(r.err, "Wrote HTML-ized index to `out.html'.\n")) << r.err;
  EXPECT_FALSE(contains(r.err, "Removed")) << r.err;
}

// A directory that cannot be listed is the retrieval's failure: the
// server's error answer.
TEST_F(FtpTreeTest, UnlistableDirectoryFails) {
  for (const char *option : {"-nv", "-r"}) {
    server srv({then(login(), {expect(), reply("550 Failed to change directory.\r\n")})});
    program_result r = run({option, url(srv, "missing/")});
    EXPECT_EQ(r.status, 8) << option << "\n" << r.err;
    EXPECT_TRUE(contains(r.err, "No such directory `missing'.")) << option << "\n" << r.err;
    EXPECT_FALSE(exists("index.html")) << option;
  }
}

TEST_F(FtpTreeTest, RecursionMirrorsTheTreeWithTimesModesAndLinks) {
  server srv({then(login(), then(list(TREE_ROOT), then(retr("hello"), then(cwd(), then(list(TREE_SUB), retr("bye"))))))});
  program_result r = run({"-r", "-nH", url(srv, "")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(srv.commands(0), then(LOGIN_COMMANDS, {"PASV", "LIST", "PASV", "RETR a.txt", "CWD /sub", "PASV", "LIST", "PASV",
                                          "RETR b.txt"}));
  EXPECT_EQ(file("a.txt"), "hello");
  EXPECT_EQ(file("sub/b.txt"), "bye");
  EXPECT_EQ(stat_of("a.txt").st_mtime, utc_time(2001, 1, 5));
  EXPECT_EQ(stat_of("a.txt").st_mode & 07777, 0640u);
  EXPECT_EQ(stat_of("sub/b.txt").st_mtime, utc_time(2002, 4, 4));
  EXPECT_EQ(fs::read_symlink(dir_ + "/link"), "a.txt");
  EXPECT_TRUE(contains(r.err, "Creating symlink link -> a.txt\n")) << r.err;
  EXPECT_FALSE(exists(".listing"));
  EXPECT_FALSE(exists("sub/.listing"));
}

TEST_F(FtpTreeTest, LevelOneStaysInTheTopDirectory) {
  server srv({then(login(), then(list(TREE_ROOT), retr("hello")))});
  program_result r = run({"-r", "-l", "1", "-nH", url(srv, "")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(srv.commands(0), then(LOGIN_COMMANDS, {"PASV", "LIST", "PASV", "RETR a.txt"}));
  EXPECT_FALSE(exists("sub"));
}

TEST_F(FtpTreeTest, EmptySubdirectoryAsksForNothingMore) {
  server srv({then(login(), then(list(TREE_ROOT), then(retr("hello"), then(cwd(), list("total 0\r\n")))))});
  program_result r = run({"-r", "-nH", url(srv, "")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(srv.commands(0), then(LOGIN_COMMANDS, {"PASV", "LIST", "PASV", "RETR a.txt", "CWD /sub", "PASV", "LIST"}));
  EXPECT_FALSE(exists("sub/index.html"));
}

TEST_F(FtpTreeTest, ExcludedDirectoryIsNotEntered) {
  server srv({then(login(), then(list(TREE_ROOT), retr("hello")))});
  program_result r = run({"-r", "-nH", "-X", "/sub", url(srv, "")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(srv.commands(0), then(LOGIN_COMMANDS, {"PASV", "LIST", "PASV", "RETR a.txt"}));
  EXPECT_TRUE(contains(r.err, "Not descending to `sub' as it is excluded/not-included.\n")) << r.err;
}

TEST_F(FtpTreeTest, PatternsAndAcceptRejectLists) {
  const std::string listing =
      "-rw-r--r-- 1 ftp ftp 1 Jan  5  2001 a.txt\r\n"
      "-rw-r--r-- 1 ftp ftp 1 Jan  5  2001 b.txt\r\n"
      "-rw-r--r-- 1 ftp ftp 1 Jan  5  2001 c.bin\r\n"
      "-rw-r--r-- 1 ftp ftp 1 Jan  5  2001 *.txt\r\n";
  struct row {
    const char *name;
    std::vector<std::string> args;
    std::string path;
    commands fetched;
    std::string message;
  } rows[] = {
      {"pattern", {}, "pub/[ab].txt", {"RETR a.txt", "RETR b.txt"}, ""},
      {"no match", {}, "pub/*.z", {}, "No matches on pattern `*.z'.\n"},
      {"reject list", {"-R", "*.txt"}, "pub/*", {"RETR c.bin"}, "Rejecting `a.txt'.\n"},
      {"accept list", {"-A", "b.txt"}, "pub/*", {"RETR b.txt"}, "Rejecting `c.bin'.\n"},
      {"glob off names one file exactly", {"--glob=off", "-N"}, "pub/*.txt", {"RETR *.txt"}, ""},
      {"named file missing from the listing is asked for", {"-N"}, "pub/z.txt", {"RETR z.txt"}, ""},
      {"named file rejected is not asked for", {"-N", "-R", "a.txt"}, "pub/a.txt", {}, "Rejecting `a.txt'.\n"},
  };
  for (const row &t : rows) {
    SCOPED_TRACE(t.name);
    std::vector<step> script = then(login(), then(cwd(), list(listing)));
    commands sent = then(LOGIN_COMMANDS, {"CWD /pub", "PASV", "LIST"});
    for (const std::string &command : t.fetched) {
      script = then(script, retr("x"));
      sent = then(sent, {"PASV", command});
    }
    server srv({script});
    std::vector<std::string> args = t.args;
    args.push_back(url(srv, t.path));
    program_result r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(srv.commands(0), sent);
    EXPECT_TRUE(contains(r.err, t.message)) << r.err;
    for (const std::string &command : t.fetched)
      EXPECT_EQ(file(command.substr(5)), "x") << command;
    fs::remove_all(dir_);
    fs::create_directory(dir_);
  }
}

TEST_F(FtpTreeTest, TimestampingSkipsWhatIsNotNewerAndFetchesOtherSizes) {
  const std::string listing =
      "-rw-r--r-- 1 ftp ftp 5 Jan  5  2001 same.txt\r\n"
      "-rw-r--r-- 1 ftp ftp 5 Jan  5  2001 other.txt\r\n";
  write_file_text(dir_ + "/same.txt", "12345");
  write_file_text(dir_ + "/other.txt", "12");
  server srv({then(login(), then(cwd(), then(list(listing), retr("fresh"))))});
  program_result r = run({"-N", url(srv, "pub/*.txt")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(srv.commands(0), then(LOGIN_COMMANDS, {"CWD /pub", "PASV", "LIST", "PASV", "RETR other.txt"}));
  EXPECT_TRUE(contains(r.err, "Remote file no newer than local file `same.txt' -- not retrieving.\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "The sizes do not match (local 2) -- retrieving.\n")) << r.err;
  EXPECT_EQ(file("same.txt"), "12345");
  EXPECT_EQ(file("other.txt"), "fresh");
  EXPECT_EQ(stat_of("other.txt").st_mtime, utc_time(2001, 1, 5));
  EXPECT_NE(stat_of("same.txt").st_mtime, utc_time(2001, 1, 5));
}

// -nc keeps existing files untouched (time and mode too) but never an old
// listing: what the server lists now decides.
TEST_F(FtpTreeTest, NoClobberFetchesAFreshListingAndLeavesKeptFilesAlone) {
  write_file_text(dir_ + "/.listing", "-rw-r--r-- 1 ftp ftp 5 Jan  5  2001 stale.txt\r\n");
  write_file_text(dir_ + "/kept.txt", "mine");
  chmod((dir_ + "/kept.txt").c_str(), 0600);
  time_t kept_time = stat_of("kept.txt").st_mtime;
  const std::string listing =
      "-rwxr-xr-x 1 ftp ftp 4 Jan  5  1999 kept.txt\r\n"
      "-rw-r--r-- 1 ftp ftp 5 Jan  5  2001 fresh.txt\r\n";
  server srv({then(login(), then(list(listing), retr("fresh")))});
  program_result r = run({"-r", "-nH", "-nc", url(srv, "")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(srv.commands(0), then(LOGIN_COMMANDS, {"PASV", "LIST", "PASV", "RETR fresh.txt"}));
  EXPECT_EQ(file("fresh.txt"), "fresh");
  EXPECT_EQ(file("kept.txt"), "mine");
  EXPECT_EQ(stat_of("kept.txt").st_mtime, kept_time);
  EXPECT_EQ(stat_of("kept.txt").st_mode & 07777, 0600u);
  EXPECT_FALSE(exists("stale.txt"));
}

TEST_F(FtpTreeTest, SymbolicLinksMadeKeptOrFetched) {
  const std::string listing = "lrwxrwxrwx 1 ftp ftp 5 Feb  1  2000 link -> a.txt\r\n";
  {
    fs::create_symlink("a.txt", dir_ + "/link");
    server srv({then(login(), list(listing))});
    program_result r = run({"-r", "-nH", url(srv, "")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Already have correct symlink link -> a.txt\n")) << r.err;
  }
  {
    server srv({then(login(), then(list(listing), retr("target bytes")))});
    program_result r = run({"-r", "-nH", "--retr-symlinks", url(srv, "")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(srv.commands(0), then(LOGIN_COMMANDS, {"PASV", "LIST", "PASV", "RETR link"}));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ + "/link")));
    EXPECT_EQ(file("link"), "target bytes");
    EXPECT_EQ(stat_of("link").st_mtime, utc_time(2000, 2, 1));
  }
}

// A cut transfer is whole only when the listing's size arrived; a file
// that was not whole keeps no listed time.
TEST_F(FtpTreeTest, InterruptedTransferCountsOnlyWhenTheListedSizeArrived) {
  struct row {
    const char *name;
    int listed_size;
    bool whole;
  } rows[] = {{"all listed bytes", 5, true}, {"fewer than listed", 9, false}};
  for (const row &t : rows) {
    SCOPED_TRACE(t.name);
    std::string listing = "-rw-r--r-- 1 ftp ftp " + std::to_string(t.listed_size) + " Jan  5  2001 cut.txt\r\n";
    server srv({then(login(), then(list(listing), {expect(), passive(), expect(), reply("150 go\r\n"), data("hello"),
                                                   reply("426 Connection closed; transfer aborted.\r\n")}))});
    program_result r = run({"-r", "-nH", url(srv, "")});
    EXPECT_EQ(r.status, 0) << r.err;
    // A file that is not whole stays under its part name, without the time.
    EXPECT_EQ(file(t.whole ? "cut.txt" : ".cut.txt.tuvo-part"), "hello");
    EXPECT_EQ(exists("cut.txt"), t.whole);
    if (t.whole) {
      EXPECT_EQ(stat_of("cut.txt").st_mtime, utc_time(2001, 1, 5));
    }
    EXPECT_EQ(contains(r.err, "Giving up."), !t.whole) << r.err;
    fs::remove(dir_ + "/cut.txt");
    fs::remove(dir_ + "/.cut.txt.tuvo-part");
  }
}

// Files change between LIST and RETR: the size the RETR reply announces is
// what the transfer is judged by, in either direction.
TEST_F(FtpTreeTest, AnnouncedSizeJudgesATransferOverAStaleListing) {
  struct row {
    const char *name;
    int listed;
    int announced;
    int sent;
    bool whole;
  } rows[] = {
      {"the file shrank since the listing", 166, 59, 59, true},
      {"the file grew and came short of its announced size", 59, 166, 59, false},
  };
  for (const row &t : rows) {
    SCOPED_TRACE(t.name);
    std::string listing = "-rw-r--r-- 1 ftp ftp " + std::to_string(t.listed) + " Jan  5  2001 log.txt\r\n";
    std::string body(static_cast<size_t>(t.sent), 'L');
    server srv({then(login(), then(list(listing),
                                   {expect(), passive(), expect(),
                                    reply("150 Opening BINARY mode data connection for log.txt (" +
                                          std::to_string(t.announced) + " bytes)\r\n"),
                                    data(body), reply("226 Transfer complete.\r\n")}))});
    program_result r = run({"-r", "-nH", url(srv, "")});
    EXPECT_EQ(file(t.whole ? "log.txt" : ".log.txt.tuvo-part"), body);
    EXPECT_EQ(exists("log.txt"), t.whole);
    if (t.whole) {
      EXPECT_EQ(stat_of("log.txt").st_mtime, utc_time(2001, 1, 5));
    }
    EXPECT_EQ(contains(r.err, "Giving up."), !t.whole) << r.err;
    EXPECT_EQ(contains(r.err, "Length: " + std::to_string(t.announced) + "\n"), true) << r.err;
    EXPECT_EQ(contains(r.err, "Data connection closed at byte 59 of 166.\n"), !t.whole) << r.err;
    fs::remove(dir_ + "/log.txt");
    fs::remove(dir_ + "/.log.txt.tuvo-part");
  }
}

// The listed size of a link is the length of the name it points to, never
// the size of the file fetched through it.
TEST_F(FtpTreeTest, RetrievedLinkIsNotJudgedByTheLinkSize) {
  const std::string target_name(47, 't');
  struct row {
    const char *name;
    std::string listing;
    std::string body;
  } rows[] = {
      {"a link longer than its target",
       "lrwxrwxrwx 1 ftp ftp 51 Feb  1  2000 link -> /pub/" + target_name + "\r\n", std::string(48, 'x')},
      {"a link shorter than its target", "lrwxrwxrwx 1 ftp ftp 5 Feb  1  2000 link -> a.txt\r\n",
       std::string(13, 'y')},
  };
  for (const row &t : rows) {
    SCOPED_TRACE(t.name);
    server srv({then(login(), then(list(t.listing), retr(t.body)))});
    program_result r = run({"-r", "-nH", "--retr-symlinks", url(srv, "")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(srv.commands(0), then(LOGIN_COMMANDS, {"PASV", "LIST", "PASV", "RETR link"}));
    EXPECT_EQ(file("link"), t.body);
    EXPECT_FALSE(contains(r.err, "Length:")) << r.err;
    EXPECT_FALSE(contains(r.err, "Giving up.")) << r.err;
    EXPECT_EQ(stat_of("link").st_mtime, utc_time(2000, 2, 1));
    fs::remove(dir_ + "/link");
  }
}

// Names that look escaped are logged so that each URL names its own file.
TEST_F(FtpTreeTest, LoggedUrlsOfListedFilesAreEscaped) {
  const std::string listing =
      "-rw-r--r-- 1 ftp ftp 1 Jan  5  2001 a b.txt\r\n"
      "-rw-r--r-- 1 ftp ftp 1 Jan  5  2001 a%20b.txt\r\n"
      "-rw-r--r-- 1 ftp ftp 1 Jan  5  2001 pct%41.txt\r\n"
      "-rw-r--r-- 1 ftp ftp 1 Jan  5  2001 pctA.txt\r\n";
  server srv({then(login(), then(list(listing), then(retr("1"), then(retr("2"), then(retr("3"), retr("4"))))))});
  program_result r = run({"-r", "-nH", url(srv, "")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(srv.commands(0), then(LOGIN_COMMANDS, {"PASV", "LIST", "PASV", "RETR a b.txt", "PASV", "RETR a%20b.txt", "PASV",
                                          "RETR pct%41.txt", "PASV", "RETR pctA.txt"}));
  for (const char *logged : {"a%20b.txt", "a%2520b.txt", "pct%2541.txt", "pctA.txt"})
    EXPECT_TRUE(contains(r.err, "  " + url(srv, logged) + "\n")) << logged << "\n" << r.err;
  EXPECT_EQ(file("a b.txt") + file("a%20b.txt") + file("pct%41.txt") + file("pctA.txt"), "1234");
}

// --spider asks whether a file is there, from the listing or, for a file the
// listing leaves out, with SIZE; it writes nothing.
TEST_F(FtpTreeTest, SpiderChecksFilesWithoutWritingThem) {
  const std::string listing = "-rw-r--r-- 1 ftp ftp 5 Jan  5  2001 README.txt\r\n";
  struct row {
    const char *name;
    std::string path;
    std::vector<step> after_list;
    commands sent;
    bool found;
  } rows[] = {
      {"a listed file", "README.txt", {}, then(LOGIN_COMMANDS, {"PASV", "LIST"}), true},
      {"a file the listing leaves out", ".hidden", {expect(), reply("213 7\r\n")},
       then(LOGIN_COMMANDS, {"PASV", "LIST", "SIZE .hidden"}), true},
      {"a missing file", "gone.txt", {expect(), reply("550 gone.txt: No such file or directory\r\n")},
       then(LOGIN_COMMANDS, {"PASV", "LIST", "SIZE gone.txt"}), false},
      {"a directory", "", {}, then(LOGIN_COMMANDS, {"PASV", "LIST"}), true},
  };
  for (const row &t : rows) {
    SCOPED_TRACE(t.name);
    server srv({then(login(), then(list(listing), t.after_list))});
    program_result r = run({"--spider", url(srv, t.path)});
    EXPECT_EQ(r.status == 0, t.found) << r.err;
    srv.wait();
    EXPECT_EQ(srv.commands(0), t.sent);
    EXPECT_EQ(t.found && !t.path.empty(), contains(r.err, "Remote file exists: " + url(srv, t.path) + "\n"))
        << r.err;
    EXPECT_TRUE(fs::is_empty(dir_)) << r.err;
  }
}

// Issue 16 end to end: an IIS listing with four-digit years, a 24-hour
// clock, a size past 32 bits and names the fixed columns would cut.
TEST_F(FtpTreeTest, WindowsNtServer) {
  const std::string listing =
      "05-26-1995  10:57AM                    3 $LDR$\r\n"
      "05-22-97  12:08AM                  5000000000 AUTOEXEC.BAK\r\n"
      "12-03-96  06:38PM       <DIR>           10 years and under\r\n";
  const std::string inner = "09-13-10  13:08                    5 My Notes.txt\r\n";
  server srv({then(login("215 Windows_NT\r\n"),
                   then(list(listing), then(retr("ldr"), then(retr("x"), then(cwd(), then(list(inner), retr("notes")))))))});
  program_result r = run({"-r", "-nH", url(srv, "")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(srv.commands(0), then(LOGIN_COMMANDS, {"PASV", "LIST", "PASV", "RETR $LDR$", "PASV", "RETR AUTOEXEC.BAK",
                                          "CWD /10 years and under", "PASV", "LIST", "PASV", "RETR My Notes.txt"}));
  EXPECT_EQ(file("$LDR$"), "ldr");
  // Local directory names are decoded as file names are.
  EXPECT_EQ(file("10 years and under/My Notes.txt"), "notes");
  EXPECT_EQ(stat_of("$LDR$").st_mtime, utc_time(1995, 5, 26, 10, 57));
  EXPECT_EQ(stat_of("10 years and under/My Notes.txt").st_mtime, utc_time(2010, 9, 13, 13, 8));
  EXPECT_TRUE(contains(r.err, "Length: 5,000,000,000\n")) << r.err;
}

TEST_F(FtpTreeTest, VmsServerWithATwoLineHeader) {
  const std::string listing =
      "Directory USER1:[TEMP]\r\n"
      "\r\n"
      "1-JUN.LIS;1              9/9           2-JUN-1998 07:32:04  [GROUP,OWNER]    (RWED,RWED,RWED,RE)\r\n"
      "2-JUN.LIS;1              9/9           2-JUN-1998 07:32:04  [GROUP,OWNER]    (RWED,RWED,RWED,)\r\n"
      "\r\n"
      "Total of 2 files, 18/18 blocks.\r\n";
  server srv({then(login("215 VMS OpenVMS V7.3\r\n", "257 \"USER1:[TEMP]\" is current directory.\r\n"),
                   then(list(listing), then(retr("one"), retr("two"))))});
  program_result r = run({"-r", "-nH", url(srv, "")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(srv.commands(0), then(LOGIN_COMMANDS, {"PASV", "LIST", "PASV", "RETR 1-JUN.LIS", "PASV", "RETR 2-JUN.LIS"}));
  EXPECT_EQ(file("1-JUN.LIS"), "one");
  EXPECT_EQ(file("2-JUN.LIS"), "two");
  EXPECT_EQ(stat_of("1-JUN.LIS").st_mode & 07777, 0775u);
  EXPECT_EQ(stat_of("2-JUN.LIS").st_mode & 07777, 0770u);
  EXPECT_EQ(stat_of("1-JUN.LIS").st_mtime, utc_time(1998, 6, 2, 7, 32) + 4);
}

// Names that would climb out or loop are skipped, and a link a listing made
// never carries a later write out of the download directory.
TEST_F(FtpTreeTest, HostileListingWritesNothingOutsideTheDownloadDirectory) {
  std::string outside = make_temp_dir("ftp-tree-outside");
  write_file_text(outside + "/.listing", "keep");
  const std::string listing =
      "lrwxrwxrwx 1 ftp ftp 5 Feb  1  2000 d -> " + outside + "\r\n"
      "drwxr-xr-x 2 ftp ftp 4096 Mar  3  1999 d\r\n"
      "-rw-r--r-- 1 ftp ftp 1 Feb  1  2000 ../escape\r\n"
      "-rw-r--r-- 1 ftp ftp 1 Feb  1  2000 a/b\r\n"
      "drwxr-xr-x 2 ftp ftp 4096 Mar  3  1999 ..\r\n"
      "drwxr-xr-x 2 ftp ftp 4096 Mar  3  1999 ./\r\n";
  server srv({then(login(), then(list(listing), then(cwd(), list("-rw-r--r-- 1 ftp ftp 1 Feb  1  2000 x\r\n"))))});
  program_result r = run({"-r", "-nH", url(srv, "")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fs::read_symlink(dir_ + "/d"), outside);
  std::vector<std::string> left;
  for (const auto &entry : fs::directory_iterator(outside))
    left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{".listing"}) << r.err;
  EXPECT_EQ(read_file_text(outside + "/.listing"), "keep");
  EXPECT_FALSE(fs::exists(fs::path(dir_).parent_path() / "escape"));
  commands sent = srv.commands(0);
  for (const std::string &command : sent)
    EXPECT_EQ(command.find("RETR"), std::string::npos) << command;
  fs::remove_all(outside);
}

// A server that lists a directory inside every directory, forever, is
// followed MAX_FTP_DEPTH levels deep even with -l inf.
TEST_F(FtpTreeTest, EndlessNestingStopsAtTheDepthLimit) {
  const std::string nested = "drwxr-xr-x 2 ftp ftp 4096 Mar  3  1999 s\r\n";
  std::vector<step> script = then(login(), list(nested));
  for (int level = 1; level < MAX_FTP_DEPTH; level++)
    script = then(script, then(cwd(), list(nested)));
  server srv({script}, std::chrono::seconds(50));
  program_result r = run({"-r", "-l", "inf", "-nH", url(srv, "")});
  EXPECT_EQ(r.status, 0) << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
  commands sent = srv.commands(0);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "LIST"), MAX_FTP_DEPTH);
  EXPECT_TRUE(srv.wait());
}

// VMS listings give sizes in blocks: time-stamping compares times alone.
TEST_F(FtpTreeTest, VmsTimestampingIgnoresListedSizes) {
  const std::string listing =
      "Directory USER1:[TEMP]\r\n"
      "\r\n"
      "1-JUN.LIS;1              9/9           2-JUN-1998 07:32:04  [GROUP,OWNER]    (RWED,RWED,RWED,RE)\r\n";
  write_file_text(dir_ + "/1-JUN.LIS", "local copy of another size");
  server srv({then(login("215 VMS OpenVMS V7.3\r\n", "257 \"USER1:[TEMP]\" is current directory.\r\n"),
                   list(listing))});
  program_result r = run({"-N", url(srv, "1-JUN.LIS")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(srv.commands(0), then(LOGIN_COMMANDS, {"PASV", "LIST"}));
  EXPECT_TRUE(contains(r.err, "Remote file no newer than local file `1-JUN.LIS' -- not retrieving.\n")) << r.err;
  EXPECT_EQ(file("1-JUN.LIS"), "local copy of another size");
}
