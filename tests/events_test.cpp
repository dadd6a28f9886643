// The --events stream: the JSON string escaper, and the lines a run writes,
// read back by a JSON reader (Python's) from outside the program.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/json.h"
#include "run_program.h"
#include "script_server.h"
#include "test_util.h"

namespace {

using namespace script;
namespace fs = std::filesystem;

TEST(JsonStringTest, AnyBytesBecomeOneValidUtf8Literal) {
  struct row {
    const char *name;
    std::string bytes;
    std::string literal;
  };
  const std::vector<row> rows = {
      {"plain text", "index.html", "\"index.html\""},
      {"empty", "", "\"\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"short escapes", "\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {"other controls and DEL", std::string("\x01\x1b[0m\x7f", 6) + std::string(1, '\0'),
       "\"\\u0001\\u001b[0m\\u007f\\u0000\""},
      {"well-formed UTF-8 kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"Latin-1 byte", "gef\xfcnden", "\"gef\xef\xbf\xbdnden\""},
      {"stray continuation byte", "a\x80z", "\"a\xef\xbf\xbdz\""},
      {"overlong slash", "\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"surrogate", "\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"sequence cut by the end", "x\xe2\x82", "\"x\xef\xbf\xbd\xef\xbf\xbd\""},
      {"sequence cut by a quote", "\xe2\"", "\"\xef\xbf\xbd\\\"\""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::string literal = json_string(r.bytes);
    EXPECT_EQ(literal, r.literal);
    EXPECT_TRUE(utf8_valid_p(literal));
  }
}

const char *const python = "/usr/bin/python3";

// Reads an events file strictly (UTF-8, one JSON object per line, the keys
// of each event in order, times in RFC 3339 UTC) and prints each line's
// values without its time, as JSON with ASCII escapes.
const char *const reader_script = R"(
import json, re, sys
keys = {"done": ["event", "url", "ok", "file", "bytes", "http_status", "error", "time"],
        "summary": ["event", "ok", "failed", "bytes", "exit_status"]}
data = open(sys.argv[1], "rb").read()
assert data.endswith(b"\n"), data
for raw in data.split(b"\n")[:-1]:
    event = json.loads(raw.decode("utf-8"))
    assert list(event) == keys[event["event"]], raw
    if "time" in event:
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", event.pop("time")), raw
    print(json.dumps(list(event.values())))
)";

std::string ok(const std::string &body) {
  return "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string page(const std::string &body) {
  return "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

const std::string not_found = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";

std::vector<step> answer(const std::string &bytes) { return {expect_head(), send_bytes(bytes), close_conn()}; }

class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(python))
      GTEST_SKIP() << "python3 is not installed: nothing to read the JSON with";
    dir_ = make_temp_dir("events");
    write_file_text(dir_ + "/reader.py", reader_script);
  }
  void TearDown() override {
    if (!dir_.empty())
      fs::remove_all(dir_);
  }

  program_result run(std::vector<std::string> args) {
    args.insert(args.begin(), "--events=" + dir_ + "/events");
    return run_program(TUVO_BINARY, "tuvo", args, {"HOME=" + dir_, "LC_ALL=C"}, dir_, 60);
  }

  // The events file as the reader prints it, one line per event.
  std::vector<std::string> events() {
    program_result read = run_program(python, "python3", {dir_ + "/reader.py", dir_ + "/events"},
                                      {"PATH=/usr/bin:/bin"}, dir_, 30);
    EXPECT_EQ(read.status, 0) << read.err;
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = read.out.find('\n', start)) != std::string::npos; start = end + 1)
      lines.push_back(read.out.substr(start, end - start));
    return lines;
  }

  std::string base(const server &srv) { return "http://127.0.0.1:" + std::to_string(srv.port()); }

  std::string dir_;
};

// The summary's exit status is the one the process exits with: the most
// severe class met (a refusal, 4, outranks a 404, 8).
TEST_F(EventsTest, OneDoneLinePerUrlAndASummaryWithTheExitStatus) {
  server srv({answer(ok("hello")), answer(not_found), answer("HTTP/1.0 302 Found\r\nLocation: /there\r\n\r\n"),
              answer(ok("there!"))});
  uint16_t closed = pick_port();
  std::string b = base(srv);
  program_result r = run({"-t", "1", b + "/ok", "http://joe:secret@127.0.0.1:" + std::to_string(srv.port()) + "/gone",
                          "http://127.0.0.1:" + std::to_string(closed) + "/refused", b + "/moved"});
  EXPECT_EQ(r.status, 4) << r.err;
  std::string closed_url = "http://127.0.0.1:" + std::to_string(closed) + "/refused";
  const std::vector<std::string> expected = {
      "[\"done\", \"" + b + "/ok\", true, \"ok\", 5, 200, null]",
      "[\"done\", \"http://joe:*password*@127.0.0.1:" + std::to_string(srv.port()) +
          "/gone\", false, null, 0, 404, \"HTTP 404 Not Found\"]",
      "[\"done\", \"" + closed_url + "\", false, null, 0, null, \"Connection refused\"]",
      "[\"done\", \"" + b + "/moved\", true, \"there\", 6, 200, null]",
      "[\"summary\", 2, 2, 11, 4]",
  };
  EXPECT_EQ(events(), expected);
  EXPECT_EQ(read_file_text(dir_ + "/events").find("secret"), std::string::npos);
}

// A recursion writes a line for each URL it retrieved (not for robots.txt),
// and a page that failed inside it fails the run.
TEST_F(EventsTest, RecursionWritesALinePerRetrievedUrl) {
  server srv({answer(page("<a href=\"a.txt\">a</a> <a href=\"b.txt\">b</a>")), answer(not_found),
              answer(ok("a")), answer(not_found)});
  std::string b = base(srv);
  program_result r = run({"-r", "-nd", "-t", "1", b + "/"});
  EXPECT_EQ(r.status, 8) << r.err;
  ASSERT_EQ(srv.heads().size(), 4u);
  EXPECT_NE(srv.heads()[1].bytes.find("GET /robots.txt "), std::string::npos);
  const std::vector<std::string> expected = {
      "[\"done\", \"" + b + "/\", true, \"index.html\", 43, 200, null]",
      "[\"done\", \"" + b + "/a.txt\", true, \"a.txt\", 1, 200, null]",
      "[\"done\", \"" + b + "/b.txt\", false, null, 0, 404, \"HTTP 404 Not Found\"]",
      "[\"summary\", 2, 1, 44, 8]",
  };
  EXPECT_EQ(events(), expected);
}

// Whatever bytes a server puts in its status text or the file name it
// gives, the line stays valid UTF-8 JSON: controls escaped, bytes that are
// not UTF-8 replaced (a file name keeps the server's bytes, but for its
// control bytes, which the local naming escapes).
TEST_F(EventsTest, ServerTextsWithControlsAndBadUtf8StayValidJson) {
  server srv({answer("HTTP/1.0 404 Nicht gef\xfcnden \x01\x1b[31m\xc3\r\nContent-Length: 0\r\n\r\n"),
              answer("HTTP/1.0 200 OK\r\nContent-Disposition: attachment; filename=\"r\xe9sum\xc3\xa9\x7f.txt\"\r\n"
                     "Content-Length: 2\r\n\r\nok"),
              answer("HTTP/1.0 500 \xe2\x82\"\\\r\nContent-Length: 1\r\n\r\nx")});
  std::string b = base(srv);
  program_result r = run({"-t", "1", "--content-disposition", b + "/a", b + "/b", b + "/c"});
  EXPECT_EQ(r.status, 8) << r.err;
  std::vector<std::string> lines = events();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[\"done\", \"" + b + "/a\", false, null, 0, 404, \"HTTP 404 Nicht gef\\ufffdnden "
                      "\\\\x01\\\\x1b[31m\\ufffd\"]");
  EXPECT_EQ(lines[1], "[\"done\", \"" + b + "/b\", true, \"r\\ufffdsum\\u00e9%7F.txt\", 2, 200, null]");
  EXPECT_EQ(lines[2], "[\"done\", \"" + b + "/c\", false, null, 0, 500, \"HTTP 500 \\ufffd\\ufffd\\\"\\\\\"]");
  EXPECT_EQ(lines[3], "[\"summary\", 1, 2, 2, 8]");
}

// Random bytes in the status texts of many answers (a seeded generator, so
// a failure repeats): every line still reads back as UTF-8 JSON.
TEST_F(EventsTest, RandomStatusTextsStayValidJson) {
  const int answers = 24;
  std::mt19937 random(20261214);
  script_list scripts;
  std::string list;
  for (int i = 0; i < answers; ++i) {
    std::string text;
    for (int n = 0; n < 40; ++n) {
      char c = static_cast<char>(random() % 256);
      if (c != '\r' && c != '\n')
        text += c;
    }
    scripts.push_back(answer("HTTP/1.0 404 " + text + "\r\nContent-Length: 0\r\n\r\n"));
  }
  server srv(scripts);
  for (int i = 0; i < answers; ++i)
    list += base(srv) + "/f" + std::to_string(i) + "\n";
  write_file_text(dir_ + "/list", list);
  program_result r = run({"-t", "1", "-i", dir_ + "/list"});
  EXPECT_EQ(r.status, 8) << r.err;
  std::vector<std::string> lines = events();
  ASSERT_EQ(lines.size(), answers + 1u);
  for (int i = 0; i < answers; ++i)
    EXPECT_EQ(lines[i].rfind("[\"done\", \"" + base(srv) + "/f" + std::to_string(i) +
                                 "\", false, null, 0, 404, \"HTTP 404 ",
                             0),
              0u)
        << lines[i];
  EXPECT_EQ(lines.back(), "[\"summary\", 0, 24, 0, 8]");
}

// Workers finishing at once each write whole lines: every line reads back.
TEST_F(EventsTest, WithJobsEveryLineIsWhole) {
  const int urls = 16;
  script_list scripts;
  for (int i = 0; i < urls; ++i)
    scripts.push_back(answer(i % 2 ? not_found : ok("body " + std::to_string(i))));
  server srv(scripts);
  std::string list;
  for (int i = 0; i < urls; ++i)
    list += base(srv) + "/f" + std::to_string(i) + "\n";
  write_file_text(dir_ + "/list", list);
  program_result r = run({"-j", "4", "-t", "1", "-i", dir_ + "/list"});
  EXPECT_EQ(r.status, 8) << r.err;
  std::vector<std::string> lines = events();
  ASSERT_EQ(lines.size(), urls + 1u);
  int good = 0, bad = 0;
  for (int i = 0; i < urls; ++i) {
    good += lines[i].find("\", true, ") != std::string::npos;
    bad += lines[i].find("\", false, null, 0, 404, \"HTTP 404 Not Found\"]") != std::string::npos;
  }
  EXPECT_EQ(good, urls / 2);
  EXPECT_EQ(bad, urls / 2);
  EXPECT_EQ(lines.back(), "[\"summary\", 8, 8, 51, 8]");
}

TEST_F(EventsTest, StandardOutputCarriesTheLinesUnlessTheDocumentGoesThere) {
  server srv({answer(ok("hello"))});
  program_result both = run_program(TUVO_BINARY, "tuvo", {"--events=-", "-O", "-", base(srv) + "/a"},
                                    {"HOME=" + dir_}, dir_, 60);
  EXPECT_EQ(both.status, 2);
  EXPECT_EQ(both.out.find("hello"), std::string::npos);
  EXPECT_NE(both.err.find("--events=- and -O - cannot both write to standard output"), std::string::npos)
      << both.err;
  EXPECT_TRUE(srv.heads().empty());

  program_result lines = run_program(TUVO_BINARY, "tuvo", {"-q", "--events=-", base(srv) + "/a"},
                                     {"HOME=" + dir_}, dir_, 60);
  EXPECT_EQ(lines.status, 0);
  EXPECT_EQ(lines.err, "");
  EXPECT_EQ(lines.out.rfind("{\"event\": \"done\", \"url\": \"" + base(srv) + "/a\", \"ok\": true, ", 0), 0u)
      << lines.out;
  EXPECT_NE(lines.out.find("\n{\"event\": \"summary\", \"ok\": 1, \"failed\": 0, \"bytes\": 5, \"exit_status\": 0}\n"),
            std::string::npos)
      << lines.out;
}

}  // namespace
