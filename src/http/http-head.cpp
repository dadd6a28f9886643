#include "http/http-head.h"

#include <ctime>
#include <limits>

#include "core/ascii.h"
#include "core/parse.h"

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

}  // namespace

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
  std::string authority = single_line(host) + ":" + std::to_string(port);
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
bool acceptable_date_tail(const char *rest) {
  while (c_isspace(*rest))
    ++rest;
  if (*rest == '\0')
    return true;
  if (std::string_view(rest).substr(0, 3) == "GMT")
    return true;
  return (*rest == '+' || *rest == '-') && c_isdigit(rest[1]);
}

}  // namespace

std::optional<int64_t> http_atotm(std::string_view text) {
  static const char *const formats[] = {
      "%a, %d %b %Y %T",  // RFC 1123
      "%A, %d-%b-%y %T",  // RFC 850
      "%a, %d-%b-%Y %T",  // RFC 850 with a four-digit year
      "%a %b %d %T %Y",   // asctime
  };
  std::string copy(text.substr(0, text.find('\0')));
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
