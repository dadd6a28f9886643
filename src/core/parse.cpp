/*
 * Parses leading decimal digits under a ceiling; the signed and whole-string readers both go
 * through the unsigned one.
 */
#include "core/parse.h"

#include "core/ascii.h"

std::optional<uint64_t> read_unsigned_decimal(std::string_view &text, uint64_t max) {
  uint64_t value = 0;
  size_t pos = 0;
  for (; pos < text.size() && c_isdigit(text[pos]); ++pos) {
    unsigned digit = static_cast<unsigned>(text[pos] - '0');
    // Rejects before multiplying so nothing wraps: with max 255, value 25 takes digit 5 (25 ≤
    // 250/10) but not digit 6 (25 > 249/10).
    if (value > (max - digit) / 10)
      return std::nullopt;
    value = value * 10 + digit;
  }
  if (pos == 0)
    return std::nullopt;
  text.remove_prefix(pos);
  return value;
}

std::optional<int64_t> read_decimal(std::string_view &text, int64_t max) {
  if (max < 0)
    return std::nullopt;
  std::optional<uint64_t> value = read_unsigned_decimal(text, static_cast<uint64_t>(max));
  if (!value)
    return std::nullopt;
  return static_cast<int64_t>(*value);
}

std::optional<int64_t> whole_decimal(std::string_view text, int64_t max) {
  std::optional<int64_t> value = read_decimal(text, max);
  if (!value || !text.empty())
    return std::nullopt;
  return value;
}

bool has_line_break_or_nul(std::string_view text) {
  // The explicit length 3 keeps the NUL in the set, where a plain literal would stop before it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}
