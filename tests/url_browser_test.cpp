// Relative links resolved as a browser resolves them: every (base, link)
// row is resolved by tuvo (merge, then parse) and by Node's WHATWG URL in
// one child process, and the two must agree on scheme, host, port and the
// decoded path and query, or differ in one of the few ways listed below.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "node_url.h"
#include "url/url.h"

namespace {

struct pair_row {
  std::string group;  // what the rows of the group exercise
  std::string base;
  std::string link;
};

// From the RFC's own examples, with its base.
const char *const rfc_base = "http://a/b/c/d;p?q";
const char *const rfc_links[] = {
    "g:h", "g", "./g", "g/", "/g", "//g", "?y", "g?y", "#s", "g#s", "g?y#s", ";x", "g;x", "g;x?y#s", "",
    ".", "./", "..", "../", "../g", "../..", "../../", "../../g",
    // Its abnormal examples.
    "../../../g", "../../../../g", "/./g", "/../g", "g.", ".g", "g..", "..g", "./../g", "./g/.", "g/./h",
    "g/../h", "g;x=1/./y", "g;x=1/../y", "g?y/./x", "g?y/../x", "g#s/./x", "g#s/../x", "http:g",
};

// The rows of the plain merge table (those of a base with a scheme).
const pair_row merge_table_rows[] = {
    {"merge table", "http://h/a/b.html", "c.html"},  {"merge table", "http://h/a/b.html?x=1", "c.html"},
    {"merge table", "http://h/a/", "../d"},          {"merge table", "http://h", "c.html"},
    {"merge table", "http://h?x", "d"},              {"merge table", "http://h/a/b", "/c"},
    {"merge table", "http://h:8080/a", "/c"},        {"merge table", "http://h/a/b?x#y", "?z"},
    {"merge table", "http://h/a/b?x#y", "#z"},       {"merge table", "http://h/a/b", ""},
    {"merge table", "http://h/a/b", "ftp://g/f"},    {"merge table", "http://h/a/b", "//g/f"},
    {"merge table", "http://h", "/c"},               {"merge table", "http://h/a;p?q", "?z"},
    {"merge table", "http://[::1]:8080/a/b", "/c"},  {"merge table", "http://[::1]:8080/a/b", "c"},
    {"merge table", "http://[::1]:8080", "c"},       {"merge table", "/x/y", "/c"},
    {"merge table", "abc", "d"},
};

// Bases of every kind, each crossed with every link below.
const char *const bases[] = {
    "http://h/a/b.html",
    "https://u:p@H.Example:8443/dir/file.html?x=1#frag",
    "http://[::1]:8080/a/b?q",
    "ftp://f.example/pub/dir/",
    "http://h",
    "http://h/a%20b/c%2Fd/e?f%41",
    "http://h/a;p/b;q?r",
    "HTTPS://h/x//y/",
};

const char *const links[] = {
    // Paths and dot segments.
    "c", "./c", "../c", "../../../../c", "/c", "c/", "..", ".", "c/./d/../e", "c//d", "c//../d", "/../c", "..c",
    "c;p", "c;p/../d", "%2e%2e/c", ".%2E/c", "%2E", "c%2fd", "/%2e/c",
    // Network paths: hosts, ports, user information, IPv6, too many slashes.
    "//g", "//g:81/c", "//G.Example/c", "//u:p@g/c", "//u@g:0", "//[::2]/c", "//[0:0::3]:90", "//[::1]x",
    "//", "///g/c", "//g:65536/", "//g:/c",
    // Queries and fragments.
    "?q", "#f", "", "c?d#e", "?", "#", "c?d/../e", "c?a=1&b=%41%2f", "c#f?g",
    // Cleaning: spaces and control bytes around, TAB, LF and CR inside.
    " c ", "\tc\n", "c\td", "c\r\nd", "\x01" "c\x1F", "c\x0B" "d", "c d e", "\x7F" "c", "h\tt\ntp://g/c",
    // Backslashes.
    "c\\d", "\\\\g\\c", "/\\g/c", "\\c", "c?d\\e", "..\\c",
    // Schemes: the base's own without "//", another, odd ones.
    "http:c", "https:c", "ftp:c", "HTTP://G/C", "http:/c", "https:///g", "http:\\\\g\\c", ":c", "1a:c",
    "mailto:x@y", "data:,x", "javascript:void(0)", "a.b:c",
    // Escapes and bytes beyond ASCII.
    "c%zz", "%41%7e%7E", "c%", "\xC3\xA9", "%C3%A9", "c?\xC3\xA9", "c\"<>`{}|^~[]", "c?'\"<>`",
};

// Single rows for what the crossing leaves out.
const pair_row odd_rows[] = {
    {"hosts", "http://h/a", "http://EXAMPLE.com./c"},
    {"hosts", "http://h/a", "http://b%C3%BCcher.example/"},
    {"hosts", "http://h/a", "http://\xE4\xBE\x8B\xE3\x81\x88.jp/"},
    {"hosts", "http://h/a", "//[::ffff:1.2.3.4]/"},
    {"hosts", "http://h/a", "//[1::2::3]/"},
    {"hosts", "http://h/a", "//1.2.3.4:8080/"},
    {"hosts", "http://h/a", "//127.1/"},
    {"hosts", "http://h/a", "//0x7f.0.0.1/"},
    {"ports", "http://h/a", "http://h:080/c"},
    {"ports", "http://h/a", "https://h:443/c"},
    {"ports", "http://h/a", "http://h:x/c"},
    {"user information", "http://h/a", "http://u:@h/c"},
    {"user information", "http://h/a", "http://@h/c"},
    {"user information", "http://h/a", "http://h#@x/c"},
    {"user information", "http://h/a", "http://u:p@ss@g/c@d"},
    {"user information", "http://h/a", "//u@v;@g:81?@x"},
    {"dot segments", "http://h/a/b/c", "../../../../../../.."},
    {"dot segments", "http://h/a/b/", "./.././../c/./"},
    {"dot segments", "http://h//a//b", "../../c"},
    {"dot segments", "http://h/a/b", "c/.%2e/d"},
    {"dot segments", "http://h/a/b", "c/%2E./d"},
    {"dot segments", "http://h/a/b", "c/..;x/d"},
    {"dot segments", "ftp://h/a/b", "../../c;type=a"},
};

// Ways tuvo deliberately differs from a browser, each with its reason.
struct known_difference {
  const char *name;
  const char *reason;
  // Whether it explains the two answers to the row.
  bool (*applies)(const pair_row &row, const resolution &tuvo, const resolution &node);
};

std::string scheme_of(const resolution &r) { return r.substr(0, r.find(' ')); }

const known_difference differences[] = {
    {"other schemes refused", "only http, https and ftp are retrieved: a link of any other scheme is dropped",
     [](const pair_row &, const resolution &tuvo, const resolution &node) {
       std::string scheme = scheme_of(node);
       return tuvo == "-" && node != "-" && scheme != "http" && scheme != "https" && scheme != "ftp";
     }},
    {"backslash in ftp links", "an FTP file name may hold a backslash: it is a slash in http(s) links only",
     [](const pair_row &row, const resolution &, const resolution &node) {
       return scheme_of(node) == "ftp" && row.link.find('\\') != std::string::npos;
     }},
    {"numeric hosts as written", "127.1 or 0x7f.0.0.1 stays as written: the resolver reads the same address",
     [](const pair_row &row, const resolution &, const resolution &) {
       return row.link.find("//127.1") != std::string::npos || row.link.find("//0x7f") != std::string::npos;
     }},
    {"empty port refused", "a \":\" with no port after it is reported as a bad port, not read as the default",
     [](const pair_row &row, const resolution &tuvo, const resolution &) {
       size_t authority = row.link.find("//");
       return tuvo == "-" && authority != std::string::npos && row.link.find(":/", authority) != std::string::npos;
     }},
    {"empty user name refused", "an \"@\" with no user name before it is refused, not dropped",
     [](const pair_row &row, const resolution &tuvo, const resolution &) {
       return tuvo == "-" && row.link.find("//@") != std::string::npos;
     }},
};

std::vector<pair_row> all_rows() {
  std::vector<pair_row> rows;
  for (const char *link : rfc_links)
    rows.push_back({"RFC examples", rfc_base, link});
  rows.insert(rows.end(), std::begin(merge_table_rows), std::end(merge_table_rows));
  for (const char *base : bases)
    for (const char *link : links)
      rows.push_back({"crossed", base, link});
  rows.insert(rows.end(), std::begin(odd_rows), std::end(odd_rows));
  return rows;
}

TEST(UrlBrowser, LinksResolveAsNodeResolvesThem) {
  node_url_child node;
  if (!node.started())
    GTEST_SKIP() << "Node is not installed: there is no browser resolver to compare with";
  std::vector<pair_row> rows = all_rows();
  std::map<std::string, int> differing;
  for (const pair_row &row : rows) {
    SCOPED_TRACE(row.group + ": \"" + row.base + "\" + \"" + row.link + "\"");
    std::optional<resolution> browser = node.resolve(row.base, row.link);
    ASSERT_TRUE(browser) << "Node gave no answer";
    resolution ours = tuvo_resolution(row.base, row.link);
    if (ours == *browser)
      continue;
    const known_difference *known = nullptr;
    for (const known_difference &d : differences)
      if (!known && d.applies(row, ours, *browser))
        known = &d;
    EXPECT_TRUE(known) << "tuvo: " << ours << "\nnode: " << *browser;
    if (known)
      ++differing[known->name];
  }
  EXPECT_GT(rows.size(), 400u);
  // Each listed difference is one that some row shows.
  for (const known_difference &d : differences)
    EXPECT_GT(differing[d.name], 0) << d.name << ": " << d.reason;
}

}  // namespace
