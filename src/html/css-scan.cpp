#include "html/css-scan.h"

#include <cstdint>
#include <string>

#include "core/ascii.h"
#include "core/strings.h"

namespace {

bool is_css_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool is_newline(char c) { return c == '\n' || c == '\r' || c == '\f'; }

// A byte that may continue an identifier: letters, digits, "-", "_" and
// every byte of a non-ASCII character.
bool is_name_byte(char c) {
  return c_isalnum(c) || c == '-' || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

// Bytes that make an unquoted url() malformed.
bool bad_in_unquoted_url(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return c == '"' || c == '\'' || c == '(' || u <= 0x08 || u == 0x0b || (u >= 0x0e && u <= 0x1f) || u == 0x7f;
}

struct scanner {
  std::string_view css;
  css_link_callback callback;
  void *closure;
  std::string text;  // the current link, escapes resolved
};

// Given the position after a "\" that does not precede a newline, appends
// the escaped character to out and returns the position after the escape.
size_t read_escape(std::string_view css, size_t i, std::string &out) {
  if (i == css.size())
    return i;
  if (!c_isxdigit(css[i])) {
    out += css[i];
    return i + 1;
  }
  uint32_t cp = 0;
  for (int digits = 0; digits < 6 && i < css.size() && c_isxdigit(css[i]); ++digits, ++i)
    cp = cp * 16 + static_cast<uint32_t>(c_xdigit_value(css[i]));
  append_utf8(out, cp);
  if (i + 1 < css.size() && css[i] == '\r' && css[i + 1] == '\n')
    return i + 2;
  return i < css.size() && is_css_space(css[i]) ? i + 1 : i;
}

void report(scanner &s, size_t start, size_t end) {
  if (end == start || s.text.empty() || s.text.size() > MAX_CSS_LINK)
    return;
  s.callback(css_link{start, end - start, s.text}, s.closure);
}

// Reads the string whose quote is at i; with is_link, reports its contents.
// Returns the position after it.  A newline ends a string unclosed, and such
// a string is no link.
size_t read_string(scanner &s, size_t i, bool is_link) {
  char quote = s.css[i++];
  size_t start = i;
  s.text.clear();
  while (i < s.css.size()) {
    char c = s.css[i];
    if (c == quote) {
      if (is_link)
        report(s, start, i);
      return i + 1;
    }
    if (is_newline(c))
      return i;
    if (c != '\\') {
      if (s.text.size() <= MAX_CSS_LINK)
        s.text += c;
      ++i;
      continue;
    }
    ++i;
    if (i < s.css.size() && s.css[i] == '\r' && i + 1 < s.css.size() && s.css[i + 1] == '\n')
      i += 2;
    else if (i < s.css.size() && is_newline(s.css[i]))
      ++i;
    else
      i = read_escape(s.css, i, s.text);
    if (s.text.size() > MAX_CSS_LINK)
      s.text.resize(MAX_CSS_LINK + 1);
  }
  if (is_link)
    report(s, start, i);
  return i;
}

// Skips the rest of a malformed url() from i: to just after its ")", or the
// end.  Escapes are stepped over so that "\)" does not end it.
size_t skip_bad_url(std::string_view css, size_t i) {
  while (i < css.size()) {
    char c = css[i++];
    if (c == ')')
      return i;
    if (c == '\\' && i < css.size())
      ++i;
  }
  return i;
}

// Reads the unquoted url() body that starts at i (whitespace skipped) and
// reports it when well formed; returns the position after its ")".
size_t read_unquoted_url(scanner &s, size_t i) {
  size_t start = i;
  s.text.clear();
  while (i < s.css.size()) {
    char c = s.css[i];
    if (c == ')') {
      report(s, start, i);
      return i + 1;
    }
    if (is_css_space(c)) {
      size_t end = i;
      while (i < s.css.size() && is_css_space(s.css[i]))
        ++i;
      if (i == s.css.size() || s.css[i] == ')') {
        report(s, start, end);
        return i == s.css.size() ? i : i + 1;
      }
      return skip_bad_url(s.css, i);
    }
    if (bad_in_unquoted_url(c))
      return skip_bad_url(s.css, i);
    if (c == '\\') {
      if (i + 1 < s.css.size() && is_newline(s.css[i + 1]))
        return skip_bad_url(s.css, i + 1);
      i = read_escape(s.css, i + 1, s.text);
      if (s.text.size() > MAX_CSS_LINK)
        s.text.resize(MAX_CSS_LINK + 1);
      continue;
    }
    if (s.text.size() <= MAX_CSS_LINK)
      s.text += c;
    ++i;
  }
  report(s, start, i);
  return i;
}

// Given i just after "url(", reads the argument: a string or an unquoted URL.
size_t read_url_function(scanner &s, size_t i) {
  while (i < s.css.size() && is_css_space(s.css[i]))
    ++i;
  if (i < s.css.size() && (s.css[i] == '"' || s.css[i] == '\''))
    return read_string(s, i, true);
  return read_unquoted_url(s, i);
}

// The end of the identifier that starts at i (escapes included).
size_t skip_name(std::string_view css, size_t i) {
  while (i < css.size()) {
    if (is_name_byte(css[i]))
      ++i;
    else if (css[i] == '\\' && i + 1 < css.size() && !is_newline(css[i + 1]))
      i += 2;
    else
      break;
  }
  return i;
}

bool name_is(std::string_view css, size_t start, size_t end, std::string_view name) {
  if (end - start != name.size())
    return false;
  for (size_t k = 0; k < name.size(); ++k)
    if (c_tolower(css[start + k]) != name[k])
      return false;
  return true;
}

}  // namespace

void map_css_links(std::string_view css, css_link_callback callback, void *closure) {
  scanner s{css, callback, closure, {}};
  // Set after "@import" until the next token: a string then is a link.
  bool import_pending = false;
  size_t i = 0;
  while (i < css.size()) {
    char c = css[i];
    if (c == '/' && i + 1 < css.size() && css[i + 1] == '*') {
      size_t close = css.find("*/", i + 2);
      i = close == std::string_view::npos ? css.size() : close + 2;
      continue;
    }
    if (is_css_space(c)) {
      ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      i = read_string(s, i, import_pending);
      import_pending = false;
      continue;
    }
    if (c == '@') {
      size_t end = skip_name(css, i + 1);
      import_pending = name_is(css, i + 1, end, "import");
      i = end > i + 1 ? end : i + 1;
      continue;
    }
    import_pending = false;
    if (c == '\\') {
      i += i + 1 < css.size() ? 2 : 1;
      continue;
    }
    if (!is_name_byte(c)) {
      ++i;
      continue;
    }
    size_t end = skip_name(css, i);
    if (end < css.size() && css[end] == '(' && name_is(css, i, end, "url")) {
      i = read_url_function(s, end + 1);
      continue;
    }
    i = end;
  }
}
