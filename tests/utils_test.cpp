/*
 * Unit tests for the core helpers. They cover text and number formatting, comma-separated option
 * lists, string lists and sets, the elapsed-time timer, file reading and directory creation, the
 * accept/reject and directory rules, terminal width and backgrounding. Disk tests derive from
 * ScratchDir, whose SetUp makes a fresh temporary directory and whose TearDown removes it, so each
 * test starts with an empty dir. Tests that change global settings write through
 * writable_settings() and derive from Rules, which restores the whole options struct afterwards.
 * Most cases are table rows run in a loop, with SCOPED_TRACE naming the row that failed.
 */
#include "app/settings.h"
#include "core/strings.h"
#include "core/files.h"
#include "core/local_file.h"
#include "core/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <regex>
#include <set>

#include "core/options.h"
#include "test_util.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A fresh directory that the test works in; removed afterwards.
class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override { dir = make_temp_dir("utils"); }
  void TearDown() override { fs::remove_all(dir); }
  // Joins with one slash; name may itself contain slashes, as in "m/n/o".
  std::string path(const std::string &name) const { return dir + "/" + name; }
  // Overwrites any earlier file of that name, so table-driven tests can reuse one path for every
  // row.
  void write(const std::string &name, const std::string &bytes) const {
    write_file_text(path(name), bytes);
  }
  std::string dir;
};

}  // namespace

TEST(Texts, SmallHelpers) {
  const char *text = "Hello, World";
  // strdupdelim copies the half-open range [begin, end), so equal pointers give an empty string.
  EXPECT_EQ(strdupdelim(text, text + 5), "Hello");
  EXPECT_EQ(strdupdelim(text, text), "");
  // Only ASCII letters are lowered; the byte 0xC9 and digits come back unchanged.
  EXPECT_EQ(xstrdup_lower("MiXeD 123 \xc9"), "mixed 123 \xc9");
  // Adjacent separators each count, so "a,b,,c" gives 3.
  EXPECT_EQ(count_char("a,b,,c", ','), 3);
  EXPECT_EQ(count_char("", ','), 0);
  // frontcmp returns 1 when prefix is a case-sensitive leading part of text; an empty prefix
  // matches everything, even empty text.
  struct row { const char *prefix, *text; int expected; };
  for (const auto &r : std::vector<row>{{"", "abc", 1}, {"", "", 1}, {"abc", "ab", 0},
                                        {"ab", "abc", 1}, {"AB", "abc", 0}}) {
    SCOPED_TRACE(std::string(r.prefix) + " / " + r.text);
    EXPECT_EQ(frontcmp(r.prefix, r.text), r.expected);
  }
}

// sepstring splits at every comma and keeps empty fields. Blanks, tabs and newlines right after a
// comma are dropped, but blanks before a comma or at the very start or end stay. Both null and
// empty input give no items rather than one empty item.
TEST(CommaLists, Sepstring) {
  struct row { const char *name; const char *text; string_vector items; };
  const std::vector<row> rows = {
      {"null", nullptr, {}},
      {"empty", "", {}},
      {"plain", "gif, jpg,,png ", {"gif", "jpg", "", "png "}},
      {"trailing comma", "a,", {"a", ""}},
      {"lone comma", ",", {"", ""}},
      {"leading blank kept", " a", {" a"}},
      {"blank before comma kept", "a ,b", {"a ", "b"}},
      {"tabs and newlines after comma skipped", "a,\t\n b", {"a", "b"}},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(sepstring(r.text), r.items);
  }
}

TEST(CommaLists, MergeVecs) {
  EXPECT_TRUE(merge_vecs({}, {}).empty());
  EXPECT_EQ(merge_vecs({"a"}, {}), string_vector{"a"});
  EXPECT_EQ(merge_vecs({}, {"b"}), string_vector{"b"});
  EXPECT_EQ(merge_vecs({"a", "b"}, {"c"}), (string_vector{"a", "b", "c"}));
  // free_vec leaves the vector empty, so the same variable can be refilled afterwards.
  string_vector v{"x"};
  free_vec(v);
  EXPECT_TRUE(v.empty());
}

TEST(StringLists, AppendPrependReverse) {
  slist list;
  slist_append(list, "b");
  slist_append(list, "c");
  // Prepend puts "a" at the front and append keeps insertion order at the back, giving a, b, c.
  slist_prepend(list, "a");
  EXPECT_EQ(std::vector<std::string>(list.begin(), list.end()),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(slist_contains(list, "b"), 1);
  // Lookup is case-sensitive and answers 1 or 0.
  EXPECT_EQ(slist_contains(list, "B"), 0);
  slist_nreverse(list);
  EXPECT_EQ(list.front(), "c");
  slist_free(list);
  EXPECT_TRUE(list.empty());
}

TEST(StringSets, MembershipIsExact) {
  string_set set = make_string_set(0);
  string_set_add(set, "http://a/");
  string_set_add(set, "http://a/");
  string_set_add(set, "HTTP://a/");
  EXPECT_EQ(string_set_count(set), 2u);
  EXPECT_EQ(string_set_contains(set, "http://a/"), 1);
  EXPECT_EQ(string_set_contains(set, "http://b/"), 0);
  free_keys_and_values(set);
  EXPECT_EQ(string_set_count(set), 0u);
  string_set_free(set);
}

// A text added by its key is found by its text and the reverse, so that the
// keys worked out on one thread and the texts weighed on another agree.
TEST(StringSets, KeysAndTextsAgree) {
  string_set set = make_string_set(0);
  string_set_add(set, string_set_key("http://a/by-key"));
  string_set_add(set, "http://a/by-text");
  // The key of a text already added counts as that same member, so this add leaves the count at 2.
  string_set_add(set, string_set_key("http://a/by-text"));
  EXPECT_EQ(string_set_count(set), 2u);
  EXPECT_EQ(string_set_contains(set, "http://a/by-key"), 1);
  EXPECT_EQ(string_set_contains(set, string_set_key("http://a/by-text")), 1);
  // The key differs when the text differs only in case, so it is not found.
  EXPECT_EQ(string_set_contains(set, string_set_key("http://a/by-Text")), 0);
  string_set_free(set);
}

// Thousands of texts that differ in one byte or share long prefixes, as a
// crawl's URLs do: each one added is found, each one not added is not, and
// adding again changes nothing.
TEST(StringSets, ManyTextsThroughGrowth) {
  // Starting at size 0 forces the set through many growth steps while it fills.
  string_set set = make_string_set(0);
  auto text = [](int i) { return "http://site.test/a/b/c/page" + std::to_string(i) + ".html"; };
  // Even numbers from 0 to 19998 give 10000 distinct texts.
  for (int i = 0; i < 20000; i += 2)
    string_set_add(set, text(i));
  // Re-adding the 5000 multiples of 4 must not change the count.
  for (int i = 0; i < 20000; i += 4)
    string_set_add(set, text(i));
  EXPECT_EQ(string_set_count(set), 10000u);
  for (int i = 0; i < 20000; ++i)
    ASSERT_EQ(string_set_contains(set, text(i)), i % 2 == 0 ? 1 : 0) << text(i);
  // The empty text is a real member once added, distinct from absent.
  EXPECT_EQ(string_set_contains(set, ""), 0);
  string_set_add(set, "");
  EXPECT_EQ(string_set_contains(set, ""), 1);
  string_set_free(set);
}

// INT64_MIN is included because negating it overflows int64_t, so a sign-then-magnitude conversion
// must not negate it directly.
TEST(Numbers, DecimalAndGroupedForms) {
  struct row { int64_t n; const char *plain; const char *grouped; };
  const std::vector<row> rows = {
      {0, "0", "0"},
      {123, "123", "123"},
      {-999, "-999", "-999"},
      {1000, "1000", "1,000"},
      {-1234, "-1234", "-1,234"},
      {1234567, "1234567", "1,234,567"},
      {INT32_MIN, "-2147483648", "-2,147,483,648"},
      {INT64_MAX, "9223372036854775807", "9,223,372,036,854,775,807"},
      {INT64_MIN, "-9223372036854775808", "-9,223,372,036,854,775,808"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.plain);
    // NUMBER_BUFFER_SIZE must fit INT64_MIN: 20 characters plus the terminating NUL.
    char buf[NUMBER_BUFFER_SIZE];
    // number_to_string returns a pointer to the NUL it wrote, so end - buf is the text length.
    char *end = number_to_string(buf, r.n);
    EXPECT_STREQ(buf, r.plain);
    EXPECT_EQ(end - buf, static_cast<long>(std::string(r.plain).size()));
    EXPECT_EQ(*end, '\0');
    // numdigit counts the minus sign as a digit, so -10 gives 3.
    EXPECT_EQ(numdigit(r.n), static_cast<int>(std::string(r.plain).size()));
    // legible groups digits in threes from the right and puts the sign first: -1234 gives
    // "-1,234".
    EXPECT_EQ(legible(r.n), r.grouped);
  }
  EXPECT_EQ(numdigit(-10), 3);
  EXPECT_EQ(numdigit(1000000), 7);
  // legible_very_long takes an unsigned value, so it covers UINT64_MAX (20 digits) beyond the
  // int64_t range. 4294967296 is 2^32, just past 32 bits.
  EXPECT_EQ(legible_very_long(4294967296ull), "4,294,967,296");
  EXPECT_EQ(legible_very_long(UINT64_MAX), "18,446,744,073,709,551,615");
  EXPECT_EQ(legible_very_long(0), "0");
}

TEST(Timer, StartsAtZeroAndNeverGoesNegative) {
  wtimer timer = wtimer_new();
  int64_t first = wtimer_elapsed(timer);
  EXPECT_GE(first, 0);
  EXPECT_GE(wtimer_elapsed(timer), first);
  // A start in the future (as a clock set back would give) reads as 0.
  timer.start += std::chrono::hours(1);
  EXPECT_EQ(wtimer_elapsed(timer), 0);
  // A long-running transfer does not overflow a 32-bit count.
  timer.start -= std::chrono::hours(24 * 30);
  EXPECT_GT(wtimer_elapsed(timer), int64_t{INT32_MAX});
  EXPECT_EQ(wtimer_granularity(), 1);
}

using Files = ScratchDir;

// read_whole_line returns each line with its newline, a final unterminated line as is, and nullopt
// at the end of the stream. A line whose length with newline is at most cap is returned; a longer
// one comes back as "" but is still consumed, so "abcd\n" (5 bytes > 4) gives "" and the next call
// reads "z\n".
TEST_F(Files, ReadWholeLine) {
  std::string long_line(10000, 'x');
  struct row { const char *name; std::string bytes; size_t cap; std::vector<std::string> lines; };
  const std::vector<row> rows = {
      {"empty stream", "", 100, {}},
      {"two lines", "a\nbc\n", 100, {"a\n", "bc\n"}},
      {"missing final newline", "a\nlast", 100, {"a\n", "last"}},
      {"empty lines", "\n\n", 100, {"\n", "\n"}},
      {"long line", long_line + "\nz", 20000, {long_line + "\n", "z"}},
      {"embedded NUL kept", std::string("a\0b\n", 4), 100, {std::string("a\0b\n", 4)}},
      {"line at the cap, newline included", "abc\nz", 4, {"abc\n", "z"}},
      {"line past the cap comes back empty", "abcd\nz\n", 4, {"", "z\n"}},
      {"last line past the cap, no newline", "a\nabcdefgh", 4, {"a\n", ""}},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    write("lines", r.bytes);
    FILE *f = std::fopen(path("lines").c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::vector<std::string> got;
    // The loop stops on nullopt, not on an empty string, because over-cap lines also come back as
    // "".
    while (auto line = read_whole_line(f, r.cap))
      got.push_back(*line);
    std::fclose(f);
    EXPECT_EQ(got, r.lines);
  }
}

// Control bytes other than tab, plus DEL, become \x followed by two lowercase hex digits. The pair
// \xc2\x9b is escaped byte by byte, while other multibyte sequences, such as \xc2\xa0, and a lone
// trailing lead byte pass through untouched.
TEST(Texts, EscapeControls) {
  struct row { const char *name; std::string text, escaped; };
  const std::vector<row> rows = {
      {"plain text and tab stay", "Not Found\tok", "Not Found\tok"},
      {"escape sequence", "a\x1b[2Jb", "a\\x1b[2Jb"},
      {"bell, DEL, CR and NUL", std::string("\a\x7f\r\0", 4), "\\x07\\x7f\\x0d\\x00"},
      {"UTF-8 CSI both bytes", "\xc2\x9b" "31m", "\\xc2\\x9b31m"},
      {"other UTF-8 stays", "caf\xc3\xa9 \xe2\x80\xa6 \xc2\xa0", "caf\xc3\xa9 \xe2\x80\xa6 \xc2\xa0"},
      {"lead byte at the end", "a\xc2", "a\xc2"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(escape_controls(r.text), r.escaped);
  }
}

TEST(Allocation, ExhaustionIsReportedAndEndsTheRun) {
  // EXPECT_EXIT runs the call in a child process, so the exit(1) does not end the test binary.
  EXPECT_EXIT(memfatal("malloc"), ::testing::ExitedWithCode(1),
              "^tuvo: malloc: Not enough memory.\n$");
  // Every failed operator new goes the same way.
  std::new_handler handler = std::get_new_handler();
  ASSERT_NE(handler, nullptr);
  EXPECT_EXIT(handler(), ::testing::ExitedWithCode(1), "^tuvo: malloc: Not enough memory.\n$");
}

TEST(Times, Formats) {
  time_t place = 0;
  std::string t = time_str(&place);
  // The seconds field allows 60 for a leap second.
  EXPECT_TRUE(std::regex_match(t, std::regex("[0-2][0-9]:[0-5][0-9]:[0-6][0-9]"))) << t;
  // time_str also stores the current time into its argument; 5 seconds of slack absorbs the clock
  // ticking between the two reads.
  EXPECT_NEAR(static_cast<double>(place), static_cast<double>(std::time(nullptr)), 5.0);
  std::string dt = datetime_str(nullptr);
  EXPECT_TRUE(std::regex_match(
      dt, std::regex("[0-9]{4}-[01][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9]")))
      << dt;
}

// random_number(n) stays in [0, n), so n == 1 can only give 0. The chance that 2000 draws from 5
// values miss one is about 5 * 0.8^2000, effectively nil.
TEST(Random, StaysInRangeAndCoversIt) {
  std::set<int> seen;
  for (int i = 0; i < 2000; ++i) {
    EXPECT_EQ(random_number(1), 0);
    int r = random_number(5);
    ASSERT_GE(r, 0);
    ASSERT_LT(r, 5);
    seen.insert(r);
  }
  EXPECT_EQ(seen.size(), 5u);
}

TEST(Texts, NameHelpers) {
  struct wild { const char *text; int expected; };
  // Any of *, ? , [ or ] counts as a wildcard, even unpaired.
  for (const auto &r : std::vector<wild>{{"a*", 1}, {"?", 1}, {"[x", 1}, {"x]", 1}, {"plain.gif", 0}}) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(has_wildcards_p(r.text), r.expected);
  }
  struct tail { const char *text, *tail; int expected; };
  // match_tail is a plain suffix test: an empty tail always matches, and a tail longer than the
  // text never does.
  for (const auto &r : std::vector<tail>{{"www.example.com", ".example.com", 1},
                                         {"example.com", "example.com", 1},
                                         {"com", "example.com", 0},
                                         {"abc", "", 1},
                                         {"abc", "b", 0}}) {
    SCOPED_TRACE(std::string(r.text) + " / " + r.tail);
    EXPECT_EQ(match_tail(r.text, r.tail), r.expected);
  }
  struct suf { const char *name; std::optional<std::string> expected; };
  // suffix looks only at the last path component: "dir.d/file" has none, a trailing dot gives "",
  // and a leading dot counts.
  for (const auto &r : std::vector<suf>{{"a.tar.gz", "gz"}, {"dir.d/file", std::nullopt},
                                        {"file.", ""}, {".profile", "profile"},
                                        {"plain", std::nullopt}, {"d/x.html", "html"}}) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(suffix(r.name), r.expected);
  }
  // Spaces are encoded too, as &#32;, besides <, >, & and double quotes.
  EXPECT_EQ(html_quote_string("a<b & \"c\">"), "a&lt;b&#32;&amp;&#32;&quot;c&quot;&gt;");
  struct merge { const char *base, *file, *expected; };
  // file_merge swaps whatever follows base's last slash for file; with no slash, file is returned
  // alone.
  for (const auto &r : std::vector<merge>{{"dir/sub/old", "new", "dir/sub/new"},
                                          {"old", "new", "new"},
                                          {"/old", "new", "/new"},
                                          {"dir/", "new", "dir/new"}}) {
    SCOPED_TRACE(r.base);
    EXPECT_EQ(file_merge(r.base, r.file), r.expected);
  }
}

// Saves and restores the settings the accept and directory rules read.
class Rules : public ::testing::Test {
 protected:
  // Copies the whole options struct, so every field a test changes through writable_settings() is
  // put back for later tests.
  void SetUp() override { saved = opt; }
  void TearDown() override { writable_settings() = saved; }
  options saved;
};

// Accept entries without wildcards are case-sensitive suffixes ("agif" passes "gif", "b.GIF" does
// not), while entries with wildcards are patterns. Reject wins over accept, and once an accept
// list exists, names matching none of it are refused. Only the last path component is tested, so
// "d.html/x.htm" passes a reject of "*.html".
TEST_F(Rules, AcceptAndReject) {
  struct row {
    const char *name;
    string_vector accept, reject;
    std::vector<std::pair<const char *, int>> cases;
  };
  const std::vector<row> rows = {
      {"no lists", {}, {}, {{"anything", 1}}},
      {"accept tails", {"gif", "jpg"}, {}, {{"a/b.gif", 1}, {"a/b.png", 0}, {"agif", 1}, {"b.GIF", 0}}},
      {"reject pattern", {}, {"*.html"}, {{"x.html", 0}, {"x.htm", 1}, {"d.html/x.htm", 1}}},
      {"both", {"*.gif"}, {"bad*"}, {{"good.gif", 1}, {"bad.gif", 0}, {"good.png", 0}}},
      {"only the last component is tested", {"gif"}, {}, {{"gif/x.png", 0}}},
  };
  for (const auto &r : rows) {
    writable_settings().accept = r.accept;
    writable_settings().reject = r.reject;
    for (const auto &[name, expected] : r.cases) {
      SCOPED_TRACE(std::string(r.name) + ": " + name);
      EXPECT_EQ(acceptable(name), expected);
    }
  }
}

// Include entries are plain string prefixes, so "/pub" also admits "/public". ACC_ALL_ABSOLUTE
// lets a relative "pub/x" match "/pub"; without it, the leading slash must match. Exclude wins
// over include, and with an include list, directories outside it are refused.
TEST_F(Rules, IncludeAndExcludeDirectories) {
  struct row {
    const char *name;
    string_vector include, exclude;
    int flags;
    std::vector<std::pair<const char *, int>> cases;
  };
  const std::vector<row> rows = {
      {"no lists", {}, {}, ACC_ALL_ABSOLUTE, {{"/any", 1}}},
      {"include prefix", {"/pub"}, {}, ACC_ALL_ABSOLUTE,
       {{"pub/x", 1}, {"/pub/x", 1}, {"/public", 1}, {"/priv", 0}}},
      {"include prefix, exact slashes", {"/pub"}, {}, 0, {{"pub/x", 0}, {"/pub/x", 1}}},
      {"empty entry matches all", {""}, {}, ACC_ALL_ABSOLUTE, {{"/x", 1}}},
      {"exclude pattern stops at slashes", {}, {"/pub/*"}, ACC_ALL_ABSOLUTE,
       {{"/pub/a", 0}, {"/pub/a/b", 1}, {"/priv", 1}}},
      {"both", {"/pub"}, {"/pub/secret"}, ACC_ALL_ABSOLUTE,
       {{"/pub/open", 1}, {"/pub/secret/x", 0}, {"/other", 0}}},
  };
  for (const auto &r : rows) {
    writable_settings().includedirectories = r.include;
    writable_settings().excludedirectories = r.exclude;
    for (const auto &[dir, expected] : r.cases) {
      SCOPED_TRACE(std::string(r.name) + ": " + dir);
      EXPECT_EQ(accdir(dir, r.flags), expected);
    }
  }
}

TEST_F(Files, MakeDirectoryAndTypes) {
  // make_directory creates every missing parent, and returns 0 on success.
  EXPECT_EQ(make_directory(path("m/n/o")), 0);
  EXPECT_TRUE(fs::is_directory(path("m/n/o")));
  write("file", "");
  ASSERT_EQ(symlink(path("m").c_str(), path("link-to-dir").c_str()), 0);
  struct row { const char *name; int expected; };
  // A missing path counts as a directory here (0). A symlink to a directory gives 1, so the link
  // itself is examined, not its target.
  for (const auto &r : std::vector<row>{{"file", 1}, {"m", 0}, {"missing", 0}, {"link-to-dir", 1}}) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(file_non_directory_p(path(r.name)), r.expected);
  }
}

TEST_F(Files, MakeDirectoryRacedByOtherJobs) {
  // Jobs saving into the same new directory make it at the same moment: the
  // ones that lose the race still find their directory made.
  for (int round = 0; round < 100; ++round) {
    // Every round uses a new path so that no level exists beforehand and every job has to create
    // the whole chain.
    const std::string deep = path("race" + std::to_string(round) + "/a/b/c/d/e");
    std::atomic<int> failures{0}, ready{0};
    std::vector<std::thread> jobs;
    for (int j = 0; j < 4; ++j)
      jobs.emplace_back([&] {
        // All start together, so that their looks and mkdirs interleave.
        ++ready;
        // Spin barrier: no job starts making directories until all four are running.
        while (ready.load() < 4)
          std::this_thread::yield();
        // A job that loses the race to create a level still has to report 0, so finding that level
        // already made cannot count as failure.
        if (make_directory(deep) != 0)
          ++failures;
      });
    for (auto &job : jobs)
      job.join();
    ASSERT_EQ(failures.load(), 0) << deep;
    EXPECT_TRUE(fs::is_directory(deep));
  }
}

TEST_F(Files, ReadFile) {
  write("empty", "");
  auto empty = read_file(path("empty"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->content_size, 0);

  // 14 bytes: "data", a NUL and "with NUL"; reading must go by size, not by the terminator.
  std::string bytes("data\0with NUL", 14);
  write("data", bytes);
  auto fc = read_file(path("data"));
  ASSERT_TRUE(fc);
  EXPECT_EQ(std::string(fc->data, static_cast<size_t>(fc->content_size)), bytes);
  // Moving clears the source's data pointer, so only one object releases the buffer.
  file_contents moved = std::move(*fc);
  EXPECT_EQ(fc->data, nullptr);
  EXPECT_EQ(moved.content_size, 14);

  // Small files are read, large ones mapped: the bytes are the same on
  // either side of the limit.
  for (size_t size : {size_t(1), size_t(4095), size_t(4096), size_t(1 << 20) - 1, size_t(1 << 20),
                      size_t(1 << 20) + 1}) {
    SCOPED_TRACE(size);
    std::string text(size, 'x');
    // Marking both ends catches a result shifted or cut short by one byte at either edge.
    text.front() = '<';
    text.back() = '>';
    write("sized", text);
    auto sized = read_file(path("sized"));
    ASSERT_TRUE(sized);
    ASSERT_EQ(sized->content_size, int64_t(size));
    EXPECT_EQ(std::string(sized->data, size), text);
  }

  // Clearing errno first proves that read_file itself leaves ENOENT behind on failure.
  errno = 0;
  EXPECT_FALSE(read_file(path("missing")));
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(Files, ReadFileOfStandardInputLeavesItOpen) {
  // stdin is shared with the test runner, so it is saved and put back after the test.
  int saved_stdin = dup(STDIN_FILENO);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // 3000 bytes fit in the pipe buffer, so the write completes before anyone reads, and closing the
  // write end then gives end-of-file.
  std::string big(3000, 'z');  // several doublings of the first buffer
  ASSERT_EQ(::write(fds[1], big.data(), big.size()), static_cast<ssize_t>(big.size()));
  close(fds[1]);
  dup2(fds[0], STDIN_FILENO);
  close(fds[0]);
  // "-" names standard input; it is read into a buffer rather than mapped.
  auto fc = read_file("-");
  // F_GETFD fails on a closed descriptor, showing whether read_file closed stdin.
  bool still_open = fcntl(STDIN_FILENO, F_GETFD) != -1;
  // Restored before any ASSERT, so a failing check cannot leave stdin on the drained pipe.
  dup2(saved_stdin, STDIN_FILENO);
  close(saved_stdin);
  ASSERT_TRUE(fc);
  EXPECT_EQ(fc->is_mapped, 0);
  EXPECT_EQ(std::string(fc->data, static_cast<size_t>(fc->content_size)), big);
  EXPECT_TRUE(still_open);
}

TEST_F(Files, TouchAndRemoveLink) {
  write("t", "");
  // touch sets both modification and access times to the given epoch second.
  touch(path("t"), 1000000000);
  struct stat st;
  ASSERT_EQ(stat(path("t").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);
  EXPECT_EQ(st.st_atime, 1000000000);

  ASSERT_EQ(symlink(path("t").c_str(), path("l").c_str()), 0);
  // remove_link deletes a symlink without touching its target.
  EXPECT_EQ(remove_link(path("l")), 0);
  EXPECT_FALSE(fs::is_symlink(path("l")));
  EXPECT_TRUE(fs::exists(path("t")));
  // A regular file is left in place, yet 0 is returned; a missing path also gives 0.
  EXPECT_EQ(remove_link(path("t")), 0);
  EXPECT_TRUE(fs::exists(path("t")));
  EXPECT_EQ(remove_link(path("missing")), 0);
}

TEST(Terminal, WidthComesFromTheTerminalUnlessThereIsALogFile) {
  int master, slave;
  struct winsize ws = {};
  ws.ws_col = 123;
  ws.ws_row = 40;
  // The pseudo-terminal's window size is set to 123 columns, which is the width expected back.
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  int saved_stderr = dup(STDERR_FILENO);
  // This test has no Rules fixture, so the log file setting is saved and restored by hand.
  auto saved_logfile = opt.logfile;
  dup2(slave, STDERR_FILENO);
  writable_settings().logfile.reset();
  // Pointing stderr at the terminal with no log file set gives the terminal's column count.
  int on_terminal = determine_screen_width();
  writable_settings().logfile = "log";
  // Once a log file is set, the width is 0, even though stderr is still a terminal.
  int with_log = determine_screen_width();
  // stderr is restored before the EXPECTs so failure messages reach the real stream.
  dup2(saved_stderr, STDERR_FILENO);
  close(saved_stderr);
  close(slave);
  close(master);
  writable_settings().logfile = saved_logfile;
  EXPECT_EQ(on_terminal, 123);
  EXPECT_EQ(with_log, 0);
}

namespace {

// Runs fork_to_background in a child working in dir with the given log file
// setting; returns what the foreground process printed.
std::string background_output(const std::string &dir, std::optional<std::string> logfile) {
  std::string out = dir + "/stdout";
  // Forking first keeps fork_to_background's own fork and exit away from the test runner.
  pid_t pid = fork();
  if (pid == 0) {
    // Working in dir puts the default log inside the scratch directory, and redirecting stdout
    // captures the foreground message; exit code 2 marks a failed setup.
    if (chdir(dir.c_str()) != 0 || !std::freopen(out.c_str(), "w", stdout))
      _exit(2);
    writable_settings().logfile = logfile;
    fork_to_background(writable_settings());
    _exit(0);  // the background process: nothing more to do
  }
  int status = -1;
  // Waits for the process that called fork_to_background, whose exit status must be 0.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return read_file_text(out);
}

}  // namespace

TEST_F(Files, BackgroundLogIsCreatedExclusively) {
  // A symlink under the default log name points at a file that does not exist yet. Opening through
  // it would create that file.
  ASSERT_EQ(symlink(path("victim").c_str(), path("tuvo-log").c_str()), 0);
  std::string said = background_output(dir, std::nullopt);
  EXPECT_TRUE(std::regex_match(
      said, std::regex("Continuing in background, pid [0-9]+\\.\nOutput will be written to "
                       "`tuvo-log\\.1'\\.\n")))
      << said;
  // The occupied name is skipped for a numbered one, created as a regular file.
  EXPECT_TRUE(fs::is_regular_file(path("tuvo-log.1")));
  // The link was never followed, so its target was never created.
  EXPECT_FALSE(fs::exists(path("victim")));

  // With an explicit log file, only the pid line is printed and no numbered default log is made.
  said = background_output(dir, std::string("mine.log"));
  EXPECT_TRUE(std::regex_match(said, std::regex("Continuing in background, pid [0-9]+\\.\n")))
      << said;
  EXPECT_FALSE(fs::exists(path("tuvo-log.2")));
}
