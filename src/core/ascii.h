// Locale-independent ASCII character tests and case folding.  URL, HTML,
// header, cookie and robots handling must not change with the user's locale.
#pragma once

#include <cstddef>
#include <string_view>

inline bool c_isdigit(char c) { return c >= '0' && c <= '9'; }
inline bool c_isupper(char c) { return c >= 'A' && c <= 'Z'; }
inline bool c_islower(char c) { return c >= 'a' && c <= 'z'; }
inline bool c_isalpha(char c) { return c_isupper(c) || c_islower(c); }
inline bool c_isalnum(char c) { return c_isalpha(c) || c_isdigit(c); }
inline bool c_isxdigit(char c) { return c_isdigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Space, tab, line feed, vertical tab, form feed and carriage return.
inline bool c_isspace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// Space and tab.
inline bool c_isblank(char c) { return c == ' ' || c == '\t'; }
// The white space of header values: space, tab, and the CR and LF that a
// continued header keeps inside its value.
inline bool c_islws(char c) { return c_isblank(c) || c == '\r' || c == '\n'; }
inline char c_tolower(char c) { return c_isupper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
// The value of a hexadecimal digit (c_isxdigit(c) holds).
inline int c_xdigit_value(char c) { return c_isdigit(c) ? c - '0' : c_tolower(c) - 'a' + 10; }
inline char c_toupper(char c) { return c_islower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

// True when a and b are equal ignoring ASCII case.
inline bool c_strcaseeq(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); i++)
    if (c_tolower(a[i]) != c_tolower(b[i]))
      return false;
  return true;
}

// True when text begins with prefix, ignoring ASCII case.
inline bool c_startswith_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && c_strcaseeq(text.substr(0, prefix.size()), prefix);
}

// The first position at or after pos whose character is not in the class
// (text.size() when all are).
inline size_t skip_class(std::string_view text, size_t pos, bool (*in_class)(char)) {
  while (pos < text.size() && in_class(text[pos]))
    ++pos;
  return pos;
}

// text without the characters of the class at its end.
inline std::string_view trim_trailing(std::string_view text, bool (*in_class)(char)) {
  while (!text.empty() && in_class(text.back()))
    text.remove_suffix(1);
  return text;
}
