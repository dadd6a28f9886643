// One FTP exchange (getftp) in-process against the scripted FTP server:
// what stays open after each failure, descriptors above 1024, and the byte
// count announced in RETR replies.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/settings.h"
#include "core/log.h"
#include "core/options.h"
#include "ftp/ftp.h"
#include "ftp_script_server.h"
#include "log_fixture.h"
#include "test_util.h"
#include "url/url.h"

namespace {

using namespace ftpscript;

// The listening sockets this process holds.
int listening_sockets() {
  // Walks /proc/self/fd, so this works only on Linux. A descriptor counts only if getsockopt with
  // SO_ACCEPTCONN succeeds and reports a listening socket, so files, pipes and connected sockets
  // never count.
  int count = 0;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // Each entry in /proc/self/fd is named by its descriptor number.
    int fd = std::stoi(entry.path().filename().string());
    int listening = 0;
    socklen_t size = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening)
      ++count;
  }
  return count;
}

class FtpSession : public LogFixture {
 protected:
  FtpSession() : LogFixture("ftpsession") {}
  // Each test gets a fresh copy of these settings.
  void SetUp() override {
    LogFixture::SetUp();
    writable_settings().verbose = 1;
    // A 5-second timeout keeps a stalled script from hanging a test.
    writable_settings().timeout = 5;
    writable_settings().netrc = 0;
    // Files are written under the fixture's scratch directory.
    writable_settings().dirprefix = dir;
  }

  // Runs one exchange for ftp://127.0.0.1:port/path as a fresh retrieval does.
  status_t exchange(const server &srv, const std::string &path, ftp_connection &con, int64_t restval = 0,
                    int64_t *len_out = nullptr) {
    // The URL points at the scripted server's port on loopback, and the path is given by the
    // caller.
    std::optional<url> u = url_parse("ftp://127.0.0.1:" + std::to_string(srv.port()) + "/" + path);
    EXPECT_TRUE(u.has_value());
    // A plain retrieval into dir/out that starts at restval, which defaults to 0, the beginning of
    // the file.
    ftp_request request{ftp_action::retrieve, dir + "/out"};
    request.restart_at = restval;
    ftp_result result = getftp(*u, request, con);
    // The length is reported only to callers that ask for it.
    if (len_out)
      *len_out = result.length;
    return result.status;
  }
};

// After login, each script expects two commands, answering the first with "250 ok". The row's
// steps then answer the second and anything that follows. On every outcome, the listening socket
// of active mode must be closed again. Whether the control connection stays open depends on the
// outcome: it is kept after a 550, a refused data peer or an aborted transfer, and dropped after a
// refused PORT or a bad or missing reply.
TEST_F(FtpSession, WhatStaysOpenAfterEachOutcomeInActiveMode) {
  struct row {
    const char *name;
    std::vector<step> after_port;  // from the reply to PORT on
    int64_t restval;
    status_t status;
    bool control_open;
  };
  const row rows[] = {
      {"missing file", {reply("200 ok\r\n"), expect(), reply("550 no\r\n")}, 0, FTP_NO_SUCH_FILE, true},
      {"PORT refused", {reply("500 no\r\n")}, 0, FTP_PORT_REFUSED, false},
      {"bad reply to RETR", {reply("200 ok\r\n"), expect(), reply("226 what?\r\n")}, 0, FTP_BAD_REPLY, false},
      {"control closed at RETR", {reply("200 ok\r\n"), expect(), close_control()}, 0, FTP_BAD_REPLY, false},
      {"data from another host",
       {reply("200 ok\r\n"), expect(), reply("150 go\r\n"), with_source(data("x"), "127.0.0.2")}, 0, ACCEPT_FAILED,
       true},
      {"aborted transfer",
       {reply("200 ok\r\n"), expect(), reply("150 go\r\n"), data("abc"), reply("426 stop\r\n")}, 0,
       FTP_TRANSFER_INTERRUPTED, true},
      {"finished", {reply("200 ok\r\n"), expect(), reply("150 go\r\n"), data("abc"), reply("226 ok\r\n")}, 0,
       RETRIEVAL_OK, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    server srv({then(login(), then({expect(), reply("250 ok\r\n"), expect()}, r.after_port))});
    // The count is taken after the server has started, so the server's own listening socket
    // appears in both counts and cancels out.
    int before = listening_sockets();
    ftp_connection con;
    EXPECT_EQ(exchange(srv, "d/f", con, r.restval), r.status);
    EXPECT_EQ(listening_sockets(), before) << "the listening socket of active mode was left open";
    // The control buffer is still initialised only if the control connection was kept.
    EXPECT_EQ(rbuf_initialized_p(con.control) != 0, r.control_open);
  }
}

// The script answers up to the "150" reply but never opens the data connection. With a timeout of
// 1 the wait ends quickly, the result is ACCEPT_FAILED, and the listening socket must still be
// closed.
TEST_F(FtpSession, RefusedAcceptClosesTheListeningSocket) {
  // Nobody connects: the wait for the data connection runs out.
  writable_settings().timeout = 1;
  server srv({then(login(), {expect(), reply("250 ok\r\n"), expect(), reply("200 ok\r\n"), expect(),
                             reply("150 go\r\n")})});
  int before = listening_sockets();
  ftp_connection con;
  EXPECT_EQ(exchange(srv, "d/f", con), ACCEPT_FAILED);
  EXPECT_EQ(listening_sockets(), before);
}

// The soft limit is raised to at least 1200 descriptors, and the test is skipped when the hard
// limit cannot allow that.
TEST_F(FtpSession, DescriptorsAbove1024WorkInBothModes) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < 1200)
    GTEST_SKIP() << "cannot open 1200 descriptors here";
  rlimit raised = limit;
  raised.rlim_cur = std::max<rlim_t>(limit.rlim_cur, 1200);
  setrlimit(RLIMIT_NOFILE, &raised);
  // Fill the low descriptors so that every socket of the exchange is above 1024.
  std::vector<int> fillers;
  // Duplicates stdin until a descriptor reaches 1100 or dup fails, so that the sockets of the
  // exchange get numbers above 1024.
  for (int fd = dup(0); fd >= 0 && fd < 1100; fd = dup(0))
    fillers.push_back(fd);
  for (bool passive : {true, false}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    // The same exchange runs once in passive mode and once in active mode.
    writable_settings().passiveftp = passive ? 1 : 0;
    server srv({then(login(), {expect(), reply("250 ok\r\n"), expect(),
                               passive ? ftpscript::passive() : reply("200 ok\r\n"), expect(),
                               reply("150 go (5 bytes)\r\n"), data("hello"), reply("226 ok\r\n")})});
    ftp_connection con;
    int64_t len = 0;
    EXPECT_EQ(exchange(srv, "d/f", con, 0, &len), RETRIEVAL_OK);
    EXPECT_GT(con.control_fd.get(), 1024);
    // The server announces "(5 bytes)" and sends "hello", so the reported length is 5.
    EXPECT_EQ(len, 5);
    // The exchange writes the part file; the retrieval puts it in place.
    EXPECT_EQ(read_file_text(dir + "/.out.tuvo-part"), "hello");
  }
  // The filler descriptors and the original limit are restored, so later tests run unchanged.
  for (int fd : fillers)
    close(fd);
  setrlimit(RLIMIT_NOFILE, &limit);
}

// A LIST request in passive mode writes the listing, exactly as received, to the target file. With
// serverresponse set, the final reply and the listing text are also written to the log. A 550
// reply ends the request with FTP_NO_SUCH_FILE and logs a message naming ".".
TEST_F(FtpSession, ListingIsRetrievedIntoTheTargetAndEchoedWithServerResponse) {
  const std::string listing = "drwxr-xr-x 2 0 0 4096 Jan 01 2020 pub\r\n-rw-r--r-- 1 0 0 5 Jan 01 2020 f\r\n";
  struct row {
    const char *name;
    std::vector<step> after_list;
    int serverresponse;
    status_t status;
    const char *log;
  };
  const row rows[] = {
      {"listing", {reply("150 Here comes the listing\r\n"), data(listing), reply("226 ok\r\n")}, 0,
       RETRIEVAL_OK, "==> LIST ... done.\n"},
      {"listing echoed", {reply("150 Here comes the listing\r\n"), data(listing), reply("226 ok\r\n")}, 1,
       RETRIEVAL_OK, "226 ok\ndrwxr-xr-x 2 0 0 4096 Jan 01 2020 pub\r\n-rw-r--r-- 1 0 0 5 Jan 01 2020 f\r\n"},
      {"no listing", {reply("550 no\r\n")}, 0, FTP_NO_SUCH_FILE, "No such file or directory `.'.\n\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    writable_settings().serverresponse = r.serverresponse;
    writable_settings().passiveftp = 1;
    server srv({then(login(), then({expect(), reply("250 ok\r\n"), expect(), ftpscript::passive(), expect()},
                                   r.after_list))});
    std::optional<url> u = url_parse("ftp://127.0.0.1:" + std::to_string(srv.port()) + "/d/");
    ASSERT_TRUE(u.has_value());
    ftp_connection con;
    ftp_request request{ftp_action::list, dir + "/.listing"};
    ftp_result result = getftp(*u, request, con);
    EXPECT_EQ(result.status, r.status);
    // Confirms that the exchange issued LIST as its last command, whatever the outcome.
    EXPECT_EQ(srv.commands(0).back(), "LIST");
    if (r.status == RETRIEVAL_OK) {
      EXPECT_EQ(read_file_text(request.target), listing);
      EXPECT_EQ(result.length, static_cast<int64_t>(listing.size()));
    }
    // The log is flushed so the log file holds this row's messages before it is read.
    logflush();
    std::string log = read_file_text(dir + "/log");
    EXPECT_NE(log.find(r.log), std::string::npos) << log;
    // The target is removed so the next row cannot see this row's file.
    std::filesystem::remove(request.target);
  }
}

// Three retrievals share one ftp_connection. The server accepts one connection, and SYST is sent
// once. CWD /d is sent on the first call, and again only after in_directory is cleared by hand.
// RETR f is sent on each of the three calls.
TEST_F(FtpSession, LaterExchangesReuseTheLoginAndChangeDirectoryOnlyWhenMoved) {
  writable_settings().passiveftp = 1;
  const std::vector<step> transfer = {expect(), ftpscript::passive(), expect(), reply("150 go\r\n"), data("x"),
                                      reply("226 ok\r\n")};
  std::vector<step> script = then(then(login(), {expect(), reply("250 ok\r\n")}), transfer);
  script = then(script, transfer);
  script = then(then(script, {expect(), reply("250 ok\r\n")}), transfer);
  server srv({script});
  std::optional<url> u = url_parse("ftp://127.0.0.1:" + std::to_string(srv.port()) + "/d/f");
  ASSERT_TRUE(u.has_value());
  ftp_connection con;
  ftp_request request{ftp_action::retrieve, dir + "/out"};
  EXPECT_EQ(getftp(*u, request, con).status, RETRIEVAL_OK);
  EXPECT_TRUE(con.in_directory);
  EXPECT_EQ(getftp(*u, request, con).status, RETRIEVAL_OK);
  // The URL moved to another directory: CWD again, on the same login.
  con.in_directory = false;
  EXPECT_EQ(getftp(*u, request, con).status, RETRIEVAL_OK);
  std::vector<std::string> commands = srv.commands(0);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "SYST"), 1);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "CWD /d"), 2);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "RETR f"), 3);
  EXPECT_EQ(srv.accepted(), 1);
  ftp_close_control(con);
  // Closing the control connection also clears in_directory, so a later exchange will change
  // directory again.
  EXPECT_FALSE(con.in_directory);
}

// A count is read only from a parenthesised "N bytes" group. Case does not matter, and blanks are
// allowed before and after the number. A parenthesised group that is not a count is passed over.
// Counts outside parentheses, other units, an overflowing number and an unclosed group all give 0.
// The value 6000000000 needs 64 bits.
TEST(FtpExpectedBytes, AnnouncedCounts) {
  struct row {
    const char *text;
    int64_t count;
  };
  const row rows[] = {
      {"150 Opening BINARY mode data connection for f (1234 bytes).", 1234},
      {"150 data (1234bytes)", 1234},
      {"150 data ( 77 BYTES )", 77},
      {"150 (not a count) and (12 bytes)", 12},
      {"150 size 1234 bytes", 0},
      {"150 (1234 octets)", 0},
      {"150 (6000000000 bytes)", 6000000000LL},
      {"150 (99999999999999999999 bytes)", 0},
      {"150 (12", 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(ftp_expected_bytes(r.text), r.count);
  }
}

}  // namespace
