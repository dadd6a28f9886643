// Link extraction: which tags and attributes give links, inline or followed,
// how base tags and the base setting resolve them, the meta forms, and the
// exact document bytes each link's offset and length cover.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/settings.h"
#include "core/log.h"
#include "core/options.h"
#include "html/html-url.h"
#include "log_fixture.h"
#include "test_util.h"

namespace {

const std::string doc_url = "http://h/dir/page.html";

// Several tests compare the whole of log_text() with one expected line, so any extra log output
// from the code under test fails them.
class HtmlUrlTest : public LogFixture {
 protected:
  HtmlUrlTest() : LogFixture("html-url") {}

  // Each link as "URL flags [document bytes at offset, length]", joined by
  // " | ".  Flags: c complete, r relative, i inline, b base, g ignored on
  // download, R<seconds> refresh.
  static std::string render(const std::string &doc, const std::vector<urlpos> &links) {
    // Each urlpos becomes one entry, so duplicates and their order show up exactly as the
    // extractor returned them.
    std::string out;
    for (const urlpos &u : links) {
      if (!out.empty())
        out += " | ";
      out += u.link_url.url;
      // The flags always come in the order c r i b g R, so "ri" reads as relative and inline, and
      // "cbg" as a complete base link that is ignored on download.
      std::string flags = std::string(u.is_complete ? "c" : "") + (u.is_relative ? "r" : "") +
                          (u.is_inline ? "i" : "") + (u.is_base ? "b" : "") +
                          (u.ignore_on_download ? "g" : "") +
                          (u.is_refresh ? "R" + std::to_string(u.refresh_seconds) : "");
      if (!flags.empty())
        out += " " + flags;
      // The bracketed text is the raw document at the link's range, so references such as &amp;
      // stay undecoded there while the URL before it shows them decoded.
      out += " [" + doc.substr(static_cast<size_t>(u.offset), static_cast<size_t>(u.length)) + "]";
    }
    return out;
  }

  // The default document URL is doc_url; passing std::nullopt means the page has no URL of its
  // own. The no_follow pointer is handed straight to the extractor for the robots tests.
  std::string extract(const std::string &doc, const std::optional<std::string> &url = doc_url,
                      int *no_follow = nullptr) {
    // "page.html" is the name the extractor puts at the start of its log lines, as in "page.html:
    // Cannot resolve incomplete link rel.html.".
    return render(doc, get_urls_html_text(doc, "page.html", url, no_follow));
  }
};

TEST_F(HtmlUrlTest, FindsTheLinksOfTheTagTable) {
  struct row {
    const char *name;
    std::string doc;
    std::string expected;
  };
  // When the value is quoted, the range includes the quotes and any blanks, while the URL is
  // trimmed and decoded. An unquoted value's range is the value alone. A tag that is not in the
  // table gives nothing, even with an href or src. Each matching attribute of a tag gives its own
  // link, so "<a href=1 href=2>" yields two. A <link> element is the exception: only its first
  // href counts.
  const std::vector<row> rows = {
      {"relative anchor", "<a href=\"x.html\">", "http://h/dir/x.html r [\"x.html\"]"},
      {"absolute path", "<a href=/top.html>", "http://h/top.html [/top.html]"},
      {"complete link", "<A HREF='http://o/p'>", "http://o/p c ['http://o/p']"},
      {"quoted value with blanks", "<a href=\" x.html \">", "http://h/dir/x.html r [\" x.html \"]"},
      {"entities decoded", "<a href=\"q?a=1&amp;b=2\">", "http://h/dir/q?a=1&b=2 r [\"q?a=1&amp;b=2\"]"},
      {"images are inline", "<img src=i.png lowsrc=l.png href=h.png>",
       "http://h/dir/i.png ri [i.png] | http://h/dir/l.png ri [l.png] | http://h/dir/h.png ri [h.png]"},
      {"embed follows href, inlines src", "<embed src=e.swf href=e.html>",
       "http://h/dir/e.swf ri [e.swf] | http://h/dir/e.html r [e.html]"},
      {"frames, scripts, applets, backgrounds",
       "<frame src=f><iframe src=g><script src=s.js></script><applet code=A.class>"
       "<body background=b.png><table background=t><td background=d><th background=e>",
       "http://h/dir/f ri [f] | http://h/dir/g ri [g] | http://h/dir/s.js ri [s.js] | "
       "http://h/dir/A.class ri [A.class] | http://h/dir/b.png ri [b.png] | http://h/dir/t ri [t] | "
       "http://h/dir/d ri [d] | http://h/dir/e ri [e]"},
      {"other URL-bearing tags",
       "<area href=m><bgsound src=s><fig src=f><input src=i><layer src=l><overlay src=o>",
       "http://h/dir/m r [m] | http://h/dir/s ri [s] | http://h/dir/f ri [f] | "
       "http://h/dir/i ri [i] | http://h/dir/l ri [l] | http://h/dir/o ri [o]"},
      {"attributes of other tags ignored", "<p href=x><div src=y><a src=z name=n>", ""},
      {"every matching attribute of a tag", "<a href=1 href=2>",
       "http://h/dir/1 r [1] | http://h/dir/2 r [2]"},
      {"same URL twice", "<a href=x><a href=x>", "http://h/dir/x r [x] | http://h/dir/x r [x]"},
      {"empty href is the document", "<a href=\"\">", "http://h/dir/page.html r [\"\"]"},
      {"schemes other than http, https and ftp dropped",
       "<a href=\"mailto:x@y\"><a href=\"javascript:go()\"><a href=ftp://f/x>",
       "ftp://f/x c [ftp://f/x]"},
      {"link inside a comment not found", "<!-- <a href=x> --><a href=y>", "http://h/dir/y r [y]"},
      {"line breaks decoded into a link dropped from it as browsers do, a NUL byte drops the link",
       "<a href=\"a&#10;b\"><a href=\"a&#13;b\"><a href=\"a" + std::string(1, '\0') + "b\"><a href=ok>",
       "http://h/dir/ab r [\"a&#10;b\"] | http://h/dir/ab r [\"a&#13;b\"] | http://h/dir/ok r [ok]"},
      {"network paths and backslashes resolved as browsers do",
       "<a href=//o/p><a href='..\\x\\y.html'><img src=\"&#9;//o/q\">",
       "http://o/p [//o/p] | http://h/x/y.html r ['..\\x\\y.html'] | http://o/q i [\"&#9;//o/q\"]"},
      {"a link naming the page's scheme without // is neither complete nor relative",
       "<a href=http:s.html><a href='\\\\o\\p'><a href='HTTP://o/p'>",
       "http://h/dir/s.html [http:s.html] | http://o/p ['\\\\o\\p'] | HTTP://o/p c ['HTTP://o/p']"},
      {"stylesheet and icon links are inline, others followed",
       "<link rel=stylesheet href=s.css><link rel=\"Shortcut Icon\" href=f.ico>"
       "<link rel=alternate href=alt.html><link href=plain.html><link rel=stylesheet>",
       "http://h/dir/s.css ri [s.css] | http://h/dir/f.ico ri [f.ico] | "
       "http://h/dir/alt.html r [alt.html] | http://h/dir/plain.html r [plain.html]"},
      {"first href of a link element", "<link href=one.css href=two.css rel=stylesheet>",
       "http://h/dir/one.css ri [one.css]"},
  };
  // SCOPED_TRACE adds the row's name to any failure, so a mismatch points to one case in the
  // table.
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(extract(r.doc), r.expected);
  }
}

TEST_F(HtmlUrlTest, FindsTheLinksOfTodaysPages) {
  struct row {
    const char *name;
    std::string doc;
    std::string expected;
  };
  // Each srcset candidate gives its own link, even when it repeats the src. Its range covers only
  // the URL, so "a.jpg 1x" gives the range "a.jpg" and the width or density descriptor is left
  // out. The style element, and a style attribute on any tag, give inline links from @import and
  // url(). Those links fall in document order among the tag's own attributes: the url() in a style
  // that comes before href is listed before the href link.
  const std::vector<row> rows = {
      {"every srcset candidate, descriptors left out of the range",
       "<img src=a.jpg srcset=\"a.jpg 1x, a@2.jpg 2x\">",
       "http://h/dir/a.jpg ri [a.jpg] | http://h/dir/a.jpg ri [a.jpg] | http://h/dir/a@2.jpg ri [a@2.jpg]"},
      {"picture sources", "<picture><source srcset='w.webp 640w,W.webp 1280w' type=image/webp><img src=p.jpg></picture>",
       "http://h/dir/w.webp ri [w.webp] | http://h/dir/W.webp ri [W.webp] | http://h/dir/p.jpg ri [p.jpg]"},
      {"references decoded in a candidate, the range raw", "<img srcset=\"q?a=1&amp;b=2 1x\">",
       "http://h/dir/q?a=1&b=2 ri [q?a=1&amp;b=2]"},
      {"media elements", "<video src=v.mp4 poster=v.jpg><source src=v.webm><track src=v.vtt></video><audio src=a.ogg>",
       "http://h/dir/v.mp4 ri [v.mp4] | http://h/dir/v.jpg ri [v.jpg] | http://h/dir/v.webm ri [v.webm] | "
       "http://h/dir/v.vtt ri [v.vtt] | http://h/dir/a.ogg ri [a.ogg]"},
      {"object data and iframe", "<object data=o.svg></object><iframe src=f.html></iframe>",
       "http://h/dir/o.svg ri [o.svg] | http://h/dir/f.html ri [f.html]"},
      {"link relations that name resources",
       "<link rel=icon href=i.ico><link rel=apple-touch-icon href=t.png><link rel=preload href=p.woff2>"
       "<link rel=modulepreload href=m.js><link rel=manifest href=w.json><link rel='alternate stylesheet' href=s.css>"
       "<link rel=next href=n.html>",
       "http://h/dir/i.ico ri [i.ico] | http://h/dir/t.png ri [t.png] | http://h/dir/p.woff2 ri [p.woff2] | "
       "http://h/dir/m.js ri [m.js] | http://h/dir/w.json ri [w.json] | http://h/dir/s.css ri [s.css] | "
       "http://h/dir/n.html r [n.html]"},
      {"style element", "<style>@import 'i.css'; p{background:url(\"b.png\")}</style><a href=x>",
       "http://h/dir/i.css ri [i.css] | http://h/dir/b.png ri [b.png] | http://h/dir/x r [x]"},
      {"style attribute on any tag, references decoded",
       "<div style=\"background:url('b.png')\"><p style='x:url(q?a&amp;b)'>",
       "http://h/dir/b.png ri [b.png] | http://h/dir/q?a&b ri [q?a&amp;b]"},
      {"style attribute links in document order with the tag's own", "<a style=\"x:url(b.png)\" href=x style=y>"
       "<link href=l.css style='x:url(c.png)' rel=stylesheet><link style='x:url(d.png)' href=m.css rel=stylesheet>",
       "http://h/dir/b.png ri [b.png] | http://h/dir/x r [x] | http://h/dir/l.css ri [l.css] | "
       "http://h/dir/c.png ri [c.png] | http://h/dir/d.png ri [d.png] | http://h/dir/m.css ri [m.css]"},
      {"a style element never closed gives nothing", "<style>p{x:url(b.png)}", ""},
      {"a style element's contents are text, not tags", "<style>p{x:url(b.png)} <a href=no></style><a href=yes>",
       "http://h/dir/b.png ri [b.png] | http://h/dir/yes r [yes]"},
  };
  // Each row runs on a fresh extraction, so links from one document never carry into the next.
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(extract(r.doc), r.expected);
  }
}

// Links are read from attribute values with their character references
// decoded, and style and srcset attributes are decoded before they are
// split into links; the ranges stay those of the raw text, which link
// conversion rewrites.
TEST_F(HtmlUrlTest, ReferencesAreDecodedBeforeLinksAreRead) {
  struct row {
    const char *name;
    std::string doc;
    std::string expected;
  };
  // A reference past 255 is UTF-8 encoded, then percent-escaped: &#8364; turns into %E2%82%AC.
  // "&copy=" stays literal because a legacy name followed by = is left as text. References are
  // decoded only once, so &amp;amp; gives &amp;. A decoded &#41; closes the url(). A decoded line
  // break ends the CSS string, so that url() gives no link.
  const std::vector<row> rows = {
      {"named reference, escaped as UTF-8", "<a href=\"caf&eacute;.html\">",
       "http://h/dir/caf%C3%A9.html r [\"caf&eacute;.html\"]"},
      {"numeric reference past 255", "<img src=&#8364;.png>", "http://h/dir/%E2%82%AC.png ri [&#8364;.png]"},
      {"a reference to NUL is U+FFFD", "<a href=\"a&#0;b\">", "http://h/dir/a%EF%BF%BDb r [\"a&#0;b\"]"},
      {"legacy name before = stays text", "<a href=\"q?x=1&copy=2\">", "http://h/dir/q?x=1&copy=2 r [\"q?x=1&copy=2\"]"},
      {"url() quoted by references", "<div style=\"background:url(&quot;/img/a.png&quot;)\">",
       "http://h/img/a.png i [/img/a.png]"},
      {"references before the link shift it",
       "<p style=\"font-family:&quot;A&amp;B&quot;;background:url(&#39;b&eacute;.png&#39;) \">",
       "http://h/dir/b%C3%A9.png ri [b&eacute;.png]"},
      {"a decoded reference is not decoded again", "<p style=\"x:url(&quot;a&amp;amp;b&quot;)\">",
       "http://h/dir/a&amp;b ri [a&amp;amp;b]"},
      {"unquoted url() with a reference inside", "<p style='x:url(a&amp;b.png)'>",
       "http://h/dir/a&b.png ri [a&amp;b.png]"},
      {"a reference that closes the url()", "<p style='x:url(a.png&#41; y:url(c.png)'>",
       "http://h/dir/a.png ri [a.png] | http://h/dir/c.png ri [c.png]"},
      {"srcset split after decoding", "<img srcset=\"a.jpg&#32;1x,&#10;b&eacute;.jpg 2x\">",
       "http://h/dir/a.jpg ri [a.jpg] | http://h/dir/b%C3%A9.jpg ri [b&eacute;.jpg]"},
      {"a decoded line break never reaches a request: it ends a CSS string, it is dropped from a link",
       "<p style='x:url(&quot;a&#10;b&quot;)'><a href=\"c&#13;d\">", "http://h/dir/cd r [\"c&#13;d\"]"},
  };
  // The ranges in these rows still cover the raw text with its references, which is what link
  // conversion rewrites.
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(extract(r.doc), r.expected);
  }
}

// A callback that copies each link, leaving the record it is handed intact,
// sees the same links as one that moves them away: nothing of a link
// (flags, parts of its URL) carries over into the next.
TEST_F(HtmlUrlTest, ACallbackThatKeepsTheRecordSeesTheSameLinks) {
  // The base carries a user, a password and a port, so the test can check that those parts reach
  // the links resolved against it. The two refresh metas and the links with params, queries and
  // fragments fill every optional part of a url at least once.
  const std::string doc =
      "<base href='http://u:pw@b:81/x/y.html'><meta http-equiv=refresh content=\"7; URL=r;p?q#f\">"
      "<a href='s.html;p?q=1#frag'><a href=plain><img src=//other/i.png><link rel=icon href=/i.ico>"
      "<meta http-equiv=refresh content='0; url=z'><a href='https://e/'>";
  // map_urls_html calls this once per link with the closure it was given. Pushing a copy leaves
  // the handed record as it was, which is the case the test guards against.
  auto copy = [](urlpos &link, void *closure) { static_cast<std::vector<urlpos> *>(closure)->push_back(link); };
  std::vector<urlpos> copied;
  map_urls_html(doc, "page.html", doc_url, nullptr, copy, &copied);
  // get_urls_html_text collects the same links by moving each record away, giving the baseline to
  // compare against.
  std::vector<urlpos> moved = get_urls_html_text(doc, "page.html", doc_url, nullptr);
  EXPECT_EQ(render(doc, copied), render(doc, moved));
  // Tells an absent part ("none") apart from a present but empty one ("<>"), so the two cannot
  // pass as equal.
  auto part = [](const std::optional<std::string> &p) { return p ? "<" + *p + ">" : std::string("none"); };
  ASSERT_EQ(copied.size(), moved.size());
  for (size_t i = 0; i < copied.size(); i++) {
    const url &a = copied[i].link_url, &b = moved[i].link_url;
    SCOPED_TRACE(b.url);
    // All the parsed parts are joined into one string on each side, so one failure shows every
    // part that differs.
    EXPECT_EQ(a.host + " " + std::to_string(a.port) + " " + a.path + " " + part(a.params) + " " + part(a.query) +
                  " " + part(a.fragment) + " " + a.dir + " " + a.file + " " + part(a.user) + " " + part(a.passwd),
              b.host + " " + std::to_string(b.port) + " " + b.path + " " + part(b.params) + " " + part(b.query) +
                  " " + part(b.fragment) + " " + b.dir + " " + b.file + " " + part(b.user) + " " + part(b.passwd));
    EXPECT_EQ(copied[i].form, moved[i].form);
    EXPECT_EQ(copied[i].local_file, moved[i].local_file);
    EXPECT_EQ(copied[i].conversion, moved[i].conversion);
  }
  // Fragments are dropped from each URL but stay inside its range. A refresh link's range is the
  // whole content value. Links resolved against the base keep its user, password and port.
  // "//other/i.png" takes only the base's scheme, so it has none of them.
  EXPECT_EQ(render(doc, moved),
            "http://u:pw@b:81/x/y.html cbg ['http://u:pw@b:81/x/y.html'] | "
            "http://u:pw@b:81/x/r;p?q rR7 [\"7; URL=r;p?q#f\"] | "
            "http://u:pw@b:81/x/s.html;p?q=1 r ['s.html;p?q=1#frag'] | http://u:pw@b:81/x/plain r [plain] | "
            "http://other/i.png i [//other/i.png] | http://u:pw@b:81/i.ico i [/i.ico] | "
            "http://u:pw@b:81/x/z rR0 ['0; url=z'] | https://e/ c ['https://e/']");
}

TEST_F(HtmlUrlTest, StyleSheetLinksResolveAgainstTheSheet) {
  // The data: URL gives no link. The fragment "#i" is dropped from the URL, while "?v=1" stays in
  // it.
  const std::string css = "@import \"../base.css\";\n@font-face{src:url(f/x.woff2?v=1#i)}\nb{y:url(data:x)}";
  std::string out;
  for (const urlpos &u : get_urls_css_text(css, "s.css", std::string("http://h/css/s.css"))) {
    out += u.link_url.url + (u.is_inline ? " i" : "") + (u.form == LINK_FORM_CSS ? " css" : "") + " [" +
           css.substr(size_t(u.offset), size_t(u.length)) + "]\n";
  }
  EXPECT_EQ(out, "http://h/base.css i css [../base.css]\nhttp://h/css/f/x.woff2?v=1 i css [f/x.woff2?v=1#i]\n");
}

// Ten anchors beyond the limit are enough to show that the surplus is dropped rather than kept.
TEST_F(HtmlUrlTest, APageGivesAtMostItsLimitOfLinks) {
  std::string doc;
  // The anchors are numbered from 0, so the last link kept has the number MAX_PAGE_LINKS - 1.
  for (size_t i = 0; i < MAX_PAGE_LINKS + 10; i++)
    doc += "<a href=" + std::to_string(i) + ">";
  std::vector<urlpos> links = get_urls_html_text(doc, "page.html", doc_url, nullptr);
  ASSERT_EQ(links.size(), MAX_PAGE_LINKS);
  EXPECT_EQ(links.back().link_url.url, "http://h/dir/" + std::to_string(MAX_PAGE_LINKS - 1));
  // The log holds exactly one line for the whole surplus, not one line per skipped link.
  EXPECT_EQ(log_text(), "page.html: more than " + std::to_string(MAX_PAGE_LINKS) + " links; the rest are skipped.\n");
}

TEST_F(HtmlUrlTest, BaseTagsResolveTheLinksAfterThem) {
  struct row {
    const char *name;
    std::string doc;
    std::string expected;
  };
  const std::vector<row> rows = {
      {"absolute base", "<a href=a.html><base href=\"http://o/b/\"><a href=c.html>",
       "http://h/dir/a.html r [a.html] | http://o/b/ cbg [\"http://o/b/\"] | "
       "http://o/b/c.html r [c.html]"},
      {"relative base resolved against the document",
       "<base href=sub/><a href=c.html><img src=/i.png>",
       "http://h/dir/sub/ rbg [sub/] | http://h/dir/sub/c.html r [c.html] | http://h/i.png i [/i.png]"},
      {"the last base wins", "<base href=http://o/1/><base href=http://o/2/><a href=x>",
       "http://o/1/ cbg [http://o/1/] | http://o/2/ cbg [http://o/2/] | http://o/2/x r [x]"},
      {"base without href does nothing", "<base target=_top><a href=x>", "http://h/dir/x r [x]"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(extract(r.doc), r.expected);
  }
}

TEST_F(HtmlUrlTest, MetaRefreshGivesItsLinkWithTheWholeContentRange) {
  struct row {
    const char *name;
    std::string content;
    std::string expected;
  };
  // A refresh with no seconds counts as 0. Seconds with no URL, blanks around "=", or a count that
  // overflows an int all give no link. The largest int, 2147483647, is still accepted.
  const std::vector<row> rows = {
      {"zero seconds", "0; url=next.html", "http://h/dir/next.html rR0 [\"0; url=next.html\"]"},
      {"upper case, no blank", "30;URL=http://o/x", "http://o/x cR30 [\"30;URL=http://o/x\"]"},
      {"no seconds", ";url= x", "http://h/dir/x rR0 [\";url= x\"]"},
      {"seconds only", "5", ""},
      {"blanks around the equals sign", "5; URL = x", ""},
      {"seconds past an int", std::string(40, '9') + "; url=x", ""},
      {"largest seconds", "2147483647; url=x", "http://h/dir/x rR2147483647 [\"2147483647; url=x\"]"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(extract("<meta http-equiv=Refresh content=\"" + r.content + "\">"), r.expected);
  }
  // http-equiv and content must sit on the same meta tag; split across two tags, they give
  // nothing.
  EXPECT_EQ(extract("<meta http-equiv=refresh><meta content=\"0; url=x\">"), "");
}

TEST_F(HtmlUrlTest, RobotsMetaSetsNoFollow) {
  struct row {
    const char *name;
    std::string tag;
    int no_follow;
  };
  // Only a content that starts with nofollow, or the word None, sets the flag in these rows. With
  // "noindex, nofollow" the blank after the comma leaves it at 0, and so does a robots meta with
  // no content.
  const std::vector<row> rows = {
      {"nofollow first", "<meta name=robots content=\"nofollow,noindex\">", 1},
      {"upper case", "<meta name=ROBOTS content=NOFOLLOW>", 1},
      {"blank after the comma", "<meta name=robots content=\"noindex, nofollow\">", 0},
      {"none", "<meta name=robots content=None>", 1},
      {"index, follow", "<meta name=robots content=\"index,follow\">", 0},
      {"other name", "<meta name=author content=nofollow>", 0},
      {"robots without content", "<meta name=robots>", 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Starting at -1 shows that the extractor always writes the flag, including 0.
    int no_follow = -1;
    // The anchor is extracted whatever the robots meta says, so the flag is only reported here,
    // never applied.
    EXPECT_EQ(extract(r.tag + "<a href=x>", doc_url, &no_follow), "http://h/dir/x r [x]");
    EXPECT_EQ(no_follow, r.no_follow);
  }
}

TEST_F(HtmlUrlTest, FollowTagsAndIgnoreTagsChooseTheTags) {
  struct row {
    const char *name;
    std::vector<std::string> ignoretags;
    std::vector<std::string> followtags;
    std::string expected;
  };
  // Tag names match in any case. A tag that appears in both lists is ignored.
  const std::vector<row> rows = {
      {"every tag", {}, {}, "http://h/dir/a r [a] | http://h/dir/i ri [i] | http://h/dir/f ri [f]"},
      {"ignore img", {"img"}, {}, "http://h/dir/a r [a] | http://h/dir/f ri [f]"},
      {"follow a", {}, {"a"}, "http://h/dir/a r [a]"},
      {"follow in any case", {}, {"A", "FRAME"}, "http://h/dir/a r [a] | http://h/dir/f ri [f]"},
      {"ignore wins over follow", {"a"}, {"a", "img"}, "http://h/dir/i ri [i]"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Both lists are set on every row, because settings written by one row would otherwise still
    // hold for the next.
    writable_settings().ignoretags = r.ignoretags;
    writable_settings().followtags = r.followtags;
    EXPECT_EQ(extract("<a href=a><img src=i><frame src=f>"), r.expected);
  }
  // "style" names the style element only. A style attribute goes with the tag that carries it, so
  // ignoring div drops url(d) and following only div keeps it.
  const std::vector<row> new_tags = {
      {"every tag", {}, {}, "http://h/dir/v ri [v] | http://h/dir/s ri [s] | http://h/dir/c ri [c] | http://h/dir/d ri [d]"},
      {"ignore video", {"video"}, {}, "http://h/dir/s ri [s] | http://h/dir/c ri [c] | http://h/dir/d ri [d]"},
      {"ignore style elements", {"style"}, {}, "http://h/dir/v ri [v] | http://h/dir/s ri [s] | http://h/dir/d ri [d]"},
      {"a style attribute goes with its tag", {"div"}, {}, "http://h/dir/v ri [v] | http://h/dir/s ri [s] | http://h/dir/c ri [c]"},
      {"follow source only", {}, {"source"}, "http://h/dir/s ri [s]"},
      {"follow div: its style attribute", {}, {"div"}, "http://h/dir/d ri [d]"},
  };
  for (const row &r : new_tags) {
    SCOPED_TRACE(r.name);
    writable_settings().ignoretags = r.ignoretags;
    writable_settings().followtags = r.followtags;
    EXPECT_EQ(extract("<video poster=v><source srcset=s></video><style>p{x:url(c)}</style><div style=x:url(d)>"),
              r.expected);
  }
}

TEST_F(HtmlUrlTest, WithoutABaseOnlyCompleteLinksAreKept) {
  const std::string doc = "<a href=rel.html><a href=http://o/x>";
  // With no document URL, a relative link cannot resolve: it is logged and skipped, and only the
  // complete link remains.
  EXPECT_EQ(extract(doc, std::nullopt), "http://o/x c [http://o/x]");
  EXPECT_EQ(log_text(), "page.html: Cannot resolve incomplete link rel.html.\n");

  // A base setting stands in for the missing document URL, so the same relative link now resolves
  // against it.
  writable_settings().base = "http://b/d/";
  EXPECT_EQ(extract(doc, std::nullopt),
            "http://b/d/rel.html r [rel.html] | http://o/x c [http://o/x]");
}

TEST_F(HtmlUrlTest, ReadsTheFileItIsGiven) {
  // dir is the fixture's scratch directory. The file's text matches the string passed to render
  // below, so the offsets index the same bytes.
  const std::string file = dir + "/page.html";
  write_file_text(file, "<a href=x.html>");
  int no_follow = -1;
  std::optional<std::vector<urlpos>> links = get_urls_html(file, doc_url, &no_follow);
  ASSERT_TRUE(links);
  EXPECT_EQ(render("<a href=x.html>", *links), "http://h/dir/x.html r [x.html]");
  EXPECT_EQ(no_follow, 0);

  // An unreadable file gives std::nullopt and one log line: the path, followed by the system's
  // error text.
  EXPECT_FALSE(get_urls_html(dir + "/missing.html", doc_url, nullptr));
  EXPECT_EQ(log_text(), dir + "/missing.html: No such file or directory\n");
}

TEST_F(HtmlUrlTest, PlainListsGiveOneEntryPerValidLine) {
  const std::string file = dir + "/list";
  // The lines test surrounding blanks, an empty line, a line with only a tab and CR, CRLF endings,
  // an unknown scheme, a relative URL, and a last line with no newline.
  write_file_text(file, "  http://h/a  \n\n\t\r\nhttp://h/b\r\nnosuch://x\nrel\nftp://f/x");
  std::optional<url_list> list = open_url_list(file);
  ASSERT_TRUE(list);
  std::vector<std::string> urls;
  // The loop is capped at 10 calls, so a list that never ends makes the test fail instead of
  // hanging.
  for (int i = 0; i < 10; ++i) {
    std::optional<url> u = next_listed_url(*list);
    if (!u)
      break;
    urls.push_back(u->url);
  }
  EXPECT_EQ(urls, (std::vector<std::string>{"http://h/a", "http://h/b", "ftp://f/x"}));
  // Once the list is spent, it keeps answering std::nullopt.
  EXPECT_FALSE(next_listed_url(*list));
  std::string log = log_text();
  // The check uses find because each "Invalid URL" line goes on with a reason after ": ".
  EXPECT_NE(log.find(file + ": Invalid URL nosuch://x: "), std::string::npos) << log;
  EXPECT_NE(log.find(file + ": Invalid URL rel: "), std::string::npos) << log;
}

}  // namespace
