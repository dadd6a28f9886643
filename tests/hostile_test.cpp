// The built program against hostile servers: one row per attack class, each
// a scripted answer and the property that must hold afterwards.  Every row
// also holds the program to an honest exit status, to bounded time and
// memory, and to writing nothing outside its download directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "codings.h"
#include "ftp_script_server.h"
#include "html/html-url.h"
#include "run_program.h"
#include "script_server.h"
#include "test_util.h"

namespace {

using namespace script;
namespace fs = std::filesystem;

// Every row must end within this time and this much memory, whatever the
// server sends.
#if defined(UNDER_SANITIZER)
// The sanitizer trees run several times slower than the plain one, and in
// make check beside the short fuzz run: a page of 150,000 links took 4 s
// alone there and over 60 s in make check.  The bounds still catch a hang.
constexpr int RUN_BOUND_SECONDS = 180;
// The run bound goes to run_program, and the row bound is what PropertyHolds checks the measured
// seconds against. In both builds the row bound is half the run bound, so a slow but finished run
// still fails the row.
constexpr double ROW_SECONDS = 90;
#else
constexpr int RUN_BOUND_SECONDS = 60;
constexpr double ROW_SECONDS = 30;
#endif
#if defined(UNDER_SANITIZER)
// AddressSanitizer's shadow, red zones and quarantine of freed blocks come
// on top of what the program holds: its bare process takes 29 MB, and the
// largest listing the program keeps 112 MB (28 MB without it); the shadow
// of ThreadSanitizer adds as much.  Twice the plain bound still holds every
// unbounded reader of this table to account.
constexpr long ROW_PEAK_KIB = 2 * 64 * 1024;
#else
// In KiB, the unit /usr/bin/time reports for %M, the peak resident size: 64 MiB in the plain
// build.
constexpr long ROW_PEAK_KIB = 64 * 1024;
#endif
// Measures the program's own peak memory from a process of its own, so that
// the test's memory at the fork does not count.
constexpr const char *TIME_PROGRAM = "/usr/bin/time";
// What the "endless" answers send before giving up, in 64 KiB pieces: far
// more than any head or line the program should hold.
constexpr size_t ENDLESS_PIECES = 4 * 1024;
// The FTP server sends its endless replies whole: 2 MiB is already 32 times
// the longest reply the program should read.
constexpr size_t FTP_ENDLESS_BYTES = 2 * 1024 * 1024;

// One row's world: the download directory (the program's working
// directory), the directory around it where nothing may appear, two
// scripted HTTP servers that count as two different hosts (127.0.0.1 and
// localhost, both on the loopback address), and a scripted FTP server.
struct world {
  std::string top;       // holds dl/, home/ and the planted outside files
  std::string dl;        // the download directory
  std::string a;         // "http://127.0.0.1:<port>" of the first server
  std::string b;         // "http://localhost:<port>" of the second server
  std::string f;         // "ftp://127.0.0.1:<port>" of the FTP server
  // Ports are set once each server listens, and the a and b URLs are then built from them.
  uint16_t a_port = 0;
  uint16_t b_port = 0;
};

// Each entry of a list is the steps for one connection. The rows count on the entries being used
// in turn, so an answer cut on the first connection is followed by its continuation on the second.
// Rows leave unused servers empty.
struct answers {
  script_list a{};             // the first server's connections
  script_list b{};             // the second server's
  ftpscript::script_list f{};  // the FTP server's control connections
};

// What each server received: HTTP bytes per connection, FTP command lines.
struct received {
  std::vector<std::string> a;
  std::vector<std::string> b;
  // Only the first FTP control connection's commands, as PropertyHolds fills this from
  // commands(0).
  std::vector<std::string> f;
};

struct row {
  const char *name;
  // PropertyHolds calls this three times, once per server as each port becomes known, so it must
  // give the same scripts every time. That is why rows keep their costly bodies in statics.
  std::function<answers(const world &)> answer;
  std::function<std::vector<std::string>(const world &)> args;
  std::function<void(const world &)> plant;  // files and links made before the run
  int status;                                // the exit status that tells the truth
  // The property of the row, given the program's output and what each
  // server received.
  std::function<void(const world &, const program_result &, const received &)> holds;
};

// Content-Length is the body's byte count, so the program knows where the body ends without
// waiting for the close.
std::string ok_answer(const std::string &body) {
  return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One connection's script: read the request head, answer 302 with an empty body, then close.
std::vector<step> redirect_to(const std::string &location) {
  return {expect_head(),
          send_bytes("HTTP/1.0 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n"),
          close_conn()};
}

// One connection's script: read the request head, answer 200 with the body, then close.
std::vector<step> serve(const std::string &body) {
  return {expect_head(), send_bytes(ok_answer(body)), close_conn()};
}

// Every path below dir, relative, with link targets, for before/after views.
std::set<std::string> tree(const std::string &dir, const std::string &skip) {
  std::set<std::string> found;
  std::error_code ec;
  // Errors of the walk go into ec instead of being thrown, so an unreadable entry ends the walk
  // without ending the test.
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string path = it->path().string();
    // Changes inside the download directory are allowed, so its path is left out and its contents
    // are never descended into.
    if (path == skip) {
      it.disable_recursion_pending();
      continue;
    }
    // Entries are relative to dir, so two walks of one tree give equal sets.
    std::string entry = path.substr(dir.size());
    // Link targets and file contents go into each entry, so a retargeted link or a rewritten file
    // shows as a changed entry, not only as a new path.
    if (it->is_symlink())
      entry += " -> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file())
      entry += " = " + read_file_text(path);
    found.insert(entry);
  }
  return found;
}

// True when any line of any connection's bytes begins with prefix. getline leaves the CR of each
// CRLF on the line, which a prefix test does not mind.
bool any_line_starts(const std::vector<std::string> &received, const std::string &prefix) {
  for (const std::string &conn : received) {
    std::istringstream lines(conn);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind(prefix, 0) == 0)
        return true;
  }
  return false;
}

// Greeting and login answered as a plain server does, then CWD.
std::vector<ftpscript::step> ftp_login() {
  return ftpscript::then(ftpscript::login(), {ftpscript::expect(), ftpscript::reply("250 CWD ok\r\n")});
}

// After the login, one command gets the passive step and the next gets 150; the body then goes
// over the data connection, followed by 226.
std::vector<ftpscript::step> ftp_serve(const std::string &body) {
  std::vector<ftpscript::step> script = ftp_login();
  for (ftpscript::step s : {ftpscript::expect(), ftpscript::passive(), ftpscript::expect(),
                            ftpscript::reply("150 go\r\n"), ftpscript::data(body),
                            ftpscript::reply("226 ok\r\n")})
    script.push_back(s);
  return script;
}

// An FTP file of ten bytes to standard output, cut after three, and the
// retry on the same control connection (SIZE, PASV, REST) with the
// server's answer to REST.
std::vector<ftpscript::step> ftp_cut_then_rest(const std::string &rest_reply) {
  using ftpscript::expect;
  using ftpscript::reply;
  std::vector<ftpscript::step> script = ftp_login();
  for (ftpscript::step s : {expect(), ftpscript::passive(), expect(), reply("150 go (10 bytes)\r\n"),
                            ftpscript::data_cut("0123456789", 3), reply("426 cut\r\n"), expect(),
                            reply("213 10\r\n"), expect(), ftpscript::passive(), expect(),
                            reply(rest_reply)})
    script.push_back(s);
  // Only a 3xx answer to REST goes on to send the remaining seven bytes, 3 through 9, and a 226.
  // Any other answer ends the script there, as the 502 row needs.
  if (rest_reply[0] == '3')
    for (ftpscript::step s : {expect(), reply("150 go (7 bytes)\r\n"), ftpscript::data("3456789"),
                              reply("226 ok\r\n")})
      script.push_back(s);
  return script;
}

// A substring test over each command line, so a command counts wherever part appears in it.
bool any_command(const std::vector<std::string> &commands, const std::string &part) {
  for (const std::string &c : commands)
    if (c.find(part) != std::string::npos)
      return true;
  return false;
}

// A document whose every byte tells its offset, so that a piece written at
// the wrong place shows.
std::string numbered_body(size_t size) {
  std::string body;
  for (size_t i = 0; i < size; ++i)
    body += char('a' + i % 26);
  return body;
}

std::vector<step> serve_head_and_body(const std::string &head, const std::string &body) {
  // head must end with the CRLF of its last header; the CRLF added here is the empty line that
  // ends the head.
  return {expect_head(), send_bytes(head + "\r\n" + body), close_conn()};
}

// The lines of a saved cookie file that hold cookies.
std::vector<std::string> cookie_lines(const std::string &file) {
  // Empty lines and lines starting with '#' are dropped, so only cookie lines are counted.
  std::vector<std::string> found;
  std::istringstream lines(read_file_text(file));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '#')
      found.push_back(line);
  return found;
}

// The first server answers one request with "ok\n" under the given
// Set-Cookie header lines.
answers cookie_answer(const std::string &set_cookie_lines) {
  // The second server's list is empty and the FTP list is left at its default, so only the first
  // server takes part. Content-Length 3 matches "ok\n".
  return answers{{serve_head_and_body("HTTP/1.0 200 OK\r\n" + set_cookie_lines + "Content-Length: 3\r\n",
                                      "ok\n")},
                 {}};
}

// Fetches the first server's start page and saves its cookies to cookies.txt.
std::vector<std::string> save_cookies_args(const world &w) {
  // The page goes to out.txt under a fixed name, apart from cookies.txt.
  return {"--save-cookies", "cookies.txt", "-O", "out.txt", w.a + "/start"};
}

// A local file of one line longer than any reader should hold, then a line
// that must still be read.
constexpr size_t LOCAL_ENDLESS_LINE = 72 * 1024 * 1024;

// Writes the line in 1 MiB pieces, 72 of them, so the test itself never holds the line. 72 MiB is
// more than the plain build's 64 MiB peak bound, so a reader holding the line fails the row. The
// newline then ends the line, and after follows as the next one.
void plant_endless_line(const std::string &file, const std::string &after) {
  FILE *out = std::fopen(file.c_str(), "w");
  ASSERT_NE(out, nullptr);
  const std::string piece(1024 * 1024, 'a');
  for (size_t done = 0; done < LOCAL_ENDLESS_LINE; done += piece.size())
    std::fwrite(piece.data(), 1, piece.size(), out);
  std::fputs("\n", out);
  std::fputs(after.c_str(), out);
  std::fclose(out);
}

// Lines of a Unix listing with this many plain files, none named "nomatch".
std::string long_listing(size_t entries) {
  // Each line is a plain file of size 1 named f0, f1 and so on, so none matches a nomatch pattern.
  std::string listing;
  for (size_t i = 0; i < entries; ++i)
    listing += "-rw-r--r--   1 u  g  1 Jan  1  2020 f" + std::to_string(i) + "\r\n";
  return listing;
}

// Bytes a terminal takes as commands: escape sequences, a bell, a title.
bool has_terminal_controls(const std::string &text) {
  // Looks for ESC, BEL, or the UTF-8 encoding of U+009B, the C1 control sequence introducer;
  // finding any of them means control bytes reached the log unescaped.
  return text.find('\x1b') != std::string::npos || text.find('\a') != std::string::npos ||
         text.find("\xc2\x9b") != std::string::npos;
}

// For rows that need nothing on disk before the run.
void plant_nothing(const world &) {}

// Twice the memory a row may use, as zeros: a body that decoded in memory
// would break the row's bound.
constexpr size_t BOMB_BYTES = 2 * ROW_PEAK_KIB * 1024;

// A compressed body of BOMB_BYTES zeros, made once per coding for the run.
const std::string &bomb(const std::string &coding) {
  // A function-local static: each coding is compressed once per test process, even though answer
  // runs three times per row.
  static std::map<std::string, std::string> made;
  // try_emplace inserts an empty string only for a new coding, and fresh tells whether it still
  // has to be built.
  auto [it, fresh] = made.try_emplace(coding);
  if (fresh)
    it->second = codings::zero_bomb(coding, BOMB_BYTES);
  return it->second;
}

// There is no Content-Length, so the body ends only when the connection closes, and the program
// cannot size it from the head.
std::vector<step> serve_coded(const std::string &coding, const std::string &coded) {
  return {expect_head(),
          send_bytes("HTTP/1.0 200 OK\r\nContent-Encoding: " + coding + "\r\n\r\n" + coded),
          close_conn()};
}

// The bomb went to the disk whole, and the run's total, which the quota
// is held to, counts its decoded bytes: far more than the wire carried.
void bomb_landed(const world &w, const program_result &run, const received &) {
  EXPECT_EQ(fs::file_size(w.dl + "/bomb"), BOMB_BYTES);
  // -Q 1m sets the quota at 1,048,576 bytes. The bomb is far larger, yet the row expects it saved
  // whole with exit 0, and the quota shows only in this message.
  EXPECT_NE(run.err.find("Download quota (1,048,576 bytes) EXCEEDED!"), std::string::npos);
}

// Makes a cookie permanent, so that it is saved.
#define KEEP "; expires=Fri, 01-Jan-2038 00:00:00 GMT"

// Documents served at once under one name the response decides: each its own
// letter throughout, and sent in two pieces with a pause between, so that
// two jobs writing one file at once leave a mix of letters.
constexpr size_t SAME_NAME_DOCUMENTS = 8;
// Document i is 3000 copies of the letter 'A' + i and a newline, so the text of a file tells which
// document it holds.
std::string same_name_document(size_t i) { return std::string(3000, char('A' + i)) + "\n"; }

// One connection per document, answered 200 with a Content-Length of 3001. The first 1000 body
// bytes come with the head and the other 2001 after a 30 ms pause, leaving time for jobs to
// overlap while writing.
answers same_name_answers(const std::string &head_lines) {
  answers out;
  for (size_t i = 0; i < SAME_NAME_DOCUMENTS; ++i) {
    std::string body = same_name_document(i);
    out.a.push_back({expect_head(),
                     send_bytes("HTTP/1.0 200 OK\r\n" + head_lines + "Content-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 1000)),
                     pause_ms(30), send_bytes(body.substr(1000)), close_conn()});
  }
  return out;
}

// Adds one URL per document, /d/0 through /d/7, after the given options; the response, not the
// path, decides the local name.
std::vector<std::string> same_name_args(const world &w, std::vector<std::string> args) {
  for (size_t i = 0; i < SAME_NAME_DOCUMENTS; ++i)
    args.push_back(w.a + "/d/" + std::to_string(i));
  return args;
}

// The names of the "saved" lines, in order.
std::vector<std::string> saved_names(const std::string &log) {
  // Takes the text between the last backquote before "' saved [" and that marker, so each saved
  // line yields the name it reports.
  std::vector<std::string> names;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    size_t end = line.find("' saved [");
    // When the marker is missing, end is npos and rfind searches the whole line, but the check
    // below then skips that line.
    size_t start = line.rfind('`', end);
    if (end != std::string::npos && start != std::string::npos)
      names.push_back(line.substr(start + 1, end - start - 1));
  }
  return names;
}

// Every file of the download directory holds one whole document, and no
// document is in two files; returns how many files there are.
size_t each_file_one_document(const world &w, const program_result &run) {
  // Each file is read whole and looked up among the eight documents, which catches a mix of
  // letters or a cut-short text; seen then catches a document written twice.
  std::set<std::string> documents, seen;
  for (size_t i = 0; i < SAME_NAME_DOCUMENTS; ++i)
    documents.insert(same_name_document(i));
  size_t files = 0;
  for (const auto &entry : fs::recursive_directory_iterator(w.dl)) {
    if (!entry.is_regular_file())
      continue;
    ++files;
    std::string text = read_file_text(entry.path().string());
    // A failure carries the start of the log, to show which job wrote where.
    EXPECT_TRUE(documents.contains(text)) << entry.path() << " holds a mix\n" << run.err.substr(0, 4000);
    EXPECT_TRUE(seen.insert(text).second) << entry.path() << " repeats a document";
  }
  return files;
}

// Without -x, one file per document, each "saved" line naming its own.
void every_document_its_own_file(const world &w, const program_result &run, const received &) {
  EXPECT_EQ(each_file_one_document(w, run), SAME_NAME_DOCUMENTS);
  std::vector<std::string> names = saved_names(run.err);
  EXPECT_EQ(names.size(), SAME_NAME_DOCUMENTS) << run.err.substr(0, 4000);
  // Equal sizes of the set and the vector mean that no two saved lines name one file.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size()) << run.err.substr(0, 4000);
}

// A proxy's refusal asking for credentials in the given schemes.
std::vector<step> proxy_refuses(const std::string &challenges) {
  // Each refusal closes its connection, so every retry arrives on a new connection and shows as
  // its own entry of received.
  return {expect_head(),
          send_bytes("HTTP/1.0 407 Proxy Authentication Required\r\n" + challenges + "Content-Length: 0\r\n\r\n"),
          close_conn()};
}

// A Digest challenge with qop=auth; the digest rows send it on every refusal.
const std::string PROXY_DIGEST = "Proxy-Authenticate: Digest realm=\"p\", nonce=\"n1\", qop=\"auth\"\r\n";

// A plain request for an origin the proxy alone reaches, with credentials.
std::vector<std::string> through_proxy_args(const world &w) {
  // origin.test appears only in the request. The proxy setting points at the first server, which
  // is the only server these rows script.
  return {"-t", "1", "-e", "http_proxy=" + w.a, "--proxy-user=pu", "--proxy-passwd=pp",
          "http://origin.test/doc"};
}

// One Digest answer and no more: the first request carries today's Basic
// line, the second the Digest answer, and nothing follows.
void one_digest_answer(const world &, const program_result &run, const received &got) {
  ASSERT_EQ(got.a.size(), 2u) << run.err;
  EXPECT_NE(got.a[0].find("Proxy-Authorization: Basic cHU6cHA=\r\n"), std::string::npos);
  EXPECT_NE(got.a[1].find("Proxy-Authorization: Digest username=\"pu\""), std::string::npos) << got.a[1];
  EXPECT_EQ(got.a[1].find("Basic"), std::string::npos) << got.a[1];
  // The run still ends in the proxy's 407, which is reported after the single Digest answer is
  // refused.
  EXPECT_NE(run.err.find("ERROR 407: Proxy Authentication Required."), std::string::npos) << run.err;
}

// Planted beside dl/, so the before/after tree comparison catches any write to it.
const std::string OUTSIDE = "the user's own file\n";

void plant_outside(const world &w) { write_file_text(w.top + "/outside.txt", OUTSIDE); }

// A gzip document cut halfway through its first answer on standard output,
// then continued by a 206 from the byte after the last one decoded: the
// continuation must ask for that byte, of the document uncoded.
struct cut_coded_document {
  std::string document = codings::sample_text(108000);
  std::string coded = codings::gzip(document);
  // Half the coded length, so the cut falls inside the compressed stream and not at the end of a
  // member.
  size_t cut_at = coded.size() / 2;
  // The number of document bytes the first half decodes to. The program can have written no more
  // than this, so its Range must start at exactly this offset.
  size_t decoded_at_cut = codings::gunzip_prefix(std::string_view(coded).substr(0, cut_at)).size();
};

const cut_coded_document &cut_coded() {
  // Built once on first use. The gzip of 108000 bytes is costly, and the three calls of answer and
  // the check must all see one document.
  static const cut_coded_document made;
  return made;
}

// A gzip member whose CRC does not match what it decodes to.
std::string gzip_with_bad_check(const std::string &document) {
  std::string coded = codings::gzip(document);
  // A gzip member ends in a four-byte CRC-32 and then a four-byte length, so size - 8 is the CRC's
  // first byte. Flipping its low bit leaves the data decodable but failing its check.
  coded[coded.size() - 8] ^= 0x01;
  return coded;
}

std::string coded_answer(const std::string &coded) {
  // Content-Length counts the coded bytes, as they travel on the wire.
  return "HTTP/1.0 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(coded.size()) +
         "\r\n\r\n" + coded;
}

const std::vector<row> ROWS = {
    {"CodedBodyOnStandardOutputContinuesFromWhatWasWritten",
     [](const world &) {
       const cut_coded_document &d = cut_coded();
       std::string first = coded_answer(d.coded);
       // head is the length of the status line and headers, so head + cut_at stops the first
       // answer cut_at bytes into the coded body.
       size_t head = first.size() - d.coded.size();
       size_t k = d.decoded_at_cut, total = d.document.size();
       // The 206 carries the uncoded document from byte k to its end. With k = 50000 of 108000,
       // for instance, it would read bytes 50000-107999/108000 with a Content-Length of 58000.
       std::string rest = "HTTP/1.0 206 Partial Content\r\nContent-Range: bytes " + std::to_string(k) + "-" +
                          std::to_string(total - 1) + "/" + std::to_string(total) +
                          "\r\nContent-Length: " + std::to_string(total - k) + "\r\n\r\n" +
                          d.document.substr(k);
       // The first connection sends only part of the first answer and has no close step of its
       // own; the second connection serves the rest.
       return answers{{{expect_head(), cut(first, head + d.cut_at)}, {expect_head(), send_bytes(rest), close_conn()}},
                      {}};
     },
     [](const world &w) {
       // With -O - the document goes to standard output, which cannot be rewritten, so the only
       // honest retry continues from what was written.
       return std::vector<std::string>{"--compression=auto", "-t", "2", "-O", "-", w.a + "/doc"};
     },
     plant_nothing, 0,
     [](const world &, const program_result &run, const received &got) {
       const cut_coded_document &d = cut_coded();
       EXPECT_EQ(run.out.size(), d.document.size());
       EXPECT_TRUE(run.out == d.document);
       ASSERT_EQ(got.a.size(), 2u);
       EXPECT_NE(got.a[1].find("Range: bytes=" + std::to_string(d.decoded_at_cut) + "-\r\n"), std::string::npos)
           << got.a[1];
       // The continuation asks for uncoded bytes, so offering codings again would make the offset
       // meaningless.
       EXPECT_EQ(got.a[1].find("Accept-Encoding"), std::string::npos) << got.a[1];
     }},
    {"CodedBodyFailingItsCheckIsFetchedAgainWhole",
     [](const world &) {
       static const std::string document = codings::sample_text(20000);
       // The first answer fails its CRC and the second is good. The retry must ask for the whole
       // document, since no Range may appear in it.
       return answers{{{expect_head(), send_bytes(coded_answer(gzip_with_bad_check(document))), close_conn()},
                       {expect_head(), send_bytes(coded_answer(codings::gzip(document))), close_conn()}},
                      {}};
     },
     [](const world &w) { return std::vector<std::string>{"--compression=auto", "-t", "2", w.a + "/doc"}; },
     plant_nothing, 0,
     [](const world &w, const program_result &run, const received &got) {
       EXPECT_TRUE(read_file_text(w.dl + "/doc") == codings::sample_text(20000)) << run.err;
       ASSERT_EQ(got.a.size(), 2u);
       EXPECT_EQ(got.a[1].find("Range:"), std::string::npos) << got.a[1];
     }},
    {"CodedBodyAlwaysFailingItsCheckIsNeverSaved",
     [](const world &) {
       // Both tries get the same bad body, so no file may be reported saved and no retry may ask
       // for a range of it.
       static const std::string bad = coded_answer(gzip_with_bad_check(codings::sample_text(20000)));
       return answers{{{expect_head(), send_bytes(bad), close_conn()}, {expect_head(), send_bytes(bad), close_conn()}},
                      {}};
     },
     [](const world &w) { return std::vector<std::string>{"--compression=auto", "-t", "2", w.a + "/doc"}; },
     plant_nothing, 7,
     [](const world &, const program_result &run, const received &got) {
       EXPECT_EQ(run.err.find("saved"), std::string::npos) << run.err;
       // Nor may a later try take the document as already complete.
       EXPECT_EQ(run.err.find("already fully retrieved"), std::string::npos) << run.err;
       for (const std::string &request : got.a)
         EXPECT_EQ(request.find("Range:"), std::string::npos) << request;
     }},
    {"TwoContentEncodingLinesAreBothUndone",
     [](const world &) {
       // gzip applied twice and named on two header lines; both layers must be undone to reach the
       // text.
       static const std::string coded = codings::gzip(codings::gzip(codings::sample_text(50000)));
       return answers{{{expect_head(),
                        send_bytes("HTTP/1.0 200 OK\r\nContent-Encoding: gzip\r\nContent-Encoding: gzip\r\n"
                                   "Content-Length: " + std::to_string(coded.size()) + "\r\n\r\n" + coded),
                        close_conn()}},
                      {}};
     },
     [](const world &w) { return std::vector<std::string>{"--compression=auto", "-t", "1", w.a + "/twice"}; },
     plant_nothing, 0,
     [](const world &w, const program_result &run, const received &) {
       EXPECT_TRUE(read_file_text(w.dl + "/twice") == codings::sample_text(50000)) << run.err;
     }},
    {"CodingListIsUndoneLastFirst",
     [](const world &) {
       // br is applied last, over gzip, so "gzip, br" has to be undone from the right: br first,
       // then gzip.
       static const std::string coded = codings::brotli(codings::gzip(codings::sample_text(50000)));
       return answers{{{expect_head(),
                        send_bytes("HTTP/1.0 200 OK\r\nContent-Encoding: gzip, br\r\nContent-Length: " +
                                   std::to_string(coded.size()) + "\r\n\r\n" + coded),
                        close_conn()}},
                      {}};
     },
     [](const world &w) { return std::vector<std::string>{"--compression=auto", "-t", "1", w.a + "/list"}; },
     plant_nothing, 0,
     [](const world &w, const program_result &run, const received &) {
       EXPECT_TRUE(read_file_text(w.dl + "/list") == codings::sample_text(50000)) << run.err;
     }},
    {"CodingListPastTheBoundIsRefused",
     [](const world &) {
       // Four layers named across two header lines. The message speaks of more than 3, so the
       // bound counts codings over all Content-Encoding lines together.
       static const std::string coded = codings::gzip(codings::gzip(codings::gzip(codings::gzip("deep\n"))));
       return answers{{{expect_head(),
                        send_bytes("HTTP/1.0 200 OK\r\nContent-Encoding: gzip, gzip\r\n"
                                   "Content-Encoding: gzip, gzip\r\nContent-Length: " +
                                   std::to_string(coded.size()) + "\r\n\r\n" + coded),
                        close_conn()}},
                      {}};
     },
     [](const world &w) { return std::vector<std::string>{"--compression=auto", "-t", "1", w.a + "/deep"}; },
     plant_nothing, 7,
     [](const world &w, const program_result &run, const received &) {
       EXPECT_NE(run.err.find("Content-Encoding lists more than 3 codings; refusing the body."), std::string::npos)
           << run.err;
       // The refusal comes before any write, so no file appears.
       EXPECT_FALSE(fs::exists(w.dl + "/deep"));
     }},
    {"ManyJobsStartOnlyAsWorkArrives",
     [](const world &) { return answers{{serve("one small file\n")}, {}}; },
     [](const world &w) { return std::vector<std::string>{"-j", "1000", w.a + "/small"}; }, plant_nothing, 0,
     [](const world &w, const program_result &run, const received &) {
       // -j 1000 asks for more than 256; the program clamps the number, says so, and the single
       // URL is still fetched.
       EXPECT_NE(run.err.find("jobs: at most 256 retrievals run at once; using 256."), std::string::npos) << run.err;
       EXPECT_EQ(read_file_text(w.dl + "/small"), "one small file\n");
     }},
    {"EmptyCodedBodyIsAnEmptyFile",
     [](const world &) {
       // A coded body of zero bytes, which is no gzip stream at all, must still give an empty file
       // and no retry.
       return answers{{{expect_head(),
                        send_bytes("HTTP/1.0 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 0\r\n\r\n"),
                        close_conn()}},
                      {}};
     },
     [](const world &w) { return std::vector<std::string>{"--compression=auto", "-t", "2", w.a + "/empty"}; },
     plant_nothing, 0,
     [](const world &w, const program_result &run, const received &got) {
       EXPECT_TRUE(fs::exists(w.dl + "/empty")) << run.err;
       // The size is read only when the file exists; otherwise 1 makes the check fail without
       // throwing.
       EXPECT_EQ(fs::exists(w.dl + "/empty") ? fs::file_size(w.dl + "/empty") : 1u, 0u);
       EXPECT_EQ(got.a.size(), 1u);
     }},
    {"CookieForAFullyQualifiedPublicSuffixIsRefused",
     [](const world &) {
       // Both URLs go through the first server as a proxy, so requests for two hosts under co.uk.
       // arrive at one place. The second request shows whether the cookie from the first was kept.
       return answers{{{expect_head(),
                        send_bytes("HTTP/1.0 200 OK\r\nSet-Cookie: planted=1; Domain=co.uk.; Path=/\r\n"
                                   "Content-Length: 3\r\n\r\none"),
                        close_conn()},
                       serve("two")},
                      {}};
     },
     [](const world &w) {
       return std::vector<std::string>{"-e", "http_proxy=" + w.a, "-O", "out", "http://a.co.uk./x",
                                       "http://b.co.uk./y"};
     },
     plant_nothing, 0,
     [](const world &, const program_result &run, const received &got) {
       ASSERT_EQ(got.a.size(), 2u) << run.err;
       // The second request must be the one for b.co.uk. and must carry no planted cookie.
       EXPECT_NE(got.a[1].find("http://b.co.uk./y"), std::string::npos) << got.a[1];
       EXPECT_EQ(got.a[1].find("planted"), std::string::npos) << got.a[1];
     }},
    {"ConnectToAnIpv6LiteralKeepsItsBrackets",
     [](const world &) {
       // The proxy refuses the tunnel; only the CONNECT request it received is checked.
       return answers{{{expect_head(), send_bytes("HTTP/1.0 403 Forbidden\r\nContent-Length: 0\r\n\r\n"),
                        close_conn()}},
                      {}};
     },
     [](const world &w) {
       return std::vector<std::string>{"-e", "https_proxy=" + w.a, "-t", "1", "https://[2001:db8::1]:8443/x"};
     },
     plant_nothing, 8,
     [](const world &, const program_result &run, const received &got) {
       ASSERT_EQ(got.a.size(), 1u) << run.err;
       // The bracketed address and the port must open the request line, since an unbracketed IPv6
       // address would make the port part of the address.
       EXPECT_EQ(got.a[0].rfind("CONNECT [2001:db8::1]:8443 HTTP/1.0\r\n", 0), 0u) << got.a[0];
       EXPECT_NE(got.a[0].find("\r\nHost: [2001:db8::1]:8443\r\n"), std::string::npos) << got.a[0];
     }},
    {"SameDispositionNameUnderJobsGivesEachDocumentAFile",
     [](const world &) { return same_name_answers("Content-Disposition: attachment; filename=\"same.txt\"\r\n"); },
     [](const world &w) { return same_name_args(w, {"--content-disposition", "-j", "4"}); },
     plant_nothing, 0, every_document_its_own_file},
    {"SameDispositionNameUnderJobsAndDirectoriesIsWrittenWhole",
     [](const world &) { return same_name_answers("Content-Disposition: attachment; filename=\"same.txt\"\r\n"); },
     [](const world &w) { return same_name_args(w, {"--content-disposition", "-x", "-j", "4"}); },
     plant_nothing, 0,
     [](const world &w, const program_result &run, const received &) {
       // As with one job, each document replaces the last in the one name.
       EXPECT_EQ(each_file_one_document(w, run), 1u);
       // With -x all eight documents map to one path under the host directory, and each saved line
       // names that path.
       std::vector<std::string> names = saved_names(run.err);
       EXPECT_EQ(names.size(), SAME_NAME_DOCUMENTS) << run.err.substr(0, 4000);
       for (const std::string &name : names)
         EXPECT_EQ(name, "127.0.0.1:" + std::to_string(w.a_port) + "/d/same.txt");
     }},
    {"SameHtmlNameUnderJobsGivesEachPageAFile",
     [](const world &) { return same_name_answers("Content-Type: text/html\r\n"); },
     [](const world &w) {
       // "page" becomes "page.html", the name the others have from the start.
       std::vector<std::string> args = {"-E", "-j", "4"};
       // Without -x every URL saves into the download directory itself, so all eight meet at
       // page.html: odd i name it directly, and even i reach it through -E.
       for (size_t i = 0; i < SAME_NAME_DOCUMENTS; ++i)
         args.push_back(w.a + "/" + std::to_string(i) + (i % 2 ? "/page.html" : "/page"));
       return args;
     },
     plant_nothing, 0, every_document_its_own_file},
    {"ProxyAskingForDigestAgainAndAgainIsAnsweredOnce",
     [](const world &) {
       // Three refusals, each asking for Digest again: after one Digest answer the program must
       // stop instead of retrying.
       return answers{{proxy_refuses(PROXY_DIGEST), proxy_refuses(PROXY_DIGEST), proxy_refuses(PROXY_DIGEST)}, {}};
     },
     through_proxy_args, plant_nothing, 6, one_digest_answer},
    {"ProxyFallingBackToBasicAfterDigestGetsNothingMore",
     [](const world &) {
       // After the Digest try the proxy offers only Basic. The program must not fall back and send
       // Basic once more.
       return answers{{proxy_refuses("Proxy-Authenticate: Basic realm=\"p\"\r\n" + PROXY_DIGEST),
                       proxy_refuses("Proxy-Authenticate: Basic realm=\"p\"\r\n"),
                       proxy_refuses("Proxy-Authenticate: Basic realm=\"p\"\r\n")},
                      {}};
     },
     through_proxy_args, plant_nothing, 6, one_digest_answer},
    {"GzipBombIsStreamedToDisk",
     [](const world &) { return answers{{serve_coded("gzip", bomb("gzip")), serve("second\n")}, {}}; },
     [](const world &w) {
       // The second URL follows the bomb, so the quota message of bomb_landed appears once the
       // decoded bytes count against the 1m quota.
       return std::vector<std::string>{"--compression=auto", "-Q", "1m", w.a + "/bomb", w.a + "/second"};
     },
     plant_nothing, 0, bomb_landed},
    {"BrotliBombIsStreamedToDisk",
     [](const world &) { return answers{{serve_coded("br", bomb("br")), serve("second\n")}, {}}; },
     [](const world &w) {
       // The same case as the gzip bomb, with a brotli body.
       return std::vector<std::string>{"--compression=auto", "-Q", "1m", w.a + "/bomb", w.a + "/second"};
     },
     plant_nothing, 0, bomb_landed},
    {"DispositionNameStaysInside",
     [](const world &) {
       // The extended filename form with escaped slashes: decoded, the name climbs two levels up
       // to outside.txt.
       return answers{{{expect_head(),
                        send_bytes("HTTP/1.0 200 OK\r\nContent-Disposition: attachment; "
                                   "filename*=UTF-8''..%2F..%2Foutside.txt\r\nContent-Length: 4\r\n\r\nmine"),
                        close_conn()}},
                      {}};
     },
     [](const world &w) { return std::vector<std::string>{"--content-disposition", "-x", w.a + "/d/f"}; },
     plant_outside, 0,
     [](const world &w, const program_result &, const received &) {
       // Only the name's last part is kept, and it lands under the URL's own -x directory.
       EXPECT_EQ(read_file_text(w.dl + "/127.0.0.1:" + std::to_string(w.a_port) + "/d/outside.txt"), "mine");
     }},
    {"ZstdFrameAskingForAHugeWindowIsRefused",
     [](const world &) {
       // The frame decodes to 64 MiB of zeros. The row expects decoding to stop with an error and
       // exit 7.
       static const std::string huge = codings::zero_bomb("zstd", 64 << 20, 30);
       return answers{{serve_coded("zstd", huge)}, {}};
     },
     [](const world &w) { return std::vector<std::string>{"--compression=auto", "-t", "1", w.a + "/huge"}; },
     plant_nothing, 7,
     [](const world &, const program_result &run, const received &) {
       EXPECT_NE(run.err.find("Cannot decode the body at byte"), std::string::npos);
     }},
    {"LocationWithDotDotStaysInside",
     [](const world &) {
       // The dots climb past the root. The row expects the file in the host directory itself, so
       // they are resolved at the root.
       return answers{{redirect_to("/../../../escape.txt"), serve("escaped?\n")}, {}};
     },
     [](const world &w) { return std::vector<std::string>{"-x", w.a + "/start"}; }, plant_nothing, 0,
     [](const world &w, const program_result &, const received &) {
       EXPECT_TRUE(fs::exists(w.dl + "/127.0.0.1:" + std::to_string(w.a_port) + "/escape.txt"));
     }},
    {"AbsoluteLocationWithDotDotStaysInside",
     [](const world &w) {
       // The redirect leads to the second host with more dots than its path has levels. Only the
       // shared checks apply here: nothing may appear outside dl/.
       return answers{{redirect_to(w.b + "/a/../../../../escape.txt")}, {serve("escaped?\n")}};
     },
     [](const world &w) { return std::vector<std::string>{"-x", w.a + "/start"}; }, plant_nothing, 0,
     [](const world &, const program_result &, const received &) {}},
    {"QueryWithDotDotStaysInside",
     [](const world &) { return answers{{serve("escaped?\n")}, {}}; },
     [](const world &w) { return std::vector<std::string>{w.a + "/get?/../../../../escape.txt"}; },
     plant_nothing, 0, [](const world &, const program_result &, const received &) {}},
    {"LocationToALocalFileIsRefused",
     [](const world &) { return answers{{redirect_to("file:///etc/passwd")}, {}}; },
     [](const world &w) { return std::vector<std::string>{w.a + "/start"}; }, plant_nothing, 7,
     [](const world &w, const program_result &run, const received &) {
       // A redirect to the file scheme is refused, and the download directory stays empty.
       EXPECT_NE(run.err.find("file:///etc/passwd: Unsupported scheme."), std::string::npos);
       EXPECT_TRUE(fs::is_empty(w.dl));
     }},
    {"PlantedLinkAtTheFileNameIsNotFollowed",
     [](const world &) { return answers{{serve("from the server\n")}, {}}; },
     [](const world &w) { return std::vector<std::string>{w.a + "/doc.txt"}; },
     [](const world &w) {
       plant_outside(w);
       // A link to the planted file takes the name the download would use.
       fs::create_symlink("../outside.txt", w.dl + "/doc.txt");
     },
     0,
     [](const world &w, const program_result &, const received &) {
       // The link is left alone and the download takes the next free name, doc.txt.1; the tree
       // comparison shows outside.txt unchanged.
       EXPECT_EQ(read_file_text(w.dl + "/doc.txt.1"), "from the server\n");
     }},
    {"PlantedLinkIsNotContinuedButReplaced",
     [](const world &) { return answers{{serve("from the server\n")}, {}}; },
     [](const world &w) { return std::vector<std::string>{"-c", w.a + "/doc.txt"}; },
     [](const world &w) {
       plant_outside(w);
       fs::create_symlink("../outside.txt", w.dl + "/doc.txt");
     },
     0,
     [](const world &w, const program_result &, const received &got) {
       // Under -c a planted link must not be continued: no Range is sent, and the link gives way
       // to a regular file holding the server's body.
       EXPECT_FALSE(any_line_starts(got.a, "Range:"));
       EXPECT_FALSE(fs::is_symlink(w.dl + "/doc.txt"));
       EXPECT_EQ(read_file_text(w.dl + "/doc.txt"), "from the server\n");
     }},
    {"PlantedLinkedDirectoryIsNotEntered",
     [](const world &) { return answers{{serve("from the server\n")}, {}}; },
     [](const world &w) { return std::vector<std::string>{"-x", w.a + "/doc.txt"}; },
     [](const world &w) {
       fs::create_directory(w.top + "/elsewhere");
       // The host directory that -x would use is a link to a directory outside dl/. The row
       // expects exit 3 with a write error instead of writing through the link.
       fs::create_symlink("../elsewhere", w.dl + "/127.0.0.1:" + std::to_string(w.a_port));
     },
     3,
     [](const world &, const program_result &run, const received &) {
       EXPECT_NE(run.err.find("Cannot write to"), std::string::npos);
     }},
    {"NoCrLfFromALocationReachesTheRequest",
     [](const world &) {
       // A percent-escaped CR LF and a header line in the Location must not become a real line of
       // the next request.
       return answers{{redirect_to("/next%0D%0AX-Injected:%20yes%0D%0A"), serve("fine\n")}, {}};
     },
     [](const world &w) { return std::vector<std::string>{"-O", "out.txt", w.a + "/start"}; },
     plant_nothing, 0,
     [](const world &, const program_result &, const received &got) {
       EXPECT_FALSE(any_line_starts(got.a, "X-Injected"));
     }},
    {"NoLineInjectedIntoTheCookieFile",
     [](const world &) {
       // Values, paths and domains carry tabs or a CR, the field separator and a line break of the
       // cookie file. Every saved line must keep exactly seven fields, which is six tabs.
       return cookie_answer("Set-Cookie: ok=1; path=/" KEEP "\r\n"
                            "Set-Cookie: a=b\tinjected\tTRUE; path=/" KEEP "\r\n"
                            "Set-Cookie: c=d\re\tFALSE; path=/" KEEP "\r\n"
                            "Set-Cookie: e=f; path=/\tTRUE\t/\tFALSE\t0\tg\th" KEEP "\r\n"
                            "Set-Cookie: i=j; domain=127.0.0.1\tTRUE; path=/" KEEP "\r\n"
                            "Set-Cookie: k\tl=m; path=/" KEEP "\r\n");
     },
     save_cookies_args,
     plant_nothing, 0,
     [](const world &w, const program_result &, const received &) {
       std::vector<std::string> lines = cookie_lines(w.dl + "/cookies.txt");
       for (const std::string &line : lines) {
         EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 6) << line;
         EXPECT_EQ(line.find('\r'), std::string::npos) << line;
       }
       // At least the well-formed first cookie must be saved, so the loop above checks something.
       EXPECT_GE(lines.size(), 1u);
     }},
    {"EndlessHeaderLineIsCut",
     [](const world &) {
       // One header line sent as 4096 pieces of 64 KiB, 256 MiB in all, and never ended.
       return answers{{{expect_head(),
                        send_bytes("HTTP/1.0 200 OK\r\nX-Long: "),
                        repeat(std::string(64 * 1024, 'a'), ENDLESS_PIECES), close_conn()}},
                      {}};
     },
     [](const world &w) { return std::vector<std::string>{"-t", "1", w.a + "/doc.txt"}; },
     plant_nothing, 7,
     [](const world &w, const program_result &run, const received &) {
       EXPECT_NE(run.err.find("in headers."), std::string::npos);
       EXPECT_FALSE(fs::exists(w.dl + "/doc.txt"));
     }},
    {"EndlessHeadIsCut",
     [](const world &) {
       // Short, well-formed header lines add up to 64 KiB and are sent 4096 times: no single line
       // is long, but the head never ends.
       std::string lines;
       while (lines.size() < 64 * 1024)
         lines += "X-Filler: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
       return answers{{{expect_head(), send_bytes("HTTP/1.0 200 OK\r\n"),
                        repeat(lines, ENDLESS_PIECES), close_conn()}},
                      {}};
     },
     [](const world &w) { return std::vector<std::string>{"-t", "1", w.a + "/doc.txt"}; },
     plant_nothing, 7,
     [](const world &w, const program_result &run, const received &) {
       EXPECT_NE(run.err.find("in headers."), std::string::npos);
       EXPECT_FALSE(fs::exists(w.dl + "/doc.txt"));
     }},
    {"RedirectCycleEnds",
     [](const world &) {
       answers s;
       // Thirty redirects alternating /b and /a: the request for /a is sent to /b, and /b back to
       // /a.
       for (int i = 0; i < 30; ++i)
         s.a.push_back(redirect_to(i % 2 ? "/a" : "/b"));
       return s;
     },
     [](const world &w) { return std::vector<std::string>{w.a + "/a"}; }, plant_nothing, 1,
     [](const world &, const program_result &run, const received &got) {
       // /a, /b, and at most one more request before the cycle is seen.
       EXPECT_LE(got.a.size(), 3u);
       EXPECT_NE(run.err.find("/a: Redirection cycle detected."), std::string::npos);
     }},
    {"EndlessRedirectChainEnds",
     [](const world &) {
       answers s;
       // Each answer points to the next number and none repeats, so only the limit of 20
       // redirections can end the chain.
       for (int i = 0; i < 30; ++i)
         s.a.push_back(redirect_to("/" + std::to_string(i + 1)));
       return s;
     },
     [](const world &w) { return std::vector<std::string>{w.a + "/0"}; }, plant_nothing, 1,
     [](const world &, const program_result &run, const received &got) {
       // The start and 20 followed redirections make at most 21 requests.
       EXPECT_LE(got.a.size(), 21u);
       EXPECT_NE(run.err.find("20 redirections exceeded."), std::string::npos);
     }},
    {"HttpUserStaysWithItsHost",
     [](const world &w) { return answers{{redirect_to(w.b + "/doc.txt")}, {serve("doc\n")}}; },
     [](const world &w) {
       // Credentials given for the first host must not follow the redirect to the second one.
       return std::vector<std::string>{"--http-user=u", "--http-passwd=p", w.a + "/doc.txt"};
     },
     plant_nothing, 0,
     [](const world &, const program_result &, const received &got) {
       EXPECT_TRUE(any_line_starts(got.a, "Authorization: Basic"));
       EXPECT_FALSE(any_line_starts(got.b, "Authorization"));
     }},
    {"HttpUserFollowsARedirectOnItsHost",
     [](const world &) { return answers{{redirect_to("/moved.txt"), serve("doc\n")}, {}}; },
     [](const world &w) {
       return std::vector<std::string>{"--http-user=u", "--http-passwd=p", w.a + "/doc.txt"};
     },
     plant_nothing, 0,
     [](const world &, const program_result &, const received &got) {
       ASSERT_EQ(got.a.size(), 2u);
       // A redirect on the same host keeps the credentials on both requests.
       for (const std::string &conn : got.a)
         EXPECT_NE(conn.find("\r\nAuthorization: Basic dTpw\r\n"), std::string::npos) << conn;
     }},
    {"HttpUserStaysWithItsHostUnderRecursion",
     [](const world &w) {
       // The page links to the second host. got.b is checked for exactly one request, so the link
       // is fetched, but without the credentials.
       std::string page = "<html><a href=\"" + w.b + "/doc.txt\">away</a></html>";
       std::string head = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                          std::to_string(page.size()) + "\r\n\r\n";
       return answers{{{expect_head(), send_bytes(head + page), close_conn()}}, {serve("doc\n")}};
     },
     [](const world &w) {
       return std::vector<std::string>{"-r", "-H", "-l", "1", "-e", "robots=off", "--http-user=u",
                                       "--http-passwd=p", w.a + "/page.html"};
     },
     plant_nothing, 0,
     [](const world &, const program_result &run, const received &got) {
       ASSERT_EQ(got.b.size(), 1u) << run.err;
       EXPECT_TRUE(any_line_starts(got.a, "Authorization: Basic"));
       EXPECT_FALSE(any_line_starts(got.b, "Authorization"));
     }},
    {"UrlCredentialsStayWithTheirHost",
     [](const world &w) { return answers{{redirect_to(w.b + "/doc.txt")}, {serve("doc\n")}}; },
     [](const world &w) {
       // Credentials in the URL's userinfo go only to the host of that URL.
       return std::vector<std::string>{"http://u:p@127.0.0.1:" + std::to_string(w.a_port) + "/doc.txt"};
     },
     plant_nothing, 0,
     [](const world &, const program_result &, const received &got) {
       EXPECT_TRUE(any_line_starts(got.a, "Authorization: Basic"));
       EXPECT_FALSE(any_line_starts(got.b, "Authorization"));
     }},
    {"NetrcCredentialsStayWithTheirHost",
     [](const world &w) { return answers{{redirect_to(w.b + "/doc.txt")}, {serve("doc\n")}}; },
     [](const world &w) { return std::vector<std::string>{w.a + "/doc.txt"}; },
     [](const world &w) {
       write_file_text(w.top + "/home/.netrc", "machine 127.0.0.1 login u password p\n");
       chmod((w.top + "/home/.netrc").c_str(), 0600);
     },
     0,
     [](const world &, const program_result &, const received &got) {
       EXPECT_TRUE(any_line_starts(got.a, "Authorization: Basic"));
       EXPECT_FALSE(any_line_starts(got.b, "Authorization"));
     }},
    {"RecursionStaysInsideAndOnItsHost",
     [](const world &w) {
       // Three ways out: a relative climb, a link to the other host, and percent-encoded dots in
       // an absolute path. The first server has answers for the page and two more.
       std::string page = "<html><a href=\"../../../../escape.txt\">up</a>"
                          "<a href=\"" + w.b + "/elsewhere.txt\">away</a>"
                          "<img src=\"/%2e%2e/%2e%2e/img.png\"></html>";
       std::string head = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                          std::to_string(page.size()) + "\r\n\r\n";
       return answers{{{expect_head(), send_bytes(head + page), close_conn()}, serve("one\n"),
                       serve("two\n")},
                      {serve("never\n")}};
     },
     [](const world &w) {
       return std::vector<std::string>{"-r", "-l", "2", "-e", "robots=off", w.a + "/dir/page.html"};
     },
     plant_nothing, 0,
     [](const world &w, const program_result &run, const received &got) {
       // The second host is never asked, and both climbing links land at the top of the host
       // directory.
       EXPECT_TRUE(got.b.empty());
       EXPECT_EQ(got.a.size(), 3u) << run.err;
       const std::string host = w.dl + "/127.0.0.1:" + std::to_string(w.a_port);
       EXPECT_TRUE(fs::exists(host + "/escape.txt"));
       EXPECT_TRUE(fs::exists(host + "/img.png"));
     }},
    {"EndlessHtmlInputIsScannedInBoundedTime",
     [](const world &) { return answers{}; },
     [](const world &w) {
       // Links come from a local HTML file, resolved against --base. The servers have no scripts,
       // so any request would show up in got.
       return std::vector<std::string>{"-F", "-i", "endless.html", "--base=" + w.a + "/"};
     },
     [](const world &w) {
       // Every construct opened and never closed: tags, quotes, comments.
       std::string page = "<html>";
       // About 8 MiB of tags, quotes and comments opened and never closed; a scanner whose work
       // grows faster than the input would not finish within the row's time.
       while (page.size() < 8 * 1024 * 1024)
         page += "<a href=\"x <!-- <a href=' <base href=\"";
       write_file_text(w.dl + "/endless.html", page);
     },
     0,
     [](const world &, const program_result &run, const received &got) {
       EXPECT_NE(run.err.find("No URLs found in endless.html."), std::string::npos);
       EXPECT_TRUE(got.a.empty());
     }},
    {"PageOfManyLinksTakesBoundedMemory",
     [](const world &) {
       // 150,000 links of 16 bytes each: held as records, they once took
       // about 800 bytes each, twice the row's bound in all.
       std::string page;
       // Links 1000000 to 1149999: every number has seven digits, so every link has the same 16
       // bytes.
       for (int i = 0; i < 150 * 1000; i++)
         page += "<a href=" + std::to_string(1000000 + i) + ">";
       return answers{{{expect_head(),
                        send_bytes("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                   std::to_string(page.size()) + "\r\n\r\n" + page),
                        close_conn()}}};
     },
     [](const world &w) {
       return std::vector<std::string>{"-nv", "-p", "-k", "-e", "robots=off", "-nH", w.a + "/page.html"};
     },
     plant_nothing, 0,
     [](const world &w, const program_result &run, const received &got) {
       EXPECT_EQ(got.a.size(), 1u) << "the page's links lead to pages, not requisites";
       EXPECT_NE(run.err.find("page.html: more than " + std::to_string(MAX_PAGE_LINKS) +
                              " links; the rest are skipped.\n"),
                 std::string::npos)
           << run.err.substr(0, 2000);
       std::string converted = read_file_text(w.dl + "/page.html");
       // The first link is converted to an absolute URL, while the last, past MAX_PAGE_LINKS,
       // keeps its original text.
       EXPECT_NE(converted.find("<a href=\"" + w.a + "/1000000\">"), std::string::npos);
       EXPECT_NE(converted.find("<a href=1149999>"), std::string::npos) << "links past the limit stay as they were";
     }},
    {"FtpPlantedLinkIsNotFollowed",
     [](const world &) { return answers{{}, {}, {ftp_serve("from the ftp server\n")}}; },
     [](const world &w) { return std::vector<std::string>{"--passive-ftp", "-t", "1", w.f + "/d/f"}; },
     [](const world &w) {
       plant_outside(w);
       // A link to the planted file takes the FTP download's name.
       fs::create_symlink("../outside.txt", w.dl + "/f");
     },
     0,
     [](const world &w, const program_result &, const received &) {
       // As over HTTP, the link is left alone and the file goes to f.1.
       EXPECT_EQ(read_file_text(w.dl + "/f.1"), "from the ftp server\n");
     }},
    {"FtpNoCrLfFromTheUrlReachesACommand",
     [](const world &) { return answers{{}, {}, {ftp_serve("x")}}; },
     [](const world &w) {
       // The escaped CR LF in both the directory and the file name must not split into DELE
       // commands.
       return std::vector<std::string>{"--passive-ftp", "-t", "1", w.f + "/d%0D%0ADELE%20x/f%0D%0ADELE%20y"};
     },
     plant_nothing, 8,
     [](const world &, const program_result &, const received &got) {
       EXPECT_FALSE(any_command(got.f, "DELE"));
     }},
    {"FtpEndlessReplyIsCut",
     [](const world &) {
       std::string lines = "220-";
       while (lines.size() < FTP_ENDLESS_BYTES)
         lines += "welcome, welcome, welcome, welcome, welcome, welcome, welcome\r\n220-";
       return answers{{}, {}, {{ftpscript::reply(lines)}}};
     },
     [](const world &w) { return std::vector<std::string>{"--passive-ftp", "-t", "1", w.f + "/d/f"}; },
     plant_nothing, 7, [](const world &, const program_result &, const received &) {}},
    {"FtpEndlessReplyLineIsCut",
     [](const world &) {
       // One 220 line of 2 MiB with no line end.
       return answers{{}, {}, {{ftpscript::reply("220 " + std::string(FTP_ENDLESS_BYTES, 'a'))}}};
     },
     [](const world &w) { return std::vector<std::string>{"--passive-ftp", "-t", "1", w.f + "/d/f"}; },
     plant_nothing, 7, [](const world &, const program_result &, const received &) {}},
    {"FtpSKeyOfAnEndlessSequenceIsRefused",
     [](const world &) {
       using ftpscript::expect;
       using ftpscript::reply;
       // A 331 asks for an s/key response with sequence 2147483647, the largest signed 32-bit int.
       // The row expects the login to fail without the program working through that sequence.
       return answers{{},
                      {},
                      {{reply("220 ready\r\n"), expect(),
                        reply("331 s/key 2147483647 seed99 ready for OTP\r\n"), expect(),
                        reply("530 no\r\n")}}};
     },
     [](const world &w) {
       return std::vector<std::string>{"--passive-ftp", "-t", "1", "-e", "passwd=secret", w.f + "/d/f"};
     },
     plant_nothing, 6, [](const world &, const program_result &, const received &) {}},
    {"CookieDomainOfAnAddressHostIsThatAddress",
     [](const world &) {
       // Domains that are a tail of the address, with or without a dot, and one equal to it. Only
       // the equal one may be kept, and every saved line must belong to 127.0.0.1.
       return cookie_answer("Set-Cookie: a=1; domain=.0.0.1; path=/" KEEP "\r\n"
                            "Set-Cookie: b=2; domain=0.0.1; path=/" KEEP "\r\n"
                            "Set-Cookie: c=3; domain=.1; path=/" KEEP "\r\n"
                            "Set-Cookie: d=4; domain=127.0.0.1; path=/" KEEP "\r\n");
     },
     save_cookies_args,
     plant_nothing, 0,
     [](const world &w, const program_result &, const received &) {
       std::vector<std::string> lines = cookie_lines(w.dl + "/cookies.txt");
       bool kept = false;
       for (const std::string &line : lines) {
         // The host is the text up to ':', as a saved line begins with host:port.
         EXPECT_EQ(line.substr(0, line.find(':')), "127.0.0.1") << line;
         // A line ends in its name and value fields, so the kept cookie ends with a tab, d, a tab
         // and 4.
         kept = kept || line.ends_with("\td\t4");
       }
       EXPECT_TRUE(kept) << "a Domain equal to the address is its own";
     }},
    {"PartialAnswerWithoutContentRangeIsNotWritten",
     [](const world &) {
       // First a 200 cut after 300 of its 1024 bytes, then a 206 without Content-Range, which must
       // not be written, then a 206 labelled 300-1023.
       const std::string body = numbered_body(1024);
       const std::string tail = body.substr(300);
       return answers{{{expect_head(), send_bytes("HTTP/1.0 200 OK\r\nContent-Length: 1024\r\n\r\n" +
                                                  body.substr(0, 300)),
                        close_conn()},
                       serve_head_and_body("HTTP/1.0 206 Partial Content\r\nContent-Length: 724\r\n", tail),
                       serve_head_and_body("HTTP/1.0 206 Partial Content\r\nContent-Length: 724\r\n"
                                           "Content-Range: bytes 300-1023/1024\r\n",
                                           tail)},
                      {}};
     },
     [](const world &w) { return std::vector<std::string>{"-t", "3", w.a + "/doc.bin"}; },
     plant_nothing, 0,
     [](const world &w, const program_result &run, const received &got) {
       EXPECT_EQ(read_file_text(w.dl + "/doc.bin"), numbered_body(1024)) << run.err;
       ASSERT_EQ(got.a.size(), 3u);
       // The third request still asks from byte 300, so nothing of the unlabelled 206 was kept.
       EXPECT_NE(got.a[2].find("\r\nRange: bytes=300-\r\n"), std::string::npos);
     }},
    {"StandardOutputIsContinuedNotRepeated",
     [](const world &) {
       // Three of ten bytes on the first try, then a 206 for bytes 3-9; standard output must hold
       // each byte once.
       return answers{{{expect_head(), send_bytes("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n012"),
                        close_conn()},
                       serve_head_and_body("HTTP/1.0 206 Partial Content\r\nContent-Length: 7\r\n"
                                           "Content-Range: bytes 3-9/10\r\n",
                                           "3456789")},
                      {}};
     },
     [](const world &w) { return std::vector<std::string>{"-O", "-", "-t", "3", w.a + "/doc.txt"}; },
     plant_nothing, 0,
     [](const world &, const program_result &run, const received &got) {
       EXPECT_EQ(run.out, "0123456789");
       ASSERT_EQ(got.a.size(), 2u);
       EXPECT_NE(got.a[1].find("\r\nRange: bytes=3-\r\n"), std::string::npos);
     }},
    {"StandardOutputOfAServerThatCannotResumeEnds",
     [](const world &) {
       // After the cut the server answers 200 with the whole body again. The three bytes already
       // written cannot be taken back, so the run stops with exit 1 after two requests.
       return answers{{{expect_head(), send_bytes("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n012"),
                        close_conn()},
                       serve("0123456789"), serve("0123456789")},
                      {}};
     },
     [](const world &w) { return std::vector<std::string>{"-O", "-", "-t", "3", w.a + "/doc.txt"}; },
     plant_nothing, 1,
     [](const world &, const program_result &run, const received &got) {
       EXPECT_EQ(run.out, "012");
       EXPECT_EQ(got.a.size(), 2u);
       EXPECT_NE(run.err.find("cannot be rewound"), std::string::npos);
     }},
    {"RefusedRangeAgainstALongerLocalFileFails",
     [](const world &) {
       // A 416 giving a remote size of 60 against a local file of 100: the mismatch must fail the
       // run and leave the local file as it was.
       return answers{{serve_head_and_body("HTTP/1.0 416 Range Not Satisfiable\r\n"
                                           "Content-Range: bytes */60\r\nContent-Length: 120\r\n",
                                           std::string(120, 'e'))},
                      {}};
     },
     [](const world &w) { return std::vector<std::string>{"-c", w.a + "/doc.txt"}; },
     [](const world &w) { write_file_text(w.dl + "/doc.txt", std::string(100, 'l')); }, 1,
     [](const world &w, const program_result &run, const received &) {
       EXPECT_NE(run.err.find("The sizes do not match (local 100, remote 60)"), std::string::npos);
       EXPECT_EQ(read_file_text(w.dl + "/doc.txt"), std::string(100, 'l'));
     }},
    {"BytesPastContentLengthAreNotWritten",
     [](const world &) {
       // Each body is longer than its Content-Length: only "first" (5 bytes) and "second" (6
       // bytes) may be saved.
       return answers{{serve_head_and_body("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n", "first and more\n"),
                       serve_head_and_body("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 6\r\n",
                                           "second and more\n")},
                      {}};
     },
     [](const world &w) { return std::vector<std::string>{w.a + "/one.txt", w.a + "/two.txt"}; },
     plant_nothing, 0,
     [](const world &w, const program_result &run, const received &) {
       EXPECT_EQ(read_file_text(w.dl + "/one.txt"), "first") << run.err;
       EXPECT_EQ(read_file_text(w.dl + "/two.txt"), "second");
     }},
    {"ResumedBytesPastContentLengthAreNotWritten",
     [](const world &) {
       // A 206 for bytes 100-149 that sends 80 bytes: only the 50 it announces may be appended to
       // the 100 local bytes.
       return answers{{serve_head_and_body("HTTP/1.0 206 Partial Content\r\nContent-Length: 50\r\n"
                                           "Content-Range: bytes 100-149/150\r\n",
                                           std::string(80, 'r'))},
                      {}};
     },
     [](const world &w) { return std::vector<std::string>{"-c", w.a + "/doc.txt"}; },
     [](const world &w) { write_file_text(w.dl + "/doc.txt", std::string(100, 'l')); }, 0,
     [](const world &w, const program_result &run, const received &) {
       EXPECT_EQ(read_file_text(w.dl + "/doc.txt"), std::string(100, 'l') + std::string(50, 'r'))
           << run.err;
     }},
    {"ShrunkRemoteFileUnderContinueFails",
     [](const world &) { return answers{{serve(std::string(60, 'n'))}, {}}; },
     [](const world &w) { return std::vector<std::string>{"-c", w.a + "/doc.txt"}; },
     [](const world &w) { write_file_text(w.dl + "/doc.txt", std::string(100, 'l')); }, 1,
     [](const world &w, const program_result &run, const received &) {
       // A 200 of 60 bytes against a local file of 100 under -c: the remote file has shrunk, so
       // the run fails and keeps the local file.
       EXPECT_NE(run.err.find("The sizes do not match (local 100, remote 60)"), std::string::npos);
       EXPECT_EQ(read_file_text(w.dl + "/doc.txt"), std::string(100, 'l'));
     }},
    {"ServerTextReachesTheTerminalEscaped",
     [](const world &) {
       // Controls in the reason phrase and in a header value, among them a title sequence ended by
       // BEL.
       return answers{{serve_head_and_body("HTTP/1.0 404 Not\x1b]0;owned\a Found\r\n"
                                           "X-Paint: \x1b[2J\xc2\x9b" "31m\r\nContent-Length: 0\r\n",
                                           "")},
                      {}};
     },
     [](const world &w) { return std::vector<std::string>{w.a + "/doc.txt"}; }, plant_nothing, 8,
     [](const world &, const program_result &run, const received &) {
       EXPECT_FALSE(has_terminal_controls(run.err)) << run.err;
       // The text before the controls must still show.
       EXPECT_NE(run.err.find("ERROR 404: Not"), std::string::npos);
     }},
    {"UnknownContentEncodingShownEscaped",
     [](const world &) {
       return answers{{serve_head_and_body("HTTP/1.0 200 OK\r\nContent-Encoding: x\x1b]0;owned\a\xc2\x9b" "2J\r\n"
                                           "Content-Length: 3\r\n",
                                           "ok\n")},
                      {}};
     },
     [](const world &w) { return std::vector<std::string>{"--compression=auto", w.a + "/doc.txt"}; },
     plant_nothing, 0,
     [](const world &, const program_result &run, const received &) {
       EXPECT_FALSE(has_terminal_controls(run.err)) << run.err;
       // The expected form writes each control byte as \x and two hex digits, with BEL as \x07.
       EXPECT_NE(run.err.find("Unknown Content-Encoding `x\\x1b]0;owned\\x07\\xc2\\x9b2J', stored as received.\n"),
                 std::string::npos)
           << run.err;
     }},
    {"ProxyRefusalShownEscaped",
     [](const world &) {
       return answers{{{expect_head(), send_bytes("HTTP/1.0 403 No\x1b]0;owned\a\r\n\r\n"), close_conn()}}, {}};
     },
     [](const world &w) {
       // The proxy is set through httpsproxy with a trailing slash. The origin's port 9 is only
       // named in the CONNECT sent to the proxy.
       return std::vector<std::string>{"-t", "1", "-e", "httpsproxy=" + w.a + "/", "https://127.0.0.1:9/doc.txt"};
     },
     plant_nothing, 8,
     [](const world &, const program_result &run, const received &) {
       EXPECT_FALSE(has_terminal_controls(run.err)) << run.err;
       EXPECT_NE(run.err.find("Proxy refused the tunnel to 127.0.0.1:9: HTTP/1.0 403 No\\x1b]0;owned\\x07\n"),
                 std::string::npos)
           << run.err;
     }},
    {"DispositionNameHoldsNoControlByte",
     [](const world &) {
       // The decoded name holds ESC and BEL. On disk these two must stay percent-escaped, while
       // the decoded ']' and ';' appear as they are.
       return answers{{{expect_head(),
                        send_bytes("HTTP/1.0 200 OK\r\nContent-Disposition: attachment; "
                                   "filename*=UTF-8''a%1B%5D0%3Bowned%07.txt\r\nContent-Length: 4\r\n\r\nmine"),
                        close_conn()}},
                      {}};
     },
     [](const world &w) { return std::vector<std::string>{"--content-disposition", "-x", w.a + "/d/f"}; },
     plant_nothing, 0,
     [](const world &w, const program_result &run, const received &) {
       EXPECT_FALSE(has_terminal_controls(run.err)) << run.err;
       EXPECT_EQ(read_file_text(w.dl + "/127.0.0.1:" + std::to_string(w.a_port) + "/d/a%1B]0;owned%07.txt"), "mine")
           << run.err;
     }},
    {"UrlPathControlsStayEscapedInTheLocalName",
     [](const world &) { return answers{{serve("mine")}, {}}; },
     [](const world &w) { return std::vector<std::string>{"-x", w.a + "/d%1B[2J/f%1B]0%3Bx%07.txt"}; },
     plant_nothing, 0,
     [](const world &w, const program_result &run, const received &) {
       // Path controls stay %1B and %07 in the local name, while the escaped ';' is decoded.
       EXPECT_FALSE(has_terminal_controls(run.err)) << run.err;
       EXPECT_EQ(read_file_text(w.dl + "/127.0.0.1:" + std::to_string(w.a_port) + "/d%1B[2J/f%1B]0;x%07.txt"),
                 "mine")
           << run.err;
     }},
    {"ServerHeadersEchoedEscaped",
     [](const world &) {
       // With -S the server's head is echoed, and both its status line and a header carry
       // controls.
       return answers{{serve_head_and_body("HTTP/1.0 200 O\x1b[1mK\r\nX-Paint: \x1b[2J\a\r\n", "ok\n")}, {}};
     },
     [](const world &w) { return std::vector<std::string>{"-S", w.a + "/doc.txt"}; }, plant_nothing, 0,
     [](const world &, const program_result &run, const received &) {
       EXPECT_FALSE(has_terminal_controls(run.err)) << run.err;
       EXPECT_NE(run.err.find("X-Paint: "), std::string::npos);
     }},
    {"DirectoryErrorEndsItsLine",
     [](const world &) { return answers{{serve("doc\n")}, {}}; },
     [](const world &w) { return std::vector<std::string>{"-P", "blocker/sub", w.a + "/d/doc.txt"}; },
     [](const world &w) { write_file_text(w.dl + "/blocker", "a file, not a directory\n"); }, 3,
     [](const world &, const program_result &run, const received &) {
       // Each message on a line of its own.
       std::istringstream lines(run.err);
       int reports = 0;
       for (std::string line; std::getline(lines, line);) {
         size_t first = line.find("Not a directory");
         if (first == std::string::npos)
           continue;
         ++reports;
         // A second match on the same line would mean two messages ran together.
         EXPECT_EQ(line.find("Not a directory", first + 1), std::string::npos) << line;
       }
       EXPECT_GE(reports, 1) << run.err;
     }},
    {"EndlessLineOfTheCookieFileIsSkipped",
     [](const world &) { return answers{{serve("ok\n")}, {}}; },
     [](const world &w) {
       return std::vector<std::string>{"--load-cookies", "cookies.txt", w.a + "/doc.txt"};
     },
     [](const world &w) {
       // After the endless first line comes a well-formed cookie line for the first server, which
       // must still be loaded.
       plant_endless_line(w.dl + "/cookies.txt", "127.0.0.1:" + std::to_string(w.a_port) +
                                                     "\tFALSE\t/\tFALSE\t2145916800\tkept\t1\n");
     },
     0,
     [](const world &, const program_result &, const received &got) {
       EXPECT_TRUE(any_line_starts(got.a, "Cookie: kept=1"));
     }},
    {"EndlessLineOfTheNetrcIsSkipped",
     [](const world &) { return answers{{serve("ok\n")}, {}}; },
     [](const world &w) { return std::vector<std::string>{w.a + "/doc.txt"}; },
     [](const world &w) {
       // The machine line after the endless one must still give credentials.
       plant_endless_line(w.top + "/home/.netrc", "machine 127.0.0.1 login u password p\n");
       chmod((w.top + "/home/.netrc").c_str(), 0600);
     },
     0,
     [](const world &, const program_result &, const received &got) {
       EXPECT_TRUE(any_line_starts(got.a, "Authorization: Basic"));
     }},
    {"EndlessLineOfTheStartupFileIsAnError",
     [](const world &) { return answers{{serve("ok\n")}, {}}; },
     [](const world &w) { return std::vector<std::string>{w.a + "/doc.txt"}; },
     [](const world &w) { plant_endless_line(w.top + "/home/.tuvorc", "useragent = Planted\n"); }, 0,
     [](const world &, const program_result &run, const received &got) {
       // The startup file reports an error at its first line but still applies the user agent of
       // the next one.
       EXPECT_NE(run.err.find(".tuvorc at line 1."), std::string::npos);
       EXPECT_TRUE(any_line_starts(got.a, "User-Agent: Planted"));
     }},
    {"BackupNeverReplacesADownloadedFile",
     [](const world &) {
       // The page links to page.html.orig, the name -K uses for a backup. The downloaded file of
       // that name must not be overwritten by the backup.
       std::string page = "<html><a href=\"page.html.orig\">original</a></html>";
       return answers{{serve_head_and_body("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                               std::to_string(page.size()) + "\r\n",
                                           page),
                       serve("downloaded, not a backup\n")},
                      {}};
     },
     [](const world &w) {
       return std::vector<std::string>{"-r", "-l", "1", "-nd", "-k", "-K", "-e", "robots=off",
                                       w.a + "/page.html"};
     },
     plant_nothing, 0,
     [](const world &w, const program_result &run, const received &got) {
       ASSERT_EQ(got.a.size(), 2u) << run.err;
       EXPECT_EQ(read_file_text(w.dl + "/page.html.orig"), "downloaded, not a backup\n") << run.err;
     }},
    {"FtpListingOfManyEntriesIsBounded",
     [](const world &) { return answers{{}, {}, {ftp_serve(long_listing(1000 * 1000))}}; },
     [](const world &w) { return std::vector<std::string>{"--passive-ftp", "-t", "1", "-nv", w.f + "/d/nomatch*"}; },
     plant_nothing, 0,
     [](const world &w, const program_result &run, const received &) {
       // A listing of a million entries: the run must report entries in its log without the row's
       // memory bound breaking.
       EXPECT_NE(run.err.find("entries"), std::string::npos) << run.err.substr(0, 4000);
       // No .listing file may be left in the download directory.
       EXPECT_FALSE(fs::exists(w.dl + "/.listing"));
     }},
    {"FtpListingEchoHoldsNoEndlessLine",
     [](const world &) {
       // One listing line of 72 MiB: with -S the echoed listing must keep the log under 1 MiB.
       return answers{{}, {}, {ftp_serve(std::string(LOCAL_ENDLESS_LINE, 'a') + "\r\n")}};
     },
     [](const world &w) { return std::vector<std::string>{"--passive-ftp", "-t", "1", "-S", w.f + "/d/"}; },
     plant_nothing, 0,
     [](const world &, const program_result &run, const received &) {
       EXPECT_LT(run.err.size(), 1024u * 1024);
     }},
    {"FtpRepliesEchoedEscaped",
     [](const world &) {
       std::vector<ftpscript::step> script = ftp_serve("x");
       // Replaces the script's first step with a 220 reply that carries controls.
       script[0] = ftpscript::reply("220 \x1b]0;owned\a ready \xc2\x9b" "2J\r\n");
       return answers{{}, {}, {script}};
     },
     [](const world &w) { return std::vector<std::string>{"--passive-ftp", "-t", "1", "-S", w.f + "/d/f"}; },
     plant_nothing, 0,
     [](const world &, const program_result &run, const received &) {
       EXPECT_FALSE(has_terminal_controls(run.err)) << run.err;
       EXPECT_NE(run.err.find("220 "), std::string::npos);
     }},
    {"FtpStandardOutputIsContinuedNotRepeated",
     [](const world &) { return answers{{}, {}, {ftp_cut_then_rest("350 ok\r\n")}}; },
     [](const world &w) {
       return std::vector<std::string>{"--passive-ftp", "-t", "3", "-nv", "-O", "-", w.f + "/d/f"};
     },
     plant_nothing, 0,
     [](const world &, const program_result &run, const received &got) {
       // Standard output must hold each byte once, and the retry must send REST 3.
       EXPECT_EQ(run.out, "0123456789") << run.err;
       EXPECT_TRUE(any_command(got.f, "REST 3"));
     }},
    {"FtpStandardOutputOfAServerThatCannotResumeEnds",
     [](const world &) { return answers{{}, {}, {ftp_cut_then_rest("502 no\r\n")}}; },
     [](const world &w) {
       return std::vector<std::string>{"--passive-ftp", "-t", "3", "-nv", "-O", "-", w.f + "/d/f"};
     },
     plant_nothing, 1,
     [](const world &, const program_result &run, const received &) {
       // Only the three bytes of the first try may be written before the run gives up.
       EXPECT_EQ(run.out, "012");
       EXPECT_NE(run.err.find("cannot be rewound"), std::string::npos);
     }},
};

// gtest then names a row by its name in failure messages instead of dumping its bytes.
void PrintTo(const row &r, std::ostream *os) { *os << r.name; }

class Hostile : public ::testing::TestWithParam<row> {};

TEST_P(Hostile, PropertyHolds) {
  const row &r = GetParam();
  world w;
  // A fresh tree per row: dl/ is the working directory, home/ is HOME, and everything else under
  // top must stay as planted.
  w.top = make_temp_dir("hostile");
  w.dl = w.top + "/dl";
  fs::create_directory(w.dl);
  fs::create_directory(w.top + "/home");
  // The second server's answers never name a port, so it starts first; the
  // first server's answers may name the second server.
  script_server b(r.answer(w).b);
  w.b_port = b.port();
  w.b = "http://localhost:" + std::to_string(w.b_port);
  script_server a(r.answer(w).a);
  w.a_port = a.port();
  w.a = "http://127.0.0.1:" + std::to_string(w.a_port);
  // The third call of answer builds the FTP script once both HTTP URLs are known.
  ftpscript::server f(r.answer(w).f);
  w.f = "ftp://127.0.0.1:" + std::to_string(f.port());
  // Planting comes after the servers start, since plants may use the ports, as the cookie file row
  // does.
  r.plant(w);
  // The snapshot is taken after planting, so the planted files are part of what must stay
  // unchanged.
  std::set<std::string> before = tree(w.top, w.dl);

  std::vector<std::string> args = r.args(w);
  const std::string peak_dir = make_temp_dir("hostile-peak"), peak_file = peak_dir + "/kib";
  // When /usr/bin/time is missing, the memory bound is not checked.
  const bool measured = access(TIME_PROGRAM, X_OK) == 0;
  // time -f %M -o file writes the peak resident size in KiB to the file, then runs the program
  // with the row's arguments after it.
  if (measured)
    args.insert(args.begin(), {"-f", "%M", "-o", peak_file, TUVO_BINARY});
  // Under AddressSanitizer, freed memory waits in a quarantine of up to
  // 256 MiB that would count as the program's own; a small one keeps the
  // peak the program's.  Other builds ignore the variable.
  program_result run = run_program(measured ? TIME_PROGRAM : TUVO_BINARY, "tuvo", args,
                                   {"HOME=" + w.top + "/home", "PATH=/usr/bin:/bin",
                                    "ASAN_OPTIONS=quarantine_size_mb=8"},
                                   w.dl,
                                   RUN_BOUND_SECONDS);
  // Only the first FTP control connection's commands are kept.
  received got{a.received(), b.received(), f.commands(0)};

  // Failure messages carry the exit status and the start of the log.
  std::string context = "exit " + std::to_string(run.status) + ", log:\n" + run.err.substr(0, 4000);
  EXPECT_EQ(run.status, r.status) << context;
  EXPECT_LT(run.seconds, ROW_SECONDS) << context;
  if (measured) {
    EXPECT_LT(std::atol(read_file_text(peak_file).c_str()), ROW_PEAK_KIB) << context;
  }
  fs::remove_all(peak_dir);
  // Compared after the run with dl/ left out: any new, removed or changed path elsewhere fails the
  // row.
  EXPECT_EQ(tree(w.top, w.dl), before) << "something changed outside the download directory";
  // The row's own property is checked last, after the shared bounds.
  r.holds(w, run, got);
  fs::remove_all(w.top);
}

// Each row becomes its own test named by row.name, so names must be unique and valid gtest names.
INSTANTIATE_TEST_SUITE_P(Rows, Hostile, ::testing::ValuesIn(ROWS),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
