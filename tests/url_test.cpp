#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/settings.h"
#include "core/options.h"
#include "test_util.h"
#include "url/url.h"

namespace {

const std::optional<std::string> none;

// ---------------------------------------------------------------- schemes

TEST(UrlScheme, LeadingStringsIgnoreCaseAndNeedTheWholePrefix) {
  struct row {
    const char *text;
    scheme_t scheme;
  };
  const std::vector<row> rows = {
      {"http://h/", SCHEME_HTTP},   {"HTTP://h/", SCHEME_HTTP},   {"https://h", SCHEME_HTTPS},
      {"FtP://h", SCHEME_FTP},      {"http:/x", SCHEME_INVALID},  {"mailto:x", SCHEME_INVALID},
      {"", SCHEME_INVALID},         {"h/x", SCHEME_INVALID},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(url_scheme(r.text), r.scheme);
  }
}

TEST(UrlScheme, HasSchemeAcceptsLettersDigitsPlusMinusBeforeColon) {
  struct row {
    const char *text;
    bool has;
  };
  const std::vector<row> rows = {
      {"http://x", true}, {"svn+ssh:x", true}, {"srv:8080", true}, {":x", true},
      {"a.b:8080", false}, {"/x:y", false},    {"abc", false},     {"", false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(url_has_scheme(r.text), r.has);
  }
}

TEST(UrlScheme, DefaultPortsFollowTheTable) {
  EXPECT_EQ(scheme_default_port(SCHEME_HTTP), 80);
  EXPECT_EQ(scheme_default_port(SCHEME_HTTPS), 443);
  EXPECT_EQ(scheme_default_port(SCHEME_FTP), 21);
}

TEST(UrlCharClasses, ReservedAndUnsafeSets) {
  for (unsigned char c : std::string("&+/;=?"))
    EXPECT_EQ(urlchr_table[c], URLCHR_RESERVED) << c;
  for (unsigned char c : std::string("#:@"))
    EXPECT_EQ(urlchr_table[c], URLCHR_RESERVED | URLCHR_UNSAFE) << c;
  for (unsigned char c : std::string(" \"%<>[\\]^`{|}~\x7F\x80\xFF\x01"))
    EXPECT_EQ(urlchr_table[c], URLCHR_UNSAFE) << int(c);
  EXPECT_EQ(urlchr_table[0], URLCHR_UNSAFE);
  for (unsigned char c : std::string("aZ09!$'()*,-._"))
    EXPECT_EQ(urlchr_table[c], 0) << c;
}

// ---------------------------------------------------------------- shorthands

TEST(RewriteShorthand, Table) {
  struct row {
    const char *text;
    std::optional<std::string> result;
  };
  const std::vector<row> rows = {
      {"a.b", "http://a.b"},
      {"a.b/x/y", "http://a.b/x/y"},
      {"a.b:8080/x", "http://a.b:8080/x"},
      {"a.b:8080", "http://a.b:8080"},
      {"a.b:pub/f", "ftp://a.b/pub/f"},
      {"a.b:/pub", "ftp://a.b//pub"},
      {"a.b:", "ftp://a.b/"},
      {"a.b:80x", "ftp://a.b/80x"},
      {"srv:8080", none},
      {"/x", none},
      {"http://a.b/", none},
      {"[::1]:8080/x", "http://[::1]:8080/x"},
      {"[::1]/x", "http://[::1]/x"},
      {"[::1]:pub/f", "ftp://[::1]/pub/f"},
      {"[::1", none},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(rewrite_shorthand_url(r.text), r.result);
  }
}

// ---------------------------------------------------------------- escaping

TEST(Escaping, ReencodeTable) {
  struct row {
    const char *text;
    std::optional<std::string> result;  // none: unchanged
  };
  const std::vector<row> rows = {
      {"a b", "a%20b"}, {"%41", "A"},     {"%2f", none},       {"100%", "100%25"},
      {"/~u/", "/%7Eu/"}, {"a#b", none},  {"%zz", "%25zz"},    {"%4", "%254"},
      {"%7e", none},    {"plain", none},  {"%2E%2e", ".."},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(reencode_string(r.text), r.result);
  }
  EXPECT_EQ(reencode_string(std::string("a\0b", 3)), "a%00b");
}

// Long texts are looked at several bytes at a time: a byte that matters is
// found wherever it stands in the text.
TEST(Escaping, AnUnsafeByteIsFoundAtEveryPosition) {
  const std::string plain = "ghijklmnopqrstuvwxyzGHIJKLMNOP";  // no hexadecimal digit
  EXPECT_EQ(reencode_string(plain), none);
  for (size_t at = 0; at <= plain.size(); at++) {
    SCOPED_TRACE(at);
    std::string text = plain;
    text.insert(at, " ");
    EXPECT_EQ(reencode_string(text), plain.substr(0, at) + "%20" + plain.substr(at));
    text[at] = '%';
    EXPECT_EQ(reencode_string(text), plain.substr(0, at) + "%25" + plain.substr(at));
  }
}

TEST(UrlParse, ADelimiterIsFoundAtEveryPosition) {
  const std::string path = "abcdefghijklmnopqrstuvwxyz";
  for (size_t at = 0; at <= path.size(); at++) {
    SCOPED_TRACE(at);
    for (char delimiter : {'?', ';', '#'}) {
      std::string text = "http://host/" + path.substr(0, at) + delimiter + path.substr(at);
      std::optional<url> u = url_parse(text);
      ASSERT_TRUE(u);
      EXPECT_EQ(u->path, path.substr(0, at));
      EXPECT_EQ(delimiter == '?' ? u->query : delimiter == ';' ? u->params : u->fragment, path.substr(at));
    }
    std::optional<url> u = url_parse("http://" + path.substr(0, at) + "h:81/x");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->host, path.substr(0, at) + "h");
    EXPECT_EQ(u->port, 81);
  }
}

TEST(Escaping, EncodeEscapesEveryUnsafeByteInUpperCase) {
  EXPECT_EQ(encode_string("a b#c:d@e%f~\xff"), "a%20b%23c%3Ad%40e%25f%7E%FF");
  EXPECT_EQ(encode_string("a/b?c"), "a/b?c");
  EXPECT_EQ(encode_string_maybe("a/b?c"), none);
  EXPECT_EQ(encode_string_maybe("u@h"), "u%40h");
}

TEST(Escaping, DecodeInPlaceLeavesLonePercent) {
  struct row {
    std::string text;
    std::string result;
  };
  const std::vector<row> rows = {
      {"a%20b", "a b"}, {"%2F%2f", "//"}, {"100%", "100%"}, {"%4", "%4"},
      {"%zz%41", "%zzA"}, {"%00", std::string(1, '\0')}, {"%252E", "%2E"},
  };
  for (row r : rows) {
    SCOPED_TRACE(r.text);
    decode_string(r.text);
    EXPECT_EQ(r.text, r.result);
  }
}

// ---------------------------------------------------------------- parsing

struct parse_row {
  const char *text;
  const char *error;  // nullptr when the parse succeeds
  const char *canonical;
  const char *host;
  int port;
  const char *path;
};

// Parses r.text and checks it against the row: the error message for a
// failing row, else the canonical text and the parts. Returns the parsed
// record when the row parsed as expected.
static std::optional<url> expect_parse_row(const parse_row &r) {
  int error = -1;
  std::optional<url> u = url_parse(r.text, &error);
  if (r.error) {
    EXPECT_FALSE(u);
    EXPECT_STREQ(url_error(error), r.error);
    return std::nullopt;
  }
  EXPECT_TRUE(u);
  if (!u) return std::nullopt;
  EXPECT_EQ(error, PARSE_OK);
  EXPECT_EQ(u->url, r.canonical);
  EXPECT_EQ(u->host, r.host);
  EXPECT_EQ(u->port, r.port);
  EXPECT_EQ(u->path, r.path);
  return u;
}

TEST(UrlParse, EdgeCaseTable) {
  const std::vector<parse_row> rows = {
      {"HTTP://SRV/a", nullptr, "http://srv/a", "srv", 80, "a"},
      {"HTTP://srv/a", nullptr, "HTTP://srv/a", "srv", 80, "a"},
      {"http://srv", nullptr, "http://srv/", "srv", 80, ""},
      {"http://srv?x", nullptr, "http://srv/?x", "srv", 80, ""},
      {"http://srv/a#top", nullptr, "http://srv/a", "srv", 80, "a"},
      {"http://srv:8080/", nullptr, "http://srv:8080/", "srv", 8080, ""},
      {"http://srv:80/", nullptr, "http://srv/", "srv", 80, ""},
      {"http://srv:80/a", nullptr, "http://srv:80/a", "srv", 80, "a"},
      {"http://srv:65535/a", nullptr, "http://srv:65535/a", "srv", 65535, "a"},
      {"https://srv/", nullptr, "https://srv/", "srv", 443, ""},
      {"ftp://srv/pub/f", nullptr, "ftp://srv/pub/f", "srv", 21, "pub/f"},
      {"http://srv/a b", nullptr, "http://srv/a%20b", "srv", 80, "a%20b"},
      {"http://srv/%41", nullptr, "http://srv/A", "srv", 80, "A"},
      {"http://srv/~u/", nullptr, "http://srv/%7Eu/", "srv", 80, "%7Eu/"},
      {"http://srv/a/./b/../c", nullptr, "http://srv/a/c", "srv", 80, "a/c"},
      // A rebuilt text: taken from the text when scheme, host and port stand
      // as they would be written, else written anew.
      {"HTTP://srv/a/../b#f", nullptr, "http://srv/b", "srv", 80, "b"},
      {"http://srv:80/a#f", nullptr, "http://srv/a", "srv", 80, "a"},
      {"http://srv:8080/x/../y;p?q=1#f", nullptr, "http://srv:8080/y;p?q=1", "srv", 8080, "y"},
      {"http://u:p@srv/x/./y#f", nullptr, "http://u:p@srv/x/y", "srv", 80, "x/y"},
      {"http://srv/x/..;p?q/../r#f", nullptr, "http://srv/x/..;p?q/../r", "srv", 80, "x/..;p"},
      {"http://srv#f", nullptr, "http://srv/", "srv", 80, ""},
      {"http://srv?q#f", nullptr, "http://srv/?q", "srv", 80, ""},
      {"http://srv//a/./b#f", nullptr, "http://srv//a/b", "srv", 80, "/a/b"},
      {"http://srv/.hidden/a#f", nullptr, "http://srv/.hidden/a", "srv", 80, ".hidden/a"},
      // Only the last segment has params; empty segments are kept; no user in a fragment.
      {"http://srv/a;x/../b", nullptr, "http://srv/b", "srv", 80, "b"},
      // A ";" right after the host reads as after "host/", as it is written back.
      {"http://srv;a/../b;p", nullptr, "http://srv/b;p", "srv", 80, "b"},
      {"http://srv;x/y", nullptr, "http://srv/;x/y", "srv", 80, ";x/y"},
      {"ftp://srv;type=a", nullptr, "ftp://srv/;type=a", "srv", 21, ""},
      {"http://srv/a;x/b;y;z?q", nullptr, "http://srv/a;x/b;y;z?q", "srv", 80, "a;x/b"},
      {"http://srv/a/.;x", nullptr, "http://srv/a/.;x", "srv", 80, "a/.;x"},
      {"http://srv//a/../b", nullptr, "http://srv//b", "srv", 80, "/b"},
      {"http://srv/a//b/", nullptr, "http://srv/a//b/", "srv", 80, "a//b/"},
      {"http://srv#@x/", nullptr, "http://srv/", "srv", 80, ""},
      {"http://u:p@ss@srv/a@b", nullptr, "http://u:p@ss@srv/a@b", "srv", 80, "a@b"},
      {"http://u@v;@srv:81?@x", nullptr, "http://u%40v;@srv:81/?@x", "srv", 81, ""},
      {"http://srv:/", "Bad port number", nullptr, nullptr, 0, nullptr},
      {"http://srv:8x/", "Bad port number", nullptr, nullptr, 0, nullptr},
      {"http://srv:65536/", "Bad port number", nullptr, nullptr, 0, nullptr},
      {"http://srv:99999999999999999999999/", "Bad port number", nullptr, nullptr, 0, nullptr},
      {"http://srv:4294967376/", "Bad port number", nullptr, nullptr, 0, nullptr},
      {"http://srv:-1/", "Bad port number", nullptr, nullptr, 0, nullptr},
      {"http:///a", "Empty host", nullptr, nullptr, 0, nullptr},
      {"http://:80/", "Empty host", nullptr, nullptr, 0, nullptr},
      {"http://:pw@srv/", "Invalid user name", nullptr, nullptr, 0, nullptr},
      {"http://@srv/", "Invalid user name", nullptr, nullptr, 0, nullptr},
      {"mailto:x", "Unsupported scheme", nullptr, nullptr, 0, nullptr},
      {"srv/a", "Unsupported scheme", nullptr, nullptr, 0, nullptr},
      // The order of the checks: port before user information.
      {"http://:pw@srv:x/", "Bad port number", nullptr, nullptr, 0, nullptr},
  };
  for (const parse_row &r : rows) {
    SCOPED_TRACE(r.text);
    expect_parse_row(r);
  }
}

// Literal IPv6 hosts are bracketed in the text and bare in the record;
// Unicode names take their IDNA ASCII form.
TEST(UrlParse, BracketedAndInternationalHosts) {
  const std::vector<parse_row> rows = {
      {"http://[::1]:8080/a", nullptr, "http://[::1]:8080/a", "::1", 8080, "a"},
      {"http://[::1]/", nullptr, "http://[::1]/", "::1", 80, ""},
      {"ftp://[2001:DB8::1]/pub", nullptr, "ftp://[2001:db8::1]/pub", "2001:db8::1", 21, "pub"},
      {"http://u:p@[::1]:81/?q", nullptr, "http://u:p@[::1]:81/?q", "::1", 81, ""},
      {"http://[::ffff:127.0.0.1]/", nullptr, "http://[::ffff:127.0.0.1]/", "::ffff:127.0.0.1", 80, ""},
      {"http://[::1]", nullptr, "http://[::1]/", "::1", 80, ""},
      {"http://[::1]#f", nullptr, "http://[::1]/", "::1", 80, ""},
      {"http://[::1/", "Invalid IPv6 numeric address", nullptr, nullptr, 0, nullptr},
      {"http://[]/", "Invalid IPv6 numeric address", nullptr, nullptr, 0, nullptr},
      {"http://[srv]/", "Invalid IPv6 numeric address", nullptr, nullptr, 0, nullptr},
      {"http://[1.2.3.4]/", "Invalid IPv6 numeric address", nullptr, nullptr, 0, nullptr},
      {"http://[::1]x/", "Invalid IPv6 numeric address", nullptr, nullptr, 0, nullptr},
      {"http://[::1]:x/", "Bad port number", nullptr, nullptr, 0, nullptr},
      {"http://b\xC3\xBC" "cher.example/a", nullptr, "http://xn--bcher-kva.example/a", "xn--bcher-kva.example", 80, "a"},
      {"http://B\xC3\x9C" "cher.example/", nullptr, "http://xn--bcher-kva.example/", "xn--bcher-kva.example", 80, ""},
      {"http://b%C3%BCcher.example/", nullptr, "http://xn--bcher-kva.example/", "xn--bcher-kva.example", 80, ""},
      {"http://\xE4\xBE\x8B\xE3\x81\x88.jp:8/", nullptr, "http://xn--r8jz45g.jp:8/", "xn--r8jz45g.jp", 8, ""},
      {"http://xn--bcher-kva.example/", nullptr, "http://xn--bcher-kva.example/", "xn--bcher-kva.example", 80, ""},
      {"http://\xFF\xFE.example/", "Invalid host name", nullptr, nullptr, 0, nullptr},
      {"http://\x15%00%FF\x14\xAD" "hs/", "Invalid host name", nullptr, nullptr, 0, nullptr},
      {"http://%01\xC3\xA9.example/", "Invalid host name", nullptr, nullptr, 0, nullptr},
      {"http://a\xE2\x80\x8E" "b.example/", "Invalid host name", nullptr, nullptr, 0, nullptr},
  };
  for (const parse_row &r : rows) {
    SCOPED_TRACE(r.text);
    std::optional<url> u = expect_parse_row(r);
    if (u) {
      EXPECT_EQ(url_parse(u->url)->host, u->host);
    }
  }
}

TEST(UriMerge, AbsolutePathOnBracketedHost) {
  EXPECT_EQ(uri_merge("http://[::1]:8080/a/b", "/c"), "http://[::1]:8080/c");
  EXPECT_EQ(uri_merge("http://[::1]:8080/a/b", "c"), "http://[::1]:8080/a/c");
  EXPECT_EQ(uri_merge("http://[::1]:8080", "c"), "http://[::1]:8080/c");
}

TEST(UrlParse, PartsAfterThePath) {
  std::optional<url> u = url_parse("http://srv/a/b;p=1?q=2#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->path, "a/b");
  EXPECT_EQ(u->params, "p=1");
  EXPECT_EQ(u->query, "q=2");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->url, "http://srv/a/b;p=1?q=2");
  EXPECT_EQ(url_full_path(*u), "/a/b;p=1?q=2");

  u = url_parse("http://srv/a;");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->params, "");
  EXPECT_EQ(u->query, none);
  EXPECT_EQ(url_full_path(*u), "/a;");
}

TEST(UrlParse, DirAndFileAreDecodedHalves) {
  struct row {
    const char *text;
    const char *dir;
    const char *file;
  };
  const std::vector<row> rows = {
      {"http://srv/~u/", "~u", ""},
      {"http://srv/a%20b/c%20d", "a b", "c d"},
      {"http://srv/f", "", "f"},
      {"http://srv", "", ""},
      {"http://srv/a/b/c.txt", "a/b", "c.txt"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.text);
    std::optional<url> u = url_parse(r.text);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->dir, r.dir);
    EXPECT_EQ(u->file, r.file);
  }
}

TEST(UrlParse, UserInformation) {
  struct row {
    const char *text;
    std::optional<std::string> user;
    std::optional<std::string> passwd;
    const char *shown;  // url_string with the password hidden
  };
  const std::vector<row> rows = {
      {"ftp://u:@srv/", "u", "", "ftp://u:*password*@srv/"},
      {"ftp://u:p:q@srv/", "u", "p:q", "ftp://u:*password*@srv/"},
      {"ftp://u@srv/", "u", none, "ftp://u@srv/"},
      {"ftp://u%41:p%40@srv/", "uA", "p%40", "ftp://uA:*password*@srv/"},
      {"ftp://srv/a@b", none, none, "ftp://srv/a@b"},
      // The last at-sign of the authority ends the user information.
      {"ftp://u:p@ss@srv/a@b", "u", "p@ss", "ftp://u:*password*@srv/a@b"},
      {"ftp://u@v@srv?@x", "u@v", none, "ftp://u%40v@srv/?@x"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.text);
    std::optional<url> u = url_parse(r.text);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->user, r.user);
    EXPECT_EQ(u->passwd, r.passwd);
    EXPECT_EQ(url_string(*u, true), r.shown);
  }
}

// A record parsed into again holds nothing of the URL before: every part
// that the new URL lacks is gone, every part it has is its own.
TEST(UrlParse, AReusedRecordEqualsAFreshParse) {
  const std::vector<std::string> texts = {
      "ftp://user:pw@srv:2121/pub/dir/file.txt;type=a?q=1#frag",
      "http://srv",
      "https://[::1]:8443/a%20b/c%2Fd/;p",
      "http://h/x/../very/long/directory/name/with/many/parts/file-name-that-is-long.html?k=v",
      "HTTP://Srv/a/./b#f",
      "http://u@h/",
      "mailto:x",
      "http://h:99999/",
      "http://h/d/",
  };
  auto fields = [](const url &u) {
    auto part = [](const std::optional<std::string> &p) { return p ? "<" + *p + ">" : std::string("none"); };
    return u.url + " " + std::to_string(u.scheme) + " " + u.host + " " + std::to_string(u.port) + " " + u.path +
           " " + part(u.params) + " " + part(u.query) + " " + part(u.fragment) + " " + u.dir + " " + u.file +
           " " + part(u.user) + " " + part(u.passwd);
  };
  for (const std::string &before : texts) {
    for (const std::string &text : texts) {
      SCOPED_TRACE(before + " then " + text);
      url reused;
      url_parse_into(before, reused);
      int fresh_error = -1, reused_error = -1;
      std::optional<url> fresh = url_parse(text, &fresh_error);
      bool parsed = url_parse_into(text, reused, &reused_error);
      EXPECT_EQ(parsed, fresh.has_value());
      EXPECT_EQ(reused_error, fresh_error);
      if (fresh && parsed) {
        EXPECT_EQ(fields(reused), fields(*fresh));
      }
    }
  }
}

TEST(UrlString, PasswordShownOnlyWhenNotHiddenAndPercentReescaped) {
  std::optional<url> u = url_parse("http://u%25r:p%23w@SRV:8080/x?q");
  ASSERT_TRUE(u);
  EXPECT_EQ(url_string(*u, true), "http://u%2525r:*password*@srv:8080/x?q");
  EXPECT_EQ(url_string(*u, false), "http://u%2525r:p%2523w@srv:8080/x?q");
  EXPECT_EQ(u->url, url_string(*u, false));
}

TEST(UrlParse, DisabledSchemeIsUnsupported) {
  // Runs in its own process: the table change lasts for the whole run.
  EXPECT_EXIT(
      {
        scheme_disable(SCHEME_HTTPS);
        int error = 0;
        bool parsed = url_parse("https://srv/", &error).has_value();
        std::exit(!parsed && error == PARSE_UNSUPPORTED_SCHEME && url_parse("http://srv/") ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(UrlParse, ErrorCodeOptional) {
  EXPECT_FALSE(url_parse("http:///"));
  EXPECT_STREQ(url_error(PARSE_OK), "No error");
}

TEST(UrlParse, MegabyteUrlsParse) {
  const size_t n = 1 << 20;
  std::string dots = "http://srv/";
  for (size_t i = 0; i < n; ++i)
    dots += "./";
  dots += "x";
  std::optional<url> u = url_parse(dots);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->path, "x");

  std::string climb = "http://srv/";
  for (size_t i = 0; i < n / 4; ++i)
    climb += "a/";
  for (size_t i = 0; i < n / 4; ++i)
    climb += "../";
  climb += std::string(n, ' ');
  u = url_parse(climb);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->path.size(), 3 * n);

  std::string user = "http://" + std::string(n, 'u') + "@" + std::string(n, 'H') + "/" + std::string(n, '%');
  u = url_parse(user);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, std::string(n, 'h'));
  EXPECT_EQ(u->path.size(), 3 * n);
}

TEST(UrlSetDirFile, PathAndUrlFollow) {
  std::optional<url> u = url_parse("ftp://u:p@srv/pub/f.txt");
  ASSERT_TRUE(u);
  url_set_dir(*u, "pub/sub dir");
  EXPECT_EQ(u->path, "pub/sub%20dir/f.txt");
  EXPECT_EQ(u->url, "ftp://u:p@srv/pub/sub%20dir/f.txt");
  url_set_file(*u, "");
  EXPECT_EQ(u->path, "pub/sub%20dir/");
  url_set_dir(*u, "");
  url_set_file(*u, "g");
  EXPECT_EQ(u->path, "g");
  EXPECT_EQ(u->url, "ftp://u:p@srv/g");
  std::optional<url> copy = u;
  url_free(copy);
  EXPECT_FALSE(copy);
}

// A name from a listing is the file's own: the URL made of it must parse
// back to that name and to no other.
TEST(UrlSetDirFile, ListedNamesEscapedSoTheUrlNamesThatFile) {
  struct row {
    const char *name, *file, *url;
  };
  const row rows[] = {
      {"blank", "a b.txt", "ftp://srv/d/a%20b.txt"},
      {"escape-like text", "a%20b.txt", "ftp://srv/d/a%2520b.txt"},
      {"escape of a plain letter", "pct%41.txt", "ftp://srv/d/pct%2541.txt"},
      {"lone percent", "100%", "ftp://srv/d/100%25"},
      {"fragment and query marks", "a#b?c", "ftp://srv/d/a%23b%3Fc"},
      {"params mark", "x;type=a", "ftp://srv/d/x%3Btype=a"},
      {"plain", "plain-1.0.tar.gz", "ftp://srv/d/plain-1.0.tar.gz"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::optional<url> u = url_parse("ftp://srv/d/x");
    ASSERT_TRUE(u);
    url_set_file(*u, r.file);
    EXPECT_EQ(u->url, r.url);
    std::optional<url> again = url_parse(u->url);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->file, r.file);
    EXPECT_FALSE(again->params || again->query);
  }
}

// ---------------------------------------------------------------- resolution

TEST(UriMerge, Table) {
  struct row {
    const char *base;
    const char *link;
    const char *result;
  };
  const std::vector<row> rows = {
      {"http://h/a/b.html", "c.html", "http://h/a/c.html"},
      {"http://h/a/b.html?x=1", "c.html", "http://h/a/c.html"},
      {"http://h/a/", "../d", "http://h/a/../d"},
      {"http://h", "c.html", "http://h/c.html"},
      {"http://h?x", "d", "http://h/d"},
      {"http://h/a/b", "/c", "http://h/c"},
      {"http://h:8080/a", "/c", "http://h:8080/c"},
      {"http://h/a/b?x#y", "?z", "http://h/a/b?z"},
      {"http://h/a/b?x#y", "#z", "http://h/a/b?x#z"},
      {"http://h/a/b", "", "http://h/a/b"},
      {"http://h/a/b", "ftp://g/f", "ftp://g/f"},
      {"http://h/a/b", "//g/f", "http://g/f"},
      {"/x/y", "/c", "/c"},
      {"abc", "d", "abc/d"},
      {"http://h", "/c", "http://h/c"},
      {"abc", "/c", "/c"},
      {"http://h/a;p?q", "?z", "http://h/a;p?z"},
      {"http://h/a;p/b", "c", "http://h/a;p/c"},
      {"http://h//a//b", "../c", "http://h//a//../c"},
      {"http://h//", "c", "http://h//c"},
      // Network paths take the base's scheme, and a browser's host after any number of slashes.
      {"https://h/a/b", "//g:8080/f?q", "https://g:8080/f?q"},
      {"https://h/a/b", "//u:p@g/f", "https://u:p@g/f"},
      {"https://h/a/b", "//[::1]:81/f", "https://[::1]:81/f"},
      {"https://h/a/b", "//", "https://"},
      {"https://h/a/b", "////g", "https://g"},
      {"ftp://h/a/b", "//g/f", "ftp://g/f"},
      {"/x/y", "//g/f", "//g/f"},
      // Cleaned as a browser cleans: the ends, then TAB, LF and CR inside.
      {"http://h/a/b", " \x01" "c\x7F\x1F ", "http://h/a/c\x7F"},
      {"http://h/a/b", "c\td\ne\rf", "http://h/a/cdef"},
      {"http://h/a/b", "ht\ttp://g/", "http://g/"},
      {"http://h/a/b", " \t\n ", "http://h/a/b"},
      {"http://h/a/b", "c d\x0C", "http://h/a/c d"},
      // A backslash is a slash before the query of an http(s) link only.
      {"http://h/a/b", "\\\\g\\f", "http://g/f"},
      {"http://h/a/b", "c\\d?e\\f#g\\h", "http://h/a/c/d?e\\f#g\\h"},
      {"http://h/a/b", "https:\\\\g\\f", "https://g/f"},
      {"ftp://h/a/b", "c\\d", "ftp://h/a/c\\d"},
      {"http://h/a/b", "ftp://g/c\\d", "ftp://g/c\\d"},
      {"ftp://h/a/b", "http:\\\\g\\f", "http://g/f"},
      {"http://h/a/b", "mailto:a\\b", "mailto:a\\b"},
      // The base's own scheme without "//" is relative to it; another takes a host.
      {"http://h/a/b", "http:c", "http://h/a/c"},
      {"http://h/a/b", "HTTP:/c", "http://h/c"},
      {"http://h/a/b?x", "http:?y", "http://h/a/b?y"},
      {"http://h/a/b", "http:", "http://h/a/b"},
      {"http://h/a/b", "https:g/f", "https://g/f"},
      {"http://h/a/b", "http:/\\g", "http://g"},
      {"ftp://h/a/b", "ftp:c", "ftp://h/a/c"},
      {"https://h/a/b", "http:/g", "http://g"},
      // A scheme starts with a letter and may hold dots.
      {"http://h/a/b", ":c", "http://h/a/:c"},
      {"http://h/a/b", "1a:c", "http://h/a/1a:c"},
      {"http://h/a/b", "a.b:c", "a.b:c"},
  };
  // Merging over a text that held a longer result leaves none of it behind.
  std::string reused(200, 'x');
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.base) + " + " + r.link);
    EXPECT_EQ(uri_merge(r.base, r.link), r.result);
    uri_merge_into(reused, uri_merge_base(r.base), r.link);
    EXPECT_EQ(reused, r.result);
  }
}

TEST(UriMerge, ParentLinkParsesToSimplifiedPath) {
  std::optional<url> u = url_parse(uri_merge("http://h/a/", "../d"));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->path, "d");
}

TEST(PathSimplify, Table) {
  struct row {
    const char *path;
    const char *result;
  };
  const std::vector<row> rows = {
      {"a/./b", "a/b"},   {"./a", "a"},     {"a/.", "a/"},      {"a/b/../c", "a/c"},
      {"a/b/..", "a/"},   {"a/..", ""},     {"../a", "a"},      {"a/../../b", "b"},
      {"a//b", "a//b"},   {"a//", "a//"},   {"/a", "/a"},       {"//a", "//a"},
      {".a/..b/c", ".a/..b/c"}, {"a/%2E%2E/b", "a/%2E%2E/b"}, {"", ""}, {"/", "/"},
      {"/../a", "a"},    {"a/b/c/../../d", "a/d"}, {"...", "..."}, {".", ""}, {"..", ""},
      {"/a/../..", ""},
      // Plain components before the first special one, which may reach back into them.
      {"a/b/.c", "a/b/.c"}, {"/a/b/../c", "/a/c"}, {"a/b//c/./d", "a/b//c/d"}, {"a/b/../../../c", "c"},
      {"a/b/..c/../d", "a/b/d"},
      // Empty components count: ".." takes one away like any other.
      {"a//../b", "a/b"}, {"a/..//b", "/b"}, {"/..", ""}, {"//a/../..", "/"}, {"a/./", "a/"},
      {"a/.././", ""}, {"a/b/./../c/.", "a/c/"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.path);
    std::string path = r.path;
    bool changed = path_simplify(path);
    EXPECT_EQ(path, r.result);
    EXPECT_EQ(changed, path != r.path);
  }
}

// ---------------------------------------------------------------- local names

// Runs each test in an empty directory of its own with default settings.
class LocalNames : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = opt;
    dir_ = make_temp_dir("url");
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
    writable_settings() = saved_;
  }
  static std::string name_of(const std::string &text) {
    std::optional<url> u = url_parse(text);
    EXPECT_TRUE(u) << text;
    return u ? url_filename(*u) : std::string();
  }

  options saved_;
  std::string dir_;
  std::filesystem::path old_cwd_;
};

struct naming_mode {
  const char *name;
  int dirstruct;
  int addhostdir;
  int cutdirs;
  const char *prefix;
};

const std::vector<naming_mode> modes = {
    {"flat", 0, 1, 0, "."},
    {"-x", 1, 1, 0, "."},
    {"-nH", 1, 0, 0, "."},
    {"-x --cut-dirs=2", 1, 1, 2, "."},
    {"-nH --cut-dirs=9", 1, 0, 9, "."},
    {"-P dl", 0, 1, 0, "dl"},
    {"-x -P dl/sub", 1, 1, 0, "dl/sub"},
    {"-nH -P /tmp/x", 1, 0, 0, "/tmp/x"},
};

void apply(const naming_mode &m) {
  writable_settings().dirstruct = m.dirstruct;
  writable_settings().addhostdir = m.addhostdir;
  writable_settings().cutdirs = m.cutdirs;
  writable_settings().dirprefix = m.prefix;
}

// The part of the name that lies below the prefix, or none when the name
// does not begin with it.
std::optional<std::string> below_prefix(const std::string &name, const std::string &prefix) {
  if (prefix == ".")
    return name;
  if (name.rfind(prefix + "/", 0) != 0)
    return std::nullopt;
  return name.substr(prefix.size() + 1);
}

::testing::AssertionResult stays_inside(const std::string &name, const std::string &prefix) {
  std::optional<std::string> rest = below_prefix(name, prefix);
  if (!rest)
    return ::testing::AssertionFailure() << name << " is not under " << prefix;
  if (rest->empty() || rest->find('\0') != std::string::npos)
    return ::testing::AssertionFailure() << "empty name or NUL in " << name;
  size_t start = 0;
  for (;;) {
    size_t end = rest->find('/', start);
    std::string part = rest->substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty() || part == "." || part == "..")
      return ::testing::AssertionFailure() << "component '" << part << "' in " << name;
    if (end == std::string::npos)
      return ::testing::AssertionSuccess();
    start = end + 1;
  }
}

TEST_F(LocalNames, DocumentedMappings) {
  struct row {
    const char *text;
    int dirstruct;
    int addhostdir;
    int cutdirs;
    const char *prefix;
    const char *name;
  };
  const std::vector<row> rows = {
      {"http://srv/a/b.html", 0, 1, 0, ".", "b.html"},
      {"http://srv/a/", 0, 1, 0, ".", "index.html"},
      {"http://srv/cgi?x=1/2", 0, 1, 0, ".", "cgi?x=1%2F2"},
      {"http://srv/a/b.html", 1, 1, 0, ".", "srv/a/b.html"},
      {"http://srv:8080/a/", 1, 1, 0, ".", "srv:8080/a/index.html"},
      {"http://srv/a/b/c.txt", 1, 0, 1, "dl", "dl/b/c.txt"},
      {"http://srv/a%20b/c%20d", 1, 1, 0, ".", "srv/a b/c d"},
      {"http://srv/cgi?x=1/2", 1, 1, 0, ".", "srv/cgi?x=1/2"},
      {"http://srv/a b", 0, 1, 0, ".", "a b"},
      {"http://srv/a%20b", 0, 1, 0, ".", "a b"},
      {"http://srv/x?", 0, 1, 0, ".", "x"},
      {"http://srv/a/b.html", 0, 1, 0, "dl", "dl/b.html"},
      {"http://srv/a/b/c/f", 1, 1, 1, ".", "srv/b/c/f"},
      {"http://srv/a/b/c/f", 1, 1, 2, ".", "srv/c/f"},
      {"http://srv/a/b/c/f", 1, 1, 3, ".", "srv/f"},
      {"http://srv/a/b/c/f", 1, 1, 7, ".", "srv/f"},
      {"http://srv/a/b.html", 1, 0, 0, ".", "a/b.html"},
      {"http://srv/", 1, 0, 0, ".", "index.html"},
      {"http://srv/a/b", 1, 1, 0, "my dir", "my dir/srv/a/b"},
      {"http://srv//a/b", 1, 1, 0, ".", "srv/a/b"},
      {"http://srv//a/b", 1, 1, 1, ".", "srv/b"},
      {"http://[::1]:8080/a/b", 1, 1, 0, ".", "::1:8080/a/b"},
      {"http://[fe80::1]/", 1, 1, 0, ".", "fe80::1/index.html"},
      {"http://b\xC3\xBC" "cher.example/x", 1, 1, 0, ".", "xn--bcher-kva.example/x"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.text) + " dirstruct=" + std::to_string(r.dirstruct) +
                 " hostdir=" + std::to_string(r.addhostdir) + " cut=" + std::to_string(r.cutdirs) +
                 " prefix=" + r.prefix);
    writable_settings().dirstruct = r.dirstruct;
    writable_settings().addhostdir = r.addhostdir;
    writable_settings().cutdirs = r.cutdirs;
    writable_settings().dirprefix = r.prefix;
    EXPECT_EQ(name_of(r.text), r.name);
  }
}

TEST_F(LocalNames, FlatNameIsCutAt255Characters) {
  std::string name = name_of("http://srv/" + std::string(300, 'f'));
  EXPECT_EQ(name, std::string(255, 'f'));
  name = name_of("http://srv/" + std::string(300, ' '));
  EXPECT_EQ(name.size(), 255u);
}

TEST_F(LocalNames, ExistingFilesAndDirectories) {
  write_file_text("index.html", "x");
  EXPECT_EQ(name_of("http://srv/"), "index.html.1");
  write_file_text("index.html.1", "x");
  EXPECT_EQ(name_of("http://srv/"), "index.html.2");
  writable_settings().noclobber = 1;
  EXPECT_EQ(name_of("http://srv/"), "index.html");

  writable_settings().noclobber = 0;
  writable_settings().dirstruct = 1;
  std::filesystem::create_directories("srv/a");
  write_file_text("srv/a/f", "x");
  EXPECT_EQ(name_of("http://srv/a/f"), "srv/a/f");
  std::filesystem::create_directories("srv/a/d");
  EXPECT_EQ(name_of("http://srv/a/d"), "srv/a/d.1");
  writable_settings().noclobber = 1;
  EXPECT_EQ(name_of("http://srv/a/d"), "srv/a/d.1");
  // A link to a directory is not followed: the name itself is reused.
  std::filesystem::create_directory_symlink("d", "srv/a/ln");
  EXPECT_EQ(name_of("http://srv/a/ln"), "srv/a/ln");
}

TEST_F(LocalNames, ReuseRuleHoldsForEachSetting) {
  write_file_text("f", "x");
  options &settings = writable_settings();
  for (int *flag : {&settings.noclobber, &settings.alwaysrest, &settings.timestamping, &settings.dirstruct}) {
    settings.noclobber = settings.alwaysrest = settings.timestamping = settings.dirstruct = 0;
    settings.addhostdir = 0;
    EXPECT_EQ(name_of("http://srv/f"), "f.1");
    *flag = 1;
    EXPECT_EQ(name_of("http://srv/f"), "f");
  }
}

// Each hostile URL, in every naming mode, must name a file inside the prefix;
// a few modes also pin down the exact escaped name.
TEST_F(LocalNames, HostileUrlsStayInsideThePrefix) {
  struct row {
    const char *text;
    const char *flat;  // expected name in flat mode
    const char *x;     // expected name with -x
    const char *nh;    // expected name with -nH
  };
  const std::vector<row> rows = {
      {"http://srv/a%2F..%2F..%2F..%2Fx", "a%2F..%2F..%2F..%2Fx", "srv/a%2F..%2F..%2F..%2Fx",
       "a%2F..%2F..%2F..%2Fx"},
      {"http://srv/a/%252E%252E/%252E%252E/x", "x", "srv/a/%2E%2E/%2E%2E/x", "a/%2E%2E/%2E%2E/x"},
      {"http://srv/cgi?/../../../x", "cgi?%2F..%2F..%2F..%2Fx", "srv/cgi?/%2E%2E/%2E%2E/%2E%2E/x",
       "cgi?/%2E%2E/%2E%2E/%2E%2E/x"},
      {"http://srv/cgi?a=/../../", "cgi?a=%2F..%2F..%2F", "srv/cgi?a=/%2E%2E/%2E%2E",
       "cgi?a=/%2E%2E/%2E%2E"},
      {"http://srv/%2F%2Fetc%2Fx", "%2F%2Fetc%2Fx", "srv/%2F%2Fetc%2Fx", "%2F%2Fetc%2Fx"},
      {"http://srv/%2Fetc/x", "x", "srv/%2Fetc/x", "%2Fetc/x"},
      {"http://../x", "x", "%2E%2E/x", "x"},
      {"http://./x", "x", "%2E/x", "x"},
      {"http://srv/..%2F..%2Fx", "..%2F..%2Fx", "srv/..%2F..%2Fx", "..%2F..%2Fx"},
      {"http://srv/%252E%252E", "%2E%2E", "srv/%2E%2E", "%2E%2E"},
      {"http://srv/a%00b/c%00d", "c%00d", "srv/a%00b/c%00d", "a%00b/c%00d"},
      {"http://srv/%2E%2E/%2E%2E/x", "x", "srv/x", "x"},
      {"http://srv/a%2F%2E%2E%2F%2E%2E/x", "x", "srv/a%2F..%2F../x", "a%2F..%2F../x"},
  };
  for (const row &r : rows) {
    const std::vector<const char *> exact = {r.flat, r.x, r.nh};  // the first three modes
    for (size_t i = 0; i < modes.size(); ++i) {
      SCOPED_TRACE(std::string(r.text) + " in mode " + modes[i].name);
      apply(modes[i]);
      std::string name = name_of(r.text);
      EXPECT_TRUE(stays_inside(name, modes[i].prefix));
      if (i < exact.size()) {
        EXPECT_EQ(name, exact[i]);
      }
    }
  }
}

::testing::AssertionResult no_control_byte(const std::string &name) {
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    unsigned char next = i + 1 < name.size() ? static_cast<unsigned char>(name[i + 1]) : 0;
    if (c < 0x20 || c == 0x7F || (c == 0xC2 && next >= 0x80 && next <= 0x9F))
      return ::testing::AssertionFailure() << "control byte at " << i << " of " << testing::PrintToString(name);
  }
  return ::testing::AssertionSuccess();
}

// With and without directories a name is decoded alike, and only what a
// name must not hold as it is stays escaped: a "/" from decoding and the
// control bytes a terminal would act on.  Every mode keeps the name inside
// the prefix and free of control bytes.
TEST_F(LocalNames, OneDecodingRuleInEveryMode) {
  struct row {
    const char *name;
    std::string text;
    const char *flat;  // expected name in flat mode
    const char *x;     // expected name with -x
  };
  const std::vector<row> rows = {
      {"space in the file", "http://srv/My%20Photo.png", "My Photo.png", "srv/My Photo.png"},
      {"space in a directory", "http://srv/a%20b/c%20d", "c d", "srv/a b/c d"},
      {"UTF-8", "http://srv/na%C3%AFve/caf%C3%A9.txt", "caf\xC3\xA9.txt", "srv/na\xC3\xAFve/caf\xC3\xA9.txt"},
      {"percent", "http://srv/d%25/100%25.txt", "100%.txt", "srv/d%/100%.txt"},
      {"escaped text stays distinct", "http://srv/a%2520b", "a%20b", "srv/a%20b"},
      {"slash from decoding", "http://srv/a%2Fb", "a%2Fb", "srv/a%2Fb"},
      {"ESC and BEL", "http://srv/d%1B[2J/f%07%1B]0%3Bx%07.txt", "f%07%1B]0;x%07.txt",
       "srv/d%1B[2J/f%07%1B]0;x%07.txt"},
      {"DEL and tab", "http://srv/a%7Fb%09c", "a%7Fb%09c", "srv/a%7Fb%09c"},
      {"C1 control in UTF-8", "http://srv/a%C2%9B31mb", "a%C2%9B31mb", "srv/a%C2%9B31mb"},
      {"C1 next to a letter", "http://srv/%C2%A0%C2", "\xC2\xA0\xC2", "srv/\xC2\xA0\xC2"},
      {"NUL", "http://srv/a%00b", "a%00b", "srv/a%00b"},
      {"dot-dot from decoding", "http://srv/%2E%2E%2F%2E%2E%2Fx", "..%2F..%2Fx", "srv/..%2F..%2Fx"},
      {"query as written", "http://srv/q?a=%1B&b=%20", "q?a=%1B&b=%20", "srv/q?a=%1B&b=%20"},
      {"a download's temporary name", "http://srv/d/.a.tuvo-part", "%2Ea.tuvo-part", "srv/d/%2Ea.tuvo-part"},
      {"a conversion's temporary name", "http://srv/.tuvo-convert-00/x", "x", "srv/%2Etuvo-convert-00/x"},
      {"other hidden names kept", "http://srv/.well-known/a.tuvo-part", "a.tuvo-part",
       "srv/.well-known/a.tuvo-part"},
  };
  for (const row &r : rows) {
    const std::vector<const char *> exact = {r.flat, r.x};
    for (size_t i = 0; i < modes.size(); ++i) {
      SCOPED_TRACE(std::string(r.name) + " in mode " + modes[i].name);
      apply(modes[i]);
      std::string name = name_of(r.text);
      EXPECT_TRUE(stays_inside(name, modes[i].prefix));
      EXPECT_TRUE(no_control_byte(name));
      if (i < exact.size()) {
        EXPECT_EQ(name, exact[i]);
      }
    }
  }
}

// With links converted, a document that is not a page keeps its path's
// extension at the end of a name made for its query, so that a copy opened
// from file:// types it as the server did; pages keep their names.
TEST_F(LocalNames, RequisiteWithAQueryKeepsItsExtensionUnderConversion) {
  struct row {
    const char *name;
    const char *text;
    int convert;
    size_t mode;  // index in modes
    const char *expected;
  };
  const std::vector<row> rows = {
      {"without -k nothing changes", "http://srv/css/site.css?v=7", 0, 1, "srv/css/site.css?v=7"},
      {"style sheet", "http://srv/css/site.css?v=7", 1, 1, "srv/css/site.css?v=7.css"},
      {"another query, another name", "http://srv/css/site.css?v=8", 1, 1, "srv/css/site.css?v=8.css"},
      {"flat", "http://srv/css/site.css?v=7", 1, 0, "site.css?v=7.css"},
      {"without a query the plain name", "http://srv/css/site.css", 1, 1, "srv/css/site.css"},
      {"an empty query is none", "http://srv/css/site.css?", 1, 1, "srv/css/site.css"},
      {"script", "http://srv/app.js?3f9a", 1, 1, "srv/app.js?3f9a.js"},
      {"extension's case kept", "http://srv/LOGO.PNG?w=1", 1, 1, "srv/LOGO.PNG?w=1.PNG"},
      {"font under --cut-dirs", "http://srv/a/b/c/f.woff2?v=3", 1, 3, "srv/c/f.woff2?v=3.woff2"},
      {"under -nH -P", "http://srv/a/f.css?v=1", 1, 7, "/tmp/x/a/f.css?v=1.css"},
      {"font under -P", "http://srv/a/f.woff2?v=3", 1, 5, "dl/f.woff2?v=3.woff2"},
      {"slash in the query, flat", "http://srv/a.js?p=1/2", 1, 0, "a.js?p=1%2F2.js"},
      {"slash in the query, -x", "http://srv/a.js?p=1/2", 1, 1, "srv/a.js?p=1/2.js"},
      {"page", "http://srv/page.php?id=3", 1, 1, "srv/page.php?id=3"},
      {"HTML page", "http://srv/index.HTML?x=1", 1, 1, "srv/index.HTML?x=1"},
      {"no extension", "http://srv/css?family=Roboto", 1, 1, "srv/css?family=Roboto"},
      {"directory index", "http://srv/a/?v=1", 1, 1, "srv/a/index.html?v=1"},
      {"dot file", "http://srv/.css?v=1", 1, 1, "srv/.css?v=1"},
      {"dot only in a directory", "http://srv/v1.2/app?x=1", 1, 1, "srv/v1.2/app?x=1"},
      {"not an extension", "http://srv/a.b%20c?x=1", 1, 1, "srv/a.b c?x=1"},
      {"traversal in the query", "http://srv/a.css?/../../x", 1, 1, "srv/a.css?/%2E%2E/%2E%2E/x.css"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    apply(modes[r.mode]);
    writable_settings().convertlinks = r.convert;
    std::string name = name_of(r.text);
    EXPECT_EQ(name, r.expected);
    EXPECT_TRUE(stays_inside(name, modes[r.mode].prefix));
    std::optional<url> u = url_parse(r.text);
    ASSERT_TRUE(u);
    EXPECT_EQ(url_base_filename(*u), name) << "the name claimed is the name written";
    writable_settings().convertlinks = 0;
    EXPECT_EQ(requisite_query_name_p(name), name != name_of(r.text)) << name;
  }
}

// A name a server offers goes through the same rule: no control byte
// reaches the disk or the screen, in any mode.
TEST_F(LocalNames, OfferedNamesFollowTheSameRule) {
  struct row {
    const char *name;
    std::string offered;
    const char *flat;
    const char *x;
  };
  const std::vector<row> rows = {
      {"space", "quoted name.txt", "quoted name.txt", "srv/d/quoted name.txt"},
      {"UTF-8", "na\xC3\xAFve.txt", "na\xC3\xAFve.txt", "srv/d/na\xC3\xAFve.txt"},
      {"ESC and BEL", "a\x1B[2J\x07.txt", "a%1B[2J%07.txt", "srv/d/a%1B[2J%07.txt"},
      {"NUL", std::string("a\0b", 3), "a%00b", "srv/d/a%00b"},
      {"traversal", "../../x\x1B", "x%1B", "srv/d/x%1B"},
  };
  std::optional<url> u = url_parse("http://srv/d/get?id=7");
  ASSERT_TRUE(u);
  for (const row &r : rows) {
    const std::vector<const char *> exact = {r.flat, r.x};
    for (size_t i = 0; i < modes.size(); ++i) {
      SCOPED_TRACE(std::string(r.name) + " in mode " + modes[i].name);
      apply(modes[i]);
      std::optional<std::string> name = offered_filename(*u, r.offered);
      ASSERT_TRUE(name);
      EXPECT_TRUE(stays_inside(*name, modes[i].prefix));
      EXPECT_TRUE(no_control_byte(*name));
      if (i < exact.size()) {
        EXPECT_EQ(*name, exact[i]);
      }
    }
  }
}

// The FTP code names files and directories after listing entries, which a
// hostile server controls.
TEST_F(LocalNames, HostileFtpEntryNamesStayInside) {
  struct row {
    const char *dir;
    const char *file;
  };
  const std::vector<row> rows = {
      {"pub", ".."},         {"pub", "../../.bashrc"}, {"pub", "/etc/passwd"},
      {"..", "f"},           {"a/../../..", "f"},      {"/", "f"},
      {"", "."},             {"pub", "%2E%2E"},        {"pub", "a/"},
      {"//x", "a/"},
  };
  for (const row &r : rows) {
    for (const naming_mode &m : modes) {
      SCOPED_TRACE(std::string(r.dir) + " | " + r.file + " in mode " + m.name);
      apply(m);
      std::optional<url> u = url_parse("ftp://srv/pub/x");
      ASSERT_TRUE(u);
      url_set_dir(*u, r.dir);
      url_set_file(*u, r.file);
      EXPECT_TRUE(stays_inside(url_filename(*u), m.prefix));
    }
  }
  apply(modes[1]);
  std::optional<url> u = url_parse("ftp://srv/");
  ASSERT_TRUE(u);
  url_set_dir(*u, "pub");
  url_set_file(*u, std::string("a\0b", 3));
  EXPECT_EQ(url_filename(*u), "srv/pub/a%00b");
  url_set_file(*u, "../../.bashrc");
  EXPECT_EQ(url_filename(*u), "srv/pub/..%2F..%2F.bashrc");
  url_set_file(*u, "100%20.txt");
  EXPECT_EQ(url_filename(*u), "srv/pub/100%20.txt");
}

TEST_F(LocalNames, RotateBackups) {
  writable_settings().backups = 2;
  write_file_text("a", "new");
  write_file_text("a.1", "old");
  write_file_text("a.2", "oldest");
  rotate_backups("a");
  EXPECT_FALSE(std::filesystem::exists("a"));
  EXPECT_EQ(read_file_text("a.1"), "new");
  EXPECT_EQ(read_file_text("a.2"), "old");

  rotate_backups("missing");
  EXPECT_FALSE(std::filesystem::exists("missing.1"));

  std::filesystem::create_directory("d");
  rotate_backups("d");
  EXPECT_TRUE(std::filesystem::is_directory("d"));
  EXPECT_FALSE(std::filesystem::exists("d.1"));

  writable_settings().backups = 0;
  write_file_text("b", "x");
  rotate_backups("b");
  EXPECT_TRUE(std::filesystem::exists("b"));
}

}  // namespace
