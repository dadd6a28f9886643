// The Strict-Transport-Security header, the store of known hosts, the
// upgrade of http URLs, and the file read and written between runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/hsts.h"
#include "log_fixture.h"
#include "test_util.h"
#include "url/url.h"

namespace {

namespace fs = std::filesystem;

// A fixed clock passed as the current time to every call below, so expiry and the check on lines
// received in the future give the same result on any day.
constexpr int64_t NOW = 1800000000;

// Each row pairs a header value with the policy parse_sts_header must return, or nullopt when the
// whole header is refused. A repeated directive refuses it even when the repeat agrees, as in
// "max-age=10; Max-Age=10". Unknown directives are skipped, quoted values with ';' and escaped
// quotes included. A huge max-age is capped at MAX_HSTS_AGE, not refused.
TEST(HstsHeader, FormsOfTheValue) {
  struct row {
    const char *name;
    std::string value;
    std::optional<sts_policy> expected;
  };
  const std::vector<row> rows = {
      {"max-age alone", "max-age=31536000", sts_policy{31536000, false}},
      {"includeSubDomains", "max-age=10; includeSubDomains", sts_policy{10, true}},
      {"names in any case", "MAX-AGE=10;INCLUDESUBDOMAINS", sts_policy{10, true}},
      {"quoted max-age", "max-age=\"10\"", sts_policy{10, false}},
      {"blanks around separators", " max-age = 10 ;\tincludeSubDomains ", sts_policy{10, true}},
      {"empty directives", ";;max-age=10;;", sts_policy{10, false}},
      {"unknown directives skipped", "preload; max-age=10; ext=\"a;b\\\"c\"; x=y", sts_policy{10, false}},
      {"max-age 0", "max-age=0", sts_policy{0, false}},
      {"huge max-age capped", "max-age=999999999999999999999999999", sts_policy{MAX_HSTS_AGE, false}},
      {"no max-age", "includeSubDomains", std::nullopt},
      {"empty value", "", std::nullopt},
      {"max-age repeated", "max-age=10; max-age=20", std::nullopt},
      {"max-age repeated in another case", "max-age=10; Max-Age=10", std::nullopt},
      {"includeSubDomains repeated", "max-age=10; includeSubDomains; includesubdomains", std::nullopt},
      {"unknown directive repeated", "max-age=10; foo; FOO=1", std::nullopt},
      {"max-age not a number", "max-age=ten", std::nullopt},
      {"max-age negative", "max-age=-1", std::nullopt},
      {"max-age without value", "max-age", std::nullopt},
      {"max-age with empty value", "max-age=; includeSubDomains", std::nullopt},
      {"two values", "max-age=10 20", std::nullopt},
      {"unterminated quote", "max-age=\"10", std::nullopt},
      {"includeSubDomains with a value", "max-age=10; includeSubDomains=yes", std::nullopt},
      {"comma instead of semicolon", "max-age=10, includeSubDomains", std::nullopt},
      {"control byte", std::string("max-age=10; a=\"\x01\""), std::nullopt},
      {"byte past ASCII in a token", "max-age=10; \xc3\xa9", std::nullopt},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::optional<sts_policy> got = parse_sts_header(r.value);
    // Presence is asserted first, so r.expected is dereferenced only when both sides hold a
    // policy.
    ASSERT_EQ(got.has_value(), r.expected.has_value());
    if (got) {
      EXPECT_EQ(got->max_age, r.expected->max_age);
      EXPECT_EQ(got->include_subdomains, r.expected->include_subdomains);
    }
  }
}

// One header received: host, max-age, includeSubDomains, seconds before NOW.
struct note {
  const char *host;
  int64_t max_age;
  bool include_subdomains;
  // Defaults to 0, so a note of three fields is a header received at NOW.
  int64_t ago = 0;
};

// Notes are applied in order, so a later note for the same host replaces or removes what an
// earlier one set, which the store rows below rely on.
void apply(hsts_store &store, const std::vector<note> &notes) {
  for (const note &n : notes)
    hsts_note(store, n.host, sts_policy{n.max_age, n.include_subdomains}, NOW - n.ago);
}

// The expiry rows show the bound is strict. With max-age 100 received 100 seconds ago, set_at +
// max_age equals NOW and the host is no longer known; with 101 it still is. Address hosts are
// never known, even with includeSubDomains or in the short form 127.1.
TEST(HstsStore, WhichHostsAreKnown) {
  struct row {
    const char *name;
    std::vector<note> notes;
    const char *host;
    bool known;
  };
  const std::vector<row> rows = {
      {"the host itself", {{"example.com", 100, false}}, "example.com", true},
      {"a subdomain without includeSubDomains", {{"example.com", 100, false}}, "www.example.com", false},
      {"a subdomain with includeSubDomains", {{"example.com", 100, true}}, "www.example.com", true},
      {"a deeper subdomain", {{"example.com", 100, true}}, "a.b.example.com", true},
      {"the superdomain of an entry", {{"www.example.com", 100, true}}, "example.com", false},
      {"a name that merely ends alike", {{"example.com", 100, true}}, "badexample.com", false},
      {"another host", {{"example.com", 100, true}}, "example.org", false},
      {"max-age 0 removes the entry", {{"example.com", 100, true}, {"example.com", 0, false}}, "example.com", false},
      {"a later header replaces", {{"example.com", 100, true}, {"example.com", 100, false}}, "www.example.com", false},
      {"expired", {{"example.com", 50, false, 100}}, "example.com", false},
      {"expiring this second", {{"example.com", 100, false, 100}}, "example.com", false},
      {"not yet expired", {{"example.com", 101, false, 100}}, "example.com", true},
      {"the dot of a full name", {{"example.com.", 100, false}}, "example.com", true},
      {"an IPv4 host", {{"127.0.0.1", 100, true}}, "127.0.0.1", false},
      {"an IPv4 host in short form", {{"127.1", 100, true}}, "127.1", false},
      {"an IPv6 host", {{"::1", 100, true}}, "::1", false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    hsts_store store;
    apply(store, r.notes);
    EXPECT_EQ(hsts_known_host_p(store, r.host, NOW), r.known);
  }
}

// Noting an address, in any of these forms, leaves both the known hosts and the pending changes
// empty, so hsts_save is given nothing to write.
TEST(HstsStore, AddressHostsLeaveNoChangeToSave) {
  hsts_store store;
  apply(store, {{"127.0.0.1", 100, false}, {"::1", 100, false}, {"0x7f.1", 100, false}});
  EXPECT_TRUE(store.changes.empty());
  EXPECT_TRUE(store.known.empty());
}

// Port 80 is dropped as the http default, and port 443 is dropped too because it is the https
// default. Any other port stays as written.
TEST(HstsStore, UpgradeOfUrls) {
  struct row {
    const char *name;
    const char *before;
    const char *after;  // null: left alone
  };
  const std::vector<row> rows = {
      {"default port", "http://example.com/a/b.html?q=1", "https://example.com/a/b.html?q=1"},
      {"explicit port 80", "http://example.com:80/", "https://example.com/"},
      {"another port is kept", "http://example.com:8080/x", "https://example.com:8080/x"},
      {"port 443 over http is kept", "http://example.com:443/x", "https://example.com/x"},
      {"credentials are kept", "http://u:p@example.com/x", "https://u:p@example.com/x"},
      {"a covered subdomain", "http://www.example.com/", "https://www.example.com/"},
      {"https already", "https://example.com/", nullptr},
      {"ftp", "ftp://example.com/f", nullptr},
      {"an unknown host", "http://example.org/", nullptr},
  };
  hsts_store store;
  apply(store, {{"example.com", 100, true}});
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Dereferenced without a check, so every "before" value must parse.
    url u = *url_parse(r.before);
    bool upgraded = hsts_upgrade(store, u, NOW);
    EXPECT_EQ(upgraded, r.after != nullptr);
    EXPECT_EQ(u.url, r.after ? r.after : r.before);
    if (r.after) {
      // The port field must agree with what parsing the new text gives, so the string and the
      // field are not rewritten apart.
      EXPECT_EQ(u.port, url_parse(r.after)->port);
    }
  }
}

// One line of the file: host, subdomain flag 0 or 1, time received and max-age, separated by tabs
// and ended by a newline.
std::string line(const std::string &host, int sub, int64_t set_at, int64_t max_age) {
  return host + "\t" + std::to_string(sub) + "\t" + std::to_string(set_at) + "\t" + std::to_string(max_age) + "\n";
}

// parse_hsts_file skips each damaged line and counts it once, while the good line after it is
// still read. Comments, blank lines, leading blanks, spaces as separators and CR LF are all
// accepted. Expired lines are dropped without being counted.
TEST(HstsFile, LinesReadAndDamagedLinesCounted) {
  struct row {
    const char *name;
    std::string text;
    std::vector<std::string> hosts;  // the entries read
    int damaged;
  };
  // Received 10 seconds before NOW with max-age 1000, so it is still valid at NOW.
  const std::string good = line("example.com", 1, NOW - 10, 1000);
  const std::vector<row> rows = {
      {"one line", good, {"example.com"}, 0},
      {"comments, blank lines, CR LF", "# hosts\n\n   \n" + line("a.test", 0, NOW, 5).insert(0, " ") + "b.test 1 " +
                                           std::to_string(NOW) + " 5\r\n",
       {"a.test", "b.test"}, 0},
      {"last line without newline", good.substr(0, good.size() - 1), {"example.com"}, 0},
      {"too few fields", "example.com\t1\t" + std::to_string(NOW) + "\n" + good, {"example.com"}, 1},
      {"too many fields", "example.com\t1\t1\t1\t1\n" + good, {"example.com"}, 1},
      {"flag neither 0 nor 1", line("a.test", 2, NOW, 5) + good, {"example.com"}, 1},
      {"time not a number", "a.test\t1\tyesterday\t5\n" + good, {"example.com"}, 1},
      {"negative max-age", "a.test\t1\t" + std::to_string(NOW) + "\t-5\n" + good, {"example.com"}, 1},
      {"max-age 0", line("a.test", 1, NOW, 0) + good, {"example.com"}, 1},
      {"max-age past the cap", line("a.test", 1, NOW, MAX_HSTS_AGE + 1) + good, {"example.com"}, 1},
      {"number that overflows", "a.test\t1\t99999999999999999999999\t5\n" + good, {"example.com"}, 1},
      {"received far in the future", line("a.test", 1, NOW + 2 * 86400, 5) + good, {"example.com"}, 1},
      {"upper-case host", line("A.test", 1, NOW, 5) + good, {"example.com"}, 1},
      {"host with a slash", line("a.test/x", 1, NOW, 5) + good, {"example.com"}, 1},
      {"address host", line("10.0.0.1", 1, NOW, 5) + good, {"example.com"}, 1},
      {"NUL in a line", std::string("a.test\t1\t\0\t5\n", 13) + good, {"example.com"}, 1},
      {"line past the bound", line(std::string(MAX_HSTS_LINE, 'a'), 1, NOW, 5) + good, {"example.com"}, 1},
      {"expired lines dropped quietly", line("old.test", 1, NOW - 100, 50) + good, {"example.com"}, 0},
      {"of two lines for a host, the newer", line("example.com", 0, NOW - 5, 1000) + good, {"example.com"}, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    hsts_file_contents got = parse_hsts_file(r.text, NOW);
    std::vector<std::string> hosts;
    // Entries come out in key order, which is the order of the expected host lists.
    for (const auto &[host, e] : got.entries)
      hosts.push_back(host);
    EXPECT_EQ(hosts, r.hosts);
    EXPECT_EQ(got.damaged, r.damaged);
  }
  // The newer line, received at NOW - 5, comes first and still beats the later line from NOW - 10.
  // The choice goes by time received, not by position in the file.
  hsts_file_contents two = parse_hsts_file(line("example.com", 0, NOW - 5, 1000) + good, NOW);
  EXPECT_EQ(two.entries.at("example.com").set_at, NOW - 5);
}

class HstsFileTest : public LogFixture {
 protected:
  HstsFileTest() : LogFixture("hsts") {}
  void SetUp() override {
    LogFixture::SetUp();
    // At this level each test compares log_text() against exactly the warnings it expects; an
    // empty log means none were reported.
    writable_settings().verbose = 1;
    // Only a path in the fixture's directory; each test creates the file as it needs it.
    file = dir + "/hsts";
  }

  // The entries the file holds now.
  std::map<std::string, hsts_entry> on_disk() { return parse_hsts_file(read_file_text(file), NOW).entries; }

  std::string file;
};

TEST_F(HstsFileTest, SavedEntriesLoadAgainAndTheFileIsPrivate) {
  hsts_store first;
  // gone.test, with max-age 0, is noted but must not appear on disk.
  apply(first, {{"a.test", 100, true}, {"b.test", 200, false}, {"gone.test", 0, false}});
  hsts_save(first, file, NOW);

  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The log and the saved file are the only entries, so the save leaves no temporary behind.
  EXPECT_EQ(tree_files(dir).size(), 2u) << "only the log and the file, no temporary left";

  hsts_store second;
  hsts_load(second, file, NOW);
  // a.test was received at NOW with max-age 100. At NOW + 50 its subdomain is known, so the flag
  // survives the file, but by NOW + 150 it has expired. b.test, with 200, has not.
  EXPECT_TRUE(hsts_known_host_p(second, "x.a.test", NOW + 50));
  EXPECT_FALSE(hsts_known_host_p(second, "a.test", NOW + 150)) << "expired on the way";
  EXPECT_TRUE(hsts_known_host_p(second, "b.test", NOW + 150));
  EXPECT_FALSE(hsts_known_host_p(second, "gone.test", NOW));
  EXPECT_EQ(log_text(), "");
}

TEST_F(HstsFileTest, FileBehindALinkIsReplacedWhereItLies) {
  fs::create_directory(dir + "/elsewhere");
  write_file_text(dir + "/elsewhere/hsts", line("a.test", 1, NOW, 100));
  fs::create_symlink("elsewhere/hsts", file);
  hsts_store store;
  apply(store, {{"b.test", 100, false}});
  // The link's target in "elsewhere" is rewritten while the link itself stays. Reading through the
  // link finds both a.test, already there, and b.test, so the save merged with the file's
  // contents.
  hsts_save(store, file, NOW);
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(on_disk().size(), 2u);
  EXPECT_EQ(log_text(), "");
}

TEST_F(HstsFileTest, NothingIsWrittenWithoutAChange) {
  hsts_store store;
  write_file_text(file, "# mine\n" + line("a.test", 1, NOW, 100));
  hsts_load(store, file, NOW);
  // With nothing noted after loading, the file is left byte for byte, its comment line included,
  // and saving to an absent path creates nothing.
  hsts_save(store, file, NOW);
  EXPECT_EQ(read_file_text(file), "# mine\n" + line("a.test", 1, NOW, 100));
  hsts_save(store, dir + "/absent", NOW);
  EXPECT_FALSE(fs::exists(dir + "/absent"));
}

TEST_F(HstsFileTest, DamagedLinesAreSkippedAndCounted) {
  // The "garbage" line and the line of control bytes are the two damaged ones; they are reported
  // in one warning with their count.
  write_file_text(file, "garbage\n" + line("a.test", 1, NOW, 100) + "\x01\x02\n" + line("b.test", 0, NOW, 100));
  hsts_store store;
  hsts_load(store, file, NOW);
  EXPECT_TRUE(hsts_known_host_p(store, "a.test", NOW));
  EXPECT_TRUE(hsts_known_host_p(store, "b.test", NOW));
  EXPECT_EQ(log_text(), "WARNING: 2 damaged line(s) of the HSTS file " + file + " skipped.\n");
}

// A file of a gigabyte (sparse, so the test costs no disk): only its first
// MAX_HSTS_FILE bytes are read, and it is not rewritten, which would lose
// the rest.
TEST_F(HstsFileTest, HugeFileIsReadUpToTheBoundAndLeftAlone) {
  // 1 << 30 bytes. truncate extends the file with zeros after the one real line.
  const off_t huge = off_t(1) << 30;
  write_file_text(file, line("a.test", 1, NOW, 100));
  ASSERT_EQ(truncate(file.c_str(), huge), 0);
  hsts_store store;
  hsts_load(store, file, NOW);
  EXPECT_TRUE(hsts_known_host_p(store, "a.test", NOW));
  apply(store, {{"b.test", 100, false}});
  hsts_save(store, file, NOW);
  // The size is unchanged: the save refused to write, as the second warning says.
  EXPECT_EQ(fs::file_size(file), static_cast<uintmax_t>(huge));
  EXPECT_EQ(log_text(), "WARNING: the HSTS file " + file + " is larger than " + std::to_string(MAX_HSTS_FILE) +
                            " bytes; only its beginning is read.\n"
                            "WARNING: cannot update the HSTS file " + file + ": it is too large.\n");
}

// Two runs that loaded the same file each add what they learned, and the
// later header wins whichever run saves last.
TEST_F(HstsFileTest, RunsMergeTheirChanges) {
  // b saves first and a second. both.test keeps b's header from NOW - 1 over a's from NOW - 10.
  // drop.test stays removed although a loaded it, so a's save writes only its own changes, not its
  // whole loaded copy. keep.test survives because b's removal predates the file's entry.
  write_file_text(file, line("old.test", 0, NOW - 50, 1000) + line("drop.test", 0, NOW - 50, 1000) +
                            line("keep.test", 0, NOW - 5, 1000));
  hsts_store a, b;
  hsts_load(a, file, NOW);
  hsts_load(b, file, NOW);
  hsts_note(a, "a.test", {100, false}, NOW - 10);
  hsts_note(a, "both.test", {100, false}, NOW - 10);
  hsts_note(b, "b.test", {100, false}, NOW - 10);
  hsts_note(b, "both.test", {300, true}, NOW - 1);
  hsts_note(b, "drop.test", {0, false}, NOW - 10);
  hsts_note(b, "keep.test", {0, false}, NOW - 10);  // older than the file's entry
  hsts_save(b, file, NOW);
  hsts_save(a, file, NOW);

  std::map<std::string, hsts_entry> got = on_disk();
  std::vector<std::string> hosts;
  for (const auto &[host, e] : got)
    hosts.push_back(host);
  EXPECT_EQ(hosts, (std::vector<std::string>{"a.test", "b.test", "both.test", "keep.test", "old.test"}));
  EXPECT_EQ(got["both.test"].max_age, 300);
  EXPECT_TRUE(got["both.test"].include_subdomains);
}

// Runs saving at the same moment take turns on the lock: none loses another's entry.
TEST_F(HstsFileTest, SavesAtOnceLoseNothing) {
  // Each thread saves its own store, since i is captured by value. Finding all 8 hosts shows every
  // save merged with what the earlier ones wrote.
  constexpr int RUNS = 8;
  std::vector<hsts_store> stores(RUNS);
  for (int i = 0; i < RUNS; ++i)
    hsts_note(stores[i], "h" + std::to_string(i) + ".test", {100, false}, NOW);
  std::vector<std::thread> savers;
  for (int i = 0; i < RUNS; ++i)
    savers.emplace_back([&, i] { hsts_save(stores[i], file, NOW); });
  for (std::thread &t : savers)
    t.join();
  EXPECT_EQ(on_disk().size(), static_cast<size_t>(RUNS));
  EXPECT_EQ(log_text(), "");
}

// Each path is loaded first, and loading does not stop the run, not even on the FIFO. Only the
// save warns, giving the system's error text, or "not a regular file" for the FIFO.
TEST_F(HstsFileTest, UnwritableFileIsAWarning) {
  write_file_text(dir + "/plain", "x");
  fs::create_directory(dir + "/a-directory");
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  struct row {
    const char *name;
    std::string file;
    std::string error;
  };
  const std::vector<row> rows = {
      {"below a plain file", dir + "/plain/hsts", "Not a directory"},
      {"a directory", dir + "/a-directory", "Is a directory"},
      {"in a missing directory", dir + "/missing/hsts", "No such file or directory"},
      {"a FIFO, which no one writes", dir + "/fifo", "not a regular file"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    hsts_store store;
    hsts_load(store, r.file, NOW);
    apply(store, {{"a.test", 100, false}});
    hsts_save(store, r.file, NOW);
    // Searched for rather than compared, since the log may hold other messages about the same
    // path.
    EXPECT_NE(log_text().find("WARNING: cannot update the HSTS file " + r.file + ": " + r.error + ".\n"),
              std::string::npos)
        << log_text();
  }
}

}  // namespace
