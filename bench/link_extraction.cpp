// Link extraction speed over one large HTML document, against the physical
// limit (one memchr pass over the same bytes: they have to be read) and
// against libxml2's HTML parser collecting href and src attributes through
// its SAX interface.  `make bench` runs it on the Apache manual's pages
// concatenated ten times (scripts/run-bench); it is not a test.
//   link_extraction FILE [RUNS]
// Prints the median CPU time and MB/s of each, and the ratios.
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
#include "html/html-parse.h"
#include "html/html-url.h"

namespace {

double cpu_seconds() {
  timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Median CPU time of runs calls of work, in seconds (CPU time, so that other
// work on a shared machine does not count); work returns a count that is
// printed so that nothing is optimized away.
double median_seconds(int runs, const std::function<size_t()> &work, size_t *count) {
  std::vector<double> times;
  for (int i = 0; i < runs; i++) {
    double start = cpu_seconds();
    *count = work();
    times.push_back(cpu_seconds() - start);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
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

// The work libxml2 does below: every href and src of the tags that carry
// links, found with the extractor's own filters (its tag table and the
// attributes its handlers read), with their values and document ranges.
size_t tuvo_scan(std::string_view text) {
  static const std::vector<std::string> tags = {
      "a",     "applet", "area",  "base",    "bgsound", "body",   "embed", "fig",  "frame", "iframe",
      "img",   "input",  "layer", "link",    "meta",    "overlay", "script", "table", "td",   "th"};
  static const std::vector<std::string> attrs = {"rel",  "http-equiv", "name",       "content", "href",
                                                 "code", "src",        "background", "lowsrc"};
  size_t found = 0;
  map_html_tags(
      text.data(), text.size(), &tags, &attrs,
      [](const html_tag &tag, void *n) {
        for (int i = 0; i < tag.attr_count; i++)
          if (tag.attrs[i].name == "href" || tag.attrs[i].name == "src")
            ++*static_cast<size_t *>(n);
      },
      &found);
  return found;
}

// The whole of get_urls_html: the scan, resolution against the base and a
// parsed URL record per link.
size_t tuvo_links(std::string_view text) {
  return get_urls_html_text(text, "bench.html", std::string("http://127.0.0.1/manual/en/index.html"), nullptr).size();
}

void libxml_start(void *closure, const xmlChar *, const xmlChar **attrs) {
  for (; attrs && attrs[0]; attrs += 2) {
    const char *name = reinterpret_cast<const char *>(attrs[0]);
    if (attrs[1] && (std::strcmp(name, "href") == 0 || std::strcmp(name, "src") == 0))
      ++*static_cast<size_t *>(closure);
  }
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

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: link_extraction FILE [RUNS]\n");
    return 2;
  }
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::optional<file_contents> contents = read_file(argv[1]);
  if (!contents || contents->content_size == 0) {
    std::fprintf(stderr, "link_extraction: cannot read %s\n", argv[1]);
    return 1;
  }
  std::string_view text(contents->data, static_cast<size_t>(contents->content_size));
  xmlInitParser();
  double mb = static_cast<double>(text.size()) / 1e6;
  std::printf("\nLink extraction over %.1f MB, %d runs each, medians\n", mb, runs);
  std::printf("  %-28s%9s%10s%10s\n", "pass", "cpu s", "MB/s", "found");
  struct entry {
    const char *name;
    size_t (*work)(std::string_view);
    double seconds = 0;
  } entries[] = {{"memchr pass (limit)", memchr_pass},
                 {"tuvo href/src scan", tuvo_scan},
                 {"tuvo get_urls_html", tuvo_links},
                 {"libxml2 SAX href/src", libxml_links}};
  for (entry &e : entries) {
    size_t found = 0;
    e.seconds = median_seconds(runs, [&] { return e.work(text); }, &found);
    std::printf("  %-28s%9.3f%10.1f%10zu\n", e.name, e.seconds, mb / e.seconds, found);
  }
  double limit = entries[0].seconds, scan = entries[1].seconds, full = entries[2].seconds,
         libxml = entries[3].seconds;
  std::printf("  tuvo href/src scan: x%.1f faster than libxml2, x%.1f the time of the memchr pass\n",
              libxml / scan, scan / limit);
  std::printf("  tuvo get_urls_html (with URL resolution and parsing): x%.1f faster than libxml2, x%.1f the time of the memchr pass\n",
              libxml / full, full / limit);
  xmlCleanupParser();
  if (libxml / scan < 5) {
    std::printf("  the href/src scan is below the required x5 over libxml2\n");
    return 1;
  }
  return 0;
}
