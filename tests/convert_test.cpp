/*
 * Checks how downloaded pages and style sheets have their links rewritten for local viewing. Two
 * table tests cover how a relative name is built and how a local name is quoted. ConvertLinksTest
 * gives each test a scratch directory as the current directory and fresh global settings, registry
 * and conversion state. Each test writes pages there and builds link records by finding values in
 * the page text. It then runs convert_links on one page, or convert_all_links over everything
 * registered, and checks the resulting text, permissions, leftover files and log lines.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "app/conversion.h"
#include "app/settings.h"
#include "core/log.h"
#include "core/options.h"
#include "html/convert.h"
#include "test_util.h"
#include "url/registry.h"
#include "url/url.h"

namespace {

// One case of construct_relative: page and target are local names, relative to the current
// directory, and relative is the expected result.
struct RelativeRow {
  const char *name;
  const char *page, *target;
  const char *relative;
};

// Worked case: from "h/a/b/c.html" the page's directory is h/a/b, and only h is shared with
// "h/d.gif", so two levels are climbed to give "../../d.gif". The "h/ab" row expects directories
// to be compared by whole components, not by a character prefix. The last row expects an absolute
// target to come back unchanged.
TEST(ConvertTest, RelativeNamesFromThePageDirectory) {
  const RelativeRow rows[] = {
      {"same directory", "h/a/b.html", "h/a/c.html", "c.html"},
      {"sibling directory", "h/a/b.html", "h/c/d.html", "../c/d.html"},
      {"subdirectory", "h/a/b.html", "h/a/x/y.html", "x/y.html"},
      {"two levels up", "h/a/b/c.html", "h/d.gif", "../../d.gif"},
      {"other host", "h/a/b.html", "g/i.html", "../../g/i.html"},
      {"directory names sharing a prefix", "h/ab/f.html", "h/a/g.html", "../a/g.html"},
      {"the page itself", "h/a/b.html", "h/a/b.html", "b.html"},
      {"file named like the directory", "h/a", "h/a/x.html", "a/x.html"},
      {"page in the current directory", "index.html", "h/x.html", "h/x.html"},
      {"target in the current directory", "h/a/b.html", "x.html", "../../x.html"},
      {"absolute target stays", "/tmp/h/a.html", "/tmp/h/b.html", "/tmp/h/b.html"},
  };
  for (const RelativeRow &row : rows) {
    // Labels any failure with the row's name, since one test runs every row.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(construct_relative(row.page, row.target), row.relative);
  }
}

// One case of local_quote_string; htmlextension is written into the global settings before the row
// runs.
struct QuoteRow {
  const char *name;
  int htmlextension;
  const char *local, *quoted;
};

// In these rows "%" always becomes "%25", so "%20" in a file name turns into "%2520" and a single
// decode gives back the literal name. With htmlextension off, only the style sheet and script
// names have their "?" escaped; page names keep it, even when the query ends like a file name.
TEST(ConvertTest, LocalNamesQuotedForAttributes) {
  const QuoteRow rows[] = {
      {"query kept without html extension", 0, "index.html?x=1", "index.html?x=1"},
      {"query escaped with html extension", 1, "index.html?x=1.html", "index.html%3Fx=1.html"},
      {"every question mark", 1, "a?b?c", "a%3Fb%3Fc"},
      {"markup characters", 0, "a&b <\"c\">", "a&amp;b&#32;&lt;&quot;c&quot;&gt;"},
      // A browser would open "a" at fragment "b.html", or the file "a b".
      {"hash escaped", 0, "a#b.html", "a%23b.html"},
      {"percent escaped before its digits are read", 0, "a%20b%.html", "a%2520b%25.html"},
      {"every one with html extension", 1, "p%#?.html", "p%25%23%3F.html"},
      // Named for its query so that a browser types it by its extension:
      // a "?" left as it is would open site.css instead.
      {"requisite named for its query", 0, "../css/site.css?v=7.css", "../css/site.css%3Fv=7.css"},
      {"requisite whose query held a slash", 0, "a.js?p=1/2.js", "a.js%3Fp=1/2.js"},
      {"a page's query that ends like a file", 0, "page?f=x.css", "page?f=x.css"},
      {"a page's query with its extension", 0, "p.php?x=1.php", "p.php?x=1.php"},
  };
  for (const QuoteRow &row : rows) {
    SCOPED_TRACE(row.name);
    // Settings are global, so each row sets the flag it needs rather than inheriting it from the
    // row before.
    writable_settings().htmlextension = row.htmlextension;
    EXPECT_EQ(local_quote_string(row.local), row.quoted);
  }
  // These plain tests do not go through the fixture's SetUp, so the flag is put back for the tests
  // that follow.
  writable_settings().htmlextension = 0;
}

// convert_links on a page written by the test, with links whose positions
// and conversions the test sets itself.  Local names are relative to the
// scratch directory, as the program's are to the current directory.
class ConvertLinksTest : public ::testing::Test {
 protected:
  // Order matters here: the settings and both registries are cleared before anything is written.
  // The current directory changes only after the old one is saved, so that names such as
  // "h/p.html" and the log file land inside the scratch directory.
  void SetUp() override {
    writable_settings() = options{};
    // Verbose output is turned on because several tests read the "Converting ..." progress lines
    // from the log.
    writable_settings().verbose = 1;
    registry_reset();
    convert_reset();
    dir_ = make_temp_dir("convert");
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    // Logs to "log" in the scratch directory, which log_text reads back.
    log_init("log", 0);
    page_ = "h/p.html";
    std::filesystem::create_directories("h");
  }
  // Restores the saved directory before removing the scratch one, so the process is not left
  // inside a deleted directory.
  void TearDown() override {
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
  }

  // A link to url whose value is the first occurrence of `value` in text.
  static urlpos link(const std::string &text, const std::string &value, const std::string &url,
                     link_conversion conversion, const char *local = nullptr) {
    // Only the first occurrence of value is used, so two calls with the same value give the same
    // offset; the test at the end relies on this. The url must parse, because its result is
    // dereferenced.
    urlpos l;
    l.link_url = *url_parse(url);
    l.offset = int64_t(text.find(value));
    l.length = int64_t(value.size());
    l.conversion = conversion;
    // Left unset when no local name is given, as for links that are made complete or kept.
    if (local)
      l.local_file = local;
    return l;
  }
  // The log is flushed before reading, and the whole file is returned each time; callers that need
  // only new lines keep their own offset into it.
  std::string log_text() {
    logflush();
    return read_file_text("log");
  }
  // Lists only the top level of "h", sorted so it can be compared with a literal vector. Any
  // temporary or backup file left beside a page shows up here.
  std::vector<std::string> directory_names() {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator("h"))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // page_ is the page most tests convert; dir_ and old_cwd_ let TearDown undo SetUp.
  std::string dir_, page_;
  std::filesystem::path old_cwd_;
};

// The expected text shows each kind of change. The base href shrinks to its fragment, an unquoted
// value gains double quotes, and "img/d gif" relative to h/ becomes "../img/d&#32;gif". The
// refresh value gets "URL=", and the decoded "&" is written back as "&amp;". The "3-2" in the log
// matches the three links made relative and the two made complete.
TEST_F(ConvertLinksTest, EachKindOfLinkRewritten) {
  const std::string text =
      "<base href=\"http://h/b/#top\"><a href='a.html#sec'>a</a> <a href=/c.html>c</a> "
      "<a href=\"http://o/x\">x</a> <img src=d.gif> <meta http-equiv=refresh content=\"5; url=a.html\">"
      "<a href=\"q.html?a=1&#38;b\">q</a>";
  write_file_text(page_, text);
  // A mode other than the usual default, so keeping the permissions is actually tested.
  chmod(page_.c_str(), 0640);
  std::vector<urlpos> links = {
      link(text, "\"http://h/b/#top\"", "http://h/b/", LINK_NULLIFY_BASE),
      link(text, "'a.html#sec'", "http://h/a.html", LINK_TO_RELATIVE, "h/a.html"),
      link(text, "/c.html", "http://h/c.html", LINK_TO_COMPLETE),
      link(text, "\"http://o/x\"", "http://o/x", LINK_KEEP),
      link(text, "d.gif", "http://h/d.gif", LINK_TO_RELATIVE, "img/d gif"),
      link(text, "\"5; url=a.html\"", "http://h/a.html", LINK_TO_RELATIVE, "h/a.html"),
      link(text, "\"q.html?a=1&#38;b\"", "http://h/q.html?a=1&b", LINK_TO_COMPLETE),
  };
  // link() does not set the refresh fields; the output keeps the "5; " delay before the rewritten
  // URL.
  links[5].is_refresh = 1;
  links[5].refresh_seconds = 5;
  convert_links(page_, links);
  EXPECT_EQ(read_file_text(page_),
            "<base href=\"#top\"><a href='a.html#sec'>a</a> <a href=\"http://h/c.html\">c</a> "
            "<a href=\"http://o/x\">x</a> <img src=\"../img/d&#32;gif\"> "
            "<meta http-equiv=refresh content=\"5; URL=a.html\"><a href=\"http://h/q.html?a=1&amp;b\">q</a>");
  struct stat st;
  ASSERT_EQ(stat(page_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the page keeps its permissions";
  EXPECT_EQ(directory_names(), std::vector<std::string>{"p.html"}) << "no temporary file is left";
  EXPECT_NE(log_text().find("Converting " + page_ + "... 3-2\n"), std::string::npos) << log_text();
}

// A page this run saved is swapped with its converted text, a page from
// before the run is replaced by rename: either way the page holds the new
// text under its own permissions, and nothing else is left in its directory.
TEST_F(ConvertLinksTest, PagesSavedNowAndBeforeAreReplacedAlike) {
  const std::string text = "<a href=/c.html>c</a>";
  // Runs the same check for a page from before the run and for one recorded as saved by this run.
  for (bool saved_now : {false, true}) {
    SCOPED_TRACE(saved_now ? "saved by this run" : "from before the run");
    // Cleared each pass, so the second pass's downloaded_file record is the only one the registry
    // holds.
    registry_reset();
    write_file_text(page_, text);
    chmod(page_.c_str(), 0604);
    if (saved_now)
      downloaded_file(DL_NORMAL, page_);
    std::vector<urlpos> links = {link(text, "/c.html", "http://h/c.html", LINK_TO_COMPLETE)};
    convert_links(page_, links);
    EXPECT_EQ(read_file_text(page_), "<a href=\"http://h/c.html\">c</a>");
    struct stat st;
    ASSERT_EQ(stat(page_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0604u);
    EXPECT_EQ(directory_names(), std::vector<std::string>{"p.html"}) << "neither text is left beside it";
  }
}

// With only a kept link there is nothing to rewrite; the unchanged inode shows the file was not
// replaced.
TEST_F(ConvertLinksTest, NothingToDoLeavesThePageAlone) {
  write_file_text(page_, "<a href=\"http://o/x\">x</a>");
  std::vector<urlpos> links = {link("<a href=\"http://o/x\">x</a>", "\"http://o/x\"", "http://o/x", LINK_KEEP)};
  struct stat before, after;
  ASSERT_EQ(stat(page_.c_str(), &before), 0);
  convert_links(page_, links);
  ASSERT_EQ(stat(page_.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_NE(log_text().find("Converting " + page_ + "... nothing to do.\n"), std::string::npos);
}

// A symbolic link that leads out of "h" and a FIFO are both expected to be refused with a "Cannot
// convert links in" message.
TEST_F(ConvertLinksTest, LinksAndSpecialFilesNeverConverted) {
  const std::string text = "<a href=/c.html>c</a>";
  std::string target = "outside.html";
  write_file_text(target, text);
  ASSERT_EQ(symlink("../outside.html", page_.c_str()), 0);
  std::string fifo = "h/fifo.html";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string &file : {page_, fifo}) {
    SCOPED_TRACE(file);
    std::vector<urlpos> links = {link(text, "/c.html", "http://h/c.html", LINK_TO_COMPLETE)};
    convert_links(file, links);
    EXPECT_NE(log_text().find("Cannot convert links in " + file + ": "), std::string::npos) << log_text();
  }
  // The link's target and the link itself stay as they were.
  EXPECT_EQ(read_file_text(target), text);
  EXPECT_TRUE(std::filesystem::is_symlink(page_));
}

// With backups on, the first conversion copies the page to ".orig" and a second conversion in the
// same run keeps that first copy.
TEST_F(ConvertLinksTest, BackupMadeOnceAndAFailedBackupLeavesThePage) {
  const std::string text = "<a href=/c.html>c</a>";
  const std::string converted = "<a href=\"http://h/c.html\">c</a>";
  writable_settings().backupconverted = 1;

  write_file_text(page_, text);
  downloaded_file(DL_NORMAL, page_);
  std::vector<urlpos> links = {link(text, "/c.html", "http://h/c.html", LINK_TO_COMPLETE)};
  convert_links(page_, links);
  EXPECT_EQ(read_file_text(page_ + ".orig"), text);
  EXPECT_EQ(read_file_text(page_), converted);
  convert_links(page_, links);
  EXPECT_EQ(read_file_text(page_ + ".orig"), text) << "a second conversion keeps the first backup";

  std::string added = "h/q.html";
  write_file_text(added, text);
  // When ".html" was added to the name, the backup drops that suffix: "h/q.html" is backed up as
  // "h/q.orig".
  downloaded_file(DL_HTML_SUFFIX_ADDED, added);
  convert_links(added, links);
  EXPECT_EQ(read_file_text("h/q.orig"), text);

  std::string blocked = "h/blocked.html";
  write_file_text(blocked, text);
  downloaded_file(DL_NORMAL, blocked);
  // A non-empty directory at the backup name makes the backup fail; the page must then keep its
  // original text.
  std::filesystem::create_directories(blocked + ".orig/full");
  convert_links(blocked, links);
  EXPECT_EQ(read_file_text(blocked), text) << "without its backup the page is not touched";
  EXPECT_NE(log_text().find("Cannot back up " + blocked + " as " + blocked + ".orig: "), std::string::npos);
  // Apart from the pages and their backups, nothing is left; "blocked.html.orig" is the directory
  // made above.
  EXPECT_EQ(directory_names(),
            (std::vector<std::string>{"blocked.html", "blocked.html.orig", "p.html", "p.html.orig", "q.html",
                                      "q.orig"}));
}

// convert_reset stands for a new run, whose first conversion backs up the page text as it is then,
// replacing the earlier backup.
TEST_F(ConvertLinksTest, ANewRunBacksUpTheNewPage) {
  const std::string first = "<a href=/c.html>c</a>";
  const std::string second = "<a href=/c.html>second</a>";
  writable_settings().backupconverted = 1;
  write_file_text(page_, first);
  downloaded_file(DL_NORMAL, page_);
  std::vector<urlpos> links = {link(first, "/c.html", "http://h/c.html", LINK_TO_COMPLETE)};
  convert_links(page_, links);
  ASSERT_EQ(read_file_text(page_ + ".orig"), first);

  convert_reset();
  write_file_text(page_, second);
  convert_links(page_, links);
  EXPECT_EQ(read_file_text(page_ + ".orig"), second) << "the backup of an earlier run is not this run's";
}

// Each link form keeps what surrounds its value. Srcset keeps its descriptors and escapes the
// comma, space and parentheses as %2C, %20, %28 and %29. The url() inside a style attribute keeps
// its "#f" fragment after the escaped "?". Plain CSS escapes quotes, parentheses, percent and
// space.
TEST_F(ConvertLinksTest, EmbeddedLinksKeepTheirQuotesDescriptorsAndFragments) {
  const std::string text =
      "<img srcset=\"a.jpg 1x, b.jpg 2x\" style='x:url(\"c.png#f\")'>"
      "<style>@import 'd.css'; p{y:url(e.png)}</style>";
  write_file_text(page_, text);
  std::vector<urlpos> links = {
      link(text, "a.jpg", "http://h/a.jpg", LINK_TO_RELATIVE, "img/a b,1.jpg"),
      link(text, "b.jpg", "http://h/b.jpg?x=1&y=(2)", LINK_TO_COMPLETE),
      link(text, "c.png#f", "http://h/c.png", LINK_TO_RELATIVE, "h/c.png?v=1"),
      link(text, "d.css", "http://h/x/d.css", LINK_TO_COMPLETE),
      link(text, "e.png", "http://h/e.png", LINK_TO_RELATIVE, "h/e 'a'(1)%.png"),
  };
  links[0].form = links[1].form = LINK_FORM_SRCSET;
  links[2].form = LINK_FORM_CSS_IN_HTML;
  links[3].form = links[4].form = LINK_FORM_CSS;
  convert_links(page_, links);
  EXPECT_EQ(read_file_text(page_),
            "<img srcset=\"../img/a%20b%2C1.jpg 1x, http://h/b.jpg?x=1&amp;y=%282%29 2x\" "
            "style='x:url(\"c.png%3Fv=1#f\")'>"
            "<style>@import 'http://h/x/d.css'; p{y:url(e%20%27a%27%281%29%25.png)}</style>");
  EXPECT_NE(log_text().find("Converting " + page_ + "... 3-2\n"), std::string::npos) << log_text();
}

// Nothing is passed in here: convert_all_links takes its pages and sheets from register_html and
// register_css. Links to registered downloads become relative, while i2.png and /n.png, which were
// never registered, become complete URLs.
TEST_F(ConvertLinksTest, EveryRegisteredPageAndStyleSheetConverted) {
  std::filesystem::create_directories("h/css/f");
  const std::string page = "<link rel=stylesheet href=css/s.css><img srcset='i.png 1x, i2.png 2x'>"
                           "<p style=\"background:url(css/f/x.woff2)\">";
  const std::string sheet = "@import url(\"t.css\");\n@font-face{src:url(f/x.woff2#i) format('woff2')}\n"
                            "p{background:url(/n.png)}";
  write_file_text("h/cv.html", page);
  write_file_text("h/css/s.css", sheet);
  write_file_text("h/css/t.css", "p{background:url(../i.png)}");
  // The woff2 and png files are registered but never written, so the expected output rests on the
  // registry, not on the files being present.
  for (const auto &[url, file] : std::vector<std::pair<std::string, std::string>>{
           {"http://cv1/cv.html", "h/cv.html"}, {"http://cv1/css/s.css", "h/css/s.css"},
           {"http://cv1/css/t.css", "h/css/t.css"}, {"http://cv1/css/f/x.woff2", "h/css/f/x.woff2"},
           {"http://cv1/i.png", "h/i.png"}})
    register_download(url, file);
  register_html("http://cv1/cv.html", "h/cv.html");
  register_css("http://cv1/css/s.css", "h/css/s.css");
  register_css("http://cv1/css/t.css", "h/css/t.css");
  convert_all_links();
  EXPECT_EQ(read_file_text("h/cv.html"),
            "<link rel=stylesheet href=\"css/s.css\"><img srcset='i.png 1x, http://cv1/i2.png 2x'>"
            "<p style=\"background:url(css/f/x.woff2)\">");
  EXPECT_EQ(read_file_text("h/css/s.css"),
            "@import url(\"t.css\");\n@font-face{src:url(f/x.woff2#i) format('woff2')}\n"
            "p{background:url(http://cv1/n.png)}");
  // "../i.png" from h/css already names the registered h/i.png, so the sheet is unchanged.
  EXPECT_EQ(read_file_text("h/css/t.css"), "p{background:url(../i.png)}");
}

// Under -k a requisite whose URL has a query is saved under a name that
// ends with its extension; every kind of link to it points at that name,
// its "?" escaped, while a page with a query keeps its name and its link.
TEST_F(ConvertLinksTest, RequisitesWithAQueryAreLinkedByTheirOfflineNames) {
  // With dirstruct on, url_base_filename puts the host directory "qv/" in front of each name.
  writable_settings().convertlinks = 1;
  writable_settings().dirstruct = 1;
  const std::string page =
      "<link rel=stylesheet href=\"css/site.css?v=7\"><script src='app.js?v=1'></script>"
      "<img srcset=\"i.png?w=1 1x, i.png?w=2 2x\"><a href=\"p.php?id=2\">p</a>";
  const std::string sheet = "@font-face{src:url(f.woff2?v=3#iefix)}";
  const std::vector<std::string> urls = {"http://qv/index.html", "http://qv/css/site.css?v=7",
                                         "http://qv/app.js?v=1", "http://qv/i.png?w=1",
                                         "http://qv/i.png?w=2", "http://qv/p.php?id=2",
                                         "http://qv/css/f.woff2?v=3"};
  std::map<std::string, std::string> names;
  for (const std::string &text : urls) {
    names[text] = url_base_filename(*url_parse(text));
    std::filesystem::create_directories(std::filesystem::path(names[text]).parent_path());
    // Each file gets placeholder text; the page and sheet are written again below with their real
    // text.
    write_file_text(names[text], "x");
    register_download(text, names[text]);
  }
  // A requisite's name gains its extension after the query, while the .php page's name does not.
  EXPECT_EQ(names["http://qv/css/site.css?v=7"], "qv/css/site.css?v=7.css");
  EXPECT_EQ(names["http://qv/p.php?id=2"], "qv/p.php?id=2");
  write_file_text("qv/index.html", page);
  write_file_text(names["http://qv/css/site.css?v=7"], sheet);
  register_html(urls[0], "qv/index.html");
  register_css(urls[1], names[urls[1]]);
  convert_all_links();
  // The expected links point at those names with "?" written as %3F; the page link keeps its "?"
  // and its plain name.
  EXPECT_EQ(read_file_text("qv/index.html"),
            "<link rel=stylesheet href=\"css/site.css%3Fv=7.css\"><script src='app.js%3Fv=1.js'></script>"
            "<img srcset=\"i.png%3Fw=1.png 1x, i.png%3Fw=2.png 2x\"><a href=\"p.php?id=2\">p</a>");
  EXPECT_EQ(read_file_text("qv/css/site.css?v=7.css"), "@font-face{src:url(f.woff2%3Fv=3.woff2#iefix)}");
}

// A style attribute's url() written with references for quotes is found
// and rewritten between them, so the attribute stays whole and points at
// the file fetched.
TEST_F(ConvertLinksTest, StyleAttributeLinksBetweenReferencesRewritten) {
  std::filesystem::create_directories("h/img");
  const std::string page =
      "<p style=\"font:&quot;A&quot;;background:url(&quot;img/a b.png#f&quot;)\">"
      "<div style='x:url(&#39;/n&eacute;.png&#39;)'><a href=\"caf&eacute;.html\">";
  write_file_text("h/st.html", page);
  for (const auto &[url, file] : std::vector<std::pair<std::string, std::string>>{
           {"http://st1/st.html", "h/st.html"}, {"http://st1/img/a%20b.png", "h/img/a b.png"},
           {"http://st1/caf%C3%A9.html", "h/caf\xc3\xa9.html"}})
    register_download(url, file);
  register_html("http://st1/st.html", "h/st.html");
  convert_all_links();
  EXPECT_EQ(read_file_text("h/st.html"),
            "<p style=\"font:&quot;A&quot;;background:url(&quot;img/a%20b.png#f&quot;)\">"
            "<div style='x:url(&#39;http://st1/n%C3%A9.png&#39;)'><a href=\"caf\xc3\xa9.html\">");
}

// With several jobs the pages of one directory are converted at once: each
// must get its own temporary file, the messages must read as with one job
// (a page that cannot be read among them), and a file already called like a
// temporary one is nobody's to overwrite.
TEST_F(ConvertLinksTest, SeveralJobsConvertLikeOne) {
  // Each page links to the next page, which is downloaded, and to an image that is not, giving
  // "1-1" per page. Page i carries i*500 filler bytes, so the pages differ in size.
  const int pages = 24;
  auto convert_with = [&](int jobs) {
    registry_reset();
    convert_reset();
    std::filesystem::remove_all("h");
    std::filesystem::create_directories("h");
    // A file with the temporary-file prefix, which conversion must leave with its text.
    write_file_text("h/.tuvo-convert", "keep");
    for (int i = 0; i < pages; ++i) {
      std::string n = std::to_string(i);
      write_file_text("h/p" + n + ".html", "<a href=\"p" + std::to_string((i + 1) % pages) + ".html\">" +
                                               std::string(size_t(i) * 500, 'x') + "<img src=/i" + n + ".png>");
      register_download("http://cv2/p" + n + ".html", "h/p" + n + ".html");
      register_html("http://cv2/p" + n + ".html", "h/p" + n + ".html");
      if (i == pages / 2) {  // a page gone since it was retrieved, among the others
        // Registered but never written, so its read error has to appear in the log in page order.
        register_download("http://cv2/gone.html", "h/gone.html");
        register_html("http://cv2/gone.html", "h/gone.html");
      }
    }
    writable_settings().jobs = jobs;
    // The log grows across both calls, so only the part written by this call is kept.
    size_t logged_before = log_text().size();
    // convert_at_once is passed only for several jobs; nullptr keeps the one-job path.
    convert_all_links(jobs > 1 ? convert_at_once : nullptr);
    writable_settings().jobs = 1;
    std::map<std::string, std::string> tree;
    for (const std::string &name : directory_names())
      tree[name] = read_file_text("h/" + name);
    std::string log = log_text().substr(logged_before);
    log.erase(log.rfind(" in "));  // the time conversion took
    return std::make_pair(tree, log);
  };
  // Structured bindings copy each run's tree and log, because the second call removes "h".
  auto [one_tree, one_log] = convert_with(1);
  auto [four_tree, four_log] = convert_with(4);
  EXPECT_EQ(four_log, one_log);
  EXPECT_EQ(four_tree, one_tree);
  // 24 pages plus the kept file; the missing page adds nothing.
  EXPECT_EQ(one_tree.size(), size_t(pages) + 1) << "no temporary file is left";
  EXPECT_EQ(one_tree[".tuvo-convert"], "keep");
  // Page 3 carries 3*500 = 1500 filler bytes; its page link stays relative and its image becomes
  // complete.
  EXPECT_EQ(one_tree["p3.html"], "<a href=\"p4.html\">" + std::string(1500, 'x') + "<img src=\"http://cv2/i3.png\">");
  EXPECT_NE(one_log.find("Converting h/p0.html... 1-1\nConverting h/p1.html... 1-1\n"), std::string::npos) << one_log;
  EXPECT_NE(one_log.find("Converting h/p12.html... 1-1\nh/gone.html: No such file or directory\n"
                         "Converting h/gone.html... nothing to do.\nConverting h/p13.html"),
            std::string::npos)
      << one_log;
}

// A rerun after a run was killed during conversion: the pages it does not
// fetch again hold the server's text (no backup yet), or are missing with
// their backup there (killed between the two steps of an older backup).
// Each ends converted beside a backup of the server's text with its time.
TEST_F(ConvertLinksTest, RerunCompletesWhatAKilledRunLeftHalfDone) {
  const std::string server = "<a href=/c.html>c</a>";
  const std::string converted = "<a href=\"http://h/c.html\">c</a>";
  const std::string plain = "<p>no links";
  // One state a killed run could leave: what the page and its backup hold before the rerun, and
  // what both must hold afterwards.
  struct Row {
    const char *name;
    const char *page;        // nullptr: missing
    const char *backup;      // nullptr: missing
    std::string page_after, backup_after;
  } rows[] = {
      {"not converted, no backup", server.c_str(), nullptr, converted, server},
      {"converted, backup there", converted.c_str(), server.c_str(), converted, server},
      {"missing, backup there", nullptr, server.c_str(), converted, server},
      {"missing, nothing to convert", nullptr, plain.c_str(), plain, plain},
  };
  writable_settings().convertlinks = 1;
  writable_settings().backupconverted = 1;
  // A fixed time put on every file written, so the backup's time can be compared exactly
  // afterwards.
  const time_t server_time = 946684800;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    registry_reset();
    convert_reset();
    std::filesystem::remove_all("h");
    std::filesystem::create_directories("h");
    // Writes only the files the row has, and sets both their access and modification times to
    // server_time.
    for (auto [name, text] : {std::pair{page_, row.page}, std::pair{page_ + ".orig", row.backup}}) {
      if (!text)
        continue;
      write_file_text(name, text);
      const struct timespec times[2] = {{server_time, 0}, {server_time, 0}};
      utimensat(AT_FDCWD, name.c_str(), times, 0);
    }
    register_download("http://h/p.html", page_);
    register_html("http://h/p.html", page_);
    // The page is not marked as downloaded again, so it counts as a page this run did not fetch.
    convert_all_links();
    EXPECT_EQ(read_file_text(page_), row.page_after);
    std::string backup = page_ + ".orig";
    EXPECT_EQ(read_file_text(backup), row.backup_after);
    struct stat st;
    ASSERT_EQ(stat(backup.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, server_time) << "the time-stamp check compares the backup with the server";
    EXPECT_EQ(directory_names(), (std::vector<std::string>{"p.html", "p.html.orig"}));
  }
  // None of the rows may produce a failure message.
  EXPECT_EQ(log_text().find("Cannot"), std::string::npos) << log_text();

  // With htmlextension, an earlier run that added ".html" named the backup
  // without it: that backup holds the server's text, and no other is made.
  writable_settings().htmlextension = 1;
  registry_reset();
  convert_reset();
  std::filesystem::remove_all("h");
  std::filesystem::create_directories("h");
  // The page text has no link to rewrite; the expected converted text comes from the backup's
  // server text.
  write_file_text(page_, "<a href=\"c.html\">c</a>");
  write_file_text("h/p.orig", server);
  register_download("http://h/p", page_);
  register_html("http://h/p", page_);
  convert_all_links();
  writable_settings().htmlextension = 0;
  EXPECT_EQ(read_file_text(page_), converted);
  // No "p.html.orig" is made beside the existing "p.orig".
  EXPECT_EQ(directory_names(), (std::vector<std::string>{"p.html", "p.orig"}));
}

// A run killed while converting leaves its temporary file; the next run
// converting the same page removes it, never through a symbolic link and
// never when a document of the run has that name.
TEST_F(ConvertLinksTest, TemporaryFileOfAnEarlierRunRemoved) {
  const std::string text = "<a href=/c.html>c</a>";
  const std::string converted = "<a href=\"http://h/c.html\">c</a>";
  // The name must begin with "h/.tuvo-convert-" followed by exactly 32 characters, and it must
  // differ between pages.
  const std::string temporary = conversion_temporary_name(page_);
  ASSERT_EQ(temporary.rfind("h/.tuvo-convert-", 0), 0u) << temporary;
  ASSERT_EQ(temporary.size(), std::string("h/.tuvo-convert-").size() + 32);
  EXPECT_NE(conversion_temporary_name("h/q.html"), temporary) << "each page has its own";
  struct Row {
    const char *name;
    std::function<void()> leave;  // what the earlier run left at the temporary name
    const char *page_after;       // nullptr: converted
    const char *temporary_after;  // nullptr: gone
  } rows[] = {
      {"half-written text", [&] { write_file_text(temporary, "<a href=\"http://h/c"); }, nullptr, nullptr},
      {"symbolic link to a file outside",
       [&] { std::filesystem::create_symlink("../outside", temporary); }, nullptr, nullptr},
      {"document of this run",
       [&] {
         write_file_text(temporary, "a document");
         register_download("http://h/.tuvo", temporary);
       },
       "<a href=/c.html>c</a>", "a document"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    registry_reset();
    write_file_text(page_, text);
    // Written at the top of the scratch directory; the symbolic link "../outside" from "h" leads
    // here, and it must never change.
    write_file_text("outside", "not ours");
    row.leave();
    std::vector<urlpos> links = {link(text, "/c.html", "http://h/c.html", LINK_TO_COMPLETE)};
    convert_links(page_, links);
    EXPECT_EQ(read_file_text(page_), row.page_after ? row.page_after : converted);
    if (row.temporary_after)
      EXPECT_EQ(read_file_text(temporary), row.temporary_after);
    else
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temporary)));
    EXPECT_EQ(read_file_text("outside"), "not ours");
    // Cleared after each row, so the next row starts with nothing at the temporary name.
    std::filesystem::remove(temporary);
  }
  std::string log = log_text();
  // Compares the first full refusal line with the last refusal of any kind, which holds only when
  // one page was refused.
  size_t refused = log.find("Cannot convert links in h/p.html: File exists\n");
  EXPECT_NE(refused, std::string::npos) << log;
  EXPECT_EQ(refused, log.rfind("Cannot convert links")) << "only the page whose temporary name a document has";
}

// Both links sit at the same offset. Only the first is applied, and the bytes after it, the second
// anchor included, must be copied unchanged.
TEST_F(ConvertLinksTest, StrangePositionsEndTheWalkWithoutLosingBytes) {
  const std::string text = "<a href=/c.html>c</a><a href=/d.html>d</a>";
  write_file_text(page_, text);
  std::vector<urlpos> links = {link(text, "/c.html", "http://h/c.html", LINK_TO_COMPLETE),
                               link(text, "/c.html", "http://h/c.html", LINK_TO_COMPLETE)};
  convert_links(page_, links);
  EXPECT_EQ(read_file_text(page_), "<a href=\"http://h/c.html\">c</a><a href=/d.html>d</a>");
}

}  // namespace
