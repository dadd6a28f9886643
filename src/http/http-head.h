// The texts of an HTTP/1.0 head: the request laid out byte for byte, and the
// parsers of the status line and of the header values the exchange reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The first byte, last byte and entity length of a Content-Range value.
struct http_content_range {
  int64_t first_byte = -1;
  int64_t last_byte = -1;
  int64_t entity_length = -1;
};

// The parts of one request, already decided; compose_http_request lays them
// out.  Absent optional lines are std::nullopt.
struct http_request_parts {
  bool head_only = false;                         // "HEAD" instead of "GET"
  std::string target;                             // request target: full URL via a proxy, else the path
  std::string user_agent;                         // the User-Agent value
  std::string host;                               // the origin host (never the proxy's)
  int port = 80;                                  // the origin port
  int default_port = 80;                          // the scheme's default port; Host omits a port equal to it
  bool keep_alive = false;                        // offer "Connection: Keep-Alive"
  std::optional<std::string> referer;             // Referer value
  std::optional<std::string> cookie_line;         // complete Cookie header line(s), ending CR LF
  std::optional<std::string> authorization_line;  // complete Authorization line, ending CR LF
  std::optional<std::string> proxy_authorization_line; // complete Proxy-Authorization line
  int64_t restart_at = 0;                         // Range start; 0 means no Range line
  bool no_cache = false;                          // "Pragma: no-cache"
  bool accept_encoding = false;                   // offer the codings the decoder reads
  std::optional<std::string> user_header;         // extra lines, each ending CR LF
};

// The request text, byte for byte, ending with the empty line.  CR and LF are
// dropped from the single-line values so that no value can add a header.
std::string compose_http_request(const http_request_parts &parts);

// "CONNECT host:port HTTP/1.0" with User-Agent, Host (host:port, an IPv6
// literal in brackets) and the given Proxy-Authorization line (complete,
// ending CR LF), then the empty line.  CR and LF are dropped from the host
// and the agent.
std::string compose_connect_request(std::string_view host, int port, std::string_view user_agent,
                                    const std::optional<std::string> &proxy_authorization_line);

// Status code 0..999 of an "HTTP/x.y nnn reason" line, or -1 when malformed.
// reason is set to the reason phrase (a view into line), empty when absent.
int parse_http_status_line(std::string_view line, std::string_view &reason);
// True when a well-formed status line names HTTP/1.1 or later: such a
// connection persists unless the server says "Connection: close", so the
// body ends at its Content-Length rather than at the end of the connection.
bool http_version_1_1_or_later(std::string_view line);

// Content-Range processor: 1 and range filled for "bytes a-b/c" (the word,
// an optional colon and blanks first); 0 when malformed or a number does not
// fit in 64 bits (the header then counts as absent).
int http_process_range(std::string_view value, http_content_range &range);
// Content-Range processor for a refused range, "bytes */c" (as the 416
// answer gives it): 1 and length = c; 0 for anything else.
int http_process_unsatisfied_range(std::string_view value, int64_t &length);

// Content-Type processor: stores the media type (up to ";", trailing white
// space removed); returns 1.
int http_process_type(std::string_view value, std::optional<std::string> &type);

// Accept-Ranges processor: none_seen = 1 when the value contains "none",
// else 0; returns 1.
int http_process_none(std::string_view value, int &none_seen);

// Connection processor: keep_alive = 1 when the value is "Keep-Alive" in any
// case, otherwise untouched; returns 1.
int http_process_connection(std::string_view value, int &keep_alive);
// Connection processor: close = 1 when the value is "close" in any case,
// otherwise untouched; returns 0 so that the header stays on offer.
int http_process_connection_close(std::string_view value, int &close);

// The file name a Content-Disposition value offers, as the server wrote it
// (not yet fit for a local name): the filename* parameter (RFC 8187, in
// UTF-8 or ISO-8859-1, returned as UTF-8) when it reads, else the filename
// parameter (a token or a quoted string, RFC 6266); the first of each name
// counts.  None when there is neither; the name may be empty.
std::optional<std::string> parse_content_disposition(std::string_view value);

// Seconds since the epoch (UTC) of an HTTP date in RFC 1123, RFC 850 (two- or
// four-digit year) or asctime form; none when the text is not such a date.
std::optional<int64_t> http_atotm(std::string_view text);

// The seconds a Retry-After value asks to wait, counted from now (seconds
// since the epoch): delay-seconds, or an HTTP date (0 once it has passed).
// Values past MAX_RETRY_AFTER_VALUE read as that; none when the value is
// neither form.
constexpr int64_t MAX_RETRY_AFTER_VALUE = int64_t(1) << 40;
std::optional<int64_t> http_retry_after(std::string_view value, int64_t now);
