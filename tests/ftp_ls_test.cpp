/*
 * Tests the parsers that turn Unix, Windows NT and VMS directory listings into fileinfo entries,
 * and the dispatcher ftp_parse_ls that reads a listing file and picks a parser by system type.
 * Each parser result is flattened into entry records and compared, in listing order, with a table
 * of expected rows; the row name is printed when a comparison fails. The fixture turns on debug
 * output, so the trace tests can compare log_text() exactly, and the tests that check only
 * warnings switch debug off first. Unix dates without a year are resolved against the fixed NOW,
 * so expected years do not depend on the day the tests run.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/settings.h"
#include "core/log.h"
#include "core/options.h"
#include "ftp/ftp-ls.h"
#include "log_fixture.h"
#include "test_util.h"

namespace {

// Year-less Unix dates are read as of 15 November 2010, noon.
const time_t NOW = local_time(2010, 11, 15, 12);

// A copy of the fileinfo fields the tests check. The defaulted operator== compares all six fields,
// so a symlink row must give its target and every other row must leave it empty.
struct entry {
  file_type type;
  std::string name;
  int64_t size;
  time_t timestamp;
  int permissions;
  // Defaults to empty, so rows for files and directories can end after the permissions.
  std::optional<std::string> link_target = std::nullopt;
  bool operator==(const entry &) const = default;
};

// gtest finds this overload by argument-dependent lookup and uses it to print entries when
// EXPECT_EQ fails. Permissions are printed in octal with a leading 0 to match how the tables write
// them, and the stream is set back to decimal afterwards.
void PrintTo(const entry &e, std::ostream *os) {
  *os << "{type " << e.type << ", \"" << e.name << "\", size " << e.size << ", time " << e.timestamp
      << ", perms 0" << std::oct << e.permissions << std::dec << ", link "
      << e.link_target.value_or("(none)") << "}";
}

// Keeps the list order, so a comparison also checks that entries come out in the order of the
// listing and that skipped lines leave no gap.
std::vector<entry> entries(const fileinfo_list &list) {
  std::vector<entry> out;
  for (const fileinfo &f : list)
    out.push_back({f.type, f.name, f.size, f.timestamp, f.permissions, f.link_target});
  return out;
}

// Builds on LogFixture, which provides log_text() and the scratch directory dir used by the tests
// below.
class FtpLs : public LogFixture {
 protected:
  FtpLs() : LogFixture("ftpls") {}
  void SetUp() override {
    LogFixture::SetUp();
    writable_settings().verbose = 1;
    // Both flags are reset per test here, while ChoiceBySystemType and EntriesStopAtTheLimit set
    // debug back to 0, so that their log comparisons see only the non-debug messages.
    writable_settings().debug = 1;  // every debug line is formatted while the tests run
  }
};

// Expectation for a line or listing that must produce no entry at all.
const std::vector<entry> none;

}  // namespace

// Each row is a single Unix line parsed with permission handling on (second argument 0) and the
// fixed NOW. The expected rows show that the names ".", "..", and names containing a slash, NUL or
// an inner CR are dropped, and so are sizes or years that overflow, missing fields, and the
// "total" line. The modes in the rows are read three bits per slot: "-rwsr-sr-T" gives rw plus s =
// 7, r plus s = 5, and r with T = 4, so 0754.
TEST_F(FtpLs, UnixLines) {
  // One test case: a label shown on failure, the raw line, and the entries it must yield.
  struct row {
    const char *name;
    // A std::string rather than a char pointer, so that the "NUL inside" row can keep its embedded
    // zero byte. That row is built with an explicit length of 37, which covers the whole text up
    // to and including the final "b".
    std::string line;
    // Either one entry or none. No single line is expected to yield more than one entry.
    std::vector<entry> expected;
  } rows[] = {
      {"plain file this year", "-rw-r--r--   1 ftp  ftp  1234 Jan  5 12:34 readme.txt",
       {{FILE_PLAIN, "readme.txt", 1234, local_time(2010, 1, 5, 12, 34), 0644}}},
      {"month after now is last year", "-rw-r--r--   1 ftp  ftp  10 Dec 24 10:00 xmas",
       {{FILE_PLAIN, "xmas", 10, local_time(2009, 12, 24, 10, 0), 0644}}},
      {"this month is this year", "-rw-r--r--   1 ftp  ftp  10 Nov 30 23:59:58 late",
       {{FILE_PLAIN, "late", 10, local_time(2010, 11, 30, 23, 59, 58), 0644}}},
      {"directory with a year and a slash", "drwxr-xr-x 2 ftp ftp 512 Mar 3 1999 pub/",
       {{FILE_DIRECTORY, "pub", 512, local_time(1999, 3, 3), 0755}}},
      {"symbolic link", "lrwxrwxrwx 1 ftp ftp 7 Feb 1 2000 latest -> dist",
       {{FILE_SYMLINK, "latest", 7, local_time(2000, 2, 1), 0777, "dist"}}},
      {"link with a marked name and an absolute target",
       "lrwxrwxrwx 1 ftp ftp 4 Jun  1  1998 etc@ -> /etc",
       {{FILE_SYMLINK, "etc", 4, local_time(1998, 6, 1), 0777, "/etc"}}},
      {"link without an arrow", "lrwxrwxrwx 1 ftp ftp 7 Feb 1 2000 latest", none},
      {"link with an empty target", "lrwxrwxrwx 1 ftp ftp 7 Feb 1 2000 latest -> ", none},
      {"inner and trailing blanks stay", "-rw-r--r-- 1 ftp ftp 3 Jan 5 2001 my  file.txt ",
       {{FILE_PLAIN, "my  file.txt ", 3, local_time(2001, 1, 5), 0644}}},
      {"tabs separate like blanks", "-rw-r--r--\t1 ftp ftp 3 Jan\t5 2001 tabbed",
       {{FILE_PLAIN, "tabbed", 3, local_time(2001, 1, 5), 0644}}},
      {"executable loses its star", "-rwxr-xr-x 1 ftp ftp 9 Jan 5 2001 run*",
       {{FILE_PLAIN, "run", 9, local_time(2001, 1, 5), 0755}}},
      {"plain file keeps its star", "-rw-r--r-- 1 ftp ftp 9 Jan 5 2001 run*",
       {{FILE_PLAIN, "run*", 9, local_time(2001, 1, 5), 0644}}},
      {"set-id bits count as execute only", "-rwsr-sr-T 1 ftp ftp 9 Jan 5 2001 su",
       {{FILE_PLAIN, "su", 9, local_time(2001, 1, 5), 0754}}},
      {"two blanks before the month give size 0", "-rw-r--r-- 1 ftp ftp 1234  Jan 5 2001 x",
       {{FILE_PLAIN, "x", 0, local_time(2001, 1, 5), 0644}}},
      {"size digits from the line start", "1234 Jan 5 2001 x", none},
      {"short mode gives no permissions", "-rw 1 ftp ftp 1 Jan 5 2001 x",
       {{FILE_PLAIN, "x", 1, local_time(2001, 1, 5), 0}}},
      {"unknown type", "prw-r--r-- 1 ftp ftp 0 Jan 5 2001 fifo",
       {{FILE_UNKNOWN, "fifo", 0, local_time(2001, 1, 5), 0644}}},
      {"CR LF line end", "-rw-r--r-- 1 ftp ftp 1 Jan 5 2001 dos\r",
       {{FILE_PLAIN, "dos", 1, local_time(2001, 1, 5), 0644}}},
      {"total line", "total 12", none},
      {"empty line", "", none},
      {"dot", "drwxr-xr-x 2 ftp ftp 512 Mar 3 1999 .", none},
      {"dot dot", "drwxr-xr-x 2 ftp ftp 512 Mar 3 1999 ..", none},
      {"dot dot with its mark", "drwxr-xr-x 2 ftp ftp 512 Mar 3 1999 ../", none},
      {"link named dot dot", "lrwxrwxrwx 1 ftp ftp 1 Mar 3 1999 .. -> /", none},
      {"link named dot dot with its mark", "lrwxrwxrwx 1 ftp ftp 1 Mar 3 1999 ..@ -> /", none},
      {"slash alone", "drwxr-xr-x 2 ftp ftp 512 Mar 3 1999 /", none},
      {"slash inside", "-rw-r--r-- 1 ftp ftp 1 Jan 5 2001 ../../etc/passwd", none},
      {"NUL inside", std::string("-rw-r--r-- 1 ftp ftp 1 Jan 5 2001 a\0b", 37), none},
      {"CR inside", "-rw-r--r-- 1 ftp ftp 1 Jan 5 2001 a\rb", none},
      {"size past 64 bits", "-rw-r--r-- 1 ftp ftp 99999999999999999999 Jan 5 2001 x", none},
      {"year past int", "-rw-r--r-- 1 ftp ftp 1 Jan 5 99999999999 x", none},
      {"hour past int", "-rw-r--r-- 1 ftp ftp 1 Jan 5 99999999999:00 x", none},
      {"no month", "-rw-r--r-- 1 ftp ftp 1 Foo 5 2001 x", none},
      {"nothing after the month", "-rw-r--r-- 1 ftp ftp 1 Jan", none},
      {"nothing after the day", "-rw-r--r-- 1 ftp ftp 1 Jan 5", none},
      {"no name", "-rw-r--r-- 1 ftp ftp 1 Jan 5 2001", none},
      {"only blanks for a name", "-rw-r--r-- 1 ftp ftp 1 Jan 5 2001    ", none},
      {"day not a number", "-rw-r--r-- 1 ftp ftp 1 Jan x 2001 x", none},
      {"year not a number", "-rw-r--r-- 1 ftp ftp 1 Jan 5 x y", none},
      {"line past the cap",
       "-rw-r--r-- 1 ftp ftp 1 Jan 5 2001 " + std::string(MAX_LISTING_LINE, 'n'), none},
  };
  // For lines without a year, the dates show how the year is chosen. With NOW at 15 Nov 2010, "Jan
  // 5" gives 2010 and "Dec 24" gives 2009, because December is later than November. "Nov 30" gives
  // 2010 even though the day falls after the 15th, so only the month is compared.
  for (const row &r : rows)
    EXPECT_EQ(entries(ftp_parse_unix_ls(r.line, 0, NOW)), r.expected) << r.name;
}

// Listings as common Unix servers print them, whole, in order.
TEST_F(FtpLs, UnixServerListings) {
  // Each row is a whole multi-line listing, and the parsed result must list the surviving entries
  // in listing order.
  struct row {
    const char *name;
    // Line ends may be CRLF or LF, and the last line may have no line end. The vsftpd size
    // 5368709120 and the ProFTPD size 4294967296 do not fit in 32 bits, so sizes must be kept as
    // 64-bit values.
    std::string listing;
    std::vector<entry> expected;
  } rows[] = {
      {"vsftpd",
       "drwxr-xr-x    2 0        0            4096 Jun 01 10:30 pub\r\n"
       "-rw-r--r--    1 0        0        5368709120 Mar 14  2019 big.iso\r\n"
       "lrwxrwxrwx    1 0        0               3 Oct 02  1995 old -> pub\r\n"
       "-rw-r--r--    1 1000     1000            0 Nov 15 08:00 name with blanks\r\n",
       {{FILE_DIRECTORY, "pub", 4096, local_time(2010, 6, 1, 10, 30), 0755},
        {FILE_PLAIN, "big.iso", 5368709120, local_time(2019, 3, 14), 0644},
        {FILE_SYMLINK, "old", 3, local_time(1995, 10, 2), 0777, "pub"},
        {FILE_PLAIN, "name with blanks", 0, local_time(2010, 11, 15, 8, 0), 0644}}},
      {"ProFTPD",
       "total 16\n"
       "drwxr-xr-x   3 ftp      ftp          4096 Dec 31  1999 .\n"
       "drwxr-xr-x   3 ftp      ftp          4096 Dec 31  1999 ..\n"
       "-rw-r--r--   1 ftp      ftp      4294967296 Jan  5 12:34 four-gig\n"
       "-rwxr-xr-x   1 ftp      ftp           120 Dec 24 10:00 setup.sh\n",
       {{FILE_PLAIN, "four-gig", 4294967296, local_time(2010, 1, 5, 12, 34), 0644},
        {FILE_PLAIN, "setup.sh", 120, local_time(2009, 12, 24, 10, 0), 0755}}},
      {"Pure-FTPd",
       "drwxr-xr-x    4 1000       users            4096 Feb 29  1996 docs\n"
       "-rw-r--r--    1 1000       users              42 Sep  9 09:09 notes.txt\n"
       "lrwxrwxrwx    1 1000       users               9 Sep  9 09:09 up -> ../../..\n",
       {{FILE_DIRECTORY, "docs", 4096, local_time(1996, 2, 29), 0755},
        {FILE_PLAIN, "notes.txt", 42, local_time(2010, 9, 9, 9, 9), 0644},
        {FILE_SYMLINK, "up", 9, local_time(2010, 9, 9, 9, 9), 0777, "../../.."}}},
      {"no final line feed", "-rw-r--r-- 1 a b 1 Jan 5 2001 last",
       {{FILE_PLAIN, "last", 1, local_time(2001, 1, 5), 0644}}},
  };
  // With NOW in November 2010, the vsftpd "Jun 01 10:30" gives 2010. ProFTPD's "Dec 24 10:00"
  // gives 2009, and its "total" line and its "." and ".." entries are dropped.
  for (const row &r : rows)
    EXPECT_EQ(entries(ftp_parse_unix_ls(r.listing, 0, NOW)), r.expected) << r.name;
}

// With the second argument set to 1, the listed modes are replaced by defaults: 0755 for a
// directory and 0644 for a file. "run*" keeps its star even though the listing marks it
// executable.
TEST_F(FtpLs, UnixIgnoringPermissions) {
  std::string listing =
      "drwx------ 2 a b 512 Mar 3 1999 dir\n"
      "-rwx------ 1 a b 1 Jan 5 2001 run*\n";
  std::vector<entry> expected = {{FILE_DIRECTORY, "dir", 512, local_time(1999, 3, 3), 0755},
                                 {FILE_PLAIN, "run*", 1, local_time(2001, 1, 5), 0644}};
  // The listed modes drwx------ and -rwx------ would give 0700, so any leak of the real mode shows
  // up here.
  EXPECT_EQ(entries(ftp_parse_unix_ls(listing, 1, NOW)), expected);
}

// The log must match byte for byte, including the two blank lines. Any change to the wording of
// the debug trace for a recognised entry or for a skipped "total" line fails this test.
TEST_F(FtpLs, UnixDebugTrace) {
  ftp_parse_unix_ls("-rwxr-xr-x 1 ftp ftp 9 Jan 5 12:34 run*\ntotal 3\n", 0, NOW);
  EXPECT_EQ(log_text(),
            "PLAINFILE; perms 755; month: Jan; day: 5; time: 12:34:00 (no yr); trailing `*' on exec.\n"
            "\n"
            "\n"
            "Skipping.\n");
}

// Each row is one NT-style line. The rows show that 12AM maps to hour 0 and 12PM to hour 12, and
// that two-digit year 70 becomes 2070 while 71 becomes 1971. They also show that a <DIR> entry
// gets size 0 and mode 0755, and a file gets mode 0644.
TEST_F(FtpLs, WinntLines) {
  struct row {
    const char *name;
    std::string line;
    std::vector<entry> expected;
    bool name_at_39;  // a line whose name stands where fixed columns put it
  } rows[] = {
      {"directory", "01-05-01  02:30PM       <DIR>          pub",
       {{FILE_DIRECTORY, "pub", 0, local_time(2001, 1, 5, 14, 30), 0755}}, true},
      {"twelve AM is hour 0", "01-05-01  12:15AM       <DIR>          pub",
       {{FILE_DIRECTORY, "pub", 0, local_time(2001, 1, 5, 0, 15), 0755}}, true},
      {"twelve PM is noon", "01-05-01  12:15PM       <DIR>          pub",
       {{FILE_DIRECTORY, "pub", 0, local_time(2001, 1, 5, 12, 15), 0755}}, true},
      {"file in the fixed columns", "10-23-00  03:45AM                 1234 readme.txt",
       {{FILE_PLAIN, "readme.txt", 1234, local_time(2000, 10, 23, 3, 45), 0644}}, true},
      {"name with blanks", "07-18-99  11:59PM                   17 my file.txt",
       {{FILE_PLAIN, "my file.txt", 17, local_time(1999, 7, 18, 23, 59), 0644}}, true},
      {"year 70 is 2070", "02-03-70  01:00AM                    1 seventy",
       {{FILE_PLAIN, "seventy", 1, local_time(2070, 2, 3, 1, 0), 0644}}, true},
      {"year 71 is 1971", "02-03-71  01:00AM                    1 seventy-one",
       {{FILE_PLAIN, "seventy-one", 1, local_time(1971, 2, 3, 1, 0), 0644}}, true},
      {"four-digit year", "05-26-1995  10:57AM               143712 $LDR$",
       {{FILE_PLAIN, "$LDR$", 143712, local_time(1995, 5, 26, 10, 57), 0644}}, false},
      {"size wider than its field", "05-22-97  12:08AM                  5000000000 AUTOEXEC.BAK",
       {{FILE_PLAIN, "AUTOEXEC.BAK", 5000000000, local_time(1997, 5, 22, 0, 8), 0644}}, false},
      {"more blanks after the marker",
       "12-03-96  06:38PM       <DIR>           10 years and under",
       {{FILE_DIRECTORY, "10 years and under", 0, local_time(1996, 12, 3, 18, 38), 0755}}, false},
      {"24-hour clock", "09-13-10  13:08       <DIR>          My Documents",
       {{FILE_DIRECTORY, "My Documents", 0, local_time(2010, 9, 13, 13, 8), 0755}}, false},
      {"24-hour clock with a short name", "09-13-10  13:08                  12 a",
       {{FILE_PLAIN, "a", 12, local_time(2010, 9, 13, 13, 8), 0644}}, false},
      {"dot dot directory", "01-05-01  02:30PM       <DIR>          ..", none, true},
      {"dot directory", "01-05-01  02:30PM       <DIR>          .", none, true},
      {"slash in a name", "01-05-01  02:30PM                    1 ../evil", none, true},
      {"size past 64 bits", "01-05-01  02:30PM   99999999999999999999 big", none, false},
      {"size not a number", "01-05-01  02:30PM                  1x2 odd", none, false},
      {"no name", "01-05-01  02:30PM       <DIR>          ", none, false},
      {"no size", "01-05-01  02:30PM", none, false},
      {"neither AM nor PM", "01-05-01  02:30XM       <DIR>          pub", none, false},
      {"month not a number", "Jan-05-01  02:30PM       <DIR>          pub", none, false},
      {"year missing", "01-05  02:30PM       <DIR>          pub", none, false},
      {"hour past int", "01-05-01  99999999999:30PM       <DIR>          pub", none, false},
  };
  for (const row &r : rows) {
    // Only rows that expect an entry have a name to look for, and only rows marked true claim the
    // fixed-column layout. The others place the name elsewhere on purpose: a four-digit year, a
    // wide size, extra blanks, or a 24-hour clock.
    if (r.name_at_39 && !r.expected.empty()) {
      // In "01-05-01  02:30PM       <DIR>          pub", the date and time end at offset 17, the
      // marker ends at 29, and ten blanks follow, so "pub" starts at 39.
      EXPECT_EQ(r.line.find(r.expected[0].name), 39u) << r.name;
    }
    // Rows with a date field that is not numeric, a missing year, a missing AM or PM marker, an
    // overflowing hour, or a size with letters in it must yield no entry.
    EXPECT_EQ(entries(ftp_parse_winnt_ls(r.line)), r.expected) << r.name;
  }
}

// The date line shows the month of January as 00, so it traces a zero-based month. The timestamp
// line is built with local_time, so the expectation holds in any time zone.
TEST_F(FtpLs, WinntDebugTrace) {
  ftp_parse_winnt_ls("01-05-01  02:30PM                 1234 pub\r\n");
  // The trailing CRLF in the input must not appear in the traced name 'pub'.
  EXPECT_EQ(log_text(), "Name: 'pub'\n"
                        "YYYY/MM/DD HH:MM - 2001/00/05 14:30\n"
                        "Timestamp: " + std::to_string(local_time(2001, 1, 5, 14, 30)) + "\n"
                        "File, size 1234 bytes\n");
}

// Header lines and the "Total of ..." trailer are not entries. The block counts such as "1/3" give
// no size, so every entry has size 0. The ";1" version suffix is removed, and a name ending in
// ".DIR" becomes a directory without that suffix.
TEST_F(FtpLs, VmsListings) {
  // Header form that the rows below put in front of their entry lines.
  const std::string two_line_header =
      "Directory USER1:[TEMP]\r\n"
      "\r\n";
  struct row {
    const char *name;
    std::string listing;
    // The modes show how the protection groups are read. The first group is ignored, and the next
    // three give owner, group and world, with R=4, W=2 and E=1, while D adds nothing. So
    // (RWED,RWE,RE,) gives 7, 5 and an empty 0, which is 0750.
    std::vector<entry> expected;
  } rows[] = {
      {"three header lines",
       "\nDirectory SYS$SYSDEVICE:[ANONYMOUS]\n\n"
       "CONNECT.COM;1   1/3   29-SEP-1998 10:38:28  [SYSTEM]  (RWE,RWE,RE,RE)\n"
       "SUB.DIR;1       1/3   29-SEP-1998 10:38:28  [SYSTEM]  (RWE,RWE,RE,RE)\n"
       "\n"
       "Total of 2 files, 2/6 blocks.\n",
       {{FILE_PLAIN, "CONNECT.COM", 0, local_time(1998, 9, 29, 10, 38, 28), 0755},
        {FILE_DIRECTORY, "SUB", 0, local_time(1998, 9, 29, 10, 38, 28), 0755}}},
      {"two header lines and RWED groups",
       two_line_header +
           "1-JUN.LIS;1              9/9           2-JUN-1998 07:32:04  [GROUP,OWNER]    (RWED,RWED,RWED,RE)\r\n"
           "2-JUN.LIS;1              9/9           2-JUN-1998 07:32:04  [GROUP,OWNER]    (RWED,RWED,RWED,)\r\n",
       {{FILE_PLAIN, "1-JUN.LIS", 0, local_time(1998, 6, 2, 7, 32, 4), 0775},
        {FILE_PLAIN, "2-JUN.LIS", 0, local_time(1998, 6, 2, 7, 32, 4), 0770}}},
      {"name filling its line",
       two_line_header +
           "A_VERY_LONG_NAME_THAT_FILLS_THE_WHOLE_LINE.TXT;12\r\n"
           "                        9/9           2-JUN-1998 07:32:04  [GROUP,OWNER]    (RWED,RWED,RWED,RE)\r\n"
           "B.TXT;1   1/3   3-JUN-1998 07:32  [G,O]  (RWED,RWE,RE,)\r\n",
       {{FILE_PLAIN, "A_VERY_LONG_NAME_THAT_FILLS_THE_WHOLE_LINE.TXT", 0,
         local_time(1998, 6, 2, 7, 32, 4), 0775},
        {FILE_PLAIN, "B.TXT", 0, local_time(1998, 6, 3, 7, 32), 0750}}},
      {"name filling the last line", two_line_header + "LONE.TXT;1\r\n", none},
      {"continuation line empty",
       two_line_header + "LONE.TXT;1\r\n\r\nB.TXT;1 1/3 3-JUN-1998 07:32 [G,O] (RWED,RWE,RE,)\r\n",
       none},
      {"no header", "X.TXT;1 1/3 3-JUN-1998 07:32 [G,O] (RWED,RWE,RE,)\n",
       {{FILE_PLAIN, "X.TXT", 0, local_time(1998, 6, 3, 7, 32), 0750}}},
      {"a third empty header line is passed over",
       two_line_header + "\nX.TXT;1 1/3 3-JUN-1998 07:32 [G,O] (RWED,RWE,RE,)\n",
       {{FILE_PLAIN, "X.TXT", 0, local_time(1998, 6, 3, 7, 32), 0750}}},
      {"an empty line after the first entry ends the listing",
       two_line_header +
           "X.TXT;1 1/3 3-JUN-1998 07:32 [G,O] (RWED,RWE,RE,)\n\n"
           "Y.TXT;1 1/3 3-JUN-1998 07:32 [G,O] (RWED,RWE,RE,)\n",
       {{FILE_PLAIN, "X.TXT", 0, local_time(1998, 6, 3, 7, 32), 0750}}},
      {"unknown month is January",
       two_line_header + "X.TXT;1 1/3 3-XYZ-1998 07:32 [G,O] (RWED,RWE,RE,)\n",
       {{FILE_PLAIN, "X.TXT", 0, local_time(1998, 1, 3, 7, 32), 0750}}},
      {"repeated letters count once",
       two_line_header + "X.TXT;1 1/3 3-JUN-1998 07:32 [G,O] (RWED,RRWWDDEE,RE,)\n",
       {{FILE_PLAIN, "X.TXT", 0, local_time(1998, 6, 3, 7, 32), 0750}}},
      {"extra groups never reach set-id bits",
       two_line_header + "X.TXT;1 1/3 3-JUN-1998 07:32 [G,O] (RWED,RWED,RWED,RWED,RWED,RWED)\n",
       {{FILE_PLAIN, "X.TXT", 0, local_time(1998, 6, 3, 7, 32), 0777}}},
      {"a name of DIR is a file",
       two_line_header + "DIR;1 1/3 3-JUN-1998 07:32 [G,O] (RWED,RWE,RE,)\n",
       {{FILE_PLAIN, "DIR", 0, local_time(1998, 6, 3, 7, 32), 0750}}},
      {"hostile names skipped, neighbours kept",
       two_line_header +
           ".DIR;1 1/3 3-JUN-1998 07:32 [G,O] (RWED,RWE,RE,)\n"
           "..DIR;1 1/3 3-JUN-1998 07:32 [G,O] (RWED,RWE,RE,)\n"
           "...DIR;1 1/3 3-JUN-1998 07:32 [G,O] (RWED,RWE,RE,)\n"
           "A/B.TXT;1 1/3 3-JUN-1998 07:32 [G,O] (RWED,RWE,RE,)\n"
           "OK.TXT;1 1/3 3-JUN-1998 07:32 [G,O] (RWED,RWE,RE,)\n",
       {{FILE_PLAIN, "OK.TXT", 0, local_time(1998, 6, 3, 7, 32), 0750}}},
      {"lines missing fields skipped, neighbours kept",
       two_line_header +
           "NOMONTH.TXT;1 1/3 3 07:32 [G,O] (RWED,RWE,RE,)\n"
           "NOYEAR.TXT;1 1/3 3-JUN- 07:32 [G,O] (RWED,RWE,RE,)\n"
           "BIGYEAR.TXT;1 1/3 3-JUN-99999999999 07:32 [G,O] (RWED,RWE,RE,)\n"
           "NOTIME.TXT;1 1/3 3-JUN-1998\n"
           "NOOWNER.TXT;1 1/3 3-JUN-1998 07:32\n"
           "NOPROT.TXT;1 1/3 3-JUN-1998 07:32 [G,O] (RWED)\n"
           "OK.TXT;1 1/3 3-JUN-1998 07:32 [G,O] (RWED,RWE,RE,)\n",
       {{FILE_PLAIN, "OK.TXT", 0, local_time(1998, 6, 3, 7, 32), 0750}}},
  };
  // Some rows expect no entries for the whole listing, not just for the bad line. This happens
  // when a name alone is on the last line, or when a name's continuation line is empty. An empty
  // line after the first entry also ends the parse.
  for (const row &r : rows)
    EXPECT_EQ(entries(ftp_parse_vms_ls(r.listing)), r.expected) << r.name;
}

// ftp_parse_ls reads the listing from a file and picks a parser by system type. The expected
// results show that SYSTEM_UNIX and SYSTEM_OTHER keep the real modes and strip the star.
// SYSTEM_WINNT on a Unix-style listing, and SYSTEM_MACOS, give the default modes and keep the
// star. An NT-style listing under SYSTEM_WINNT goes to the NT parser.
TEST_F(FtpLs, ChoiceBySystemType) {
  const std::string unix_listing = "-rwxrwxrwx 1 a b 1 Jan 5 2001 run*\n";
  const std::string nt_listing = "01-05-01  02:30PM                    1 nt.txt\n";
  const std::string vms_listing = "\nDirectory X\n\nV.TXT;1 1/3 3-JUN-1998 07:32 [G,O] (RWED,RWE,RE,)\n";
  // Result with the real modes: "-rwxrwxrwx" gives 0777 and the executable's star is removed.
  const std::vector<entry> unix_read = {{FILE_PLAIN, "run", 1, local_time(2001, 1, 5), 0777}};
  // Result with the default modes: 0644, and "run*" keeps its star.
  const std::vector<entry> unix_implicit = {{FILE_PLAIN, "run*", 1, local_time(2001, 1, 5), 0644}};
  struct row {
    const char *name;
    system_type system;
    std::string listing;
    std::vector<entry> expected;
    std::string log;
  } rows[] = {
      {"Unix", SYSTEM_UNIX, unix_listing, unix_read, ""},
      {"VMS", SYSTEM_VMS, vms_listing, {{FILE_PLAIN, "V.TXT", 0, local_time(1998, 6, 3, 7, 32), 0750}}, ""},
      {"NT in its own style", SYSTEM_WINNT, nt_listing,
       {{FILE_PLAIN, "nt.txt", 1, local_time(2001, 1, 5, 14, 30), 0644}}, ""},
      {"NT in Unix style", SYSTEM_WINNT, unix_listing, unix_implicit, ""},
      {"NT with an empty listing", SYSTEM_WINNT, "", {}, ""},
      {"MacOS", SYSTEM_MACOS, unix_listing, unix_implicit, ""},
      {"other", SYSTEM_OTHER, unix_listing, unix_read,
       "Unsupported listing type, trying Unix listing parser.\n"},
  };
  // Only the warning for SYSTEM_OTHER may reach the log, so debug traces are turned off.
  writable_settings().debug = 0;
  for (const row &r : rows) {
    // Every row rewrites the same file, so each parse reads only that row's listing.
    std::string file = dir + "/.listing";
    write_file_text(file, r.listing);
    // The log grows across rows, so only what this call adds is compared.
    std::size_t log_start = log_text().size();
    EXPECT_EQ(entries(ftp_parse_ls(file, r.system)), r.expected) << r.name;
    EXPECT_EQ(log_text().substr(log_start), r.log) << r.name;
  }
}

// Each listing holds MAX_LISTING_ENTRIES + 2 entries named by their index, such as f0, f1 and so
// on. The first MAX_LISTING_ENTRIES are kept, and a warning naming the file is logged.
TEST_F(FtpLs, EntriesStopAtTheLimit) {
  struct row {
    const char *name;
    system_type system;
    std::string line;  // one entry; its name gets a number
  } rows[] = {
      {"Unix", SYSTEM_UNIX, "-rw-r--r-- 1 a b 1 Jan 5 2001 f"},
      {"NT", SYSTEM_WINNT, "01-05-01  02:30PM                    1 f"},
      {"VMS", SYSTEM_VMS, "F"},
  };
  writable_settings().debug = 0;
  for (const row &r : rows) {
    // The VMS row needs the three-line header before its entries, and each VMS entry needs its own
    // date and protection fields after the number.
    std::string listing = r.system == SYSTEM_VMS ? "\nDirectory X\n\n" : "";
    for (size_t i = 0; i < MAX_LISTING_ENTRIES + 2; ++i)
      listing += r.line + std::to_string(i) +
                 (r.system == SYSTEM_VMS ? ";1 1/3 3-JUN-1998 07:32 [G,O] (RWED,RWE,RE,)\n" : "\n");
    std::string file = dir + "/.listing";
    write_file_text(file, listing);
    std::size_t log_start = log_text().size();
    fileinfo_list list = ftp_parse_ls(file, r.system);
    ASSERT_EQ(list.size(), MAX_LISTING_ENTRIES) << r.name;
    // substr(1) drops the "f" or "F" prefix. With a limit of N, the last entry kept must be
    // numbered N-1, which shows that the entries kept are the first N and in order.
    EXPECT_EQ(list.back().name.substr(1), std::to_string(MAX_LISTING_ENTRIES - 1)) << r.name;
    EXPECT_EQ(log_text().substr(log_start), "Only the first " + std::to_string(MAX_LISTING_ENTRIES) +
                                                " entries of `" + file + "' are used.\n")
        << r.name;
  }
}

// The directory named in the path does not exist, so the file cannot be opened. The result is an
// empty list and one log line giving the path and the system error text.
TEST_F(FtpLs, UnreadableListingFile) {
  std::string file = dir + "/missing/.listing";
  EXPECT_TRUE(ftp_parse_ls(file, SYSTEM_UNIX).empty());
  EXPECT_EQ(log_text(), file + ": No such file or directory\n");
}
