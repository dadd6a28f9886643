// Real pages: every page of the Apache httpd manual (Debian's apache2-doc)
// gives the same set of links as an independent reference scan made with
// Python's html.parser.  The reference follows the same tag table, base,
// link and refresh rules; the scanner's own rules differ from an HTML5
// parser in these named ways, none of which the installed manual meets, so
// the comparison is exact:
//   - tags inside script and style content are read as tags;
//   - a comment is "--" text "--" pairs, so "<!-- a -- b -->" is malformed
//     and the tags in it are seen;
//   - only &lt; &gt; &amp; &quot; &nbsp; and decimal references are decoded;
//   - a tag with a prefixed attribute name (xml:lang) is not a tag;
//   - an unclosed quoted value holding a line feed drops its tag at the next ">".
// A newer manual that brings one of them in fails here and must be listed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/settings.h"
#include "core/options.h"
#include "html/html-url.h"
#include "run_program.h"
#include "test_util.h"

namespace {

const std::string manual_root = "/usr/share/doc/apache2-doc/manual";
const std::string url_root = "http://127.0.0.1/manual";

// Reads "file<TAB>base URL" lines and prints "file<TAB>link" for each link,
// resolved, without its fragment, when its scheme is http, https or ftp.
const char *reference_scan = R"PY(
import re, sys
from html.parser import HTMLParser
from urllib.parse import urljoin, urldefrag, urlsplit

URL_ATTRS = {
    "a": ["href"], "applet": ["code"], "area": ["href"], "bgsound": ["src"],
    "body": ["background"], "embed": ["href", "src"], "fig": ["src"], "frame": ["src"],
    "iframe": ["src"], "img": ["href", "lowsrc", "src"], "input": ["src"], "layer": ["src"],
    "overlay": ["src"], "script": ["src"], "table": ["background"], "td": ["background"],
    "th": ["background"],
}
REFRESH = re.compile(r"^[0-9]*;\s*url=\s*(.*)$", re.I | re.S)

class Links(HTMLParser):
    def __init__(self, base):
        super().__init__(convert_charrefs=True)
        self.base, self.links = base, []

    def add(self, value, base):
        self.links.append(urljoin(base, value.strip()))

    def handle_starttag(self, tag, attrs):
        first = {}
        for name, value in attrs:
            first.setdefault(name, value)
        if tag == "base" and first.get("href") is not None:
            self.add(first["href"], self.base)
            self.base = urljoin(self.base, first["href"].strip())
        elif tag == "link" and first.get("href") is not None:
            self.add(first["href"], self.base)
        elif tag == "meta" and (first.get("http-equiv") or "").lower() == "refresh":
            match = REFRESH.match(first.get("content") or "")
            if match:
                self.add(match.group(1), self.base)
        else:
            for name, value in attrs:
                if name in URL_ATTRS.get(tag, []) and value is not None:
                    self.add(value, self.base)

    handle_startendtag = handle_starttag

for line in open(sys.argv[1]):
    path, base = line.rstrip("\n").split("\t")
    parser = Links(base)
    parser.feed(open(path, encoding="utf-8", errors="surrogateescape").read())
    parser.close()
    for link in parser.links:
        url = urldefrag(link)[0]
        if urlsplit(url).scheme in ("http", "https", "ftp"):
            print(path + "\t" + url)
)PY";

using link_sets = std::map<std::string, std::set<std::string>>;

// The reference scan's output for the pages.
std::string reference_scan_output(const std::string &dir, const std::vector<std::string> &pages) {
  std::string list;
  for (const std::string &page : pages)
    list += page + "\t" + url_root + page.substr(manual_root.size()) + "\n";
  write_file_text(dir + "/list", list);
  write_file_text(dir + "/scan.py", reference_scan);
  program_result result = run_program("/usr/bin/python3", "python3", {dir + "/scan.py", dir + "/list"},
                                      {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"}, dir, 280);
  EXPECT_EQ(result.status, 0) << result.err;
  return result.out;
}

link_sets reference_links(const std::string &output, const std::vector<std::string> &pages) {
  link_sets sets;
  for (const std::string &page : pages)
    sets[page];
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    size_t tab = line.find('\t');
    // The canonical text of a URL (escapes, an empty path as "/") is the
    // URL parser's business, not the scan's: compare in that form.
    if (std::optional<url> parsed = url_parse(line.substr(tab + 1)))
      sets[line.substr(0, tab)].insert(parsed->url);
  }
  return sets;
}

TEST(ApacheManual, EveryPageGivesTheLinksOfAReferenceScan) {
  if (!std::filesystem::is_directory(manual_root) || !std::filesystem::exists("/usr/bin/python3"))
    GTEST_SKIP() << "the Apache httpd manual (apache2-doc) or python3 is not installed";
  std::vector<std::string> pages;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(manual_root))
    if (entry.is_regular_file() && !entry.is_symlink() && entry.path().extension() == ".html")
      pages.push_back(entry.path().string());
  std::sort(pages.begin(), pages.end());
  ASSERT_GT(pages.size(), 100u);

  writable_settings() = options{};
  std::string dir = make_temp_dir("manual");
  // The reference scan takes a core of its own while this one scans.
  std::future<std::string> reference = std::async(std::launch::async, reference_scan_output, dir, pages);
  link_sets scanned;
  for (const std::string &page : pages) {
    std::optional<std::vector<urlpos>> found =
        get_urls_html(page, url_root + page.substr(manual_root.size()), nullptr);
    ASSERT_TRUE(found) << page;
    for (const urlpos &u : *found)
      scanned[page].insert(u.link_url.url);
  }
  link_sets expected = reference_links(reference.get(), pages);
  std::filesystem::remove_all(dir);

  size_t links = 0, differences = 0;
  for (const std::string &page : pages) {
    const std::set<std::string> &got = scanned[page];
    links += got.size();
    const std::set<std::string> &want = expected[page];
    std::vector<std::string> missing, extra;
    std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
    std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
    for (const std::string &m : missing)
      ADD_FAILURE() << page << ": reference only: " << m;
    for (const std::string &e : extra)
      ADD_FAILURE() << page << ": scanner only: " << e;
    differences += missing.size() + extra.size();
    if (differences > 50)
      FAIL() << "too many differences";
  }
  EXPECT_GT(links, 10000u);
}

}  // namespace
