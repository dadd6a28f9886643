// URLs: the parsed record, the scheme table, escaping, relative resolution,
// and the local file names that retrieved URLs are stored under.
//
// Character tests and case folding here are plain ASCII, independent of the
// locale.  Hexadecimal digits this module writes are upper case.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

// Supported schemes, in the order of the scheme table.
enum scheme_t {
  SCHEME_HTTP = 0,
  SCHEME_HTTPS = 1,
  SCHEME_FTP = 2,
  SCHEME_INVALID = 3,  // no scheme, an unrecognised one, or a disabled one
};

// A parsed URL.  Made by url_parse; a plain value that owns all its texts.
// `path` is escaped and `dir`/`file` are its decoded halves; url_set_dir and
// url_set_file keep `path` and `url` in step with them.
struct url {
  std::string url;                      // canonical text; never holds the fragment
  scheme_t scheme = SCHEME_INVALID;     // never SCHEME_INVALID once parsed
  std::string host;                     // lower-cased, never empty; an IPv6 literal without its
                                        // brackets; a Unicode name in its IDNA ASCII form
  int port = 0;                         // explicit port (1..65535 or 0), else the scheme's default
  std::string path;                     // without its leading "/", escaped, simplified; may be empty;
                                        // a ";" in a segment before the last is part of it
  std::optional<std::string> params;    // after the last segment's first ";" up to "?" or "#";
                                        // empty for a bare ";"
  std::optional<std::string> query;     // after "?" up to "#"
  std::optional<std::string> fragment;  // after "#"
  std::string dir;                      // decoded `path` before its last "/", or empty
  std::string file;                     // decoded `path` after its last "/", possibly empty
  std::optional<std::string> user;      // as written, escapes not decoded
  std::optional<std::string> passwd;    // as written; empty after a bare ":"; never without `user`
};

// Parse error codes; url_error gives their texts.
enum url_parse_error {
  PARSE_OK = 0,
  PARSE_UNSUPPORTED_SCHEME = 1,
  PARSE_EMPTY_HOST = 2,
  PARSE_BAD_PORT = 3,
  PARSE_BAD_USER = 4,
  PARSE_BAD_IPV6 = 5,       // a bracketed host that is not an IPv6 address
  PARSE_BAD_HOST_NAME = 6,  // a Unicode host name with no IDNA form
};

// Character classes of URL bytes (bits of urlchr_table).
enum {
  URLCHR_RESERVED = 1,
  URLCHR_UNSAFE = 2,
};
extern const std::array<unsigned char, 256> urlchr_table;

// True when byte c has any of the class bits in mask.
inline bool urlchr_test(unsigned char c, int mask) { return (urlchr_table[c] & mask) != 0; }

// The scheme whose leading string starts the text (any case); SCHEME_INVALID
// when none does or that scheme is disabled.
scheme_t url_scheme(std::string_view text);
// True when the text starts with zero or more of [A-Za-z0-9+-] and then ":".
bool url_has_scheme(std::string_view text);
// The scheme's default port (-1 for SCHEME_INVALID).
int scheme_default_port(scheme_t scheme);
// Makes URLs of the scheme fail to parse with "Unsupported scheme" from now on.
void scheme_disable(scheme_t scheme);

// The full URL for the shorthands host[:port][/path] (http) and host:dir
// (ftp); none when the text already has a scheme or has an empty host part.
std::optional<std::string> rewrite_shorthand_url(std::string_view text);

// The parsed record, or none with the error code stored in *error (when given).
std::optional<url> url_parse(std::string_view text, int *error = nullptr);
// The same into an existing record, whose strings keep their storage, so
// that parsing many URLs into one record allocates next to nothing.  False
// with the error code in *error (when given); u is then unspecified.  text
// must not lie in u's own strings.
bool url_parse_into(std::string_view text, url &u, int *error = nullptr);
// The fixed text of a parse error code (0..6).
const char *url_error(int code);
// The URL as text, without fragment; the password shows as "*password*"
// when hide_password is set.
std::string url_string(const url &u, bool hide_password);
// A URL text as the log shows it: its canonical text with the password
// masked, or the text itself when it does not parse.
std::string url_text_shown(const std::string &url_text);
// The host as a URL or a Host header writes it: an IPv6 literal in brackets.
std::string url_host_text(const std::string &host);
// "/" + path, then ";" + params and "?" + query where present: a request target.
std::string url_full_path(const url &u);
// Replaces the decoded directory and rebuilds `path` and `url`.
void url_set_dir(url &u, std::string_view dir);
// Replaces the decoded file and rebuilds `path` and `url`.
void url_set_file(url &u, std::string_view file);
// Releases a record before its owner goes out of scope.
void url_free(std::optional<url> &u);

// Makes a URL text safe to send without changing its meaning: escapes unsafe
// bytes and lone "%", unescapes needless escapes.  None when nothing changes.
std::optional<std::string> reencode_string(std::string_view text);
// Every unsafe byte escaped; none when no byte is unsafe.
std::optional<std::string> encode_string_maybe(std::string_view text);
// Every unsafe byte escaped; always a new text.
std::string encode_string(std::string_view text);
// Replaces each "%" and two hex digits by its byte, in place; never lengthens.
void decode_string(std::string &text);
// A user name or password as a URL carries it (escaped, "%40" for "@") with
// its escapes decoded, since the server must see the characters themselves;
// none stays none.
std::optional<std::string> decoded_credential(const std::optional<std::string> &escaped);

// The link resolved against the base URL text; always a new text.  The
// link is first cleaned as browsers clean it: control bytes and spaces
// around it and TAB, LF and CR inside it dropped, and a backslash read as "/"
// before the query of an http(s) link.  A link "//host/..." takes the
// base's scheme; one naming the base's scheme without "//" ("http:x") is
// relative to the base.
std::string uri_merge(std::string_view base, std::string_view link);
// A base URL text with what merging needs of it found once, for the many
// links of one document.  Lengths are prefixes of text.
struct merge_base {
  std::string_view text;           // the base URL text; must outlive the record
  size_t scheme_length = 0;        // "scheme:" at its start; 0 when it has none
  scheme_t scheme = SCHEME_INVALID;  // that scheme when supported
  size_t before_query = 0;         // up to its first "?" or "#"
  size_t before_fragment = 0;      // up to its first "#"
  size_t root = 0;                 // "scheme://authority" kept before a link "/x";
                                   // npos when the base has none and the link stands alone
  size_t directory = 0;            // kept before a relative link
  bool slash_after_directory = false;  // a "/" joins the directory and a relative link
};
merge_base uri_merge_base(std::string_view base);
// uri_merge written over out, reusing its storage; out must hold neither
// the base text nor link.  A link that needs no cleaning is not copied.
void uri_merge_into(std::string &out, const merge_base &base, std::string_view link);
// Removes "." and ".." components from a URL path (given without its first
// "/"), in place, as a browser does; an empty component ("a//b") is a
// component like any other.  True when anything was removed.
bool path_simplify(std::string &path);

// The local file name for a URL under the current settings (dirstruct,
// addhostdir, cutdirs, dirprefix, noclobber, alwaysrest, timestamping,
// convertlinks).  Every mode decodes the URL's directories and file alike
// and escapes ("%" and two hexadecimal digits) only what a name must not
// hold as it is: a "/" that came from decoding, the control bytes 0x00 to
// 0x1F and 0x7F, and the UTF-8 form of U+0080 to U+009F.  Whatever the URL
// holds, the name stays inside `dirprefix` (or the current directory): no
// ".." or "." component, no leading "/", no control byte.  With
// convertlinks, a URL with a query whose file has an extension other than a
// page's (htm, html, xhtml, shtml, php, asp, aspx, jsp, cfm, cgi, pl) is
// named with "." and that extension after its query: site.css?v=7 gives
// site.css?v=7.css, so that a browser opening the copy types it as the
// server did.
std::string url_filename(const url &u);
// The name url_filename starts from, before any ".N" suffix makes it unique:
// what every retrieval writing the URL's document shares.
std::string url_base_filename(const url &u);
// True when a local name is one url_filename gave a document that is not a
// page for its query: its "?" is part of the file's name and must be
// escaped in a link to it.
bool requisite_query_name_p(std::string_view name);
// The local name of a document of u that its server offered to call
// `offered` (a Content-Disposition file name): the offered name's last
// component ("/" and "\\" both separate), without leading dots, stands in
// for u's file and query, and the name is made as url_filename makes it,
// short of the unique-name rule.  None when no usable name remains.
std::optional<std::string> offered_filename(const url &u, std::string_view offered);
// Keeps `backups` numbered copies: name.(i-1) → name.i, then name → name.1.
// Does nothing when the name exists and is not a regular file.
void rotate_backups(const std::string &name);
