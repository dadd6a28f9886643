// Readers for untrusted text: numbers with an explicit ceiling, and the
// guard for text that goes into a request or a command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// Reads the ASCII digits at the front of text.  None when there is no digit
// or the value exceeds max (checked as it accumulates, so nothing wraps); on
// success text is advanced past the digits, otherwise it is left alone.
std::optional<int64_t> read_decimal(std::string_view &text, int64_t max);
// The same for values up to max that need the full unsigned 64-bit range.
std::optional<uint64_t> read_unsigned_decimal(std::string_view &text, uint64_t max);
// The value when text is one or more digits and nothing else, at most max.
std::optional<int64_t> whole_decimal(std::string_view text, int64_t max);

// True when text holds a carriage return, a line feed or a NUL: emitted into
// a request or a command, such a value could end it and start another.
bool has_line_break_or_nul(std::string_view text);
