// Link extraction speed over the Apache manual: its pages concatenated into
// one large HTML document and its style sheets into one CSS document, against
// the physical limit (one memchr pass over the same bytes: they have to be
// read) and against libxml2's HTML parser collecting the same URL-bearing
// attributes through its SAX interface.  libxml2 has no CSS scanner: the
// program's time for the pages and the style sheets together is compared
// with libxml2's time for the pages alone.  `make bench` runs it
// (scripts/run-bench); it is not a test.
//   link_extraction HTML_FILE CSS_FILE [RUNS]
// Runs every pass once per round, RUNS rounds, and prints the median CPU
// time and MB/s of each, and the ratios.
#include <libxml/HTMLparser.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.h"
#include "html/css-scan.h"
#include "html/html-parse.h"
#include "html/html-url.h"

namespace {

double cpu_seconds() {
  timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

size_t memchr_pass(std::string_view text) {
  size_t found = 0;
  const char *p = text.data(), *end = p + text.size();
  while (const char *hit = static_cast<const char *>(std::memchr(p, '\x01', static_cast<size_t>(end - p)))) {
    ++found;
    p = hit + 1;
  }
  return found;
}

// The attributes libxml2 collects below.
bool url_attribute(std::string_view name) {
  return name == "href" || name == "src" || name == "srcset" || name == "data" || name == "poster" ||
         name == "style";
}

// The work libxml2 does below: every URL-bearing attribute, found with the
// extractor's own filters (every tag, since a style attribute may stand on
// any, and the attributes its handlers read), with their values and ranges.
size_t tuvo_scan(std::string_view text) {
  static const std::vector<std::string> attrs = {"rel",    "http-equiv", "name", "content", "style", "href",
                                                 "code",   "src",        "background", "lowsrc", "srcset",
                                                 "data",   "poster"};
  size_t found = 0;
  map_html_tags(
      text.data(), text.size(), nullptr, &attrs,
      [](const html_tag &tag, void *n) {
        for (int i = 0; i < tag.attr_count; i++)
          if (url_attribute(tag.attrs[i].name))
            ++*static_cast<size_t *>(n);
      },
      &found);
  return found;
}

// The pages of the corpus, each ending with its "</html>": the extractor
// reads one page at a time and gives at most MAX_PAGE_LINKS links per page.
std::vector<std::string_view> split_pages(std::string_view text) {
  std::vector<std::string_view> pages;
  for (size_t end; (end = text.find("</html>")) != std::string_view::npos;) {
    pages.push_back(text.substr(0, end + 7));
    text.remove_prefix(end + 7);
  }
  if (!text.empty())
    pages.push_back(text);
  return pages;
}

// The whole of get_urls_html over every page: the scan, resolution against
// the base and a parsed URL record per link.
size_t tuvo_links(std::string_view text) {
  static std::vector<std::string_view> pages = split_pages(text);
  size_t found = 0;
  for (std::string_view page : pages)
    map_urls_html(page, "bench.html", std::string("http://127.0.0.1/manual/en/index.html"), nullptr,
                  [](urlpos &, void *n) { ++*static_cast<size_t *>(n); }, &found);
  return found;
}

void libxml_start(void *closure, const xmlChar *, const xmlChar **attrs) {
  for (; attrs && attrs[0]; attrs += 2) {
    const char *name = reinterpret_cast<const char *>(attrs[0]);
    if (attrs[1] && url_attribute(name))
      ++*static_cast<size_t *>(closure);
  }
}

size_t css_scan(std::string_view text) {
  size_t found = 0;
  map_css_links(text, [](const css_link &, void *n) { ++*static_cast<size_t *>(n); }, &found);
  return found;
}

// The whole of the style sheet extraction: the scan, resolution and parsing.
size_t css_links(std::string_view text) {
  return get_urls_css_text(text, "bench.css", std::string("http://127.0.0.1/manual/style/css/manual.css")).size();
}

size_t libxml_links(std::string_view text) {
  size_t found = 0;
  htmlParserCtxtPtr ctxt = htmlCreateMemoryParserCtxt(text.data(), static_cast<int>(text.size()));
  std::memset(ctxt->sax, 0, sizeof(htmlSAXHandler));
  ctxt->sax->startElement = libxml_start;
  ctxt->userData = &found;
  htmlCtxtUseOptions(ctxt, HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                               HTML_PARSE_NONET | XML_PARSE_HUGE);
  htmlParseDocument(ctxt);
  htmlFreeParserCtxt(ctxt);
  return found;
}

struct pass {
  const char *name;
  size_t (*work)(std::string_view);
  bool on_css;                 // runs over the style sheets, else over the pages
  std::vector<double> seconds{};
  size_t found = 0;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::optional<file_contents> read_corpus(const char *name) {
  std::optional<file_contents> contents = read_file(name);
  if (!contents || contents->content_size == 0)
    std::fprintf(stderr, "link_extraction: cannot read %s\n", name);
  return contents;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: link_extraction HTML_FILE CSS_FILE [RUNS]\n");
    return 2;
  }
  int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  std::optional<file_contents> html = read_corpus(argv[1]), css = read_corpus(argv[2]);
  if (!html || html->content_size == 0 || !css || css->content_size == 0)
    return 1;
  std::string_view pages(html->data, static_cast<size_t>(html->content_size));
  std::string_view sheets(css->data, static_cast<size_t>(css->content_size));
  xmlInitParser();
  pass passes[] = {{"memchr pass, pages (limit)", memchr_pass, false},
                   {"tuvo attribute scan", tuvo_scan, false},
                   {"tuvo get_urls_html", tuvo_links, false},
                   {"libxml2 SAX attributes", libxml_links, false},
                   {"memchr pass, sheets (limit)", memchr_pass, true},
                   {"tuvo CSS scan", css_scan, true},
                   {"tuvo get_urls_css", css_links, true}};
  // Rounds alternate the passes, so that a change in the machine's load
  // weighs on all of them alike.
  for (int round = 0; round < runs; round++) {
    for (pass &p : passes) {
      double start = cpu_seconds();
      p.found = p.work(p.on_css ? sheets : pages);
      p.seconds.push_back(cpu_seconds() - start);
    }
  }
  std::printf("\nLink extraction over the manual: %.1f MB of pages, %.2f MB of style sheets; %d rounds, medians\n",
              static_cast<double>(pages.size()) / 1e6, static_cast<double>(sheets.size()) / 1e6, runs);
  std::printf("  %-30s%9s%10s%10s\n", "pass", "cpu s", "MB/s", "found");
  double t[std::size(passes)];
  for (size_t i = 0; i < std::size(passes); i++) {
    const pass &p = passes[i];
    t[i] = median(p.seconds);
    double mb = static_cast<double>((p.on_css ? sheets : pages).size()) / 1e6;
    std::printf("  %-30s%9.4f%10.1f%10zu\n", p.name, t[i], mb / t[i], p.found);
  }
  double scan = t[1] + t[5], full = t[2] + t[6], libxml = t[3];
  std::printf("  tuvo scan of pages and sheets: x%.1f faster than libxml2 on the pages alone, x%.1f the time of the memchr passes\n",
              libxml / scan, scan / (t[0] + t[4]));
  std::printf("  tuvo get_urls_html + get_urls_css (with URL resolution and parsing): x%.1f faster than libxml2\n",
              libxml / full);
  if (libxml / full < 5)
    std::printf("  the full path is below the x5 over libxml2 aimed at\n");
  xmlCleanupParser();
  if (libxml / scan < 5) {
    std::printf("  the scan is below the required x5 over libxml2\n");
    return 1;
  }
  return 0;
}
