/*
 * Checks the HTML index page built from an FTP directory listing and the file that receives it.
 * ftp_url fills just the url fields the page uses, and entry_lines cuts the entry lines out of a
 * page so each row compares one line. The page tests check layout, number grouping, time and kind
 * columns, and HTML quoting of every name, host, directory, user and link target. The file tests,
 * run with the download prefix set to a temporary directory, check directory creation, truncation
 * of an older file, refusal to follow a linked directory, the output document taking the page, and
 * write errors on a full device.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "app/settings.h"
#include "core/run_state.h"
#include "core/log.h"
#include "core/options.h"
#include "ftp/ftp-index.h"
#include "log_fixture.h"
#include "test_util.h"
#include "url/url.h"

namespace {

url ftp_url(const std::string &host, int port, const std::string &dir,
            std::optional<std::string> user = std::nullopt,
            std::optional<std::string> passwd = std::nullopt) {
  url u;
  u.scheme = SCHEME_FTP;
  u.host = host;
  u.port = port;
  u.dir = dir;
  u.user = user;
  u.passwd = passwd;
  return u;
}

// The lines between the page's <pre> and </pre>.
std::string entry_lines(const std::string &page) {
  // The offset 6 is the length of "<pre>\n", skipped so the result starts at the first entry.
  size_t start = page.find("<pre>\n");
  size_t end = page.find("</pre>\n");
  if (start == std::string::npos || end == std::string::npos)
    return "(no pre)";
  return page.substr(start + 6, end - start - 6);
}

// Its size 1234 prints as "(1,234 bytes)", with digit grouping.
const fileinfo readme = {FILE_PLAIN, "readme", 1234, local_time(2001, 1, 5, 12, 34), 0644, std::nullopt};

}  // namespace

TEST(FtpIndex, WholePage) {
  // Default options, so settings left by other tests cannot change the page.
  writable_settings() = options{};
  // A directory shows no clock time when built without one, gets a trailing slash in its link and
  // text, and has no size.
  fileinfo_list list = {readme, {FILE_DIRECTORY, "sub", 0, local_time(1999, 3, 3), 0755, std::nullopt}};
  EXPECT_EQ(ftp_index_page(ftp_url("server", 21, "pub"), list),
            "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n"
            "<html>\n<head>\n<title>Index of /pub on server:21</title>\n</head>\n<body>\n"
            "<h1>Index of /pub on server:21</h1>\n<hr>\n<pre>\n"
            "  2001 Jan 05 12:34  File        <a href=\"ftp://server:21/pub/readme\">readme</a>  (1,234 bytes)\n"
            "  1999 Mar 03        Directory   <a href=\"ftp://server:21/pub/sub/\">sub/</a> \n"
            "</pre>\n</body>\n</html>\n");
}

TEST(FtpIndex, EntryLines) {
  struct row {
    const char *name;
    url u;
    fileinfo entry;
    std::string line;
  } rows[] = {
      {"root directory", ftp_url("server", 21, ""), readme,
       "  2001 Jan 05 12:34  File        <a href=\"ftp://server:21/readme\">readme</a>  (1,234 bytes)\n"},
      {"absolute directory", ftp_url("server", 21, "/abs"), readme,
       "  2001 Jan 05 12:34  File        <a href=\"ftp://server:21/abs/readme\">readme</a>  (1,234 bytes)\n"},
      {"user and password", ftp_url("h", 2121, "d", "us%40er", "p:w&"), readme,
       "  2001 Jan 05 12:34  File        <a href=\"ftp://us%40er:p%3Aw&amp;@h:2121/d/readme\">readme</a>  (1,234 bytes)\n"},
      {"user alone", ftp_url("h", 21, "d", "anna"), readme,
       "  2001 Jan 05 12:34  File        <a href=\"ftp://anna@h:21/d/readme\">readme</a>  (1,234 bytes)\n"},
      {"name with a blank, & and <", ftp_url("h", 21, "d"),
       {FILE_PLAIN, "a b&<c", 5000000000, local_time(2001, 1, 5, 12, 34), 0644, std::nullopt},
       "  2001 Jan 05 12:34  File        <a href=\"ftp://h:21/d/a&#32;b&amp;&lt;c\">a&#32;b&amp;&lt;c</a>  (5,000,000,000 bytes)\n"},
      {"symbolic link with a target to quote", ftp_url("h", 21, "d"),
       {FILE_SYMLINK, "l", 0, local_time(2001, 1, 5, 12, 34), 0777, "<b>x\"y</b>"},
       "  2001 Jan 05 12:34  Link        <a href=\"ftp://h:21/d/l\">l</a> -> &lt;b&gt;x&quot;y&lt;/b&gt;\n"},
      {"symbolic link without a target", ftp_url("h", 21, "d"),
       {FILE_SYMLINK, "l", 0, local_time(2001, 1, 5, 12, 34), 0777, std::nullopt},
       "  2001 Jan 05 12:34  Link        <a href=\"ftp://h:21/d/l\">l</a> -> (nil)\n"},
      {"unknown kind and time", ftp_url("h", 21, "d"),
       {FILE_UNKNOWN, "u", 0, -1, 0, std::nullopt},
       "  time unknown       Not sure    <a href=\"ftp://h:21/d/u\">u</a> \n"},
      {"directory that would close the attribute", ftp_url("h", 21, "x\"><script>"), readme,
       "  2001 Jan 05 12:34  File        <a href=\"ftp://h:21/x&quot;&gt;&lt;script&gt;/readme\">readme</a>  (1,234 bytes)\n"},
  };
  // Default options again, for the same reason as the whole-page test.
  writable_settings() = options{};
  for (const row &r : rows)
    EXPECT_EQ(entry_lines(ftp_index_page(r.u, {r.entry})), r.line) << r.name;
}

TEST(FtpIndex, TitleQuotesHostAndDirectory) {
  std::string page = ftp_index_page(ftp_url("h<i>", 21, "a&b"), {});
  EXPECT_NE(page.find("<title>Index of /a&amp;b on h&lt;i&gt;:21</title>"), std::string::npos) << page;
  EXPECT_NE(page.find("<h1>Index of /a&amp;b on h&lt;i&gt;:21</h1>"), std::string::npos) << page;
}

namespace {

class FtpIndexFile : public LogFixture {
 protected:
  FtpIndexFile() : LogFixture("ftpindex") {}
  void SetUp() override {
    LogFixture::SetUp();
    writable_settings().verbose = 1;
    // Pages go under the temporary directory, and with verbose on each failure is logged as "file:
    // reason".
    writable_settings().dirprefix = dir;
  }

  const url u = ftp_url("server", 21, "pub");
  const fileinfo_list list = {readme};
};

}  // namespace

TEST_F(FtpIndexFile, WritesThePageMakingItsDirectories) {
  std::string file = dir + "/server/pub/index.html";
  EXPECT_EQ(ftp_index(file, u, list), RETRIEVAL_OK);
  EXPECT_EQ(read_file_text(file), ftp_index_page(u, list));
  // A longer file already there must be truncated, not just overwritten from its start.
  write_file_text(file, std::string(10000, 'x'));
  EXPECT_EQ(ftp_index(file, u, list), RETRIEVAL_OK);
  EXPECT_EQ(read_file_text(file), ftp_index_page(u, list));
  EXPECT_EQ(log_text(), "");
}

TEST_F(FtpIndexFile, NeverWritesThroughALinkedDirectory) {
  std::string outside = make_temp_dir("ftpindex-outside");
  // The host directory is a symbolic link leading outside; the write must fail with ELOOP instead
  // of following it.
  std::filesystem::create_symlink(outside, dir + "/server");
  std::string file = dir + "/server/index.html";
  EXPECT_EQ(ftp_index(file, u, list), FILE_OPEN_FAILED);
  EXPECT_FALSE(std::filesystem::exists(outside + "/index.html"));
  EXPECT_EQ(log_text(), file + ": Too many levels of symbolic links\n");
  std::filesystem::remove_all(outside);
}

TEST_F(FtpIndexFile, ADirectoryInTheWayFailsToOpen) {
  std::string file = dir + "/index.html";
  std::filesystem::create_directory(file);
  EXPECT_EQ(ftp_index(file, u, list), FILE_OPEN_FAILED);
  EXPECT_EQ(log_text(), file + ": Is a directory\n");
}

TEST_F(FtpIndexFile, GoesToTheOutputDocumentWhenOneIsOpen) {
  std::string document = dir + "/document";
  current_run.output_document = std::fopen(document.c_str(), "wb");
  ASSERT_NE(current_run.output_document, nullptr);
  std::fputs("before\n", current_run.output_document);
  // With an output document open the page is appended after its existing text and the named file
  // is never created.
  EXPECT_EQ(ftp_index(dir + "/index.html", u, list), RETRIEVAL_OK);
  EXPECT_EQ(read_file_text(document), "before\n" + ftp_index_page(u, list));
  EXPECT_FALSE(std::filesystem::exists(dir + "/index.html"));
  std::fclose(current_run.output_document);
  // Reset so later tests do not write to a closed stream.
  current_run.output_document = nullptr;
}

TEST_F(FtpIndexFile, AFullDiskIsAFailedWrite) {
  if (access("/dev/full", W_OK) != 0)
    GTEST_SKIP() << "no /dev/full";
  EXPECT_EQ(ftp_index("/dev/full", u, list), FILE_WRITE_FAILED);
  current_run.output_document = std::fopen("/dev/full", "wb");
  ASSERT_NE(current_run.output_document, nullptr);
  // The name "-" is written to the output document, so its failure is reported under "-".
  EXPECT_EQ(ftp_index("-", u, list), FILE_WRITE_FAILED);
  std::fclose(current_run.output_document);
  current_run.output_document = nullptr;
  EXPECT_EQ(log_text(), "/dev/full: No space left on device\n-: No space left on device\n");
}
