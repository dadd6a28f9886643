// The link syntaxes inside documents: url() and @import in style sheets,
// and the candidates of a srcset list.  Each link as its resolved text and
// the exact bytes its offset and length cover.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "html/css-scan.h"
#include "html/srcset.h"

namespace {

struct found {
  std::string_view source;
  std::string out;
};

void add(found &f, const std::string &text, size_t offset, size_t length) {
  if (!f.out.empty())
    f.out += " | ";
  f.out += text + " [" + std::string(f.source.substr(offset, length)) + "]";
}

// Each link as "text [bytes covered]", joined by " | ".
std::string css_links(std::string_view css) {
  found f{css, {}};
  map_css_links(
      css, [](const css_link &l, void *c) { add(*static_cast<found *>(c), std::string(l.text), l.offset, l.length); },
      &f);
  return f.out;
}

std::string srcset_urls(std::string_view value) {
  found f{value, {}};
  map_srcset_candidates(
      value,
      [](const srcset_candidate &cand, void *c) {
        found &ff = *static_cast<found *>(c);
        add(ff, std::string(ff.source.substr(cand.offset, cand.length)), cand.offset, cand.length);
      },
      &f);
  return f.out;
}

TEST(CssScanTest, FindsUrlsAndImports) {
  struct row {
    const char *name;
    std::string css;
    std::string expected;
  };
  const std::vector<row> rows = {
      {"unquoted url", "a{background:url(i.png)}", "i.png [i.png]"},
      {"double-quoted url", "a{background:url(\"i.png\")}", "i.png [i.png]"},
      {"single-quoted url", "a{background:url('i.png')}", "i.png [i.png]"},
      {"blanks around an unquoted url", "b{x:url(  i.png \n)}", "i.png [i.png]"},
      {"blanks around a quoted url", "b{x:url( 'i.png' )}", "i.png [i.png]"},
      {"upper case function", "b{x:URL(i.png)}", "i.png [i.png]"},
      {"import string", "@import \"s.css\";", "s.css [s.css]"},
      {"import url", "@import url(s.css) screen;", "s.css [s.css]"},
      {"import in upper case, single quotes", "@IMPORT 's.css';", "s.css [s.css]"},
      {"a string elsewhere is no link", "a::before{content:\"x.png\"} @media print{}", ""},
      {"a string after another at-rule is no link", "@charset \"utf-8\";", ""},
      {"comments hide links", "/* url(a.png) @import 'b.css'; */ p{x:url(c.png)}", "c.png [c.png]"},
      {"an unclosed comment hides the rest", "/* url(a.png)", ""},
      {"font sources with query and fragment",
       "@font-face{src:url(f.eot?#iefix) format('eot'),url(\"f.woff2?v=3\") format(\"woff2\")}",
       "f.eot?#iefix [f.eot?#iefix] | f.woff2?v=3 [f.woff2?v=3]"},
      {"escaped characters in an unquoted url", "p{x:url(a\\(b\\).png)}", "a(b).png [a\\(b\\).png]"},
      {"hex escape and the blank after it", "p{x:url(\\41 .png)}", "A.png [\\41 .png]"},
      {"escaped quote inside a string", "p{x:url('it\\'s.png')}", "it's.png [it\\'s.png]"},
      {"line continuation in a string", "@import 'a\\\nb.css';", "ab.css [a\\\nb.css]"},
      {"a quote in an unquoted url makes it malformed, skipped to its )",
       "p{x:url(a\"b.png) y:url(ok.png)}", "ok.png [ok.png]"},
      {"a blank inside an unquoted url makes it malformed", "p{x:url(a b.png) y:url(c.png)}", "c.png [c.png]"},
      {"an escaped ) does not end a malformed url", "p{x:url(a b\\) url(no.png)) y:url(c.png)}",
       "c.png [c.png]"},
      {"empty urls are no links", "p{x:url() y:url('') z:url(   )}", ""},
      {"a name ending in url is not the function", "p{x:myurl(a.png) y:-url(b.png)}", ""},
      {"a string that a newline breaks is no link", "@import 'a.css\n;\np{x:url(c.png)}", "c.png [c.png]"},
      {"url cut by the end of the text", "p{x:url(a.png", "a.png [a.png]"},
      {"quoted url cut by the end of the text", "p{x:url('a.png", "a.png [a.png]"},
      {"several in a row", "p{background:url(a.png),url('b.png')}", "a.png [a.png] | b.png [b.png]"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(css_links(r.css), r.expected);
  }
}

TEST(CssScanTest, AnOverlongLinkIsSkipped) {
  std::string huge(MAX_CSS_LINK + 1, 'a');
  EXPECT_EQ(css_links("p{x:url(" + huge + ") y:url(ok.png)}"), "ok.png [ok.png]");
  EXPECT_EQ(css_links("@import '" + huge + "'; p{y:url(ok.png)}"), "ok.png [ok.png]");
  std::string longest(MAX_CSS_LINK, 'b');
  EXPECT_EQ(css_links("p{x:url(" + longest + ")}"), longest + " [" + longest + "]");
}

TEST(SrcsetTest, EveryCandidateWithoutItsDescriptors) {
  struct row {
    const char *name;
    std::string value;
    std::string expected;
  };
  const std::vector<row> rows = {
      {"one URL alone", "a.jpg", "a.jpg [a.jpg]"},
      {"density descriptors", "a.jpg 1x, b.jpg 2x", "a.jpg [a.jpg] | b.jpg [b.jpg]"},
      {"width descriptors and line breaks", "\n  s.jpg 320w,\n  m.jpg 640w,\n  l.jpg 1280w\n",
       "s.jpg [s.jpg] | m.jpg [m.jpg] | l.jpg [l.jpg]"},
      {"commas right after a URL end it", "a.jpg,, b.jpg 2x", "a.jpg [a.jpg] | b.jpg [b.jpg]"},
      {"a comma between two names is part of one URL", "a.jpg,b.jpg 2x", "a.jpg,b.jpg [a.jpg,b.jpg]"},
      {"commas inside a URL stay in it", "img,1.jpg 1x, img,2.jpg 2x", "img,1.jpg [img,1.jpg] | img,2.jpg [img,2.jpg]"},
      {"comma inside parentheses of a descriptor", "a.jpg f(1,2), b.jpg", "a.jpg [a.jpg] | b.jpg [b.jpg]"},
      {"empty candidates skipped", " , ,a.jpg 1x,, ", "a.jpg [a.jpg]"},
      {"empty", "", ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(srcset_urls(r.value), r.expected);
  }
}

}  // namespace
