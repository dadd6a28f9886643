/*
 * Tests the process-wide download registry. It checks which URL a saved file keeps and which file
 * each URL resolves to after repeated saves, redirections and deletions. It also checks the order
 * and kind in which HTML and CSS documents are listed, the kind recorded per file by
 * downloaded_file, and that registry_reset empties every table. Each case writes through the
 * register functions and reads back through the lookups. Entries persist between cases, so every
 * case uses hosts and file names of its own, and the last case clears the registry.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "url/registry.h"

namespace {

// The registry lives for the whole process: every case uses hosts and files
// of its own so that cases cannot see each other's entries.

struct TwoDownloads {
  // Labels the row in failure traces and, with ".html" appended, names the file the row saves to,
  // so no two rows share a file.
  const char *name;
  const char *first, *second;  // URLs saved, in this order, to one file
  const char *file_url;        // the URL the file keeps
  bool first_still_maps;       // the first URL still names the file
};

TEST(RegistryTest, OneFileSavedForTwoUrls) {
  const TwoDownloads rows[] = {
      {"host and host with slash", "http://e1", "http://e1/", "http://e1", true},
      {"slash and index.html", "http://e2/", "http://e2/index.html", "http://e2/", true},
      {"index.html then slash", "http://e3/index.html", "http://e3/", "http://e3/index.html", true},
      {"directory and its index.html", "http://e4/d", "http://e4/d/index.html", "http://e4/d", true},
      {"directory slash and index.html", "http://e5/d/", "http://e5/d/index.html", "http://e5/d/", true},
      {"a different document replaces", "http://e6/a", "http://e6/ab", "http://e6/ab", false},
      {"index.htm is another document", "http://e7/", "http://e7/index.htm", "http://e7/index.htm", false},
      {"nothing shared", "http://e8/x", "ftp://e8/x", "ftp://e8/x", false},
  };
  for (const TwoDownloads &row : rows) {
    SCOPED_TRACE(row.name);
    // For example, the last row saves to "nothing shared.html".
    std::string file = std::string(row.name) + ".html";
    register_download(row.first, file);
    register_download(row.second, file);
    EXPECT_EQ(registered_url_of_file(file), row.file_url);
    EXPECT_EQ(registered_file_of_url(row.second), file);
    // A replaced URL's lookup comes back empty, so only presence is compared here.
    EXPECT_EQ(registered_file_of_url(row.first).has_value(), row.first_still_maps);
  }
}

TEST(RegistryTest, EquivalentUrlAlreadyElsewhereTakesTheFile) {
  register_download("http://f1/index.html", "f1-other");
  register_download("http://f1/", "f1-index");
  register_download("http://f1/index.html", "f1-index");
  EXPECT_EQ(registered_url_of_file("f1-index"), "http://f1/index.html");
  EXPECT_FALSE(registered_file_of_url("http://f1/")) << "the file now holds the other URL's document";
  EXPECT_EQ(registered_file_of_url("http://f1/index.html"), "f1-index");
}

// A redirection resolves to the file of its target when the target was downloaded.
TEST(RegistryTest, RedirectionsPointAtTheFinalFile) {
  register_download("http://g1/final", "g1-final");
  register_redirection("http://g1/start", "http://g1/final");
  EXPECT_EQ(registered_file_of_url("http://g1/start"), "g1-final");

  // A URL with a download of its own keeps it, even when it is later redirected elsewhere.
  register_download("http://g1/own", "g1-own");
  register_redirection("http://g1/own", "http://g1/final");
  EXPECT_EQ(registered_file_of_url("http://g1/own"), "g1-own") << "an earlier download of the URL stays";

  // A redirection to a URL that was never downloaded leaves both URLs unmapped.
  register_redirection("http://g1/lost", "http://g1/never-registered");
  EXPECT_FALSE(registered_file_of_url("http://g1/lost"));
  EXPECT_FALSE(registered_file_of_url("http://g1/never-registered"));
}

// Deleting a file drops its own URL and every redirection leading to it, but its HTML mark
// survives.
TEST(RegistryTest, DeletedFileLosesItsUrlsButStaysHtml) {
  register_download("http://h1/p", "h1-p");
  register_redirection("http://h1/r", "http://h1/p");
  register_html("http://h1/p", "h1-p");
  register_delete_file("h1-p");
  EXPECT_FALSE(registered_url_of_file("h1-p"));
  EXPECT_FALSE(registered_file_of_url("http://h1/p"));
  EXPECT_FALSE(registered_file_of_url("http://h1/r"));
  EXPECT_TRUE(registered_html_p("h1-p"));
  // Deleting a file the registry never saw has no check after it; the call only has to return
  // normally.
  register_delete_file("h1-never");
}

// i1-a is registered twice under different URLs and is listed once, at the position of its first
// registration.
TEST(RegistryTest, HtmlFilesInRegistrationOrderOnce) {
  register_html("http://i1/a", "i1-a");
  register_html("http://i1/b", "i1-b");
  register_html("http://i1/a2", "i1-a");
  register_html("http://i1/c", "i1-c");
  std::vector<std::string> mine;
  // downloaded_documents() holds the documents of every case run so far, so the prefix and kind
  // filter keeps only this case's entries.
  for (const registered_document &doc : downloaded_documents())
    if (doc.file.starts_with("i1-") && doc.kind == document_kind::HTML)
      mine.push_back(doc.file);
  EXPECT_EQ(mine, (std::vector<std::string>{"i1-a", "i1-b", "i1-c"}));
  EXPECT_FALSE(registered_html_p("i1-z"));
}

// HTML and CSS share one registration order, and a file's first kind sticks: k1-a stays HTML after
// register_css, and k1-s stays CSS after register_html.
TEST(RegistryTest, StyleSheetsAreTheirOwnKindInOneOrderWithPages) {
  register_html("http://k1/a", "k1-a");
  register_css("http://k1/s.css", "k1-s");
  register_css("http://k1/a", "k1-a");
  register_html("http://k1/s2", "k1-s");
  register_css("http://k1/t.css", "k1-t");
  std::vector<std::pair<std::string, document_kind>> mine;
  for (const registered_document &doc : downloaded_documents())
    if (doc.file.starts_with("k1-"))
      mine.emplace_back(doc.file, doc.kind);
  EXPECT_EQ(mine, (std::vector<std::pair<std::string, document_kind>>{
                      {"k1-a", document_kind::HTML}, {"k1-s", document_kind::CSS}, {"k1-t", document_kind::CSS}}))
      << "the first kind recorded for a file wins";
  EXPECT_TRUE(registered_css_p("k1-s"));
  EXPECT_FALSE(registered_html_p("k1-s"));
  EXPECT_FALSE(registered_css_p("k1-a"));
}

// downloaded_file returns the kind recorded earlier for a file, or DL_NOT_RECORDED when there is
// none.
TEST(RegistryTest, FirstRecordedKindWins) {
  EXPECT_EQ(downloaded_file(DL_CHECK, "j1"), DL_NOT_RECORDED);
  EXPECT_EQ(downloaded_file(DL_CHECK, "j1"), DL_NOT_RECORDED) << "a check records nothing";
  // The first non-check call records DL_HTML_SUFFIX_ADDED and still reports that nothing was
  // recorded before it.
  EXPECT_EQ(downloaded_file(DL_HTML_SUFFIX_ADDED, "j1"), DL_NOT_RECORDED);
  // A later DL_NORMAL gets back the earlier kind and does not replace it, as the following check
  // confirms.
  EXPECT_EQ(downloaded_file(DL_NORMAL, "j1"), DL_HTML_SUFFIX_ADDED);
  EXPECT_EQ(downloaded_file(DL_CHECK, "j1"), DL_HTML_SUFFIX_ADDED);
}

}  // namespace

namespace {

TEST(RegistryTest, ResetForgetsEveryTable) {
  register_download("http://r1/page", "r1-page");
  register_html("http://r1/page", "r1-page");
  register_css("http://r1/s.css", "r1-s");
  register_redirection("http://r1/old", "http://r1/page");
  // Records a kind for the file so that step 135 can show the reset clearing this table too.
  downloaded_file(DL_HTML_SUFFIX_ADDED, "r1-page");
  // Confirms the redirection resolved before the reset, so the empty lookups below come from the
  // reset and not from a failed setup.
  ASSERT_EQ(registered_file_of_url("http://r1/old"), "r1-page");
  registry_reset();
  EXPECT_EQ(registered_file_of_url("http://r1/page"), std::nullopt);
  EXPECT_EQ(registered_file_of_url("http://r1/old"), std::nullopt);
  EXPECT_EQ(registered_url_of_file("r1-page"), std::nullopt);
  EXPECT_EQ(registered_html_p("r1-page"), 0);
  EXPECT_EQ(registered_css_p("r1-s"), 0);
  EXPECT_TRUE(downloaded_documents().empty());
  EXPECT_EQ(downloaded_file(DL_CHECK, "r1-page"), DL_NOT_RECORDED);
  // The tables come back on their next use.
  register_download("http://r1/page", "r1-page");
  EXPECT_EQ(registered_file_of_url("http://r1/page"), "r1-page");
}

}  // namespace
