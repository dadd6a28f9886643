// The tag scanner: which tags and attributes it reports, their processed
// values and the exact document ranges link conversion rewrites, the
// declarations it steps over, entity decoding, and inputs that would make a
// naive rescanning scanner quadratic.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "html/html-parse.h"

namespace {

// Renders every reported tag as "name[begin,end) attr=value@offset+size ...",
// tags separated by " | ", end tags with a leading "/".
struct rendering {
  // Start of the scanned document; every offset rendered is a pointer into the document minus
  // this.
  const char *text;
  std::string out;
};

// Callback handed to map_html_tags with the rendering as closure. It puts " | " only between tags
// and renders each attribute with its decoded value and raw range, e.g. "<a href='x'>" gives
// "a[0,12) href=x@8+3", where the raw range covers the quotes.
void render_tag(const html_tag &tag, void *closure) {
  rendering &r = *static_cast<rendering *>(closure);
  if (!r.out.empty())
    r.out += " | ";
  r.out += (tag.is_end_tag ? "/" : "") + std::string(tag.name) + "[" +
           std::to_string(tag.tag_begin - r.text) + "," + std::to_string(tag.tag_end - r.text) + ")";
  for (int i = 0; i < tag.attr_count; i++) {
    const html_attr &a = tag.attrs[i];
    r.out += " " + std::string(a.name) + "=" + std::string(a.value) + "@" +
             std::to_string(a.value_raw_begin - r.text) + "+" + std::to_string(a.value_raw_size);
  }
}

// With null tag and attribute lists every tag and attribute is reported; the filtered test passes
// real lists.
std::string scan(const std::string &doc, const std::vector<std::string> *tags = nullptr,
                 const std::vector<std::string> *attrs = nullptr) {
  rendering r{doc.data(), ""};
  map_html_tags(doc.data(), doc.size(), tags, attrs, render_tag, &r);
  return r.out;
}

// The captureless lambda converts to the plain function pointer the scanner takes, and it counts
// through the closure.
size_t count_tags(const std::string &doc) {
  size_t count = 0;
  map_html_tags(
      doc.data(), doc.size(), nullptr, nullptr,
      [](const html_tag &, void *c) { ++*static_cast<size_t *>(c); }, &count);
  return count;
}

std::string repeat(const std::string &unit, size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (size_t i = 0; i < times; i++)
    out += unit;
  return out;
}

TEST(MapHtmlTags, ReportsTagsAttributesAndRawRanges) {
  struct row {
    const char *name;
    std::string doc;
    std::string expected;
  };
  // Offsets in the expected strings count bytes from the document start. A quoted raw range
  // includes both quotes, e.g. "\"x.html\"" is 8 bytes at offset 8, while the decoded value has
  // them stripped and trimmed.
  const std::vector<row> rows = {
      {"empty document", "", ""},
      {"no less-than sign", "just text", ""},
      {"less-than before a space or digit is text", "a < b, 1 <2 c", ""},
      {"tag cut off by the end", "<a href=x", ""},
      {"double-quoted value", "<a href=\"x.html\">", "a[0,17) href=x.html@8+8"},
      {"single-quoted value", "<a href='x'>", "a[0,12) href=x@8+3"},
      {"unquoted value", "<a href=x.html>", "a[0,15) href=x.html@8+6"},
      {"names folded, values kept", "<A HREF=\"X.html\">", "a[0,17) href=X.html@8+8"},
      {"whitespace everywhere", "<a\nhref\n=\n'x'\n>", "a[0,15) href=x@10+3"},
      {"quoted value trimmed, raw range keeps the blanks", "<a href=\"  x \">",
       "a[0,15) href=x@8+6"},
      {"unquoted value ends at whitespace", "<a href=x y>", "a[0,12) href=x@8+1 y=y@10+1"},
      {"attribute without value gets its name", "<option SELECTED value=1>",
       "option[0,25) selected=selected@8+8 value=1@23+1"},
      {"quoted value holding >", "<a title=\"a>b\">", "a[0,15) title=a>b@9+5"},
      {"unclosed quote with a line feed drops the tag at the next >",
       "<a title=\"x\ny> <b>", "b[15,18)"},
      {"end tag", "</a>", "/a[0,4)"},
      {"end tag with blanks before >", "</a  >", "/a[0,6)"},
      {"end tag with attributes is text", "</a x=1><b>", "b[8,11)"},
      {"trailing slash", "<br/><br />", "br[0,5) | br[5,11)"},
      {"slash not before > backs out", "<a / x><b>", "b[7,10)"},
      {"prefixed attribute name drops the tag", "<html xml:lang=\"en\"><b>", "b[20,23)"},
      {"malformed tag rescanned from its <", "<a x=1 :<b>", "b[8,11)"},
      {"empty unquoted value backs out", "<a x=><b>", "b[6,9)"},
      {"value of a tag is never scanned as tags", "<p title=\"<a href=x>\">",
       "p[0,22) title=<a href=x>@9+12"},
      {"comment hides a tag", "<!-- <a href=x> --><b>", "b[19,22)"},
      {"comment closed by three dashes hides nothing", "<!-- <a> ---><b>", "a[5,8) | b[13,16)"},
      {"doctype", "<!DOCTYPE html PUBLIC \"-//W3C//DTD>\"><b>", "b[37,40)"},
      {"unterminated comment", "<!-- <a>", "a[5,8)"},
      {"entities in values", "<a href=\"a&amp;b&lt;&#65;\">", "a[0,27) href=a&b<A@8+18"},
      {"NUL bytes are ordinary", std::string("<a x=\"\0\">", 9), std::string("a[0,9) x=\0@5+3", 14)},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(scan(r.doc), r.expected);
  }
}

TEST(MapHtmlTags, FiltersTagsAndAttributesBeforeStoringThem) {
  // The filter lists are given in mixed case to show that matching ignores case on both sides.
  const std::vector<std::string> tags = {"A", "img"};
  const std::vector<std::string> attrs = {"href", "SRC"};
  struct row {
    const char *name;
    std::string doc;
    std::string expected;
  };
  // In the first row the p tag is filtered out but still parsed, so the "<a href=no>" in its
  // quoted value is never reported and the real a tag starts at 23.
  const std::vector<row> rows = {
      {"uninteresting tag hides its values", "<p title=\"<a href=no>\"><a href=yes>",
       "a[23,35) href=yes@31+3"},
      {"uninteresting attributes dropped", "<img alt=x src=y.png id=z>", "img[0,26) src=y.png@15+5"},
      {"names compared ignoring case", "<IMG SRC=a><Img Src=b>", "img[0,11) src=a@9+1 | img[11,22) src=b@20+1"},
      {"end tags of interesting tags reported", "<a href=x></a></p>", "a[0,10) href=x@8+1 | /a[10,14)"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(scan(r.doc, &tags, &attrs), r.expected);
  }
}

TEST(MapHtmlTags, LimitsWhatOneTagKeeps) {
  // 100000 attributes on one tag: each kept attribute adds exactly one "=" to the rendering, so
  // counting them gives how many were kept, and the later "<b>" shows the scan continues past the
  // oversized tag.
  std::string many = "<a" + repeat(" href=x", 100000) + "><b>";
  std::string shown = scan(many);
  EXPECT_EQ(static_cast<size_t>(std::count(shown.begin(), shown.end(), '=')), MAX_TAG_ATTRIBUTES);
  EXPECT_NE(shown.find(" | b["), std::string::npos);

  // A 10 MiB value is not kept, yet the tag is still reported with its later href, whose raw "y"
  // sits two bytes before the end.
  std::string huge(10 << 20, 'x');
  std::string doc = "<a title=\"" + huge + "\" href=y>";
  EXPECT_EQ(scan(doc), "a[0," + std::to_string(doc.size()) + ") href=y@" +
                           std::to_string(doc.size() - 2) + "+1");

  // The limit counts what is kept alike whether it is read where it stands
  // or copied to be decoded.
  std::string half(600 << 10, 'y');
  // Two 600 KiB values: the first fits and is kept, and the second goes over the limit and is
  // dropped, whether the first is kept as it stands or copied because "&amp;" needs decoding.
  for (const std::string &first : {half, half + "&amp;"}) {
    SCOPED_TRACE(first.size());
    std::string shown_two = scan("<a href=\"" + first + "\" src=\"" + half + "\">");
    EXPECT_NE(shown_two.find(" href="), std::string::npos);
    EXPECT_EQ(shown_two.find(" src="), std::string::npos);
  }

  // Decoding makes this value longer than the limit, its text shorter.
  std::string growing = repeat("&nGt;", 200000);
  // The raw text must fit under MAX_TAG_POOL, so that only its decoded length can be what drops
  // the title.
  ASSERT_LT(growing.size(), MAX_TAG_POOL);
  EXPECT_EQ(scan("<a title=\"" + growing + "\" href=y>").find(" title="), std::string::npos);
}

// Each row would take hours if every "<" rescanned the text an earlier
// failed scan already read; here the whole document goes by in one pass.
TEST(MapHtmlTags, PathologicalDocumentsScanInOnePass) {
  struct row {
    const char *name;
    std::string doc;
    size_t tags;
  };
  const size_t n = 1000000;
  // Each row ends in "<b>", so the count shows that the scanner still reaches the end. In the last
  // row the final quote holds a line feed, so its tag runs on to the ">" of "<b>" and is dropped
  // with it, leaving no tags.
  const std::vector<row> rows = {
      {"a million unterminated comments", repeat("<!--", n) + "<b>", 1},
      {"a million tags without >", repeat("<a", n) + "<b>", 1},
      {"unquoted values holding tags, then a bad name", repeat("<a x=", n) + "<a ;><b>", 1},
      {"quoted values holding tags", repeat("<a x='<a y=\"", n) + "'\":<b>", 1},
      {"declarations merging into one comment",
       "<!-- " + repeat("<!a-- -- ", n) + std::string(n, 'x') + "<b>", 1},
      {"unclosed quotes over line feeds", repeat("<a x='\n", n) + "<b>", 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(count_tags(r.doc), r.tags);
  }
}

// A plain transcription of the scanning rules, rescanning from scratch after
// every malformed construct, with no memory of earlier failures.  It renders
// tags as "name[begin,end) attr@offset+size ..." for comparison.
bool ref_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_'; }
// Blanks here are bytes 9 to 13 and the space, wider than the four blanks ref_declaration accepts.
bool ref_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Position after the declaration's ">", or at + 1 when malformed.
size_t ref_declaration(const std::string &d, size_t at) {
  // DEFAULT lies between tokens, NAME is a run of name characters, DASH1 and DASH2 read an opening
  // "--", COMMENT is the text of a comment, CDASH1 and CDASH2 read its closing "--", and QSTART
  // and INQUOTE read a quoted string.
  enum { DEFAULT, NAME, DASH1, DASH2, COMMENT, CDASH1, CDASH2, QSTART, INQUOTE } state = DEFAULT;
  char quote = 0;
  size_t p = at + 1;
  while (p < d.size()) {
    char c = d[p];
    switch (state) {
      case DEFAULT:
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') p++;
        else if (c == '"' || c == '\'') state = QSTART;
        else if (c == '-') state = DASH1;
        else if (c == '>') return p + 1;
        else if (ref_name_char(c)) state = NAME;
        else return at + 1;
        break;
      case NAME: if (ref_name_char(c)) p++; else state = DEFAULT; break;
      // The first dash needs a second one right after it, so "!-x>" is malformed.
      case DASH1: p++; state = DASH2; break;
      case DASH2: if (c != '-') return at + 1; p++; state = COMMENT; break;
      case COMMENT: if (c == '-') state = CDASH1; else p++; break;
      case CDASH1: p++; state = CDASH2; break;
      // After a closing "--" the state goes back to DEFAULT, where another "--" opens a new
      // comment. In "!-- x --->" the third dash starts a pair that ">" cannot complete, so the
      // declaration is malformed.
      case CDASH2: if (c == '-') { p++; state = DEFAULT; } else state = COMMENT; break;
      case QSTART: quote = c; p++; state = INQUOTE; break;
      // A ">" inside a string does not end the declaration; only the matching quote closes it.
      case INQUOTE: if (c == quote) state = DEFAULT; p++; break;
    }
  }
  // Running out of text inside a declaration counts as malformed.
  return at + 1;
}

std::string reference_scan(const std::string &d) {
  std::string out;
  size_t n = d.size(), p = 0;
  while (true) {
    // Each pass starts fresh at p, keeping nothing from earlier failures; any construct cut off by
    // the end of the text reports nothing more.
    size_t lt = d.find('<', p);
    if (lt == std::string::npos || lt + 1 == n)
      return out;
    size_t q = lt + 1;
    if (d[q] == '!') {
      // A malformed declaration leaves "<!" as text and resumes right after the "!". That is how
      // the "<a>" inside an unterminated comment is still found.
      p = ref_declaration(d, q);
      if (p == n)
        return out;
      continue;
    }
    bool end_tag = d[q] == '/';
    if (end_tag && ++q == n)
      return out;
    size_t name = q;
    while (q < n && ref_name_char(d[q])) q++;
    if (q == n)
      return out;
    // A "<" (or "</") not followed by a name character is text, and the next pass starts just
    // after it.
    if (q == name) {
      p = q;
      continue;
    }
    std::string tag = (end_tag ? "/" : "") + d.substr(name, q - name) + "[" + std::to_string(lt) + ",";
    std::string attrs;
    while (q < n && ref_space(d[q])) q++;
    if (q == n)
      return out;
    // An end tag may hold only blanks before its ">"; anything else sends the scan back to the
    // byte after its "<".
    if (end_tag && d[q] != '>') {
      p = lt + 1;
      continue;
    }
    // GO reads more attributes and REPORT stops at ">". BACK treats the "<" as text and rescans
    // from the byte after it, so tags inside the failed one are found. ABANDON resumes at the ">"
    // that ended an unclosed quoted value, dropping the tag and everything before that ">".
    enum { GO, REPORT, BACK, ABANDON } how = GO;
    while (how == GO) {
      while (q < n && ref_space(d[q])) q++;
      if (q == n) return out;
      // A slash is allowed only when blanks and then ">" follow it, as in "<br />"; "<a / x>"
      // backs out.
      if (d[q] == '/') {
        q++;
        while (q < n && ref_space(d[q])) q++;
        if (q == n) return out;
        if (d[q] != '>') { how = BACK; break; }
      }
      if (d[q] == '>') { how = REPORT; break; }
      size_t an = q;
      while (q < n && ref_name_char(d[q])) q++;
      if (q == n) return out;
      if (q == an) { how = BACK; break; }
      std::string attr = " " + d.substr(an, q - an) + "@";
      for (char &c : attr) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      while (q < n && ref_space(d[q])) q++;
      if (q == n) return out;
      // An attribute with no value takes its name as value, and its raw range is the name: attr
      // holds " selected@", so its size minus 2 is 8.
      if (ref_name_char(d[q]) || d[q] == '/' || d[q] == '>') {
        attrs += attr + std::to_string(an) + "+" + std::to_string(attr.size() - 2);
        continue;
      }
      // Any other character after a name, such as ":" in "xml:lang", makes the whole tag text.
      if (d[q] != '=') { how = BACK; break; }
      q++;
      while (q < n && ref_space(d[q])) q++;
      if (q == n) return out;
      if (d[q] == '"' || d[q] == '\'') {
        char quote = d[q];
        size_t open = q, r = q + 1;
        bool seen_lf = false;
        while (r < n && d[r] != quote) {
          // At the first line feed the search restarts just after the opening quote and now also
          // stops at ">". Once a value holds a line feed, any ">" before its closing quote ends
          // it, e.g. "<a title=\"x\ny> <b>" stops at offset 13.
          if (!seen_lf && d[r] == '\n') { seen_lf = true; r = open + 1; continue; }
          if (seen_lf && d[r] == '>') break;
          r++;
        }
        if (r == n) return out;
        if (d[r] != quote) { q = r; how = ABANDON; break; }
        attrs += attr + std::to_string(open) + "+" + std::to_string(r + 1 - open);
        q = r + 1;
        continue;
      }
      size_t v = q;
      while (q < n && !ref_space(d[q]) && d[q] != '>') q++;
      if (q == n) return out;
      // An empty unquoted value, as in "<a x=>", backs out to the byte after the "<".
      if (q == v) { how = BACK; break; }
      attrs += attr + std::to_string(v) + "+" + std::to_string(q - v);
    }
    if (how == BACK) { p = lt + 1; continue; }
    if (how == ABANDON) { p = q; continue; }
    for (char &c : tag) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The tag ends just past its ">". Lowering the whole string leaves the offsets' digits
    // unchanged, and the attribute names were already lowered.
    out += tag + std::to_string(q + 1) + ")" + attrs + " | ";
    p = q + 1;
  }
}

// Renders names and raw ranges only, leaving out decoded values, so the comparison with
// reference_scan does not depend on entity decoding. Each tag is followed by " | " in the
// reference's format.
void render_raw(const html_tag &tag, void *closure) {
  rendering &r = *static_cast<rendering *>(closure);
  r.out += (tag.is_end_tag ? "/" : "") + std::string(tag.name) + "[" + std::to_string(tag.tag_begin - r.text) + "," +
           std::to_string(tag.tag_end - r.text) + ")";
  for (int i = 0; i < tag.attr_count; i++)
    r.out += " " + std::string(tag.attrs[i].name) + "@" + std::to_string(tag.attrs[i].value_raw_begin - r.text) +
             "+" + std::to_string(tag.attrs[i].value_raw_size);
  r.out += " | ";
}

// The scanner remembers where earlier scans failed so as to stay linear;
// random documents made of the pieces that make scans fail and nest must
// give exactly what rescanning from scratch gives.
TEST(MapHtmlTags, AgreesWithRescanningFromScratch) {
  // Fragments that open, nest and break comments, declarations, quotes and tags.
  const std::vector<std::string> pieces = {"<", "<!", "<!--", "-->", "--", "-", "a", "B", " ", "\n", "=",
                                           "'", "\"", ">", "/", ":", "x=", "<a ", "<b x=", "</a", "&",
                                           " x=<a", "<a x=1 ", " y", "<p "};
  // A fixed seed makes every round repeatable, and a failing document is printed in full.
  std::mt19937 random(12345);
  for (int round = 0; round < 100000; round++) {
    std::string doc;
    size_t count = random() % 60;
    for (size_t i = 0; i < count; i++)
      doc += pieces[random() % pieces.size()];
    rendering r{doc.data(), ""};
    map_html_tags(doc.data(), doc.size(), nullptr, nullptr, render_raw, &r);
    ASSERT_EQ(r.out, reference_scan(doc)) << "document: " << doc;
  }
}

TEST(AdvanceDeclaration, StepsOverCommentsNamesAndStrings) {
  struct row {
    const char *name;
    // consumed counts from the "!"; 1 means only the "!" itself was stepped over.
    std::string decl;  // starting at the "!"
    size_t consumed;   // 1: malformed
  };
  const std::vector<row> rows = {
      {"empty", "!>", 2},
      {"comment", "!-- x -->", 9},
      {"comment with a tag", "!-- <a> -->rest", 11},
      {"two comments", "!-- a -- -- b -->", 17},
      {"three dashes", "!-- x --->", 1},
      {"single dash", "!-x>", 1},
      {"doctype with strings", "!DOCTYPE x 'a>b' \"c\">", 21},
      {"runs out of text", "!-- x", 1},
      {"unclosed string", "!x 'a>", 1},
      {"stray character", "!x <>", 1},
      {"> as the last byte", "!x>", 3},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const char *begin = r.decl.data();
    // advance_declaration returns the position after what it consumed.
    EXPECT_EQ(static_cast<size_t>(advance_declaration(begin, begin + r.decl.size()) - begin),
              r.consumed);
  }
}

TEST(ConvertAndCopy, DecodesTrimsAndFolds) {
  struct row {
    const char *name;
    std::string raw;
    int flags;
    std::string expected;
  };
  // Shorthand for the decoding flag used in most rows.
  const int d = COPY_DECODE_ENTITIES;
  const std::vector<row> rows = {
      {"amp", "a&amp;b", d, "a&b"},
      {"name followed by a letter", "a&ampb", d, "a&ampb"},
      {"at the end without ;", "a&lt;3&gt", d, "a<3>"},
      {"numbers", "&#65;&#66", d, "AB"},
      {"lone ampersands", "& &# &", d, "& &# &"},
      {"without decoding", "a&amp;b", 0, "a&amp;b"},
      {"trim", " \t x y \n", COPY_TRIM_BLANKS, "x y"},
      {"trim before decoding", " &#32;x&nbsp; ", d | COPY_TRIM_BLANKS, " x\xc2\xa0"},
      {"downcase after decoding", "A&LT;&#66;", d | COPY_DOWNCASE, "a<b"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // The pool starts non-empty to show that convert_and_copy appends, and that its result counts
    // only the bytes it added.
    std::string pool = "kept";
    size_t added = convert_and_copy(pool, r.raw.data(), r.raw.data() + r.raw.size(), r.flags);
    EXPECT_EQ(pool, "kept" + r.expected);
    EXPECT_EQ(added, r.expected.size());
  }
}

// Character references as a browser decodes them in an attribute value:
// the whole table of names, numbers in any range, and what stays text.
TEST(ConvertAndCopy, DecodesCharacterReferencesAsInAnAttributeValue) {
  struct row {
    const char *name;
    std::string raw;
    std::string expected;
  };
  // U+FFFD in UTF-8, expected for zero, surrogates and numbers past the last code point.
  const std::string replacement = "\xef\xbf\xbd";
  const std::vector<row> rows = {
      {"named", "caf&eacute;.html", "caf\xc3\xa9.html"},
      {"named, case matters", "&Eacute;&EAcute;", "\xc3\x89&EAcute;"},
      {"nbsp in UTF-8", "&nbsp;", "\xc2\xa0"},
      {"beyond Latin-1", "&hellip;&rarr;", "\xe2\x80\xa6\xe2\x86\x92"},
      {"two code points", "&NotEqualTilde;", "\xe2\x89\x82\xcc\xb8"},
      {"the longest name", "&CounterClockwiseContourIntegral;", "\xe2\x88\xb3"},
      {"legacy name without ;", "x&eacute.html", "x\xc3\xa9.html"},
      {"legacy upper-case name", "&LT;&AMP", "<&"},
      {"legacy name before a letter stays text", "&eacutex", "&eacutex"},
      {"legacy name before = stays text", "?a=1&copy=2&reg=3", "?a=1&copy=2&reg=3"},
      {"legacy name before a digit stays text", "&amp1", "&amp1"},
      {"legacy name before other punctuation", "&amp-&lt/", "&-</"},
      {"longest name wins", "&notin;", "\xe2\x88\x89"},
      {"shorter legacy name inside a longer word", "&notit;", "&notit;"},
      {"name only known with ;", "&hellip &hellip", "&hellip &hellip"},
      {"unknown names stay", "&foo; &bar &;", "&foo; &bar &;"},
      {"letters past the longest name", "&" + std::string(40, 'a') + ";", "&" + std::string(40, 'a') + ";"},
      {"decimal", "&#65;&#97", "Aa"},
      {"decimal before a letter", "&#65x", "Ax"},
      {"hexadecimal", "&#x41;&#X4a;&#x6A", "AJj"},
      {"hexadecimal without digits", "&#x; &#xg; &#; &#a", "&#x; &#xg; &#; &#a"},
      {"above 255", "&#321;&#8364;&#x1F600;", "\xc5\x81\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"C1 range from Windows-1252", "&#150;&#x80;&#x9F;", "\xe2\x80\x93\xe2\x82\xac\xc5\xb8"},
      {"C1 byte that stands for nothing", "&#129;", "\xc2\x81"},
      {"zero", "&#0;&#x0", replacement + replacement},
      {"surrogates", "&#xD800;&#57343;", replacement + replacement},
      {"last code point and past it", "&#1114111;&#x110000;", "\xf4\x8f\xbf\xbf" + replacement},
      {"past 32 bits, not wrapped", "&#4294967361;&#x100000041;", replacement + replacement},
      {"forty digits", "&#" + std::string(40, '9') + ";x", replacement + "x"},
      {"a reference's own text is not decoded again", "&amp;amp;&amp;#65;", "&amp;&#65;"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::string out;
    // Only decoding is asked for: no trimming or downcasing, and the output starts empty.
    size_t added = convert_and_copy(out, r.raw.data(), r.raw.data() + r.raw.size(), COPY_DECODE_ENTITIES);
    EXPECT_EQ(out, r.expected);
    EXPECT_EQ(added, r.expected.size());
  }
}

}  // namespace
