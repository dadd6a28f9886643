// The FTP control layer: reply reading with its limits, the command lines
// sent and their echo, the reply classes of each command, the PASV and SIZE
// parsers, and the S/Key response against the RFC 2289 test vectors.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <string>

#include "app/settings.h"
#include "core/log.h"
#include "core/options.h"
#include "ftp/ftp-basic.h"
#include "ftp/skey.h"
#include "socket_feed.h"
#include "log_fixture.h"
#include "test_util.h"

namespace {

// A control connection whose server side is played in advance: the replies
// wait in the socket before the command runs, and what the client sent is
// read back afterwards.
class control_pair {
 public:
  // The replies are written before anything reads them, so they must fit in the socket buffer or
  // this write blocks; an empty reply string skips the write and leaves only the end of stream for
  // the client to read.
  explicit control_pair(const std::string &replies) {
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_);
    if (!replies.empty()) {
      EXPECT_EQ(write(fds_[1], replies.data(), replies.size()), static_cast<ssize_t>(replies.size()));
    }
    // The server says no more than this: a read past it sees the end.
    shutdown(fds_[1], SHUT_WR);
    // The client reads and writes on fds_[0]; fds_[1] keeps what the client writes until sent()
    // drains it.
    rbuf_initialize(rb, fds_[0]);
  }
  ~control_pair() {
    close(fds_[0]);
    close(fds_[1]);
  }
  // Everything the client wrote so far.
  std::string sent() {
    std::string out;
    char buf[4096];
    ssize_t n;
    // MSG_DONTWAIT ends the loop once the buffered bytes are gone instead of waiting for more, so
    // a command that wrote nothing gives an empty string.
    while ((n = recv(fds_[1], buf, sizeof buf, MSG_DONTWAIT)) > 0)
      out.append(buf, static_cast<size_t>(n));
    return out;
  }
  rbuf rb;

 private:
  int fds_[2] = {-1, -1};
};

class FtpBasic : public LogFixture {
 protected:
  FtpBasic() : LogFixture("ftpbasic") {}
  void SetUp() override {
    LogFixture::SetUp();
    // Verbose output and a bounded timeout give each test a finite read and log its errors.
    writable_settings().verbose = 1;
    writable_settings().timeout = 5;
  }
};

}  // namespace

TEST_F(FtpBasic, ReplyReaderKeepsOnlyTheLastLine) {
  struct row {
    const char *name;
    std::string bytes;
    status_t status;
    std::string line;
  };
  // A multi-line reply ends at the first line of three digits followed by a blank, whatever its
  // code, so "123 b" ends the "230-" reply early; three digits alone, without the blank, do not
  // end it, and a stream that ends before a final newline is FTP_BAD_REPLY.
  const row rows[] = {
      {"single line CR LF", "220 ready\r\n", RETRIEVAL_OK, "220 ready"},
      {"single line bare LF", "220 ready\n", RETRIEVAL_OK, "220 ready"},
      {"multi-line", "230-Welcome\r\n  to here\r\n230 Logged in\r\n", RETRIEVAL_OK, "230 Logged in"},
      {"continuation that looks final ends early", "230-a\r\n123 b\r\n230 c\r\n", RETRIEVAL_OK, "123 b"},
      {"three digits alone do not end it", "230\r\n230 end\r\n", RETRIEVAL_OK, "230 end"},
      {"end of stream mid-reply", "230-a\r\n230 no newline", FTP_BAD_REPLY, ""},
      {"nothing at all", "", FTP_BAD_REPLY, ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    socket_feed feed(r.bytes);
    rbuf rb;
    rbuf_initialize(rb, feed.fd());
    ftp_reply reply = ftp_response(rb);
    EXPECT_EQ(reply.status, r.status);
    // The line is compared only on success, since a bad reply leaves it unspecified.
    if (r.status == RETRIEVAL_OK) {
      EXPECT_EQ(reply.line, r.line);
    }
  }
}

TEST_F(FtpBasic, LongLinesAreReadWholeButLastResplineKeeps127Bytes) {
  // A 200-byte line: four bytes of code and blank plus 196 of filler, so the whole line survives
  // in reply.line while ftp_reply_head cuts it to its first 127 bytes.
  std::string line = "226 " + std::string(196, 'x');
  socket_feed feed(line + "\r\n");
  rbuf rb;
  rbuf_initialize(rb, feed.fd());
  ftp_reply got = ftp_response(rb);
  ASSERT_EQ(got.status, RETRIEVAL_OK);
  EXPECT_EQ(got.line, line);
  EXPECT_EQ(ftp_reply_head(got), line.substr(0, 127));
}

TEST_F(FtpBasic, EndlessRepliesFailInBoundedMemory) {
  struct row {
    const char *name;
    std::string bytes;
  };
  std::string many_lines;
  // Twice the reply-byte limit of continuation lines, each short enough to pass the per-line
  // limit, so only the total limit can end this row.
  while (many_lines.size() <= 2 * MAX_FTP_REPLY_BYTES)
    many_lines += "220-still talking\r\n";
  const row rows[] = {
      {"endless line", std::string(MAX_FTP_REPLY_LINE + 10, 'a')},
      {"endless continuation", many_lines + "220 done\r\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // The server keeps the connection open: only the limit can end the read.
    socket_feed feed(r.bytes, true);
    rbuf rb;
    rbuf_initialize(rb, feed.fd());
    ftp_reply reply = ftp_response(rb);
    EXPECT_EQ(reply.status, FTP_BAD_REPLY);
    // Even a failed read keeps no more than one line's limit in memory.
    EXPECT_LE(reply.line.size(), MAX_FTP_REPLY_LINE);
  }
}

TEST_F(FtpBasic, CommandsSendTheirLineAndClassifyTheReply) {
  struct row {
    const char *name;
    std::string reply;
    std::function<status_t(rbuf &)> call;
    std::string sent;
    status_t status;
  };
  // Each row pairs a command with its reply class: TYPE refusal is FTP_BAD_TYPE, 550 on CWD or
  // RETR is FTP_NO_SUCH_FILE, and an unexpected code such as 421 on CWD or 226 on RETR is
  // FTP_BAD_REPLY. The REST row checks a count above 32 bits goes out in full; the last two rows
  // show that an argument with CR LF or NUL fails as WRITE_FAILED before any byte is sent.
  const row rows[] = {
      {"TYPE ok", "200 ok\r\n", [](rbuf &rb) { return ftp_type(rb, 'A'); }, "TYPE A\r\n", RETRIEVAL_OK},
      {"TYPE refused", "504 no\r\n", [](rbuf &rb) { return ftp_type(rb, 'Z'); }, "TYPE Z\r\n", FTP_BAD_TYPE},
      {"CWD ok", "250 ok\r\n", [](rbuf &rb) { return ftp_cwd(rb, "/pub"); }, "CWD /pub\r\n", RETRIEVAL_OK},
      {"CWD missing", "550 no\r\n", [](rbuf &rb) { return ftp_cwd(rb, "/x"); }, "CWD /x\r\n", FTP_NO_SUCH_FILE},
      {"CWD odd", "421 bye\r\n", [](rbuf &rb) { return ftp_cwd(rb, "/x"); }, "CWD /x\r\n", FTP_BAD_REPLY},
      {"REST over 4 GiB", "350 ok\r\n", [](rbuf &rb) { return ftp_rest(rb, 5000000000LL); },
       "REST 5000000000\r\n", RETRIEVAL_OK},
      {"REST refused", "502 no\r\n", [](rbuf &rb) { return ftp_rest(rb, 10); }, "REST 10\r\n", FTP_REST_FAILED},
      {"RETR ok", "150 here\r\n", [](rbuf &rb) { return ftp_retr(rb, "f").status; }, "RETR f\r\n", RETRIEVAL_OK},
      {"RETR missing", "550 no\r\n", [](rbuf &rb) { return ftp_retr(rb, "f").status; }, "RETR f\r\n", FTP_NO_SUCH_FILE},
      {"RETR odd", "226 done?\r\n", [](rbuf &rb) { return ftp_retr(rb, "f").status; }, "RETR f\r\n", FTP_BAD_REPLY},
      {"bare LIST", "150 here\r\n", [](rbuf &rb) { return ftp_list(rb, std::nullopt).status; }, "LIST\r\n", RETRIEVAL_OK},
      {"RETR of a name with CR LF is never sent", "150 here\r\n",
       [](rbuf &rb) { return ftp_retr(rb, "a\r\nDELE x").status; }, "", WRITE_FAILED},
      {"CWD of a name with NUL is never sent", "250 ok\r\n",
       [](rbuf &rb) { return ftp_cwd(rb, std::string("a\0b", 3)); }, "", WRITE_FAILED},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    control_pair c(r.reply);
    EXPECT_EQ(r.call(c.rb), r.status);
    EXPECT_EQ(c.sent(), r.sent);
  }
}

TEST_F(FtpBasic, SystAndPwdReplies) {
  struct row {
    const char *name;
    std::string reply;
    status_t status;
    system_type system;
  };
  const row systs[] = {
      {"unix", "215 UNIX Type: L8\r\n", RETRIEVAL_OK, SYSTEM_UNIX},
      {"vms lower case", "215 vms system\r\n", RETRIEVAL_OK, SYSTEM_VMS},
      {"windows", "215 Windows_NT\r\n", RETRIEVAL_OK, SYSTEM_WINNT},
      {"no second word", "215 \r\n", RETRIEVAL_OK, SYSTEM_OTHER},
      {"unknown word", "215 Plan9\r\n", RETRIEVAL_OK, SYSTEM_OTHER},
      {"4xx is classified by its words", "421 UNIX later\r\n", RETRIEVAL_OK, SYSTEM_UNIX},
      {"refused", "500 what\r\n", FTP_SERVER_ERROR, SYSTEM_MACOS},
  };
  for (const row &r : systs) {
    SCOPED_TRACE(r.name);
    control_pair c(r.reply);
    // SYSTEM_MACOS is a marker that no row's reply produces, so the refused row proves a 5xx reply
    // leaves the system type untouched.
    system_type system = SYSTEM_MACOS;
    EXPECT_EQ(ftp_syst(c.rb, system), r.status);
    EXPECT_EQ(system, r.system);
    EXPECT_EQ(c.sent(), "SYST\r\n");
  }

  struct pwd_row {
    const char *name;
    std::string reply;
    std::optional<std::string> directory;
  };
  // Without a pair of quotes the directory falls back to "/", while empty quotes give an empty
  // directory rather than the fallback.
  const pwd_row pwds[] = {
      {"quoted", "257 \"/home/u\" is cwd\r\n", "/home/u"},
      {"no quotes", "257 somewhere\r\n", "/"},
      {"one quote", "257 \"/half\r\n", "/"},
      {"empty quotes", "257 \"\"\r\n", ""},
  };
  for (const pwd_row &r : pwds) {
    SCOPED_TRACE(r.name);
    control_pair c(r.reply);
    std::optional<std::string> directory;
    EXPECT_EQ(ftp_pwd(c.rb, directory), RETRIEVAL_OK);
    EXPECT_EQ(directory, r.directory);
  }
}

TEST_F(FtpBasic, PasvReplies) {
  struct row {
    const char *name;
    std::string line;
    bool ok;
    std::array<unsigned char, 6> addr;
  };
  // Six comma-separated numbers are needed after the code, in parentheses, after "=" or with
  // trailing text; each is kept modulo 256, so 300 becomes 44.
  const row rows[] = {
      {"usual form", "227 Entering Passive Mode (192,168,1,2,4,1)", true, {192, 168, 1, 2, 4, 1}},
      {"equals form", "227 =192,168,1,2,4,1", true, {192, 168, 1, 2, 4, 1}},
      {"five numbers", "227 192,168,1,2,4", false, {}},
      {"above 255 wraps", "227 (127,0,0,1,300,2)", true, {127, 0, 0, 1, 44, 2}},
      {"no digits", "227 nothing here", false, {}},
      {"code only", "227 ", false, {}},
      {"trailing text", "227 (1,2,3,4,5,6) ok.", true, {1, 2, 3, 4, 5, 6}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Zeroed so a failed parse is never compared.
    unsigned char addr[6] = {};
    EXPECT_EQ(ftp_parse_pasv(r.line, addr), r.ok);
    if (r.ok) {
      EXPECT_EQ(std::vector<unsigned char>(addr, addr + 6), std::vector<unsigned char>(r.addr.begin(), r.addr.end()));
    }
  }
  // A 5xx reply to PASV is FTP_PASV_REFUSED, while a 227 that does not parse is
  // FTP_BAD_PASV_REPLY.
  control_pair refused("502 no passive\r\n");
  unsigned char addr[6];
  EXPECT_EQ(ftp_pasv(refused.rb, addr), FTP_PASV_REFUSED);
  control_pair bad("227 what\r\n");
  EXPECT_EQ(ftp_pasv(bad.rb, addr), FTP_BAD_PASV_REPLY);
}

TEST_F(FtpBasic, EpsvReplies) {
  struct row {
    const char *name;
    const char *line;
    bool ok;
    uint16_t port;
  };
  // The port sits between three equal delimiters and a fourth; the delimiter may be any non-digit,
  // the address fields between them must be empty, the closing parenthesis is required, and only
  // ports 1 to 65535 are accepted.
  const row rows[] = {
      {"usual form", "229 Entering Extended Passive Mode (|||6446|)", true, 6446},
      {"other delimiter", "229 ok (!!!21!)", true, 21},
      {"highest port", "229 (|||65535|)", true, 65535},
      {"port zero", "229 (|||0|)", false, 0},
      {"port too large", "229 (|||65536|)", false, 0},
      {"digit delimiter", "229 (111211)", false, 0},
      {"address given", "229 (|2|::1|21|)", false, 0},
      {"no closing parenthesis", "229 (|||21|", false, 0},
      {"empty port", "229 (||||)", false, 0},
      {"nothing", "229 ", false, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    uint16_t port = 0;
    EXPECT_EQ(ftp_parse_epsv(r.line, port), r.ok);
    if (r.ok) {
      EXPECT_EQ(port, r.port);
    }
  }
  control_pair refused("500 EPSV not understood\r\n");
  uint16_t port;
  EXPECT_EQ(ftp_epsv(refused.rb, port), FTP_PASV_REFUSED);
  control_pair bad("229 what\r\n");
  EXPECT_EQ(ftp_epsv(bad.rb, port), FTP_BAD_PASV_REPLY);
}

TEST_F(FtpBasic, SizeReplies) {
  struct row {
    const char *name;
    std::string reply;
    int64_t size;
  };
  // The number is read with its C base prefix, so "010" is octal 8 and "0x1F" is 31; any value
  // that does not fit a non-negative 64-bit integer, a refusal, or text gives size 0 while the
  // command itself still reports RETRIEVAL_OK.
  const row rows[] = {
      {"decimal", "213 1234\r\n", 1234},
      {"octal", "213 010\r\n", 8},
      {"hex", "213 0x1F\r\n", 31},
      {"over 4 GiB", "213 5000000000\r\n", 5000000000LL},
      {"largest", "213 9223372036854775807\r\n", INT64_MAX},
      {"too large for 64 bits", "213 9223372036854775808\r\n", 0},
      {"far too large", "213 99999999999999999999999\r\n", 0},
      {"negative", "213 -5\r\n", 0},
      {"refused", "550 no such file\r\n", 0},
      {"not a number", "213 big\r\n", 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    control_pair c(r.reply);
    // Starting at -1 shows that every row overwrites the size, failures included.
    int64_t size = -1;
    EXPECT_EQ(ftp_size(c.rb, "f", size).status, RETRIEVAL_OK);
    EXPECT_EQ(size, r.size);
    EXPECT_EQ(c.sent(), "SIZE f\r\n");
  }
}

TEST_F(FtpBasic, TransferTypeFromTheUrl) {
  // The key "type" matches in any case and its value is upper-cased; an empty value, another key
  // or no parameter at all falls back to 'I'.
  EXPECT_EQ(ftp_process_type(std::string("type=a")), 'A');
  EXPECT_EQ(ftp_process_type(std::string("TYPE=i")), 'I');
  EXPECT_EQ(ftp_process_type(std::string("type=")), 'I');
  EXPECT_EQ(ftp_process_type(std::string("mode=a")), 'I');
  EXPECT_EQ(ftp_process_type(std::nullopt), 'I');
}

TEST_F(FtpBasic, LoginSequences) {
  // The expected S/Key answer for sequence 99 and seed "test", the challenge the s/key rows send.
  std::string skey = calculate_skey_response(99, "test", "secret");
  struct row {
    const char *name;
    std::string replies;
    std::string sent;
    status_t status;
  };
  // A 230 after USER skips PASS; a bad greeting sends nothing. A 331 reply that begins with
  // "s/key" or "opiekey", in any case, is answered with the one-time words instead of the
  // password; a challenge whose sequence lacks a following blank, is above the bound or overflows
  // 32 bits is refused before PASS is sent.
  const row rows[] = {
      {"user and password", "220 hi\r\n331 pass\r\n230 in\r\n", "USER u\r\nPASS secret\r\n", RETRIEVAL_OK},
      {"no password needed", "220 hi\r\n230 in\r\n", "USER u\r\n", RETRIEVAL_OK},
      {"bad greeting", "421 busy\r\n", "", FTP_SERVER_ERROR},
      {"user refused", "220 hi\r\n530 no\r\n", "USER u\r\n", FTP_LOGIN_REFUSED},
      {"password refused", "220 hi\r\n331 pass\r\n530 no\r\n", "USER u\r\nPASS secret\r\n", FTP_LOGIN_INCORRECT},
      {"s/key challenge", "220 hi\r\n331 s/key 99 test\r\n230 in\r\n", "USER u\r\nPASS " + skey + "\r\n",
       RETRIEVAL_OK},
      {"opiekey in capitals", "220 hi\r\n331 OPIEKEY 99 test\r\n230 in\r\n", "USER u\r\nPASS " + skey + "\r\n",
       RETRIEVAL_OK},
      {"no blank after the sequence", "220 hi\r\n331 s/key 99x test\r\n", "USER u\r\n", FTP_LOGIN_REFUSED},
      {"sequence above the bound", "220 hi\r\n331 s/key 10000 test\r\n", "USER u\r\n", FTP_LOGIN_REFUSED},
      {"sequence past 32 bits", "220 hi\r\n331 s/key 99999999999999999999 test\r\n", "USER u\r\n",
       FTP_LOGIN_REFUSED},
      {"cut after USER", "220 hi\r\n", "USER u\r\n", FTP_BAD_REPLY},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    control_pair c(r.replies);
    EXPECT_EQ(ftp_login(c.rb, "u", "secret"), r.status);
    EXPECT_EQ(c.sent(), r.sent);
  }
}

TEST_F(FtpBasic, EchoMasksThePassword) {
  // Echo of the control dialogue is switched on: sent lines appear after "--> " with their CR LF
  // kept, as the USER line shows, and replies without it.
  writable_settings().serverresponse = 1;
  control_pair c("220 hi\r\n331 pass\r\n230 in\r\n");
  ASSERT_EQ(ftp_login(c.rb, "u", "secret"), RETRIEVAL_OK);
  std::string log = log_text();
  EXPECT_NE(log.find("--> USER u\r\n\n"), std::string::npos) << log;
  // The password is logged only as a fixed mask, never in clear.
  EXPECT_NE(log.find("--> PASS Ionhqy Syrtq!\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
  EXPECT_NE(log.find("220 hi\n"), std::string::npos) << log;
}

TEST(Skey, Rfc2289Md5Vectors) {
  struct row {
    const char *pass;
    const char *seed;
    int count;
    const char *words;
  };
  // Each row is passphrase, seed and sequence count, with the six words expected for that count.
  const row rows[] = {
      {"This is a test.", "test", 0, "INCH SEA ANNE LONG AHEM TOUR"},
      {"This is a test.", "test", 1, "EASE OIL FUM CURE AWRY AVIS"},
      {"This is a test.", "test", 99, "BAIL TUFT BITS GANG CHEF THY"},
      {"AbCdEfGhIjK", "alpha1", 0, "FULL PEW DOWN ONCE MORT ARC"},
      {"AbCdEfGhIjK", "alpha1", 1, "FACT HOOF AT FIST SITE KENT"},
      {"AbCdEfGhIjK", "alpha1", 99, "BODE HOP JAKE STOW JUT RAP"},
      {"OTP's are good", "correct", 0, "ULAN NEW ARMY FUSE SUIT EYED"},
      {"OTP's are good", "correct", 1, "SKIM CULT LOB SLAM POE HOWL"},
      {"OTP's are good", "correct", 99, "LONG IVY JULY AJAR BOND LEE"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.pass) + " " + r.seed + " " + std::to_string(r.count));
    EXPECT_EQ(calculate_skey_response(r.count, r.seed, r.pass), r.words);
  }
  // The seed is hashed as received: upper case gives another answer.
  EXPECT_NE(calculate_skey_response(0, "TEST", "This is a test."), "INCH SEA ANNE LONG AHEM TOUR");
}

TEST(Skey, WordEncodingOfKnownKeys) {
  // This key encodes to the same six words as the count-0 row for "This is a test.", tying btoe to
  // the hash output.
  const unsigned char key[8] = {0x9E, 0x87, 0x61, 0x34, 0xD9, 0x04, 0x99, 0xDD};
  EXPECT_EQ(btoe(key), "INCH SEA ANNE LONG AHEM TOUR");
  const unsigned char zero[8] = {};
  EXPECT_EQ(btoe(zero), "A A A A A A");
}
