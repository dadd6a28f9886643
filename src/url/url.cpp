#include "url/url.h"

#include <arpa/inet.h>
#include <idn2.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/ascii.h"
#include "core/files.h"
#include "core/local_file.h"
#include "core/options.h"
#include "core/parse.h"
#include "core/strings.h"

namespace {

struct scheme_data {
  std::string_view leading_string;  // what a URL of the scheme begins with; empty ends the table
  int default_port;                 // port used when the URL names none
  int enabled;                      // nonzero while the scheme may be used
};

scheme_data supported_schemes[] = {
    {"http://", 80, 1},
    {"https://", 443, 1},
    {"ftp://", 21, 1},
    {{}, -1, 0},
};

constexpr int MAX_PORT = 65535;
// Longest flat file name: what common file systems accept for one component.
constexpr size_t MAX_FLAT_NAME = 255;

const char *const parse_errors[] = {
    "No error",          "Unsupported scheme",           "Empty host",
    "Bad port number",   "Invalid user name",            "Invalid IPv6 numeric address",
    "Invalid host name",
};

constexpr std::array<unsigned char, 256> make_urlchr_table() {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c <= 0x20; ++c)
    t[c] = URLCHR_UNSAFE;
  for (int c = 0x7F; c <= 0xFF; ++c)
    t[c] = URLCHR_UNSAFE;
  for (unsigned char c : std::string_view("\"%<>[\\]^`{|}~"))
    t[c] = URLCHR_UNSAFE;
  for (unsigned char c : std::string_view("&+/;=?"))
    t[c] = URLCHR_RESERVED;
  for (unsigned char c : std::string_view("#:@"))
    t[c] = URLCHR_RESERVED | URLCHR_UNSAFE;
  return t;
}

// True when text[i] is "%" followed by two hexadecimal digits.
bool escape_at(std::string_view text, size_t i) {
  return text[i] == '%' && i + 2 < text.size() && c_isxdigit(text[i + 1]) && c_isxdigit(text[i + 2]);
}

int hex_value(char c) { return c_isdigit(c) ? c - '0' : c_tolower(c) - 'a' + 10; }

unsigned char escaped_byte(std::string_view text, size_t i) {
  return static_cast<unsigned char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
}

void append_escape(std::string &out, unsigned char c) {
  static const char digits[] = "0123456789ABCDEF";
  out += '%';
  out += digits[c >> 4];
  out += digits[c & 15];
}

bool unsafe(unsigned char c) { return urlchr_test(c, URLCHR_UNSAFE); }
bool unsafe_only(unsigned char c) { return unsafe(c) && !urlchr_test(c, URLCHR_RESERVED); }
bool plain(unsigned char c) { return !urlchr_test(c, URLCHR_RESERVED | URLCHR_UNSAFE); }

// The bytes re-encoding looks at twice: "%" and the unsafe bytes that are
// not reserved; the rest pass with one look-up.
constexpr std::array<unsigned char, 256> make_reencoding_table() {
  const std::array<unsigned char, 256> classes = make_urlchr_table();
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = static_cast<unsigned char>(c == '%' || ((classes[c] & URLCHR_UNSAFE) && !(classes[c] & URLCHR_RESERVED)));
  return t;
}

bool needs_reencoding(std::string_view text) {
  static constexpr std::array<unsigned char, 256> attention = make_reencoding_table();
  size_t i = 0;
  // Eight bytes at a time while none wants a look: one branch, not eight.
  for (; i + 8 <= text.size(); i += 8) {
    const auto *b = reinterpret_cast<const unsigned char *>(text.data() + i);
    if (attention[b[0]] | attention[b[1]] | attention[b[2]] | attention[b[3]] | attention[b[4]] |
        attention[b[5]] | attention[b[6]] | attention[b[7]])
      break;
  }
  for (; i < text.size(); ++i) {
    unsigned char c = text[i];
    if (!attention[c])
      continue;
    if (c == '%') {
      if (!escape_at(text, i) || plain(escaped_byte(text, i)))
        return true;
      i += 2;
    } else if (unsafe_only(c)) {
      return true;
    }
  }
  return false;
}

std::string reencode_always(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    if (c == '%' && escape_at(text, i)) {
      unsigned char b = escaped_byte(text, i);
      if (plain(b))
        out += static_cast<char>(b);
      else
        out.append(text.substr(i, 3));
      i += 2;
    } else if (unsafe_only(c)) {
      append_escape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Parses a port of decimal digits; -1 when empty, not all digits, or out of
// range, so that no oversized value can wrap into a different port.
int parse_port(std::string_view digits) {
  std::optional<int64_t> value = whole_decimal(digits, MAX_PORT);
  return value ? static_cast<int>(*value) : -1;
}

// The delimiters of a URL's parts, one bit each, so that a search for any of
// several is one table look-up a byte (a library search tries every
// delimiter against every byte).
constexpr std::array<unsigned char, 256> make_delimiter_table() {
  std::array<unsigned char, 256> t{};
  const std::string_view all = ":/;?#@";
  for (size_t i = 0; i < all.size(); ++i)
    t[static_cast<unsigned char>(all[i])] = static_cast<unsigned char>(1 << i);
  return t;
}
constexpr std::array<unsigned char, 256> delimiter_table = make_delimiter_table();

// The bits of the delimiters in set.
consteval unsigned char delimiters(std::string_view set) {
  unsigned char mask = 0;
  for (char c : set)
    mask |= delimiter_table[static_cast<unsigned char>(c)];
  return mask;
}

// Index of the first delimiter of the mask at or after from; the size when none.
size_t find_any(std::string_view text, unsigned char mask, size_t from) {
  const auto *b = reinterpret_cast<const unsigned char *>(text.data());
  size_t i = from;
  // Eight bytes at a time up to the eight that hold the first delimiter.
  for (; i + 8 <= text.size(); i += 8) {
    const auto &t = delimiter_table;
    if ((t[b[i]] | t[b[i + 1]] | t[b[i + 2]] | t[b[i + 3]] | t[b[i + 4]] | t[b[i + 5]] | t[b[i + 6]] | t[b[i + 7]]) &
        mask)
      break;
  }
  for (; i < text.size(); ++i)
    if (delimiter_table[static_cast<unsigned char>(text[i])] & mask)
      return i;
  return text.size();
}

// The delimiter table with one more bit for the bytes re-encoding looks at.
constexpr unsigned char REENCODING_ATTENTION = 0x40;
constexpr std::array<unsigned char, 256> make_url_scan_table() {
  std::array<unsigned char, 256> t = make_delimiter_table();
  const std::array<unsigned char, 256> attention = make_reencoding_table();
  for (size_t c = 0; c < t.size(); ++c)
    if (attention[c])
      t[c] |= REENCODING_ATTENTION;
  return t;
}

// The first place of each delimiter in a URL's text after its scheme, found
// in the pass that decides whether the text must be re-encoded: most URLs
// need no re-encoding, and their parts are then found from these places,
// not by a search of the text for each part.
struct delimiter_places {
  std::string_view text;
  // By delimiter bit: its first place at or after the start of the pass,
  // or the text's size; a place before a search's start is not known.
  std::array<size_t, 6> first{};
};

// The places of a text that was not indexed: every search is made.
delimiter_places unindexed(std::string_view text) {
  delimiter_places places{text, {}};
  places.first.fill(0);
  return places;
}

// Indexes the delimiters of text from `from` on; false when a byte there
// wants re-encoding (the places would not be those of the re-encoded text).
bool index_delimiters(std::string_view text, size_t from, delimiter_places &places) {
  static constexpr std::array<unsigned char, 256> table = make_url_scan_table();
  places.text = text;
  places.first.fill(text.size());
  // A delimiter's later places are of no interest once its first is known.
  unsigned wanted = REENCODING_ATTENTION | delimiters(":/;?#@");
  const auto *b = reinterpret_cast<const unsigned char *>(text.data());
  const size_t size = text.size();
  size_t i = from;
  while (i < size) {
    // Eight bytes at a time while none is wanted: one branch, not eight.
    if (i + 8 <= size && !((table[b[i]] | table[b[i + 1]] | table[b[i + 2]] | table[b[i + 3]] | table[b[i + 4]] |
                            table[b[i + 5]] | table[b[i + 6]] | table[b[i + 7]]) &
                           wanted)) {
      i += 8;
      continue;
    }
    unsigned char c = b[i];
    unsigned found = table[c] & wanted;
    if (found & REENCODING_ATTENTION) {
      if (c != '%' || !escape_at(text, i) || plain(escaped_byte(text, i)))
        return false;
      i += 3;
      continue;
    }
    if (found) {
      places.first[static_cast<size_t>(std::countr_zero(found))] = i;
      wanted &= ~found;
    }
    ++i;
  }
  return true;
}

// The same as find_any over the indexed text: the first delimiter of the
// mask at or after from.
size_t next_delimiter(const delimiter_places &places, unsigned char mask, size_t from) {
  size_t found = places.text.size();
  for (unsigned bits = mask; bits; bits &= bits - 1) {
    size_t at = places.first[static_cast<size_t>(std::countr_zero(bits))];
    if (at < from)
      return find_any(places.text, mask, from);
    found = std::min(found, at);
  }
  return found;
}

// Sets text to part, which must not lie in it; an append after a clear
// copies with less ado than assign, which must allow for overlap.
void set_text(std::string &text, std::string_view part) {
  text.clear();
  text.append(part);
}

// Re-encoding escapes "[" and "]", so a bracketed host reaches the parser
// as "%5B...%5D"; what an IPv6 address is made of is left as it was.
constexpr std::string_view OPEN_BRACKET = "%5B";
constexpr std::string_view CLOSE_BRACKET = "%5D";

bool ipv6_literal_p(const std::string &text) {
  in6_addr ignored;
  return inet_pton(AF_INET6, text.c_str(), &ignored) == 1;
}

// The host of w starting at p: an IPv6 literal in brackets, or a name or
// IPv4 address up to the next delimiter.  *end receives where it ends;
// PARSE_OK, PARSE_EMPTY_HOST or PARSE_BAD_IPV6.
url_parse_error take_host(const delimiter_places &places, size_t p, std::string &host, size_t *end) {
  std::string_view w = places.text;
  if (w.substr(p, OPEN_BRACKET.size()) != OPEN_BRACKET) {
    *end = next_delimiter(places, delimiters(":/;?#"), p);
    set_text(host, w.substr(p, *end - p));
    return host.empty() ? PARSE_EMPTY_HOST : PARSE_OK;
  }
  size_t first = p + OPEN_BRACKET.size();
  size_t close = w.find(CLOSE_BRACKET, first);
  if (close == std::string_view::npos)
    return PARSE_BAD_IPV6;
  set_text(host, w.substr(first, close - first));
  *end = close + CLOSE_BRACKET.size();
  bool delimited = *end == w.size() || std::string_view(":/;?#").find(w[*end]) != std::string_view::npos;
  return delimited && ipv6_literal_p(host) ? PARSE_OK : PARSE_BAD_IPV6;
}

bool has_non_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80)
      return true;
  return false;
}

// A host name with letters beyond ASCII (written raw or escaped, in UTF-8)
// becomes its IDNA2008 ASCII form, the one the resolver, the Host header
// and every local name must use.
enum class idna_result { UNCHANGED, CONVERTED, INVALID };

idna_result to_ascii_host(std::string &host) {
  // Most names are plain ASCII with no escapes: nothing to decode or convert.
  if (std::none_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80 || c == '%'; }))
    return idna_result::UNCHANGED;
  std::string decoded = host;
  decode_string(decoded);
  if (!has_non_ascii(decoded))
    return idna_result::UNCHANGED;
  // The library reads up to a NUL: one inside would hide the rest of the name.
  if (decoded.find('\0') != std::string::npos)
    return idna_result::INVALID;
  char *ascii = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t *>(decoded.c_str()),
                          reinterpret_cast<uint8_t **>(&ascii), IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK)
    return idna_result::INVALID;
  std::string converted = ascii;
  idn2_free(ascii);
  // The ASCII form goes into requests and file names as it is: a control
  // character or delimiter that came through is no host name.
  for (unsigned char c : converted)
    if (!plain(c))
      return idna_result::INVALID;
  host = std::move(converted);
  return idna_result::CONVERTED;
}

// Index of the last "/" of text, or npos: the library's search backwards
// takes a byte at a time, which costs more than the rest of splitting a path.
size_t last_slash(std::string_view text) {
  const void *slash = memrchr(text.data(), '/', text.size());
  return slash ? static_cast<size_t>(static_cast<const char *>(slash) - text.data()) : std::string_view::npos;
}

// Splits the decoded path at its last "/" into the record's dir and file.
void parse_path(url &u) {
  // Without escapes the halves are the path's own bytes.
  if (u.path.find('%') == std::string::npos) {
    size_t slash = last_slash(u.path);
    if (slash == std::string::npos) {
      u.dir.clear();
      set_text(u.file, u.path);
    } else {
      std::string_view path = u.path;
      set_text(u.dir, path.substr(0, slash));
      set_text(u.file, path.substr(slash + 1));
    }
    return;
  }
  u.dir.assign(u.path);
  decode_string(u.dir);
  size_t slash = last_slash(u.dir);
  if (slash == std::string::npos) {
    u.file.swap(u.dir);
    u.dir.clear();
    return;
  }
  u.file.assign(u.dir, slash + 1);
  u.dir.resize(slash);
}

// Lower-cases the ASCII capitals of text in place; true when there were any.
bool lower_in_place(std::string &text) {
  bool changed = false;
  for (char &c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
      changed = true;
    }
  }
  return changed;
}

// The escaped form of a decoded path: every "%" is the name's own, and "#",
// "?" and ";" would end the path, so all four are escaped with the unsafe
// bytes; only "/" separates.
std::string escape_decoded_path(std::string_view decoded_path) {
  std::string out;
  out.reserve(decoded_path.size() + decoded_path.size() / 4);
  for (unsigned char c : decoded_path) {
    if (c == '%' || c == '#' || c == '?' || c == ';' || unsafe_only(c))
      append_escape(out, c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

void sync_path(url &u) {
  std::string joined = u.dir.empty() ? u.file : u.dir + "/" + u.file;
  u.path = escape_decoded_path(joined);
  u.url = url_string(u, false);
}

}  // namespace

const std::array<unsigned char, 256> urlchr_table = make_urlchr_table();

scheme_t url_scheme(std::string_view text) {
  for (int i = 0; !supported_schemes[i].leading_string.empty(); ++i) {
    std::string_view lead = supported_schemes[i].leading_string;
    // Nearly every URL writes its scheme in lower case.
    if (text.starts_with(lead) || c_startswith_nocase(text, lead))
      return supported_schemes[i].enabled ? static_cast<scheme_t>(i) : SCHEME_INVALID;
  }
  return SCHEME_INVALID;
}

bool url_has_scheme(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (c_isalnum(text[i]) || text[i] == '+' || text[i] == '-'))
    ++i;
  return i < text.size() && text[i] == ':';
}

int scheme_default_port(scheme_t scheme) { return supported_schemes[scheme].default_port; }

void scheme_disable(scheme_t scheme) { supported_schemes[scheme].enabled = 0; }

std::optional<std::string> rewrite_shorthand_url(std::string_view text) {
  if (url_has_scheme(text))
    return std::nullopt;
  // The colons of a bracketed IPv6 address separate nothing.
  size_t host_start = 0;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos)
      return std::nullopt;
    host_start = close + 1;
  }
  size_t at = find_any(text, delimiters(":/"), host_start);
  if (at == 0)
    return std::nullopt;
  if (at < text.size() && text[at] == ':') {
    size_t end = at + 1;
    while (end < text.size() && c_isdigit(text[end]))
      ++end;
    bool port = end > at + 1 && (end == text.size() || text[end] == '/');
    if (!port) {
      std::string out = "ftp://";
      out.append(text.substr(0, at));
      out += '/';
      out.append(text.substr(at + 1));
      return out;
    }
  }
  return "http://" + std::string(text);
}

std::optional<std::string> reencode_string(std::string_view text) {
  if (!needs_reencoding(text))
    return std::nullopt;
  return reencode_always(text);
}

std::optional<std::string> encode_string_maybe(std::string_view text) {
  for (unsigned char c : text)
    if (unsafe(c))
      return encode_string(text);
  return std::nullopt;
}

std::string encode_string(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (unsafe(c))
      append_escape(out, c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

std::optional<std::string> decoded_credential(const std::optional<std::string> &escaped) {
  if (!escaped)
    return std::nullopt;
  std::string text = *escaped;
  decode_string(text);
  return text;
}

void decode_string(std::string &text) {
  size_t first = text.find('%');
  if (first == std::string::npos)
    return;
  size_t w = first;
  for (size_t r = first; r < text.size(); ++r, ++w) {
    if (escape_at(text, r)) {
      text[w] = static_cast<char>(escaped_byte(text, r));
      r += 2;
    } else {
      text[w] = text[r];
    }
  }
  text.resize(w);
}

namespace {

// Sets part to text, keeping the storage of a part that was already there.
void assign_part(std::optional<std::string> &part, std::string_view text) {
  if (part)
    set_text(*part, text);
  else
    part.emplace(text);
}

// Where the parts after the host and port end in the working text.
struct part_ends {
  size_t path_end;        // the path's end (the host's end when there is none)
  size_t fragment_start;  // where the fragment starts, or the text's end
  bool path_after_semicolon = false;  // the path began at a ";" right after the host
};

// Where the params of the path from `from` to `end` start (at their ";"),
// or end when it has none.  Only the last segment has params: a ";" in an
// earlier one is part of its name, so that "a;x/../b" is "b" as in a
// browser; and "..;x" is a name, not ".." with params.
size_t params_start(const delimiter_places &places, size_t from, size_t end) {
  size_t semicolon = next_delimiter(places, delimiters(";"), from);
  if (semicolon >= end)
    return end;
  std::string_view w = places.text.substr(0, end);
  size_t slash = last_slash(w.substr(semicolon));
  if (slash != std::string_view::npos) {
    semicolon = w.find(';', semicolon + slash + 1);
    if (semicolon == std::string_view::npos)
      return end;
  }
  size_t slash_before = last_slash(w.substr(0, semicolon));
  size_t name_start = slash_before == std::string_view::npos ? from : std::max(from, slash_before + 1);
  std::string_view name = w.substr(name_start, semicolon - name_start);
  return name == "." || name == ".." ? end : semicolon;
}

// Takes path, params, query and fragment from w, starting at p (just past
// the host and port).
part_ends take_path_parts(const delimiter_places &places, size_t p, url &u) {
  std::string_view w = places.text;
  part_ends ends{p, p};
  if (p < w.size() && w[p] == '/') {
    size_t end = params_start(places, p + 1, next_delimiter(places, delimiters("?#"), p + 1));
    set_text(u.path, w.substr(p + 1, end - p - 1));
    p = end;
    ends.path_end = end;
  } else if (p < w.size() && w[p] == ';' && w.substr(p, next_delimiter(places, delimiters("?#"), p) - p).find('/') !=
                                                std::string_view::npos) {
    // "host;a/../b": only the last segment has params, so this reads as
    // "host/;a/../b" does, which is how the URL is written back.
    size_t end = params_start(places, p, next_delimiter(places, delimiters("?#"), p));
    set_text(u.path, w.substr(p, end - p));
    p = end;
    ends.path_end = end;
    ends.path_after_semicolon = true;
  } else {
    u.path.clear();
  }
  u.params.reset();
  if (p < w.size() && w[p] == ';') {
    size_t end = next_delimiter(places, delimiters("?#"), p + 1);
    assign_part(u.params, w.substr(p + 1, end - p - 1));
    p = end;
  }
  u.query.reset();
  if (p < w.size() && w[p] == '?') {
    size_t end = next_delimiter(places, delimiters("#"), p + 1);
    assign_part(u.query, w.substr(p + 1, end - p - 1));
    p = end;
  }
  ends.fragment_start = p;
  if (p < w.size() && w[p] == '#')
    assign_part(u.fragment, w.substr(p + 1));
  else
    u.fragment.reset();
  return ends;
}

// Sets user and password from the text before "@", if there was one.
url_parse_error take_userinfo(std::optional<std::string_view> userinfo, url &u) {
  u.user.reset();
  u.passwd.reset();
  if (!userinfo)
    return PARSE_OK;
  if (userinfo->empty() || (*userinfo)[0] == ':')
    return PARSE_BAD_USER;
  size_t colon = userinfo->find(':');
  u.user = std::string(userinfo->substr(0, colon));
  if (colon != std::string_view::npos)
    u.passwd = std::string(userinfo->substr(colon + 1));
  return PARSE_OK;
}

// Sets u.url, the URL's text as url_string writes it, taking it from the
// working text w wherever that already is what url_string would write.
// host_end: the host's end in w; written_as_rebuilt: scheme, host and port
// stand in w as url_string writes them.
void set_url_text(url &u, std::string_view w, size_t host_end, bool written_as_rebuilt, bool host_changed,
                  bool path_changed, part_ends ends) {
  if (!(path_changed || u.fragment || host_changed || u.path.empty())) {
    set_text(u.url, w);
  } else if (written_as_rebuilt && !host_changed && !path_changed && ends.path_end > host_end) {
    // Only the fragment goes: the text up to it is what url_string writes.
    set_text(u.url, w.substr(0, ends.fragment_start));
  } else if (written_as_rebuilt && !host_changed) {
    // Scheme and host as they stand, then the simplified path, then params
    // and query unchanged.
    std::string_view rest = w.substr(ends.path_end, ends.fragment_start - ends.path_end);
    u.url.reserve(host_end + 1 + u.path.size() + rest.size());
    set_text(u.url, w.substr(0, host_end));
    u.url += '/';
    u.url += u.path;
    u.url.append(rest);
  } else {
    u.url = url_string(u, false);
  }
}

}  // namespace

std::optional<url> url_parse(std::string_view text, int *error) {
  url u;
  if (!url_parse_into(text, u, error))
    return std::nullopt;
  return u;
}

bool url_parse_into(std::string_view text, url &u, int *error) {
  auto fail = [error](url_parse_error code) {
    if (error)
      *error = code;
    return false;
  };
  scheme_t scheme = url_scheme(text);
  if (scheme == SCHEME_INVALID)
    return fail(PARSE_UNSUPPORTED_SCHEME);

  size_t p = supported_schemes[scheme].leading_string.size();
  // The scheme's own bytes never want re-encoding: the pass starts after them.
  delimiter_places places;
  std::optional<std::string> reencoded_text;
  if (!index_delimiters(text, p, places)) {
    reencoded_text = reencode_always(text);
    places = unindexed(*reencoded_text);
  }
  std::string_view w = places.text;

  std::optional<std::string_view> userinfo;
  // The user information ends at the authority's last at-sign, as in a
  // browser: "http://u:p@ss@h/" is user u at h, and "http://h#@x" names no
  // user.  The first at-sign, when it is the last, is found with the others.
  size_t user_end = next_delimiter(places, delimiters("/?#@"), p);
  if (user_end < w.size() && w[user_end] == '@') {
    size_t authority_end = next_delimiter(places, delimiters("/?#"), user_end);
    user_end += static_cast<const char *>(memrchr(w.data() + user_end, '@', authority_end - user_end)) -
                (w.data() + user_end);
    userinfo = w.substr(p, user_end - p);
    p = user_end + 1;
  }

  u.scheme = scheme;
  size_t host_end = p;
  url_parse_error host_error = take_host(places, p, u.host, &host_end);
  if (host_error != PARSE_OK)
    return fail(host_error);
  bool bracketed = w.substr(p, OPEN_BRACKET.size()) == OPEN_BRACKET;
  p = host_end;

  u.port = scheme_default_port(scheme);
  if (p < w.size() && w[p] == ':') {
    size_t port_end = next_delimiter(places, delimiters("/;?#"), p + 1);
    u.port = parse_port(w.substr(p + 1, port_end - p - 1));
    if (u.port < 0)
      return fail(PARSE_BAD_PORT);
    p = port_end;
  }

  bool written_as_rebuilt = p == host_end && !userinfo && !bracketed &&
                            w.substr(0, host_end).starts_with(supported_schemes[scheme].leading_string);
  part_ends ends = take_path_parts(places, p, u);
  if (url_parse_error user_error = take_userinfo(userinfo, u); user_error != PARSE_OK)
    return fail(user_error);

  idna_result idna = bracketed ? idna_result::UNCHANGED : to_ascii_host(u.host);
  if (idna == idna_result::INVALID)
    return fail(PARSE_BAD_HOST_NAME);
  // The IDNA form of a name always differs from it: the name had bytes
  // beyond ASCII or escapes, the form has neither.
  bool host_changed = idna == idna_result::CONVERTED;
  bool path_changed = path_simplify(u.path) || ends.path_after_semicolon;
  parse_path(u);
  // A bracketed host is rebuilt too: the working text holds its brackets escaped.
  host_changed = lower_in_place(u.host) || host_changed || bracketed;
  set_url_text(u, w, host_end, written_as_rebuilt, host_changed, path_changed, ends);
  if (error)
    *error = PARSE_OK;
  return true;
}

const char *url_error(int code) {
  assert(code >= PARSE_OK && code <= PARSE_BAD_HOST_NAME);
  return parse_errors[code];
}

std::string url_string(const url &u, bool hide_password) {
  assert(u.scheme >= SCHEME_HTTP && u.scheme < SCHEME_INVALID);
  std::string out;
  // Room for everything but escapes in the credentials: one allocation.
  out.reserve(16 + u.host.size() + u.path.size() + (u.params ? u.params->size() : 0) +
              (u.query ? u.query->size() : 0) + (u.user ? u.user->size() + 12 : 0) +
              (u.passwd ? u.passwd->size() : 0));
  out += supported_schemes[u.scheme].leading_string;
  if (u.user) {
    std::optional<std::string> user = encode_string_maybe(*u.user);
    out += user ? *user : *u.user;
    if (u.passwd) {
      out += ':';
      if (hide_password) {
        out += "*password*";
      } else {
        std::optional<std::string> passwd = encode_string_maybe(*u.passwd);
        out += passwd ? *passwd : *u.passwd;
      }
    }
    out += '@';
  }
  out += url_host_text(u.host);
  if (u.port != scheme_default_port(u.scheme)) {
    out += ':';
    out += std::to_string(u.port);
  }
  out += '/';
  out += u.path;
  if (u.params) {
    out += ';';
    out += *u.params;
  }
  if (u.query) {
    out += '?';
    out += *u.query;
  }
  return out;
}

std::string url_text_shown(const std::string &url_text) {
  std::optional<url> u = url_parse(url_text);
  return u ? url_string(*u, true) : url_text;
}

std::string url_host_text(const std::string &host) {
  if (host.find(':') == std::string::npos)
    return host;
  return "[" + host + "]";
}

std::string url_full_path(const url &u) {
  std::string out = "/" + u.path;
  if (u.params)
    out += ";" + *u.params;
  if (u.query)
    out += "?" + *u.query;
  return out;
}

void url_set_dir(url &u, std::string_view dir) {
  u.dir = std::string(dir);
  sync_path(u);
}

void url_set_file(url &u, std::string_view file) {
  u.file = std::string(file);
  sync_path(u);
}

void url_free(std::optional<url> &u) { u.reset(); }

namespace {

// The length of a reference's scheme with its ":" (ALPHA *(ALPHA / DIGIT /
// "+" / "-" / ".") ":"), or 0 when the text does not start with one.
size_t scheme_length(std::string_view text) {
  // A relative link ("index.html") is all scheme bytes up to its end: one
  // look-up a byte.
  static constexpr std::array<bool, 256> scheme_byte = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c)
      t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
             c == '.';
    return t;
  }();
  if (text.empty() || !c_isalpha(text[0]))
    return 0;
  size_t i = 1;
  while (i < text.size() && scheme_byte[static_cast<unsigned char>(text[i])])
    ++i;
  return i < text.size() && text[i] == ':' ? i + 1 : 0;
}

// The supported scheme called name (any case, without ":"), enabled or
// not; SCHEME_INVALID for any other.
scheme_t scheme_named(std::string_view name) {
  for (int i = 0; !supported_schemes[i].leading_string.empty(); ++i) {
    std::string_view lead = supported_schemes[i].leading_string;
    // The leading string is the name and "://".
    if (lead.size() == name.size() + 3 && c_startswith_nocase(lead, name))
      return static_cast<scheme_t>(i);
  }
  return SCHEME_INVALID;
}

// Web pages write "\" for "/" and browsers follow them, in http(s) links only.
bool backslash_is_slash(scheme_t scheme) { return scheme == SCHEME_HTTP || scheme == SCHEME_HTTPS; }

// What cleaning looks for in a link, one bit each.
enum : unsigned char {
  LINK_BREAK = 1,             // TAB, LF, CR: dropped wherever they stand
  LINK_BACKSLASH = 2,         // "\": a "/" in the path of an http(s) link
  LINK_QUERY_OR_FRAGMENT = 4, // "?" or "#": no "\" after it is a "/"
};

constexpr std::array<unsigned char, 256> make_link_table() {
  std::array<unsigned char, 256> t{};
  t['\t'] = t['\n'] = t['\r'] = LINK_BREAK;
  t['\\'] = LINK_BACKSLASH;
  t['?'] = t['#'] = LINK_QUERY_OR_FRAGMENT;
  return t;
}

struct link_marks {
  bool breaks = false;     // a TAB, LF or CR somewhere
  bool backslash = false;  // a "\" before the query and fragment
};

link_marks mark_link(std::string_view link) {
  static constexpr std::array<unsigned char, 256> table = make_link_table();
  link_marks marks;
  bool in_path = true;
  for (unsigned char c : link) {
    unsigned char kind = table[c];
    if (kind & LINK_BREAK)
      marks.breaks = true;
    else if (kind & LINK_QUERY_OR_FRAGMENT)
      in_path = false;
    else if (kind & LINK_BACKSLASH)
      marks.backslash = marks.backslash || in_path;
  }
  return marks;
}

// Whether any of the eight bytes at p is below 0x0E or a backslash.
bool word_may_want_cleaning(const char *p) {
  constexpr uint64_t ones = 0x0101010101010101;
  constexpr uint64_t highs = 0x8080808080808080;
  uint64_t x;
  std::memcpy(&x, p, 8);
  uint64_t backslashes = x ^ (ones * '\\');
  return ((((x - ones * 0x0E) & ~x) | ((backslashes - ones) & ~backslashes)) & highs) != 0;
}

// False when no byte of the link can want cleaning: none below 0x0E (TAB,
// LF and CR among them) and no backslash.  Eight bytes at a time, the last
// eight overlapping, for the many links of a page that are clean.
bool may_want_cleaning(std::string_view link) {
  if (link.size() < 8) {
    for (char c : link)
      if (static_cast<unsigned char>(c) < 0x0E || c == '\\')
        return true;
    return false;
  }
  for (size_t i = 0; i + 8 < link.size(); i += 8)
    if (word_may_want_cleaning(link.data() + i))
      return true;
  return word_may_want_cleaning(link.data() + link.size() - 8);
}

// The link without the control bytes and spaces around it.
std::string_view strip_c0_and_space(std::string_view link) {
  while (!link.empty() && static_cast<unsigned char>(link.front()) <= ' ')
    link.remove_prefix(1);
  while (!link.empty() && static_cast<unsigned char>(link.back()) <= ' ')
    link.remove_suffix(1);
  return link;
}

// The link without TAB, LF and CR, and with "\" as "/" before its query and
// fragment when backslashes count as slashes.
std::string cleaned_link(std::string_view link, const merge_base &base, link_marks marks) {
  std::string out;
  out.reserve(link.size());
  for (char c : link)
    if (!marks.breaks || (c != '\t' && c != '\n' && c != '\r'))
      out += c;
  size_t colon = scheme_length(out);
  scheme_t scheme = colon ? scheme_named(std::string_view(out).substr(0, colon - 1)) : base.scheme;
  if (!marks.backslash || !backslash_is_slash(scheme))
    return out;
  for (char &c : out) {
    if (c == '?' || c == '#')
      break;
    if (c == '\\')
      c = '/';
  }
  return out;
}

// out = scheme, "//", then rest without the slashes that start it: a
// browser takes a host after any number of them.
void with_authority(std::string &out, std::string_view scheme, std::string_view rest) {
  size_t slashes = 0;
  while (slashes < rest.size() && rest[slashes] == '/')
    ++slashes;
  rest.remove_prefix(slashes);
  out.reserve(scheme.size() + 2 + rest.size());
  set_text(out, scheme);
  out += "//";
  out.append(rest);
}

// Merges a reference without a scheme: a network path, an absolute or
// relative path, a query or a fragment.
void merge_relative(std::string &out, const merge_base &base, std::string_view link) {
  if (link.empty()) {
    set_text(out, base.text);
    return;
  }
  // What of the base stands before the link, and whether a "/" joins them.
  size_t kept = base.directory;
  bool slash_between = false;
  switch (link[0]) {
    case '?':
      kept = base.before_query;
      break;
    case '#':
      kept = base.before_fragment;
      break;
    case '/':
      if (link.size() > 1 && link[1] == '/' && base.scheme_length) {
        with_authority(out, base.text.substr(0, base.scheme_length), link);
        return;
      }
      if (base.root == std::string_view::npos) {
        set_text(out, link);
        return;
      }
      kept = base.root;
      break;
    default:
      slash_between = base.slash_after_directory;
      break;
  }
  out.reserve(kept + 1 + link.size());
  set_text(out, base.text.substr(0, kept));
  if (slash_between)
    out += '/';
  out.append(link);
}

// Merges a link that needs no more cleaning.
void merge_clean(std::string &out, const merge_base &base, std::string_view link) {
  size_t colon = scheme_length(link);
  if (!colon) {
    merge_relative(out, base, link);
    return;
  }
  scheme_t scheme = scheme_named(link.substr(0, colon - 1));
  if (scheme == SCHEME_INVALID) {
    set_text(out, link);
    return;
  }
  std::string_view rest = link.substr(colon);
  // A link that names its base's scheme without "//" is relative to the
  // base, as browsers (and the RFC's lenient readers) take it.
  if (scheme == base.scheme && !rest.starts_with("//")) {
    merge_relative(out, base, rest);
    return;
  }
  with_authority(out, link.substr(0, colon), rest);
}

}  // namespace

std::string uri_merge(std::string_view base, std::string_view link) {
  std::string out;
  uri_merge_into(out, uri_merge_base(base), link);
  return out;
}

merge_base uri_merge_base(std::string_view base) {
  merge_base m;
  m.text = base;
  m.scheme_length = scheme_length(base);
  m.scheme = m.scheme_length ? scheme_named(base.substr(0, m.scheme_length - 1)) : SCHEME_INVALID;
  m.before_query = find_any(base, delimiters("?#"), 0);
  m.before_fragment = find_any(base, delimiters("#"), 0);
  std::string_view before_query = base.substr(0, m.before_query);
  size_t slash = before_query.find('/');
  if (slash == std::string_view::npos || slash + 1 >= before_query.size() || before_query[slash + 1] != '/')
    m.root = std::string_view::npos;
  else
    m.root = find_any(before_query, delimiters("/"), slash + 2);
  // The path's last "/": after the authority when there is one (the path
  // itself may hold "//"), else any but a first or doubled one.
  slash = before_query.rfind('/');
  bool in_path = slash != std::string_view::npos &&
                 (m.root != std::string_view::npos ? slash >= m.root : slash > 0 && before_query[slash - 1] != '/');
  if (in_path) {
    m.directory = slash + 1;
  } else {
    m.directory = m.before_query;
    m.slash_after_directory = true;
  }
  return m;
}

void uri_merge_into(std::string &out, const merge_base &base, std::string_view link) {
  link = strip_c0_and_space(link);
  // Nearly every link is clean as it stands and is merged without a copy.
  link_marks marks = may_want_cleaning(link) ? mark_link(link) : link_marks{};
  if (!marks.breaks && !marks.backslash) {
    merge_clean(out, base, link);
    return;
  }
  merge_clean(out, base, cleaned_link(link, base, marks));
}

namespace {

// Where the first component that is "." or ".." begins, or npos.
size_t first_dot_component(const std::string &path) {
  auto dots = [&path](size_t at) {
    size_t end = std::min(path.find('/', at), path.size());
    return (end == at + 1 || end == at + 2) && path.compare(at, end - at, "..", end - at) == 0;
  };
  if (!path.empty() && path[0] == '.' && dots(0))
    return 0;
  for (size_t at = path.find("/."); at != std::string::npos; at = path.find("/.", at + 1))
    if (dots(at + 1))
      return at + 1;
  return std::string::npos;
}

}  // namespace

// One pass with a read and a write position, so that even megabytes of "./"
// or "../" components cost linear time: a ".." only ever scans back over the
// component it discards.  Empty components are components, as in any URL
// path: "a//../b" is "a/b".
bool path_simplify(std::string &path) {
  // Most paths have no "." or ".." component: the components before the
  // first one stay as they are.
  size_t first = first_dot_component(path);
  if (first == std::string::npos)
    return false;
  const size_t size = path.size();
  size_t r = first;
  // path[0, w) holds the components kept so far, each followed by its "/".
  size_t w = first;
  while (r < size) {
    size_t end = std::min(path.find('/', r), size);
    size_t length = end - r;
    size_t next = end == size ? size : end + 1;
    if (length == 1 && path[r] == '.') {
      r = next;
      continue;
    }
    if (length == 2 && path[r] == '.' && path[r + 1] == '.') {
      // The component before w, with its "/", goes.
      size_t slash = w < 2 ? std::string::npos : path.rfind('/', w - 2);
      w = slash == std::string::npos ? 0 : slash + 1;
      r = next;
      continue;
    }
    if (w != r)
      std::memmove(path.data() + w, path.data() + r, next - r);
    w += next - r;
    r = next;
  }
  bool changed = w != size;
  path.resize(w);
  return changed;
}

namespace {

// The user's directory prefix; empty when it adds nothing ("." or unset).
std::string_view user_prefix() {
  if (!opt.dirprefix || *opt.dirprefix == ".")
    return {};
  return *opt.dirprefix;
}

// True for a byte a local name never holds as it is: "/" (when it did not
// come from the URL's own structure), the C0 controls and DEL, which a
// terminal would act on when the name is shown.
bool unfit_in_name(unsigned char c, bool slash) { return c < 0x20 || c == 0x7F || (slash && c == '/'); }

// True when text[i] starts the UTF-8 form of a C1 control (U+0080 to
// U+009F): a terminal reads U+009B as the start of an escape sequence.
bool c1_control_at(std::string_view text, size_t i) {
  return static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
         static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
}

// Appends decoded text as a local name holds it: every byte as it is but
// the control bytes, and "/" when slash is set, which become "%" and two
// hexadecimal digits.  Every naming mode writes its decoded parts this way.
void append_for_local_name(std::string &out, std::string_view text, bool slash) {
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c1_control_at(text, i)) {
      append_escape(out, c);
      append_escape(out, static_cast<unsigned char>(text[++i]));
    } else if (unfit_in_name(c, slash)) {
      append_escape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
}

std::string for_local_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_for_local_name(out, text, true);
  return out;
}

// The names of the program's own temporary files (a download's
// ".NAME.tuvo-part", a conversion's ".tuvo-convert-..."): a document named
// like one would be taken for another document's unfinished copy.
bool temporary_file_name_p(std::string_view component) {
  return component.starts_with('.') && (component.ends_with(".tuvo-part") || component.starts_with(".tuvo-convert"));
}

// A local name component made harmless: "." and ".." would move within the
// tree, NUL would cut the name short when it reaches the file system, no
// control byte may reach a terminal that shows the name, and no document
// may take the name of a temporary file.
void append_sanitized(std::string &out, std::string_view component) {
  if (component == "." || component == "..") {
    for (size_t i = 0; i < component.size(); ++i)
      append_escape(out, '.');
    return;
  }
  if (temporary_file_name_p(component)) {
    append_escape(out, '.');
    component.remove_prefix(1);
  }
  append_for_local_name(out, component, false);
}

// The final guard every naming mode goes through: the part of the name that
// comes from the URL is split at its "/", empty components are dropped (so
// it can never become absolute) and each component is sanitised; only the
// prefix the user chose is taken as written.
std::string local_name(std::string_view prefix, std::string_view from_url) {
  std::string out(prefix);
  bool first = prefix.empty();
  for (std::string_view component : path_components(from_url)) {
    if (!first)
      out += '/';
    append_sanitized(out, component);
    first = false;
  }
  return out;
}

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) {
      parts.push_back(path.substr(start));
      return parts;
    }
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
}

std::string decoded(std::string_view text) {
  std::string out(text);
  decode_string(out);
  return out;
}

// The URL's path, cut into what the local name is made of: the escaped
// directory components and the decoded file name.
struct local_parts {
  std::vector<std::string_view> dirs;  // escaped, as they stand in `path`
  std::string file;                    // decoded; may hold "/" that must not separate
};

// The record's decoded dir/file split at every "/", including one that was
// %2F in the URL, so the directories are taken from the escaped path, where
// only real separators are "/".  A file name set by the FTP code may hold
// "/" of its own; those account for the last components of the path.
local_parts split_for_local_name(const url &u) {
  std::vector<std::string_view> parts = split_path(u.path);
  size_t file_parts = 1;
  for (char c : u.file)
    file_parts += c == '/';
  file_parts = std::min(file_parts, parts.size());
  local_parts out;
  out.dirs.assign(parts.begin(), parts.end() - static_cast<std::ptrdiff_t>(file_parts));
  std::string last = decoded(parts.back());
  out.file = last.find('/') != std::string::npos && file_parts == 1 ? last : u.file;
  return out;
}

// Extensions of documents that are pages: a page keeps the name its query
// gives it, since -E is what makes it open as HTML.
constexpr std::string_view page_extensions[] = {"htm", "html", "xhtml", "shtml", "php", "asp",
                                                "aspx", "jsp", "cfm", "cgi", "pl"};
constexpr size_t MAX_EXTENSION = 10;

// The extension of a decoded file name: the letters and digits after its
// last dot, when that dot does not start the name; empty when none.
std::string_view file_extension(std::string_view file) {
  size_t dot = file.rfind('.');
  if (dot == std::string_view::npos || dot == 0)
    return {};
  std::string_view extension = file.substr(dot + 1);
  if (extension.empty() || extension.size() > MAX_EXTENSION ||
      !std::all_of(extension.begin(), extension.end(), [](char c) { return c_isalnum(c); }))
    return {};
  return extension;
}

bool page_extension(std::string_view extension) {
  return std::any_of(std::begin(page_extensions), std::end(page_extensions),
                     [extension](std::string_view page) { return c_strcaseeq(extension, page); });
}

// The query as the local name holds it; none when the URL has none.  With
// links converted, a document that is not a page keeps its path's extension
// at the end of its name (a browser types a file:// resource by it alone):
// "site.css?v=7" is named "site.css?v=7.css".  The name still holds the whole
// query, so each query has a name of its own, and the "?" keeps it apart
// from the name of the path without a query.
std::optional<std::string> local_query(const url &u) {
  if (!u.query || u.query->empty())
    return std::nullopt;
  std::string_view extension = file_extension(u.file);
  if (!opt.convertlinks || extension.empty() || page_extension(extension))
    return u.query;
  return *u.query + "." + std::string(extension);
}

std::string compose_file_name(std::string_view file, const std::optional<std::string> &query) {
  std::string out = for_local_name(file);
  if (query && !query->empty()) {
    out += '?';
    out += for_local_name(*query);
  }
  if (out.size() > MAX_FLAT_NAME)
    out.resize(MAX_FLAT_NAME);
  return out;
}

std::string flat_name(const url &u) {
  local_parts parts = split_for_local_name(u);
  std::string name = compose_file_name(parts.file.empty() ? "index.html" : parts.file, local_query(u));
  return local_name(user_prefix(), name);
}

std::string mkstruct(const url &u) {
  local_parts parts = split_for_local_name(u);
  // A path that starts with "/" (from "//" in the URL) gives one empty
  // first directory, which is not counted by cutdirs.
  size_t skip = !parts.dirs.empty() && parts.dirs.front().empty() ? 1 : 0;
  skip += std::min(static_cast<size_t>(std::max(opt.cutdirs, 0)), parts.dirs.size() - skip);

  std::string from_url;
  if (opt.addhostdir) {
    from_url = reencode_always(u.host);
    if (u.port != scheme_default_port(u.scheme))
      from_url += ":" + std::to_string(u.port);
  }
  for (size_t i = skip; i < parts.dirs.size(); ++i) {
    from_url += '/';
    from_url += for_local_name(decoded(parts.dirs[i]));
  }
  from_url += '/';
  from_url += parts.file.empty() ? std::string("index.html") : for_local_name(parts.file);
  if (std::optional<std::string> query = local_query(u)) {
    from_url += '?';
    from_url += *query;
  }
  return local_name(user_prefix(), from_url);
}

}  // namespace

bool requisite_query_name_p(std::string_view name) {
  size_t question = name.find('?');
  if (question == std::string_view::npos)
    return false;
  size_t slash = name.rfind('/', question);
  size_t file = slash == std::string_view::npos ? 0 : slash + 1;
  std::string_view extension = file_extension(name.substr(file, question - file));
  if (extension.empty() || page_extension(extension) || name.size() <= question + 1 + extension.size())
    return false;
  return name.ends_with(extension) && name[name.size() - extension.size() - 1] == '.';
}

std::string url_base_filename(const url &u) { return opt.dirstruct ? mkstruct(u) : flat_name(u); }

std::string url_filename(const url &u) {
  std::string name = url_base_filename(u);
  bool reuse = opt.noclobber || opt.alwaysrest || opt.timestamping || opt.dirstruct;
  if (!reuse)
    return unique_name(name);
  // A final symbolic link is not followed: the caller replaces the link
  // itself, whatever it points to.
  struct stat st;
  bool directory = lstat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  return directory ? unique_name(name) : name;
}

std::optional<std::string> offered_filename(const url &u, std::string_view offered) {
  size_t slash = offered.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? offered : offered.substr(slash + 1);
  // A dot file would be hidden, and may be read as configuration.
  size_t dots = base.find_first_not_of('.');
  if (dots == std::string_view::npos)
    return std::nullopt;
  base.remove_prefix(dots);
  url named = u;
  url_set_file(named, base);
  named.query.reset();
  return opt.dirstruct ? mkstruct(named) : flat_name(named);
}

void rotate_backups(const std::string &name) {
  if (opt.backups <= 0)
    return;
  struct stat st;
  if (stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return;
  for (int i = opt.backups; i > 1; --i) {
    std::string from = name + "." + std::to_string(i - 1);
    std::string to = name + "." + std::to_string(i);
    std::rename(from.c_str(), to.c_str());
  }
  std::string first = name + ".1";
  std::rename(name.c_str(), first.c_str());
}
