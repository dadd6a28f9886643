/*
 * Exercises the reader that splits a byte stream into HTTP-style head lines and the helpers that
 * parse single header lines. Each read case feeds fixed bytes through socket_feed into an rbuf and
 * collects line results with read_head until the blank line or a non-OK result. The cases cover
 * continuation, bare line feeds, end of stream, time-outs and the per-line and per-head size caps.
 * Other cases call header_process with a value processor directly on strings, then
 * read_line_capped and skip_lws. The fixture resets the shared timeout before each test.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "app/settings.h"
#include "core/options.h"
#include "net/headers.h"
#include "socket_feed.h"

namespace {

// Fixture that restores the global timeout, which several tests lower.
class Headers : public ::testing::Test {
 protected:
  // Five seconds gives slow machines room; tests that expect a stall lower this to 1.
  void SetUp() override { writable_settings().timeout = 5; }
};

// One header_get result and the text it returned, compared as a whole so a wrong line or wrong
// code shows up in one diff.
struct line_result {
  int result;
  std::string line;
  bool operator==(const line_result &) const = default;
};

// Lets gtest print line_result values when an expectation fails.
std::ostream &operator<<(std::ostream &os, const line_result &r) {
  return os << "{" << r.result << ", \"" << r.line << "\"}";
}

// Reads lines until one is not HEADER_LINE_OK or the empty line; the first
// line is read without continuation, like a status line.
std::vector<line_result> read_head(rbuf &rb) {
  std::vector<line_result> out;
  // The 10000 bound stops a reader that never ends from looping forever.
  for (int i = 0; i < 10000; i++) {
    std::string line;
    // Only the first call disables continuation, so a status line followed by an indented line
    // stays two lines.
    int res = header_get(rb, line, i == 0 ? HEADER_LINE_NO_CONTINUATION : 0);
    out.push_back({res, line});
    // An OK empty line is the blank line that ends the head.
    if (res != HEADER_LINE_OK || line.empty())
      break;
  }
  return out;
}

std::string rest_of(rbuf &rb) {
  std::string out;
  char buf[256];
  size_t n;
  // Drains whatever rbuf_flush returns, 256 bytes at a time, until it returns 0. The rows expect
  // exactly the bytes after the blank line.
  while ((n = rbuf_flush(rb, buf, sizeof buf)) > 0)
    out.append(buf, n);
  return out;
}

}  // namespace

TEST_F(Headers, LinesOfAHead) {
  struct row {
    const char *name;
    std::string bytes;
    std::vector<line_result> lines;
    std::string buffered_body;
  } rows[] = {
      {"plain head with body",
       "HTTP/1.0 200 OK\r\nA: 1\r\nB: 2\r\n\r\nBODY",
       {{HEADER_LINE_OK, "HTTP/1.0 200 OK"}, {HEADER_LINE_OK, "A: 1"}, {HEADER_LINE_OK, "B: 2"},
        {HEADER_LINE_OK, ""}},
       "BODY"},
      {"continuation keeps CR LF and blanks",
       "S\r\nA: 1\r\n  2\r\n\tthree\r\nB: 3\r\n\r\n",
       {{HEADER_LINE_OK, "S"}, {HEADER_LINE_OK, "A: 1\r\n  2\r\n\tthree"}, {HEADER_LINE_OK, "B: 3"},
        {HEADER_LINE_OK, ""}},
       ""},
      {"status line never continues",
       "HTTP/1.0 200 OK\r\n X: y\r\n\r\n",
       {{HEADER_LINE_OK, "HTTP/1.0 200 OK"}, {HEADER_LINE_OK, " X: y"}, {HEADER_LINE_OK, ""}},
       ""},
      {"bare line feeds",
       "S\nA: 1\n 2\nB: 3\n\nrest",
       {{HEADER_LINE_OK, "S"}, {HEADER_LINE_OK, "A: 1\n 2"}, {HEADER_LINE_OK, "B: 3"},
        {HEADER_LINE_OK, ""}},
       "rest"},
      {"end of stream at a line start", "", {{HEADER_LINE_EOF, ""}}, ""},
      {"end of stream inside a line", "S\r\nPart", {{HEADER_LINE_OK, "S"}, {HEADER_LINE_EOF, "Part"}}, ""},
      {"end of stream after a line, before the blank one", "S\r\nA: 1\r\n",
       {{HEADER_LINE_OK, "S"}, {HEADER_LINE_EOF, "A: 1"}}, ""},
  };
  // Rows without the second socket_feed argument end the stream after their bytes, so leftover
  // input shows up as HEADER_LINE_EOF with the partial line.
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    socket_feed feed(r.bytes);
    rbuf rb;
    rbuf_initialize(rb, feed.fd());
    EXPECT_EQ(read_head(rb), r.lines);
    EXPECT_EQ(rest_of(rb), r.buffered_body);
  }
}

TEST_F(Headers, BlankLineNeverWaitsForTheBody) {
  // The body has not been sent: a look-ahead after the blank line would
  // wait for it and fail with a time-out.
  writable_settings().timeout = 1;
  // Passing true leaves the stream open after the bytes, so any read beyond the blank line would
  // wait out the one-second timeout.
  socket_feed feed("S\r\nA: 1\r\n\r\n", true);
  rbuf rb;
  rbuf_initialize(rb, feed.fd());
  std::vector<line_result> expected = {
      {HEADER_LINE_OK, "S"}, {HEADER_LINE_OK, "A: 1"}, {HEADER_LINE_OK, ""}};
  EXPECT_EQ(read_head(rb), expected);
}

TEST_F(Headers, StalledServerIsAReadError) {
  writable_settings().timeout = 1;
  // The stream stays open mid-line, so the reader waits, hits the one-second timeout and reports
  // an error with errno ETIMEDOUT instead of end of stream.
  socket_feed feed("S\r\nA: par", true);
  rbuf rb;
  rbuf_initialize(rb, feed.fd());
  std::vector<line_result> got = read_head(rb);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].result, HEADER_LINE_ERROR);
  EXPECT_EQ(errno, ETIMEDOUT);
}

// A head of exactly size bytes, blank line included, of filler lines that
// cross the read buffer's blocks at every offset.
std::string head_of_size(size_t size) {
  std::string head = "S\r\n";
  // Filler widths cycle from 1 to 5000, so line boundaries fall at varied offsets.
  for (size_t width = 1; head.size() + 2 < size; width = width % 5000 + 1) {
    // Bytes still to fill before the final CR LF.
    size_t left = size - 2 - head.size();
    std::string line = "X: " + std::string(width, 'f') + "\r\n";
    // The smallest regular filler, "X: f\r\n", is 6 bytes. If the next line would not fit, or
    // would leave a gap too small for one, a last line of exactly left bytes ends the loop. For
    // example, left = 8 gives "X:ffff\r\n".
    if (line.size() > left || left - line.size() < 6)
      line = "X:" + std::string(left - 4, 'f') + "\r\n";
    head += line;
  }
  return head + "\r\n";
}

TEST_F(Headers, LineAndHeadAreCapped) {
  // Including its CR LF, this line is exactly MAX_HEADER_LINE bytes, so the cap counts the
  // terminator.
  std::string longest(MAX_HEADER_LINE - 2, 'x');
  std::string many_lines;
  // The loop runs until the filler alone exceeds MAX_HEADER_BLOCK, so the head limit, not the line
  // limit, is what trips.
  while (many_lines.size() <= MAX_HEADER_BLOCK)
    many_lines += "X-Filler: " + std::string(1000, 'f') + "\r\n";
  // Guards the builder itself: the boundary rows are only meaningful if the head has the exact
  // length.
  ASSERT_EQ(head_of_size(MAX_HEADER_BLOCK).size(), MAX_HEADER_BLOCK);
  struct row {
    const char *name;
    std::string bytes;
    int last_result;
  } rows[] = {
      {"longest line allowed", "S\r\n" + longest + "\r\n\r\n", HEADER_LINE_OK},
      {"line one byte too long", "S\r\n" + longest + "y\r\n\r\n", HEADER_LINE_ERROR},
      {"endless line", "S\r\n" + std::string(3 * MAX_HEADER_LINE, 'z'), HEADER_LINE_ERROR},
      {"endless continuation", "S\r\nA: b\r\n" + std::string(MAX_HEADER_LINE / 4, ' ') + "\r\n" +
                                   std::string(MAX_HEADER_LINE, ' ') + "\r\n\r\n",
       HEADER_LINE_ERROR},
      {"endless head", "S\r\n" + many_lines + "\r\n", HEADER_LINE_ERROR},
      {"largest head allowed", head_of_size(MAX_HEADER_BLOCK), HEADER_LINE_OK},
      {"head one byte too large", head_of_size(MAX_HEADER_BLOCK + 1), HEADER_LINE_ERROR},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Kept open, so an oversized input must fail on its size rather than end as end of stream.
    socket_feed feed(r.bytes, true);
    rbuf rb;
    rbuf_initialize(rb, feed.fd());
    // Cleared so the EMSGSIZE check can only pass if this read set it.
    errno = 0;
    std::vector<line_result> got = read_head(rb);
    EXPECT_EQ(got.back().result, r.last_result);
    if (r.last_result == HEADER_LINE_ERROR)
      EXPECT_EQ(errno, EMSGSIZE);
    else
      EXPECT_EQ(got.back().line, "");
  }
}

// Lines with the s suffix keep their embedded NUL. A plain literal would stop the std::string at
// the NUL.
TEST_F(Headers, ProcessMatchesTheNameAndParsesTheValue) {
  using namespace std::string_literals;
  struct row {
    std::string line;
    int result;
    int64_t number;
  } rows[] = {
      {"Content-Length: 1234", 1, 1234},
      {"content-length:  42", 1, 42},
      {"CONTENT-LENGTH:7  \r\n ", 1, 7},
      {"Content-Length : 42", 0, -1},
      {"Content-Length: 42abc", 0, -1},
      {"Content-Length: ", 0, -1},
      {"Content-Length: -5", 0, -1},
      {"Content-Length: 9223372036854775807", 1, INT64_MAX},
      {"Content-Length: 9223372036854775808", 0, -1},
      {"Content-Length: 99999999999999999999999", 0, -1},
      {"Content-Len: 42", 0, -1},
      {"Content-Length", 0, -1},
      {"Content-Lengthy: 42", 0, -1},
      {"Content-Length: 5\0x"s, 0, -1},
      {"Content-Length: 5\0"s, 0, -1},
  };
  for (const row &r : rows) {
    // PrintToString escapes the NUL and CR LF so the trace stays readable.
    SCOPED_TRACE(testing::PrintToString(r.line));
    int64_t number = -1;
    EXPECT_EQ(header_process(r.line, "Content-Length", header_extract_number, &number), r.result);
    // On failure the processor leaves number at -1, so nothing is written.
    EXPECT_EQ(number, r.number);
  }
}

TEST_F(Headers, ValueWithNulIsNotConsumed) {
  using namespace std::string_literals;
  std::optional<std::string> value;
  // The NUL ends the value early, so the processor rejects the line and leaves the optional empty.
  EXPECT_EQ(header_process("Location: /a\0/b"s, "Location", header_strdup, &value), 0);
  EXPECT_FALSE(value);
}

TEST_F(Headers, CappedLinesOfReplies) {
  constexpr size_t cap = 16;
  // Fourteen bytes plus CR LF exactly reaches the cap of 16.
  std::string longest(cap - 2, 'x');
  struct row {
    const char *name;
    std::string bytes;
    std::vector<line_result> lines;
  } rows[] = {
      {"lines never continue", "220-a\r\n 220 b\nc\r\n",
       {{HEADER_LINE_OK, "220-a"}, {HEADER_LINE_OK, " 220 b"}, {HEADER_LINE_OK, "c"}, {HEADER_LINE_EOF, ""}}},
      {"empty lines are lines", "\r\n\nz\r\n",
       {{HEADER_LINE_OK, ""}, {HEADER_LINE_OK, ""}, {HEADER_LINE_OK, "z"}, {HEADER_LINE_EOF, ""}}},
      {"longest line allowed", longest + "\r\n", {{HEADER_LINE_OK, longest}, {HEADER_LINE_EOF, ""}}},
      {"one byte past the cap", longest + "yz\r\n", {{HEADER_LINE_ERROR, longest + "yz"}}},
      {"end of stream inside a line", "ok\r\npart", {{HEADER_LINE_OK, "ok"}, {HEADER_LINE_EOF, "part"}}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    socket_feed feed(r.bytes);
    rbuf rb;
    rbuf_initialize(rb, feed.fd());
    std::vector<line_result> got;
    errno = 0;
    for (int i = 0; i < 10; i++) {
      std::string line;
      int res = read_line_capped(rb, line, cap);
      got.push_back({res, line});
      if (res != HEADER_LINE_OK)
        break;
    }
    EXPECT_EQ(got, r.lines);
    if (got.back().result == HEADER_LINE_ERROR) {
      EXPECT_EQ(errno, EMSGSIZE);
    }
  }
}

TEST_F(Headers, StrdupAndExistsProcessors) {
  std::optional<std::string> value;
  // The lower-case name still matches. Spaces and the tab before the value are skipped, and
  // everything after them, parameters included, is kept.
  EXPECT_EQ(header_process("Content-Type: \t text/html; x=y", "content-type", header_strdup, &value),
            1);
  EXPECT_EQ(value, "text/html; x=y");
  int seen = 0;
  // header_exists reports the name even when the value is empty.
  EXPECT_EQ(header_process("Keep-Alive:", "Keep-Alive", header_exists, &seen), 1);
  EXPECT_EQ(seen, 1);
}

TEST_F(Headers, SkipLws) {
  struct row {
    const char *text;
    int expected;
  } rows[] = {{"", 0}, {"abc", 0}, {" \t\r\n x", 5}, {"\r\n", 2}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(skip_lws(r.text), r.expected);
  }
}
