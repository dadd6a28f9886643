// The program from the outside over FTP, against the scripted FTP server:
// the exact commands and "==>" trail of a retrieval, passive and active data
// connections, resumption, refusals, hostile replies and S/Key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ftp/skey.h"
#include "ftp_script_server.h"
#include "run_program.h"
#include "script_server.h"
#include "test_util.h"

namespace {

using namespace ftpscript;
namespace fs = std::filesystem;
using commands = std::vector<std::string>;

// CWD, PASV, RETR with the data sent whole, and the closing reply.
std::vector<step> passive_retrieval(const std::string &body) {
  return {expect(), reply("250 CWD ok\r\n"), expect(), passive(), expect(),
          reply("150 Opening BINARY connection for f (" + std::to_string(body.size()) + " bytes).\r\n"), data(body),
          reply("226 Transfer complete\r\n")};
}

class FtpTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir("ftp"); }
  void TearDown() override { fs::remove_all(dir_); }

  program_result run(std::vector<std::string> args) {
    return run_program(TUVO_BINARY, "tuvo", args, {"HOME=" + dir_}, dir_, 60);
  }
  std::string url(const server &srv, const std::string &path) {
    return "ftp://127.0.0.1:" + std::to_string(srv.port()) + "/" + path;
  }
  std::string file(const std::string &name) { return read_file_text(dir_ + "/" + name); }

  std::string dir_;
};

TEST_F(FtpTest, PlainPassiveRetrievalSendsTheExpectedCommandsAndTrail) {
  server srv({then(login(), passive_retrieval("hello, world\n"))});
  program_result r = run({"--passive-ftp", "-t", "1", url(srv, "pub/f")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(file("f"), "hello, world\n");
  EXPECT_EQ(srv.commands(0), then(LOGIN_COMMANDS, {"CWD /pub", "PASV", "RETR f"}));
  EXPECT_NE(r.err.find("Logging in as anonymous ... Logged in!\n"
                       "==> SYST ... done.    ==> PWD ... done.\n"
                       "==> TYPE I ... done.  ==> CWD /pub ... done.\n"
                       "==> PASV ... done.    ==> RETR f ... done.\n"
                       "Length: 13 (unauthoritative)\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("' saved [13]\n"), std::string::npos) << r.err;
}

TEST_F(FtpTest, ActiveRetrievalAndTheServerResponseEchoMaskingThePassword) {
  server srv({then(login(), {expect(), reply("250 CWD ok\r\n"), expect(), reply("200 PORT ok\r\n"), expect(),
                             reply("150 Here it comes\r\n"), data("active bytes"), reply("226 Done\r\n")})});
  program_result r = run({"-S", "-t", "1", "-e", "passwd=secret", url(srv, "d/f")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(file("f"), "active bytes");
  commands sent = srv.commands(0);
  ASSERT_EQ(sent.size(), 8u);
  EXPECT_EQ(sent[1], "PASS secret");
  EXPECT_EQ(sent[6].rfind("PORT 127,0,0,1,", 0), 0u) << sent[6];
  EXPECT_EQ(sent[7], "RETR f");
  EXPECT_NE(r.err.find("--> PASS Ionhqy Syrtq!\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--> RETR f\r\n\n150 Here it comes\n"), std::string::npos) << r.err;
  // The echo replaces the trail.
  EXPECT_EQ(r.err.find("==> PORT"), std::string::npos) << r.err;
}

TEST_F(FtpTest, TypeFromTheUrlAndNoCwdWithoutDirectory) {
  server srv({then(login(), {expect(), passive(), expect(), reply("150 go\r\n"), data("a\r\n"), reply("226 ok\r\n")})});
  program_result r = run({"--passive-ftp", "-t", "1", url(srv, "notes.txt;type=a")});
  EXPECT_EQ(r.status, 0) << r.err;
  commands sent = srv.commands(0);
  ASSERT_GE(sent.size(), 5u);
  EXPECT_EQ(sent[4], "TYPE A");
  EXPECT_NE(r.err.find("==> CWD not needed.\n"), std::string::npos) << r.err;
  EXPECT_EQ(sent.back(), "RETR notes.txt");
}

TEST_F(FtpTest, PassiveRepliesInOtherFormsAndTheFallbackToPort) {
  struct row {
    const char *name;
    std::vector<step> pasv;  // the steps from the PASV command to its reply
    const char *message;     // what the program says, if anything
    bool active;             // whether PORT follows
  };
  const row rows[] = {
      {"equals form", {expect(), passive("227 =")}, "", false},
      {"refused", {expect(), reply("500 no PASV here\r\n")}, "Cannot initiate PASV transfer.\n", true},
      {"unparsable", {expect(), reply("227 Entering Passive Mode (1,2,3)\r\n")}, "Cannot parse PASV response.\n",
       true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<step> script = then(login(), {expect(), reply("250 ok\r\n")});
    script = then(script, r.pasv);
    if (r.active)
      script = then(script, {expect(), reply("200 PORT ok\r\n")});
    script = then(script, {expect(), reply("150 go\r\n"), data("xyz"), reply("226 ok\r\n")});
    server srv({script});
    program_result res = run({"--passive-ftp", "-t", "1", "-O", "out", url(srv, "d/f")});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(file("out"), "xyz");
    EXPECT_NE(res.err.find(r.message), std::string::npos) << res.err;
    commands sent = srv.commands(0);
    EXPECT_EQ(sent[sent.size() - 2].rfind(r.active ? "PORT " : "PASV", 0), 0u) << sent[sent.size() - 2];
  }
}

TEST_F(FtpTest, OutputDocumentOnStandardOutput) {
  std::string body(300000, 'z');
  server srv({then(login(), passive_retrieval(body))});
  program_result r = run({"--passive-ftp", "-q", "-t", "1", "-O", "-", url(srv, "d/f")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == body) << r.out.size();
  EXPECT_FALSE(fs::exists(dir_ + "/f"));
}

TEST_F(FtpTest, PassiveAddressOtherThanTheServerIsIgnored) {
  // The reply names a third host; the data must still come from the server.
  server srv({then(login(), {expect(), reply("250 ok\r\n"), expect(), passive("227 Entering Passive Mode (", "10,1,2,3"),
                             expect(), reply("150 go\r\n"), data("safe"), reply("226 ok\r\n")})});
  program_result r = run({"--passive-ftp", "-t", "1", url(srv, "d/f")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(file("f"), "safe");
}

TEST_F(FtpTest, ActiveDataConnectionFromAnotherHostIsRefused) {
  std::vector<step> script = then(login(), {expect(), reply("250 ok\r\n"), expect(), reply("200 PORT ok\r\n"),
                                            expect(), reply("150 go\r\n"),
                                            with_source(data("intruder"), "127.0.0.2")});
  server srv({script});
  program_result r = run({"-t", "1", url(srv, "d/f")});
  EXPECT_EQ(r.status, 4) << "no data connection came from the server";
  EXPECT_NE(r.err.find("is not the server's; refused.\n"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir_ + "/f"));
}

TEST_F(FtpTest, CutTransferIsResumedWithRestOnTheNextTry) {
  std::string body(10000, 'x');
  for (size_t i = 0; i < body.size(); i++)
    body[i] = static_cast<char>('a' + i % 26);
  // A 426 closing reply keeps the control connection: the next try goes on
  // on it, without logging in again.
  server srv({then(login(), {expect(), reply("250 ok\r\n"), expect(), passive(), expect(),
                             reply("150 go (10000 bytes)\r\n"), data_cut(body, 4000), reply("426 Broken\r\n"),
                             expect(), reply("213 10000\r\n"), expect(), passive(), expect(),
                             reply("350 Restarting at 4000\r\n"), expect(), reply("150 go\r\n"),
                             data(body.substr(4000)), reply("226 ok\r\n")})});
  program_result r = run({"--passive-ftp", "-t", "2", url(srv, "d/f")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(file("f") == body);
  EXPECT_NE(r.err.find(" - Data transfer aborted.\n"), std::string::npos) << r.err;
  EXPECT_EQ(srv.commands(0), then(LOGIN_COMMANDS, {"CWD /d", "PASV", "RETR f", "SIZE f", "PASV", "REST 4000", "RETR f"}));
  EXPECT_NE(r.err.find("==> CWD not required.\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Length: 10,000 [6,000 to go]\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("saved [10000]"), std::string::npos) << r.err;
  EXPECT_EQ(srv.accepted(), 1);
}

TEST_F(FtpTest, TransferShortOfTheAnnouncedSizeIsResumedEvenAfter226) {
  // The data connection ends at byte 4000 of 10000, yet the server answers
  // 226 (it had handed everything to its kernel): the file is not complete.
  std::string body(10000, 'y');
  for (size_t i = 0; i < body.size(); i++)
    body[i] = static_cast<char>('a' + i % 23);
  server srv({then(login(), {expect(), reply("250 ok\r\n"), expect(), passive(), expect(),
                             reply("150 go (10000 bytes)\r\n"), data_cut(body, 4000), reply("226 ok\r\n"),
                             expect(), reply("213 10000\r\n"), expect(), passive(), expect(),
                             reply("350 Restarting at 4000\r\n"), expect(), reply("150 go\r\n"),
                             data(body.substr(4000)), reply("226 ok\r\n")})});
  program_result r = run({"--passive-ftp", "-t", "2", url(srv, "d/f")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(file("f") == body);
  EXPECT_NE(r.err.find(" - Data connection closed at byte 4000 of 10000.\n"), std::string::npos) << r.err;
  EXPECT_EQ(srv.commands(0), then(LOGIN_COMMANDS, {"CWD /d", "PASV", "RETR f", "SIZE f", "PASV", "REST 4000", "RETR f"}));
}

TEST_F(FtpTest, RefusedRestStartsFromScratch) {
  server srv({then(login(), {expect(), reply("250 ok\r\n"), expect(), passive(), expect(), reply("150 go\r\n"),
                             data_cut(std::string(3000, 'a'), 1000), close_control()}),
              then(login(), {expect(), reply("250 ok\r\n"), expect(), reply("213 3000\r\n"), expect(), passive(),
                             expect(), reply("502 REST not here\r\n"), expect(), reply("150 go\r\n"),
                             data(std::string(3000, 'b')), reply("226 ok\r\n")})});
  program_result r = run({"--passive-ftp", "-t", "2", url(srv, "d/f")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(file("f") == std::string(3000, 'b'));
  EXPECT_NE(r.err.find("\nREST failed, starting from scratch.\n"), std::string::npos) << r.err;
}

TEST_F(FtpTest, AnOlderFileIsNotContinuedOnARetry) {
  // The first try fails before any byte is written: the file of the same
  // name that was already there is not a prefix of this download.
  fs::create_directory(dir_ + "/d");
  write_file_text(dir_ + "/d/f", "an older file");
  server srv({{reply("421 Busy\r\n")}, then(login(), passive_retrieval("fresh"))});
  program_result r = run({"--passive-ftp", "-x", "-nH", "-t", "2", url(srv, "d/f")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(file("d/f"), "fresh");
  EXPECT_EQ(srv.commands(1), then(LOGIN_COMMANDS, {"CWD /d", "PASV", "RETR f"}));
}

TEST_F(FtpTest, RefusedRestUnderContinueLeavesTheFileAlone) {
  write_file_text(dir_ + "/f", "partial");
  server srv({then(login(), {expect(), reply("250 ok\r\n"), expect(), reply("213 100\r\n"), expect(), passive(),
                             expect(), reply("502 no\r\n")})});
  program_result r = run({"--passive-ftp", "-c", "-t", "3", url(srv, "d/f")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("\nREST failed; will not truncate `f'.\n"), std::string::npos) << r.err;
  EXPECT_EQ(file("f"), "partial");
  EXPECT_EQ(srv.accepted(), 1);
}

TEST_F(FtpTest, FailuresThatEndTheRetrieval) {
  struct row {
    const char *name;
    std::vector<step> script;
    const char *message;
    int status;  // the server's error answer, or credentials refused
  };
  const row rows[] = {
      {"no such file",
       then(login(), {expect(), reply("250 ok\r\n"), expect(), passive(), expect(), reply("550 No such file\r\n")}),
       "No such file `f'.\n\n", 8},
      {"no such directory", then(login(), {expect(), reply("550 No such directory\r\n")}),
       "No such directory `d'.\n\n", 8},
      {"login incorrect",
       {reply("220 hi\r\n"), expect(), reply("331 pass\r\n"), expect(), reply("530 Login incorrect\r\n")},
       "Login incorrect.\n", 6},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    server srv({r.script});
    program_result res = run({"--passive-ftp", "-t", "3", url(srv, "d/f")});
    EXPECT_EQ(res.status, r.status);
    EXPECT_NE(res.err.find(r.message), std::string::npos) << res.err;
    EXPECT_EQ(srv.accepted(), 1) << "no retry";
    EXPECT_FALSE(fs::exists(dir_ + "/f"));
  }
}

TEST_F(FtpTest, RetriedFailuresEndInGivingUp) {
  struct row {
    const char *name;
    std::vector<step> script;
    const char *message;
  };
  const row rows[] = {
      {"greeting refused", {reply("421 Too many users\r\n")}, "Error in server greeting.\n"},
      {"user refused", {reply("220 hi\r\n"), expect(), reply("530 Not you\r\n")}, "The server refuses login.\n"},
      {"type refused",
       {reply("220 hi\r\n"), expect(), reply("230 ok\r\n"), expect(), reply(UNIX_SYST), expect(), reply(ROOT_PWD),
        expect(), reply("504 No\r\n")},
       "Unknown type `I', closing control connection.\n"},
      {"endless reply line", {reply("220 " + std::string(100000, 'x'))},
       "Error in server response, closing control connection.\n"},
      {"control closed during the transfer",
       then(login(), {expect(), reply("250 ok\r\n"), expect(), passive(), expect(), reply("150 go\r\n"), data("abc"),
                      close_control()}),
       "Control connection closed.\n"},
      {"data connection reset",
       then(login(), {expect(), reply("250 ok\r\n"), expect(), passive(), expect(), reply("150 go\r\n"),
                      data_reset("abcdef", 3), close_control()}),
       " - Data connection: Connection reset by peer; Control connection closed.\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // The second try meets a busy server: only the first one is under test.
    server srv({r.script, {reply("421 Busy\r\n")}});
    program_result res = run({"--passive-ftp", "-t", "2", url(srv, "d/f")});
    EXPECT_EQ(res.status, 8) << "the last try met the busy server's 421";
    EXPECT_NE(res.err.find(r.message), std::string::npos) << res.err;
    EXPECT_NE(res.err.find("Retrying.\n\n"), std::string::npos) << res.err;
    EXPECT_NE(res.err.find("Giving up.\n\n"), std::string::npos) << res.err;
    EXPECT_EQ(srv.accepted(), 2);
  }
}

TEST_F(FtpTest, StalledDataConnectionTimesOut) {
  server srv({then(login(), {expect(), reply("250 ok\r\n"), expect(), passive(), expect(), reply("150 go\r\n"),
                             data_stall("abcdef", 2)})});
  program_result r = run({"--passive-ftp", "-t", "1", "-T", "1", url(srv, "d/f")});
  EXPECT_EQ(r.status, 4);
  EXPECT_NE(r.err.find("Data connection: Connection timed out; "), std::string::npos) << r.err;
  EXPECT_EQ(file(".f.tuvo-part"), "ab");
  EXPECT_FALSE(fs::exists(dir_ + "/f")) << "a cut file took the file's name";
}

TEST_F(FtpTest, LyingServerAnnouncingTheRemainderIsAdjusted) {
  // 400 of 1000 bytes are here from a cut first try; the second RETR reply
  // announces the 600 left, which is read as the total being 1000.
  std::string body(1000, 'q');
  server srv({then(login(), {expect(), reply("250 ok\r\n"), expect(), passive(), expect(), reply("150 go\r\n"),
                             data_cut(body, 400), reply("426 cut\r\n"), expect(), reply("213 1000\r\n"), expect(),
                             passive(), expect(), reply("350 ok\r\n"), expect(), reply("150 go (600 bytes)\r\n"),
                             data(body.substr(400)), reply("226 ok\r\n")})});
  program_result r = run({"--passive-ftp", "-d", "-t", "2", url(srv, "d/f")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Lying FTP server found, adjusting.\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Length: 1,000 [600 to go]\n"), std::string::npos) << r.err;
  EXPECT_TRUE(file("f") == body);
}

TEST_F(FtpTest, VmsServerDirectories) {
  server srv({then(login("215 VMS OpenVMS V7.3\r\n", "257 \"SYS$USERS:[ME.WORK]\" is current\r\n"),
                   {expect(), reply("250 ok\r\n"), expect(), passive(), expect(), reply("150 go\r\n"), data("vms"),
                    reply("226 ok\r\n")})});
  program_result r = run({"--passive-ftp", "-t", "1", "ftp://127.0.0.1:" + std::to_string(srv.port()) + "/%2Fpub/f"});
  // "%2F" keeps the directory absolute; a relative one is joined to [ME.WORK].
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(srv.commands(0)[5], "CWD [pub]");

  server rel({then(login("215 VMS OpenVMS V7.3\r\n", "257 \"SYS$USERS:[ME.WORK]\" is current\r\n"),
                   {expect(), reply("250 ok\r\n"), expect(), passive(), expect(), reply("150 go\r\n"), data("vms"),
                    reply("226 ok\r\n")})});
  r = run({"--passive-ftp", "-t", "1", "-O", "out", url(rel, "pub/f")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(rel.commands(0)[5], "CWD [ME.WORK.pub]");
}

TEST_F(FtpTest, InitialDirectoryIsPrependedToRelativeDirectories) {
  struct row {
    const char *name;
    std::string pwd;
    std::string cwd;
  };
  const row rows[] = {
      {"root", ROOT_PWD, "CWD /pub"},
      {"home", "257 \"/home/u\"\r\n", "CWD /home/u/pub"},
      {"home with slash", "257 \"/home/u/\"\r\n", "CWD /home/u//pub"},
      {"no quoted part", "257 somewhere\r\n", "CWD /pub"},
      {"refused PWD", "550 no\r\n", "CWD /pub"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    server srv({then(login(UNIX_SYST, r.pwd), {expect(), reply("550 stop here\r\n")})});
    run({"--passive-ftp", "-t", "1", url(srv, "pub/f")});
    commands sent = srv.commands(0);
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(sent[5], r.cwd);
  }
}

TEST_F(FtpTest, CredentialsFromTheUrlNetrcAndSettings) {
  struct row {
    const char *name;
    std::string userinfo;             // before "@" in the URL, or empty
    std::string netrc;                // ~/.netrc, or empty
    std::vector<std::string> options;
    commands login;
  };
  const row rows[] = {
      {"defaults", "", "", {}, {"USER anonymous", "PASS -tuvo@"}},
      {"settings", "", "", {"-e", "login=joe", "-e", "passwd=pw"}, {"USER joe", "PASS pw"}},
      {"netrc machine", "", "machine 127.0.0.1 login bob password netpw\n", {}, {"USER bob", "PASS netpw"}},
      {"netrc default entry", "", "default login dflt password dpw\n", {}, {"USER dflt", "PASS dpw"}},
      {"URL user, netrc password", "bob@", "machine 127.0.0.1 login bob password netpw\n", {},
       {"USER bob", "PASS netpw"}},
      {"URL decoded", "a%20b:p%3Aw@", "machine 127.0.0.1 login bob password netpw\n", {},
       {"USER a b", "PASS p:w"}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove(dir_ + "/.netrc");
    if (!r.netrc.empty()) {
      write_file_text(dir_ + "/.netrc", r.netrc);
      fs::permissions(dir_ + "/.netrc", fs::perms::owner_read | fs::perms::owner_write);
    }
    server srv({{reply("220 hi\r\n"), expect(), reply("331 pass\r\n"), expect(), reply("530 no\r\n")}});
    std::vector<std::string> args = r.options;
    args.push_back("-t");
    args.push_back("1");
    args.push_back("ftp://" + r.userinfo + "127.0.0.1:" + std::to_string(srv.port()) + "/f");
    run(args);
    EXPECT_EQ(srv.commands(0), r.login);
  }
}

TEST_F(FtpTest, SkeyChallengeIsAnsweredWithTheOneTimePassword) {
  server srv({{reply("220 hi\r\n"), expect(), reply("331 s/key 99 test\r\n"), expect(), reply("230 ok\r\n"),
               expect(), reply(UNIX_SYST), expect(), reply(ROOT_PWD), expect(), reply("200 ok\r\n"), expect(),
               passive(), expect(), reply("150 go\r\n"), data("otp"), reply("226 ok\r\n")}});
  program_result r = run({"--passive-ftp", "-t", "1", "ftp://u:This%20is%20a%20test.@127.0.0.1:" +
                                                         std::to_string(srv.port()) + "/f"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(srv.commands(0)[1], "PASS BAIL TUFT BITS GANG CHEF THY");
}

TEST_F(FtpTest, NamesHoldingLineBreaksAreNeverSent) {
  struct row {
    const char *name;
    std::string path;
  };
  const row rows[] = {
      {"file", "a%0D%0ADELE%20x"},
      {"directory", "d%0AQUIT/f"},
      {"NUL", "a%00b"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    server srv({then(login(), {expect(), reply("250 ok\r\n"), expect(), passive(), expect(), reply("150 go\r\n"),
                               data("no"), reply("226 ok\r\n")})});
    program_result res = run({"--passive-ftp", "-t", "3", url(srv, r.path)});
    EXPECT_EQ(res.status, 8);
    EXPECT_NE(res.err.find("a name holds CR, LF or NUL; it is not sent to the server.\n"), std::string::npos)
        << res.err;
    EXPECT_EQ(srv.accepted(), 0);
  }
}

TEST_F(FtpTest, ResumesPastFourGigabytesWithSixtyFourBitOffsets) {
  // A sparse local file of 5 GiB - 3 bytes; the server sends the last 3.
  const int64_t size = 5LL * 1024 * 1024 * 1024;
  std::string path = dir_ + "/big";
  write_file_text(path, "");
  ASSERT_EQ(truncate(path.c_str(), size - 3), 0);
  server srv({then(login(), {expect(), reply("250 ok\r\n"), expect(), reply("213 " + std::to_string(size) + "\r\n"),
                             expect(), passive(), expect(), reply("350 ok\r\n"), expect(), reply("150 go\r\n"),
                             data("end"), reply("226 ok\r\n")})});
  program_result r = run({"--passive-ftp", "-c", "-t", "1", url(srv, "d/big")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(srv.commands(0)[8], "REST " + std::to_string(size - 3));
  EXPECT_NE(r.err.find("Length: 5,368,709,120 [3 to go]\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("saved [5368709120]"), std::string::npos) << r.err;
  EXPECT_EQ(fs::file_size(path), static_cast<uintmax_t>(size));
}

TEST_F(FtpTest, NeverWritesThroughASymbolicLink) {
  // d/ is a link out of the download directory: nothing may land there.
  std::string outside = make_temp_dir("ftp-outside");
  fs::create_directory_symlink(outside, dir_ + "/d");
  server srv({then(login(), passive_retrieval("payload"))});
  program_result r = run({"--passive-ftp", "-x", "-nH", "-t", "1", url(srv, "d/f")});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_FALSE(fs::exists(outside + "/f"));
  fs::remove_all(outside);
}

TEST_F(FtpTest, ThroughAnHttpProxyAndAfterAnHttpRedirection) {
  // ftp_proxy names an HTTP proxy: the FTP URL is asked of it with GET.
  script_server proxy({{script::expect_head(),
                        script::send_bytes("HTTP/1.0 200 OK\r\nContent-Length: 7\r\n\r\nproxied"),
                        script::close_conn()}});
  program_result r = run({"-t", "1", "-e", "ftp_proxy=http://127.0.0.1:" + std::to_string(proxy.port()) + "/",
                          "ftp://ftp.example.test/pub/f"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(file("f"), "proxied");
  ASSERT_EQ(proxy.heads().size(), 1u);
  EXPECT_EQ(proxy.heads()[0].bytes.rfind("GET ftp://ftp.example.test/pub/f HTTP/1.0\r\n", 0), 0u)
      << proxy.heads()[0].bytes;

  server srv({then(login(), passive_retrieval("via redirect"))});
  script_server web({{script::expect_head(),
                      script::send_bytes("HTTP/1.0 302 Found\r\nLocation: " + url(srv, "pub/f") +
                                         "\r\nContent-Length: 0\r\n\r\n"),
                      script::close_conn()}});
  r = run({"--passive-ftp", "-t", "1", "-O", "out", "http://127.0.0.1:" + std::to_string(web.port()) + "/x"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(file("out"), "via redirect");
}

}  // namespace
