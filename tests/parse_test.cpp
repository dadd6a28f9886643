/*
 * Checks the decimal readers, the guard against line breaks and NUL, and the ASCII class helpers
 * against tables of rows, each named through SCOPED_TRACE so a failure points at its row. The
 * readers take a string_view by reference and consume digits from it, so the tests check both the
 * value returned and the text left over.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/ascii.h"
#include "core/parse.h"

using namespace std::string_literals;

// The rows show that a refused read leaves the view untouched, while a successful one advances
// past the digits only. For example, "65536" with a maximum of 65535 gives nullopt and leaves
// "65536"; "9223372036854775808" is refused rather than wrapped.
TEST(Parse, ReadDecimalStopsAtTheMaximumAndAdvances) {
  struct row {
    const char *name;
    std::string text;
    int64_t max;
    std::optional<int64_t> value;
    std::string rest;
  } rows[] = {
      {"digits then text", "123abc", INT64_MAX, 123, "abc"},
      {"leading zeros", "007", 10, 7, ""},
      {"no digit", "x12", INT64_MAX, std::nullopt, "x12"},
      {"empty", "", INT64_MAX, std::nullopt, ""},
      {"sign is not a digit", "-5", INT64_MAX, std::nullopt, "-5"},
      {"exactly the maximum", "65535", 65535, 65535, ""},
      {"one past the maximum", "65536", 65535, std::nullopt, "65536"},
      {"largest 64-bit value", "9223372036854775807/", INT64_MAX, INT64_MAX, "/"},
      {"would wrap", "9223372036854775808", INT64_MAX, std::nullopt, "9223372036854775808"},
      {"far too long", std::string(40, '9'), INT64_MAX, std::nullopt, std::string(40, '9')},
      {"zero maximum", "0", 0, 0, ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh view per row, because read_decimal advances it and the next check compares what
    // remains.
    std::string_view text = r.text;
    EXPECT_EQ(read_decimal(text, r.max), r.value);
    EXPECT_EQ(text, r.rest);
  }
}

// 18446744073709551615 is UINT64_MAX and reads back exactly; one more digit value is refused
// instead of wrapping to zero.
TEST(Parse, UnsignedAndWholeDecimals) {
  std::string_view text = "18446744073709551615 ";
  EXPECT_EQ(read_unsigned_decimal(text, UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(text, " ");
  text = "18446744073709551616";
  EXPECT_EQ(read_unsigned_decimal(text, UINT64_MAX), std::nullopt);

  // whole_decimal accepts only text that is digits throughout and within the maximum: "42 " fails
  // on its trailing blank, "100" exceeds 99, and "" has no digit.
  struct row {
    const char *text;
    std::optional<int64_t> value;
  } rows[] = {{"42", 42}, {"42 ", std::nullopt}, {"", std::nullopt}, {"4x2", std::nullopt}, {"100", std::nullopt}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(whole_decimal(r.text, 99), r.value);
  }
}

// The s suffix keeps the embedded or trailing NUL in the std::string; built from a plain char
// pointer, the text would stop at it.
TEST(Parse, LineBreakOrNulGuard) {
  struct row {
    const char *name;
    std::string text;
    bool refused;
  } rows[] = {
      {"plain", "Tuvo/1.8.1 (x)", false},
      {"tab is fine", "a\tb", false},
      {"carriage return", "a\rb", true},
      {"line feed", "a\nX-Evil: 1", true},
      {"NUL", "a\0b"s, true},
      {"trailing NUL", "ab\0"s, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(has_line_break_or_nul(r.text), r.refused);
  }
}

// skip_class returns the index of the first character outside the class, counting from the given
// start: " \t\r\nx" from 0 gives 4. Trimming text that is all blanks gives the empty string.
TEST(Parse, CharacterClasses) {
  EXPECT_TRUE(c_isblank(' ') && c_isblank('\t'));
  EXPECT_FALSE(c_isblank('\n') || c_isblank('\v'));
  EXPECT_TRUE(c_islws('\r') && c_islws('\n'));
  EXPECT_FALSE(c_islws('\v') || c_islws('\f'));
  EXPECT_EQ(skip_class(" \t\r\nx", 0, c_islws), 4u);
  EXPECT_EQ(skip_class(" \t", 1, c_isblank), 2u);
  EXPECT_EQ(trim_trailing("a b \t\r\n", c_isspace), "a b");
  EXPECT_EQ(trim_trailing(" \t", c_isspace), "");
}
