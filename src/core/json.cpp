/*
 * Turns arbitrary bytes into a quoted JSON string literal. json_string measures each sequence with
 * utf8_sequence_length and copies whole multibyte sequences unchanged. It sends single ASCII bytes
 * through append_escaped_ascii, and writes U+FFFD for each byte that starts no well-formed
 * sequence. utf8_valid_p uses the same measure to accept or reject the whole input.
 */
#include "core/json.h"

#include <cstdint>
#include <cstdio>

namespace {

constexpr const char replacement_character[] = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence at the start of bytes; 0
// when none starts there.
size_t utf8_sequence_length(std::string_view bytes) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  // The bounds check makes a sequence cut off at the end of the input give 0 instead of reading
  // past it.
  auto continuation = [&](size_t i) { return i < bytes.size() && (byte(i) & 0xC0) == 0x80; };
  unsigned char lead = byte(0);
  if (lead < 0x80)
    return 1;
  if (lead < 0xC2 || lead > 0xF4)
    return 0;  // a continuation byte, an overlong two-byte form, or past U+10FFFF
  // For example, lead 0xE2 gives 3 and lead 0xF0 gives 4.
  size_t length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (!continuation(1))
    return 0;
  // The second byte's range rules out overlong forms, surrogates and code
  // points past U+10FFFF.
  unsigned char second = byte(1);
  if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
      (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F))
    return 0;
  for (size_t i = 2; i < length; ++i)
    if (!continuation(i))
      return 0;
  return length;
}

void append_escaped_ascii(std::string &out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
  }
  if (c < 0x20 || c == 0x7F) {
    char escape[7];
    std::snprintf(escape, sizeof escape, "\\u%04x", c);
    out += escape;
    return;
  }
  out += static_cast<char>(c);
}

}  // namespace

std::string json_string(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  out += '"';
  while (!bytes.empty()) {
    size_t length = utf8_sequence_length(bytes);
    if (length == 0) {
      out += replacement_character;
      // Only one byte is skipped, so a valid sequence starting at the next byte is still kept.
      length = 1;
    } else if (length == 1) {
      append_escaped_ascii(out, static_cast<unsigned char>(bytes[0]));
    } else {
      out.append(bytes.substr(0, length));
    }
    bytes.remove_prefix(length);
  }
  out += '"';
  return out;
}

bool utf8_valid_p(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t length = utf8_sequence_length(bytes);
    if (length == 0)
      return false;
    bytes.remove_prefix(length);
  }
  return true;
}
