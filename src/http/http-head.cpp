#include "http/http-head.h"

#include <arpa/inet.h>

#include <algorithm>
#include <ctime>
#include <limits>

#include "core/ascii.h"
#include "core/parse.h"
#include "net/decompress.h"

namespace {

// A value emitted on one request line must not be able to start another.
std::string single_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n')
      out += c;
  return out;
}

// Where the Content-Disposition scanner stands.
enum class disposition_state {
  type,           // in the disposition type, before the first ";"
  before_name,    // blanks before a parameter name
  name,           // in a parameter name
  after_name,     // blanks between the name and "="
  before_value,   // blanks after "="
  token_value,    // in an unquoted value
  quoted_value,   // inside a quoted string
  quoted_escape,  // after a backslash inside a quoted string
  after_value,    // after a value, up to the next ";"
  skip,           // a malformed parameter, up to the next ";"
};

// The parameters Content-Disposition is read for.
struct disposition_params {
  std::optional<std::string> filename;       // filename, unquoted
  std::optional<std::string> filename_ext;   // filename*, still in RFC 8187 form
};

// Keeps a finished parameter when it is one of ours and the first of its name.
void store_parameter(disposition_params &params, const std::string &name, std::string &value) {
  if (c_strcaseeq(name, "filename") && !params.filename)
    params.filename = std::move(value);
  else if (c_strcaseeq(name, "filename*") && !params.filename_ext)
    params.filename_ext = std::move(value);
  value.clear();
}

bool token_char(char c) {
  return static_cast<unsigned char>(c) > ' ' && c != ';' && c != '=' && c != '"' && c != 0x7f;
}

disposition_params scan_disposition(std::string_view value) {
  disposition_params params;
  disposition_state state = disposition_state::type;
  std::string name, text;
  auto finish = [&] {
    store_parameter(params, name, text);
    state = disposition_state::after_value;
  };
  for (char c : value) {
    switch (state) {
      case disposition_state::type:
      case disposition_state::after_value:
      case disposition_state::skip:
        if (c == ';')
          state = disposition_state::before_name;
        break;
      case disposition_state::before_name:
        if (c_isblank(c) || c == ';')
          break;
        name.assign(1, c);
        state = token_char(c) ? disposition_state::name : disposition_state::skip;
        break;
      case disposition_state::name:
        if (token_char(c))
          name += c;
        else if (c == '=')
          state = disposition_state::before_value;
        else if (c_isblank(c))
          state = disposition_state::after_name;
        else
          state = c == ';' ? disposition_state::before_name : disposition_state::skip;
        break;
      case disposition_state::after_name:
        if (c == '=')
          state = disposition_state::before_value;
        else if (!c_isblank(c))
          state = c == ';' ? disposition_state::before_name : disposition_state::skip;
        break;
      case disposition_state::before_value:
        if (c_isblank(c))
          break;
        text.clear();
        if (c == '"') {
          state = disposition_state::quoted_value;
        } else if (c == ';') {
          finish();
          state = disposition_state::before_name;
        } else {
          text += c;
          state = disposition_state::token_value;
        }
        break;
      case disposition_state::token_value:
        if (c != ';' && !c_isblank(c)) {
          text += c;
          break;
        }
        finish();
        if (c == ';')
          state = disposition_state::before_name;
        break;
      case disposition_state::quoted_value:
        if (c == '\\')
          state = disposition_state::quoted_escape;
        else if (c == '"')
          finish();
        else
          text += c;
        break;
      case disposition_state::quoted_escape:
        text += c;
        state = disposition_state::quoted_value;
        break;
    }
  }
  // A value the line ends in is complete; an unclosed quoted string is
  // taken up to the end of the line, as the servers that send one mean it.
  if (state == disposition_state::before_value || state == disposition_state::token_value ||
      state == disposition_state::quoted_value || state == disposition_state::quoted_escape)
    finish();
  return params;
}

int hex_digit(char c) { return c_isdigit(c) ? c - '0' : c_tolower(c) - 'a' + 10; }

// The text of an RFC 8187 ext-value in UTF-8: "charset'language'%xx...",
// for the charsets UTF-8 and ISO-8859-1; none for any other, or a bad escape.
std::optional<std::string> decode_ext_value(std::string_view value) {
  size_t first = value.find('\'');
  if (first == std::string_view::npos)
    return std::nullopt;
  size_t second = value.find('\'', first + 1);
  if (second == std::string_view::npos)
    return std::nullopt;
  std::string_view charset = value.substr(0, first);
  bool latin1 = c_strcaseeq(charset, "ISO-8859-1");
  if (!latin1 && !c_strcaseeq(charset, "UTF-8"))
    return std::nullopt;
  std::string out;
  std::string_view chars = value.substr(second + 1);
  for (size_t i = 0; i < chars.size(); ++i) {
    unsigned char byte = static_cast<unsigned char>(chars[i]);
    if (byte == '%') {
      if (i + 2 >= chars.size() || !c_isxdigit(chars[i + 1]) || !c_isxdigit(chars[i + 2]))
        return std::nullopt;
      byte = static_cast<unsigned char>(hex_digit(chars[i + 1]) * 16 + hex_digit(chars[i + 2]));
      i += 2;
    }
    if (latin1 && byte >= 0x80) {
      out += static_cast<char>(0xc0 | (byte >> 6));
      out += static_cast<char>(0x80 | (byte & 0x3f));
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> parse_content_disposition(std::string_view value) {
  disposition_params params = scan_disposition(value);
  if (params.filename_ext)
    if (std::optional<std::string> decoded = decode_ext_value(*params.filename_ext))
      return decoded;
  return params.filename;
}

std::string compose_http_request(const http_request_parts &parts) {
  std::string request;
  request.reserve(256 + parts.target.size() + (parts.user_header ? parts.user_header->size() : 0));
  request += parts.head_only ? "HEAD" : "GET";
  request += ' ';
  request += single_line(parts.target);
  request += " HTTP/1.0\r\nUser-Agent: ";
  request += single_line(parts.user_agent);
  request += "\r\nHost: ";
  request += single_line(parts.host);
  if (parts.port != parts.default_port)
    request += ":" + std::to_string(parts.port);
  request += "\r\nAccept: */*\r\n";
  if (parts.accept_encoding)
    request += std::string("Accept-Encoding: ") + ACCEPTED_CODINGS + "\r\n";
  if (parts.keep_alive)
    request += "Connection: Keep-Alive\r\n";
  if (parts.referer)
    request += "Referer: " + single_line(*parts.referer) + "\r\n";
  if (parts.cookie_line)
    request += *parts.cookie_line;
  if (parts.authorization_line)
    request += *parts.authorization_line;
  if (parts.proxy_authorization_line)
    request += *parts.proxy_authorization_line;
  if (parts.restart_at != 0)
    request += "Range: bytes=" + std::to_string(parts.restart_at) + "-\r\n";
  if (parts.no_cache)
    request += "Pragma: no-cache\r\n";
  if (parts.user_header)
    request += *parts.user_header;
  request += "\r\n";
  return request;
}

std::string compose_connect_request(std::string_view host, int port, std::string_view user_agent,
                                    const std::optional<std::string> &proxy_authorization_line) {
  std::string name = single_line(host);
  // An IPv6 literal keeps its brackets, or its last group would read as the port.
  in6_addr v6{};
  if (inet_pton(AF_INET6, name.c_str(), &v6) == 1)
    name = "[" + name + "]";
  std::string authority = name + ":" + std::to_string(port);
  std::string request = "CONNECT " + authority + " HTTP/1.0\r\nUser-Agent: " +
                        single_line(user_agent) + "\r\nHost: " + authority + "\r\n";
  if (proxy_authorization_line)
    request += *proxy_authorization_line;
  request += "\r\n";
  return request;
}

int parse_http_status_line(std::string_view line, std::string_view &reason) {
  reason = {};
  if (line.substr(0, 5) != "HTTP/")
    return -1;
  size_t pos = 5;

  // Only the sign of the major version matters (0.9 is refused), so its
  // digits are checked rather than accumulated.
  bool major_positive = false;
  size_t start = pos;
  for (; pos < line.size() && c_isdigit(line[pos]); ++pos)
    major_positive |= line[pos] != '0';
  if (pos == start || !major_positive || pos >= line.size() || line[pos] != '.')
    return -1;
  start = ++pos;
  while (pos < line.size() && c_isdigit(line[pos]))
    ++pos;
  if (pos == start || pos >= line.size() || line[pos] != ' ')
    return -1;
  ++pos;

  if (line.size() - pos < 3 || !c_isdigit(line[pos]) || !c_isdigit(line[pos + 1]) ||
      !c_isdigit(line[pos + 2]))
    return -1;
  int code = 100 * (line[pos] - '0') + 10 * (line[pos + 1] - '0') + (line[pos + 2] - '0');
  pos += 3;
  if (pos == line.size()) {
    reason = line.substr(pos);
    return code;
  }
  if (line[pos] != ' ')
    return -1;
  reason = line.substr(pos + 1);
  return code;
}

bool http_version_1_1_or_later(std::string_view line) {
  std::string_view reason;
  if (parse_http_status_line(line, reason) == -1)
    return false;
  std::string_view version = line.substr(5);
  // Versions are small numbers; anything that does not fit is surely later.
  const int64_t ceiling = 1000000;
  std::optional<int64_t> major = read_decimal(version, ceiling);
  if (!major)
    return true;
  if (*major != 1)
    return *major > 1;
  version.remove_prefix(1);
  std::optional<int64_t> minor = read_decimal(version, ceiling);
  return !minor || *minor >= 1;
}

int http_process_range(std::string_view value, http_content_range &range) {
  // A length that wrapped would look like a small or negative size and
  // corrupt the resume arithmetic, so every number must fit.
  const int64_t max = std::numeric_limits<int64_t>::max();
  std::string_view rest = value;
  if (c_startswith_nocase(rest, "bytes")) {
    rest.remove_prefix(5);
    if (!rest.empty() && rest.front() == ':')
      rest.remove_prefix(1);
    rest.remove_prefix(skip_class(rest, 0, c_islws));
    if (rest.empty())
      return 0;
  }
  std::optional<int64_t> first = read_decimal(rest, max);
  if (!first || rest.size() < 2 || rest[0] != '-' || !c_isdigit(rest[1]))
    return 0;
  rest.remove_prefix(1);
  std::optional<int64_t> last = read_decimal(rest, max);
  if (!last || rest.size() < 2 || rest[0] != '/' || !c_isdigit(rest[1]))
    return 0;
  rest.remove_prefix(1);
  std::optional<int64_t> length = read_decimal(rest, max);
  if (!length)
    return 0;
  range = {*first, *last, *length};
  return 1;
}

int http_process_unsatisfied_range(std::string_view value, int64_t &length) {
  std::string_view rest = value;
  if (!c_startswith_nocase(rest, "bytes"))
    return 0;
  rest.remove_prefix(5);
  rest.remove_prefix(skip_class(rest, 0, c_islws));
  if (rest.substr(0, 2) != "*/")
    return 0;
  rest.remove_prefix(2);
  std::optional<int64_t> total = read_decimal(rest, std::numeric_limits<int64_t>::max());
  if (!total || !trim_trailing(rest, c_isspace).empty())
    return 0;
  length = *total;
  return 1;
}

int http_process_type(std::string_view value, std::optional<std::string> &type) {
  type = std::string(trim_trailing(value.substr(0, value.find(';')), c_isspace));
  return 1;
}

int http_process_none(std::string_view value, int &none_seen) {
  none_seen = value.find("none") != std::string_view::npos;
  return 1;
}

int http_process_connection_close(std::string_view value, int &close) {
  if (c_strcaseeq(value, "close"))
    close = 1;
  return 0;
}

int http_process_connection(std::string_view value, int &keep_alive) {
  if (c_strcaseeq(value, "Keep-Alive"))
    keep_alive = 1;
  return 1;
}

namespace {

// What may follow an accepted date: nothing, "GMT", or a numeric zone.  The
// zone is not evaluated; every date is taken as UTC.
bool acceptable_date_tail(std::string_view rest) {
  while (!rest.empty() && c_isspace(rest[0]))
    rest.remove_prefix(1);
  if (rest.empty() || rest.substr(0, 3) == "GMT")
    return true;
  return (rest[0] == '+' || rest[0] == '-') && rest.size() > 1 && c_isdigit(rest[1]);
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar; a day
// past the month's end runs on into the next month, as timegm lets it.
int64_t days_from_civil(int64_t year, int month, int day) {
  year -= month <= 2;
  int64_t era = (year >= 0 ? year : year - 399) / 400;
  int64_t year_of_era = year - era * 400;
  int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

// The value of the two (or four) digits at text[at]; -1 when one is no digit.
int digits_at(std::string_view text, size_t at, size_t count) {
  int value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (!c_isdigit(text[i]))
      return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// The spelling servers send, "Sun, 06 Nov 1994 08:49:37 GMT", read without
// strptime, whose locale-aware matching of names costs more than the rest of
// a response's head; anything else (other case, one-digit day, a leap
// second) is left to strptime.
std::optional<int64_t> fixed_http_date(std::string_view text) {
  static constexpr std::string_view weekdays = "SunMonTueWedThuFriSat";
  static constexpr std::string_view months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  if (text.size() < 25 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':')
    return std::nullopt;
  size_t weekday = weekdays.find(text.substr(0, 3));
  size_t month = months.find(text.substr(8, 3));
  if (weekday == std::string_view::npos || weekday % 3 != 0 || month == std::string_view::npos || month % 3 != 0)
    return std::nullopt;
  int day = digits_at(text, 5, 2), year = digits_at(text, 12, 4);
  int hour = digits_at(text, 17, 2), minute = digits_at(text, 20, 2), second = digits_at(text, 23, 2);
  if (day < 1 || day > 31 || year < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
      second > 59 || !acceptable_date_tail(text.substr(25)))
    return std::nullopt;
  return days_from_civil(year, int(month / 3) + 1, day) * 86400 + hour * 3600 + minute * 60 + second;
}

}  // namespace

std::optional<int64_t> http_retry_after(std::string_view value, int64_t now) {
  size_t start = skip_class(value, 0, c_islws);
  value.remove_prefix(std::min(start, value.size()));
  while (!value.empty() && c_islws(value.back()))
    value.remove_suffix(1);
  if (!value.empty() && c_isdigit(value[0])) {
    int64_t seconds = 0;
    for (char c : value) {
      if (!c_isdigit(c))
        return std::nullopt;
      if (seconds > (MAX_RETRY_AFTER_VALUE - (c - '0')) / 10)
        seconds = MAX_RETRY_AFTER_VALUE;
      else
        seconds = seconds * 10 + (c - '0');
    }
    return seconds;
  }
  std::optional<int64_t> when = http_atotm(value);
  if (!when)
    return std::nullopt;
  if (*when <= now)
    return 0;
  return std::min(*when - now, MAX_RETRY_AFTER_VALUE);
}

std::optional<int64_t> http_atotm(std::string_view text) {
  static const char *const formats[] = {
      "%a, %d %b %Y %T",  // RFC 1123
      "%A, %d-%b-%y %T",  // RFC 850
      "%a, %d-%b-%Y %T",  // RFC 850 with a four-digit year
      "%a %b %d %T %Y",   // asctime
  };
  text = text.substr(0, text.find('\0'));
  if (std::optional<int64_t> when = fixed_http_date(text))
    return when;
  std::string copy(text);
  struct tm broken {};
  broken.tm_isdst = 0;
  for (const char *format : formats) {
    const char *rest = strptime(copy.c_str(), format, &broken);
    if (rest == nullptr || !acceptable_date_tail(rest))
      continue;
    broken.tm_isdst = 0;
    return int64_t(timegm(&broken));
  }
  return std::nullopt;
}
