/*
 * Tests the settings layer: parse_line splits a startup-file line into a command name and value,
 * setval converts a value and stores it in the shared opt record (written directly through
 * writable_settings()), defaults resets that record, run_tuvorc applies a file line by line, and
 * helpers locate the user and system startup files. Fixture tests start from defaults() with
 * exec_name set to "tuvo", which is why most complaints begin with that prefix. capture() records
 * what a call prints, so messages are compared exactly. scoped_env changes environment variables
 * for one scope and restores them. Because opt is process-wide state, most row loops call
 * defaults() again before each row.
 */
#include "core/run_state.h"
#include "app/settings.h"
#include "core/process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "run_program.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

// Sets (or, with none, unsets) an environment variable for one scope.
class scoped_env {
 public:
  // The old value is copied into a std::string, because a later setenv may overwrite the storage
  // getenv points to; a variable that was unset leaves old_ empty.
  scoped_env(const char *name, std::optional<std::string> value) : name_(name) {
    if (const char *old = std::getenv(name))
      old_ = old;
    // nullopt unsets the variable rather than setting it empty; the two differ, as the empty
    // TUVORC case in UserFileName shows.
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // Puts back what the constructor saw: the old text, or no variable at all. Nested objects for
  // the same name unwind in reverse order, so each restores the value the one before it set.
  ~scoped_env() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the caller's pointer is kept, so the name must outlive the object; every caller here
  // passes a literal.
  const char *name_;
  // Empty when the variable did not exist on entry.
  std::optional<std::string> old_;
};

struct streams {
  std::string out, err;
};

// What body printed on standard output and standard error.
streams capture(const std::function<void()> &body) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  body();
  // Flushes every C stdio output stream, so text still buffered by the code under test reaches the
  // captured descriptors before capture stops.
  std::fflush(nullptr);
  streams s;
  s.err = ::testing::internal::GetCapturedStderr();
  s.out = ::testing::internal::GetCapturedStdout();
  return s;
}

// Each fixture test begins with exec_name "tuvo", the prefix of most messages, and a freshly reset
// opt.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exec_name = "tuvo";
    defaults();
  }
};

// The lower-case names setval must recognise. The count asserted below pins the list, so a command
// added to the table also has to be added here.
const std::vector<std::string> all_commands = {
    "accept", "addhostdir", "alwaysrest", "background", "backupconverted", "backups", "base",
    "bindaddress", "cacertificate", "cache", "cadirectory", "checkcertificate", "compression", "connecttimeout", "contentdisposition", "continue", "convertlinks", "cookies", "cutdirs", "debug", "deleteafter",
    "dirprefix", "dirstruct", "dnstimeout", "domains", "dotbytes", "dotsinline", "dotspacing", "dotstyle", "egdfile",
    "excludedirectories", "excludedomains", "followftp", "followtags", "forcehtml", "ftpproxy", "glob",
    "header", "htmlextension", "htmlify", "httpkeepalive", "httppasswd", "httpproxy", "httpsproxy",
    "httpuser", "ignorelength", "ignoretags", "includedirectories", "inet4only", "inet6only", "input", "killlonger", "limitrate",
    "loadcookies", "logfile", "login", "mirror", "netrc", "noclobber", "noparent", "noproxy", "numtries",
    "outputdocument", "pagerequisites", "passiveftp", "passwd", "progress", "proxypasswd", "proxyuser",
    "quiet", "quota", "randomwait", "readtimeout", "reclevel", "recursive", "referer", "reject", "relativeonly",
    "removelisting", "retrsymlinks", "retryconnrefused", "retryonhttperror", "robots", "savecookies", "saveheaders", "serverresponse",
    "showprogress", "spanhosts", "spider", "sslcertfile", "sslcertkey", "timeout", "timestamping", "tries", "useproxy",
    "useragent", "verbose", "wait", "waitretry",
};

TEST_F(SettingsTest, EveryCommandIsFound) {
  ASSERT_EQ(all_commands.size(), 99u);
  for (const std::string &command : all_commands) {
    SCOPED_TRACE(command);
    // Each name is tried as written and with its first letter raised, e.g. "tries" and "Tries";
    // the name comes back exactly as spelled, so case is not folded on output.
    for (const std::string &spelling : {command, std::string(1, char(std::toupper(command[0]))) + command.substr(1)}) {
      std::string name, value;
      EXPECT_EQ(parse_line(spelling + " = x", name, value), 1);
      EXPECT_EQ(name, spelling);
    }
  }
}

// Non-default values are written first so the test proves defaults() overwrites them: tries 3
// returns to 20 and accept {"gif"} becomes empty.
TEST_F(SettingsTest, DefaultsFillTheRecord) {
  writable_settings().tries = 3;
  writable_settings().accept = {"gif"};
  {
    // The list is split on commas with surrounding spaces trimmed: "localhost, .example.org,x"
    // gives three entries.
    scoped_env no_proxy("no_proxy", "localhost, .example.org,x");
    defaults();
  }
  EXPECT_EQ(opt.verbose, -1);
  EXPECT_EQ(opt.tries, 20);
  EXPECT_EQ(opt.reclevel, 5);
  EXPECT_EQ(opt.dirprefix, ".");
  EXPECT_EQ(opt.login, "anonymous");
  EXPECT_EQ(opt.passwd, "-tuvo@");
  EXPECT_EQ(opt.timeout, 900);
  EXPECT_EQ(opt.dotbytes, 1024);
  EXPECT_TRUE(opt.accept.empty());
  EXPECT_EQ(opt.noproxy, (std::vector<std::string>{"localhost", ".example.org", "x"}));
  // With the variable gone, a second reset must empty noproxy rather than keep the earlier list.
  scoped_env no_proxy("no_proxy", std::nullopt);
  defaults();
  EXPECT_TRUE(opt.noproxy.empty());
}

// parse_line returns -1 for blank and comment lines, 1 for a command and 0 for anything malformed.
// Underscores and hyphens are removed from the name but its case is kept ("Dir_Prefix" gives
// "DirPrefix"). The result must be a known command, so "frobnicate" and "tries2" fail. The value
// is everything after the first '=', trimmed, including further '=' and '#'.
TEST_F(SettingsTest, ParseLine) {
  struct row {
    const char *line;
    int result;
    const char *name;
    const char *value;
  };
  const std::vector<row> rows = {
      {"", -1, "", ""},
      {" \t\r\n\v\f", -1, "", ""},
      {"# tries = 3", -1, "", ""},
      {"   # indented comment", -1, "", ""},
      {"tries = 3\n", 1, "tries", "3"},
      {"tries=3", 1, "tries", "3"},
      {"  tries \t=\t 3 \r\n", 1, "tries", "3"},
      {"wait = 5 # five", 1, "wait", "5 # five"},
      {"Dir_Prefix = out", 1, "DirPrefix", "out"},
      {"dir-prefix=out", 1, "dirprefix", "out"},
      {"dir_-_prefix = out", 1, "dirprefix", "out"},
      {"useragent = \"a b\" \\x", 1, "useragent", "\"a b\" \\x"},
      {"header = X-A: 1 = 2", 1, "header", "X-A: 1 = 2"},
      {"accept =", 1, "accept", ""},
      {"accept =   \n", 1, "accept", ""},
      {"dirprefix out", 0, "", ""},
      {"tries", 0, "", ""},
      {"tries ", 0, "", ""},
      {"frobnicate = 1", 0, "", ""},
      {"tries2 = 3", 0, "", ""},
      {"inet4_only = on", 1, "inet4only", "on"},
      {"Inet6-Only=off", 1, "Inet6Only", "off"},
      {"4inet = on", 0, "", ""},
      {"tries: 3", 0, "", ""},
      {"= 3", 0, "", ""},
      {"3 = tries", 0, "", ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.line);
    // Seeded so the rows can show that name and value are written only when the result is 1.
    std::string name = "untouched", value = "untouched";
    ASSERT_EQ(parse_line(r.line, name, value), r.result);
    if (r.result == 1) {
      EXPECT_EQ(name, r.name);
      EXPECT_EQ(value, r.value);
    } else {
      EXPECT_EQ(name, "untouched");
      EXPECT_EQ(value, "untouched");
    }
  }
}

// One command with its value: whether it is taken, the field afterwards
// (unchanged from the default when refused), and the exact complaint.
struct number_row {
  const char *command;
  const char *value;
  int ok;
  // A getter, so one row type can check fields of different types; it is read after setval, from
  // the record setval changed.
  int64_t (*field)();
  int64_t expected;
  const char *out;
  const char *err;
};

// defaults() runs per row, so a refused value must leave the default behind, e.g. a bad tries
// stays 20.
void check_number_rows(const std::vector<number_row> &rows) {
  for (const number_row &r : rows) {
    SCOPED_TRACE(std::string(r.command) + " = " + r.value);
    defaults();
    // Starts at -1 so a lambda that never assigned it cannot pass for either 0 or 1.
    int ok = -1;
    streams s = capture([&] { ok = setval(r.command, r.value); });
    EXPECT_EQ(ok, r.ok);
    EXPECT_EQ(r.field(), r.expected);
    EXPECT_EQ(s.out, r.out);
    EXPECT_EQ(s.err, r.err);
  }
}

// Each getter widens its opt field to int64_t, so all rows compare against one type.
int64_t tries() { return opt.tries; }
int64_t reclevel() { return opt.reclevel; }
int64_t backups() { return opt.backups; }
int64_t cutdirs() { return opt.cutdirs; }
int64_t dots_in_line() { return opt.dots_in_line; }
int64_t quota() { return opt.quota; }
int64_t limitrate() { return opt.limitrate; }
int64_t dotbytes() { return opt.dotbytes; }
int64_t wait_field() { return opt.wait; }
int64_t waitretry() { return opt.waitretry; }
int64_t timeout() { return opt.timeout; }

// "inf" in any case stores 0 for tries and reclevel, but cutdirs refuses it. tries takes up to
// 2147483647 and refuses 2147483648, while backups stops at 1000. These messages carry the "tuvo:
// " prefix and a final period, unlike the byte and time messages further down.
TEST_F(SettingsTest, Numbers) {
  check_number_rows({
      {"tries", "7", 1, tries, 7, "", ""},
      {"tries", "inf", 1, tries, 0, "", ""},
      {"tries", "INF", 1, tries, 0, "", ""},
      {"numtries", "0", 1, tries, 0, "", ""},
      {"reclevel", "Inf", 1, reclevel, 0, "", ""},
      {"tries", "2147483647", 1, tries, 2147483647, "", ""},
      {"tries", "2147483648", 0, tries, 20, "", "tuvo: tries: Invalid specification `2147483648'.\n"},
      {"tries", "-1", 0, tries, 20, "", "tuvo: tries: Invalid specification `-1'.\n"},
      {"tries", "", 0, tries, 20, "", "tuvo: tries: Invalid specification `'.\n"},
      {"tries", "12a", 0, tries, 20, "", "tuvo: tries: Invalid specification `12a'.\n"},
      {"tries", "infinite", 0, tries, 20, "", "tuvo: tries: Invalid specification `infinite'.\n"},
      {"cutdirs", "99999999999", 0, cutdirs, 0, "", "tuvo: cutdirs: Invalid specification `99999999999'.\n"},
      {"cutdirs", "inf", 0, cutdirs, 0, "", "tuvo: cutdirs: Invalid specification `inf'.\n"},
      {"dotsinline", "48", 1, dots_in_line, 48, "", ""},
      {"backups", "3", 1, backups, 3, "", ""},
      {"backups", "1000", 1, backups, 1000, "", ""},
      {"backups", "1001", 0, backups, 0, "", "tuvo: backups: Invalid specification `1001'.\n"},
      {"backups", "4294967297", 0, backups, 0, "", "tuvo: backups: Invalid specification `4294967297'.\n"},
  });
}

// The suffixes k, m and g, in either case, multiply by 1024, 1024² and 1024³: "10k" is 10240 and
// "3g" is 3 × 1073741824 = 3221225472. The limit is the int64 range: 8589934591g is 2^63 − 2^30
// and fits, while 8589934592g is 2^63 and is refused, as is the plain 9223372036854775808. Here
// only lower-case "inf" is accepted.
TEST_F(SettingsTest, ByteCounts) {
  check_number_rows({
      {"quota", "inf", 1, quota, 0, "", ""},
      {"quota", "INF", 0, quota, 0, "", "quota: Invalid specification `INF'\n"},
      {"quota", "12345", 1, quota, 12345, "", ""},
      {"quota", "10k", 1, quota, 10240, "", ""},
      {"quota", "10K", 1, quota, 10240, "", ""},
      {"quota", "5m", 1, quota, 5242880, "", ""},
      {"quota", "3g", 1, quota, 3221225472, "", ""},
      {"quota", "3G", 1, quota, 3221225472, "", ""},
      {"quota", "8589934591g", 1, quota, 8589934591LL * 1073741824, "", ""},
      {"quota", "8589934592g", 0, quota, 0, "", "quota: Invalid specification `8589934592g'\n"},
      {"quota", "9223372036854775808", 0, quota, 0, "",
       "quota: Invalid specification `9223372036854775808'\n"},
      {"quota", "10kb", 0, quota, 0, "", "quota: Invalid specification `10kb'\n"},
      {"quota", "k", 0, quota, 0, "", "quota: Invalid specification `k'\n"},
      {"quota", "", 0, quota, 0, "", "quota: Invalid specification `'\n"},
      {"quota", "10t", 0, quota, 0, "", "quota: Invalid specification `10t'\n"},
      {"quota", " 10", 0, quota, 0, "", "quota: Invalid specification ` 10'\n"},
      {"limitrate", "20m", 1, limitrate, 20971520, "", ""},
      {"limitrate", "2.5k", 0, limitrate, 0, "", "limitrate: Invalid specification `2.5k'\n"},
      {"dotbytes", "3g", 1, dotbytes, 3221225472, "", ""},
      {"dotbytes", "8k", 1, dotbytes, 8192, "", ""},
  });
}

// The suffixes m, h, d and w, in either case, multiply by 60, 3600, 86400 and 604800, and there is
// no "s". The ceiling is 1073741823: 1775w is 1073520000 and passes, while 1776w is 1074124800 and
// is refused. A trailing "# five" is refused because parse_line leaves comments in the value.
TEST_F(SettingsTest, Times) {
  check_number_rows({
      {"wait", "30", 1, wait_field, 30, "", ""},
      {"wait", "2m", 1, wait_field, 120, "", ""},
      {"wait", "2h", 1, wait_field, 7200, "", ""},
      {"wait", "2H", 1, wait_field, 7200, "", ""},
      {"wait", "1d", 1, wait_field, 86400, "", ""},
      {"wait", "1w", 1, wait_field, 604800, "", ""},
      {"wait", "5s", 0, wait_field, 0, "", "wait: Invalid specification `5s'\n"},
      {"wait", "5 # five", 0, wait_field, 0, "", "wait: Invalid specification `5 # five'\n"},
      {"wait", "h", 0, wait_field, 0, "", "wait: Invalid specification `h'\n"},
      {"wait", "1073741823", 1, wait_field, 1073741823, "", ""},
      {"wait", "1073741824", 0, wait_field, 0, "", "wait: Invalid specification `1073741824'\n"},
      {"wait", "1775w", 1, wait_field, 1775LL * 604800, "", ""},
      {"wait", "1776w", 0, wait_field, 0, "", "wait: Invalid specification `1776w'\n"},
      {"waitretry", "10m", 1, waitretry, 600, "", ""},
      {"waitretry", "99999999999", 0, waitretry, 0, "", "waitretry: Invalid specification `99999999999'\n"},
      {"timeout", "90", 1, timeout, 90, "", ""},
      {"timeout", "inf", 0, timeout, 900, "", "timeout: Invalid specification `inf'\n"},
  });
}

// The stored seconds are turned into rounded milliseconds, so 0.001 compares as exactly 1.
int64_t read_ms() { return std::llround(opt.timeout * 1000); }
int64_t connect_ms() { return std::llround(opt.connect_timeout * 1000); }
int64_t dns_ms() { return std::llround(opt.dns_timeout * 1000); }

// The time-outs take fractions; -T sets all three, the others one each.
TEST_F(SettingsTest, TimeOuts) {
  // "timeout" sets read, connect and DNS together (2.5 gives 2500 ms each), while the others set
  // only their own field; connect stays 0 and read stays 900000 otherwise. A fraction needs a
  // digit after the point ("1." fails, ".25" passes). Units scale fractions too: "1.5m" is 90000
  // ms and "2W" is 2 × 604800 s = 1209600000 ms. Ten decimal places are refused.
  check_number_rows({
      {"timeout", "2.5", 1, read_ms, 2500, "", ""},
      {"timeout", "2.5", 1, connect_ms, 2500, "", ""},
      {"timeout", "2.5", 1, dns_ms, 2500, "", ""},
      {"timeout", ".25", 1, connect_ms, 250, "", ""},
      {"timeout", "1.5m", 1, dns_ms, 90000, "", ""},
      {"readtimeout", "0.001", 1, read_ms, 1, "", ""},
      {"readtimeout", "3", 1, connect_ms, 0, "", ""},
      {"connecttimeout", "0.75", 1, connect_ms, 750, "", ""},
      {"connecttimeout", "0.75", 1, read_ms, 900000, "", ""},
      {"dnstimeout", "2", 1, dns_ms, 2000, "", ""},
      {"dnstimeout", "2", 1, connect_ms, 0, "", ""},
      {"connecttimeout", "1.", 0, connect_ms, 0, "", "connecttimeout: Invalid specification `1.'\n"},
      {"connecttimeout", "1.2.3", 0, connect_ms, 0, "", "connecttimeout: Invalid specification `1.2.3'\n"},
      {"connecttimeout", "-1", 0, connect_ms, 0, "", "connecttimeout: Invalid specification `-1'\n"},
      {"connecttimeout", "1,5", 0, connect_ms, 0, "", "connecttimeout: Invalid specification `1,5'\n"},
      {"connecttimeout", "1hm", 0, connect_ms, 0, "", "connecttimeout: Invalid specification `1hm'\n"},
      {"connecttimeout", ".m", 0, connect_ms, 0, "", "connecttimeout: Invalid specification `.m'\n"},
      {"connecttimeout", "0.1234567891", 0, connect_ms, 0, "", "connecttimeout: Invalid specification `0.1234567891'\n"},
      {"connecttimeout", "2W", 1, connect_ms, 1209600000, "", ""},
      {"timeout", "x", 0, read_ms, 900000, "", "timeout: Invalid specification `x'\n"},
  });
}

// Statuses are separated by commas, with a space after a comma allowed, and an empty value gives
// an empty list. One bad entry (non-numeric, or 99 or 600) refuses the whole value and leaves the
// list as defaults() left it.
TEST_F(SettingsTest, RetryOnHttpErrorTakesAListOfStatuses) {
  struct row {
    const char *value;
    int ok;
    std::vector<int> statuses;
    const char *err;
  } rows[] = {
      {"429,503", 1, {429, 503}, ""},
      {"500, 502", 1, {500, 502}, ""},
      {"", 1, {}, ""},
      {"404,abc", 0, {}, "tuvo: retryonhttperror: Invalid specification `404,abc'.\n"},
      {"600", 0, {}, "tuvo: retryonhttperror: Invalid specification `600'.\n"},
      {"99", 0, {}, "tuvo: retryonhttperror: Invalid specification `99'.\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.value);
    defaults();
    int ok = -1;
    streams s = capture([&] { ok = setval("retryonhttperror", r.value); });
    EXPECT_EQ(ok, r.ok);
    EXPECT_EQ(opt.retry_on_http_error, r.statuses);
    EXPECT_EQ(s.err, r.err);
  }
}

// Both spellings of the variable are read; the lower-case one wins.
TEST_F(SettingsTest, NoProxyFromEitherVariable) {
  // Every row sets or unsets both spellings, so a value left in the test's environment cannot leak
  // into the row.
  struct row {
    const char *name;
    std::optional<std::string> lower, upper;
    std::vector<std::string> expected;
  } rows[] = {
      {"lower case only", "a.test", std::nullopt, {"a.test"}},
      {"upper case only", std::nullopt, "b.test,c.test", {"b.test", "c.test"}},
      {"both: lower case wins", "a.test", "b.test", {"a.test"}},
      {"neither", std::nullopt, std::nullopt, {}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    scoped_env lower("no_proxy", r.lower);
    scoped_env upper("NO_PROXY", r.upper);
    defaults();
    EXPECT_EQ(opt.noproxy, r.expected);
  }
}

// on and off are accepted in any case, and 1 and 0 exactly; "01", "2", "-1" and a trailing space
// are refused. A refusal leaves verbose at its default of -1.
TEST_F(SettingsTest, Booleans) {
  struct row {
    const char *value;
    int ok;
    int expected;
  };
  const std::vector<row> rows = {
      {"on", 1, 1},   {"ON", 1, 1},  {"On", 1, 1},   {"1", 1, 1},      {"off", 1, 0},
      {"OFF", 1, 0},  {"0", 1, 0},   {"yes", 0, -1}, {"", 0, -1},      {"on ", 0, -1},
      {"01", 0, -1},  {"2", 0, -1},  {"-1", 0, -1},  {"always", 0, -1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.value);
    defaults();
    int ok = -1;
    streams s = capture([&] { ok = setval("verbose", r.value); });
    EXPECT_EQ(ok, r.ok);
    EXPECT_EQ(opt.verbose, r.expected);
    EXPECT_EQ(s.out, "");
    EXPECT_EQ(s.err, r.ok ? "" : "tuvo: verbose: Please specify on or off.\n");
  }
  // The name appears as the caller spelled it.
  streams s = capture([] { EXPECT_EQ(setval("Robots", "maybe"), 0); });
  EXPECT_EQ(s.err, "tuvo: Robots: Please specify on or off.\n");
  EXPECT_EQ(opt.robots, 1);
}

// passiveftp takes "always" as 2 and "never" as -1, and both lock the field, so later values, even
// nonsense, change nothing and print nothing. Digits are stored as given ("2" gives 2, "-1" locks
// like never). Unlocked nonsense is refused with its own wording and keeps the default of 0.
// setval's return values are not checked here.
TEST_F(SettingsTest, LockableBoolean) {
  struct row {
    const char *name;
    std::vector<const char *> values;
    int expected;
    const char *err;
  };
  const std::vector<row> rows = {
      {"plain values", {"on"}, 1, ""},
      {"digits", {"2"}, 2, ""},
      {"off after on", {"on", "OFF"}, 0, ""},
      {"never locks", {"never", "on"}, -1, ""},
      {"never locks even against nonsense", {"-1", "maybe"}, -1, ""},
      {"always locks", {"Always", "off", "never"}, 2, ""},
      {"nonsense", {"maybe"}, 0, "tuvo: passiveftp: Please specify always, on, off, or never.\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    defaults();
    streams s = capture([&] {
      for (const char *value : r.values)
        setval("passiveftp", value);
    });
    EXPECT_EQ(opt.passiveftp, r.expected);
    EXPECT_EQ(s.err, r.err);
  }
}

// Text fields are stored verbatim, an empty password included, and "continue" writes alwaysrest.
TEST_F(SettingsTest, TextsAndFiles) {
  EXPECT_EQ(setval("login", "bob"), 1);
  EXPECT_EQ(opt.login, "bob");
  EXPECT_EQ(setval("passwd", ""), 1);
  EXPECT_EQ(opt.passwd, "");
  EXPECT_EQ(setval("egdfile", "/var/run/egd-pool"), 1);
  EXPECT_EQ(opt.egdfile, "/var/run/egd-pool");
  EXPECT_EQ(setval("sslcertkey", "key.pem"), 1);
  EXPECT_EQ(opt.sslcertkey, "key.pem");
  EXPECT_EQ(setval("continue", "on"), 1);
  EXPECT_EQ(opt.alwaysrest, 1);
  // Command-line values are never tilde-expanded.
  scoped_env home("HOME", "/home/u");
  // HOME is set, yet setval stores "~/dl.log" unchanged; expansion belongs to startup files only
  // (see TildeExpansion).
  EXPECT_EQ(setval("logfile", "~/dl.log"), 1);
  EXPECT_EQ(opt.logfile, "~/dl.log");
}

TEST_F(SettingsTest, Vectors) {
  // Lists append across calls, and an empty value clears them. Spaces after a comma are dropped
  // while those before one are kept, and empty entries survive.
  setval("accept", "gif, jpg");
  setval("accept", "png");
  EXPECT_EQ(opt.accept, (std::vector<std::string>{"gif", "jpg", "png"}));
  setval("accept", "");
  EXPECT_TRUE(opt.accept.empty());
  setval("reject", "a ,b,,c/");
  EXPECT_EQ(opt.reject, (std::vector<std::string>{"a ", "b", "", "c/"}));
  // For directory lists, one trailing slash is removed, except from a lone "/": "/pub/" becomes
  // "/pub" and "/x//" becomes "/x/".
  setval("excludedirectories", "/pub/,/");
  setval("excludedirectories", "/x//");
  EXPECT_EQ(opt.excludedirectories, (std::vector<std::string>{"/pub", "/", "/x/"}));
  setval("includedirectories", "a/");
  EXPECT_EQ(opt.includedirectories, (std::vector<std::string>{"a"}));
}

// Turning recursive on also turns dirstruct on, unless dirstruct was turned off explicitly, which
// no_dirstruct records. Turning recursive off later leaves dirstruct on. mirror turns on recursive
// and timestamping, sets reclevel to -1 and removelisting to 0, and "mirror off" undoes nothing.
// "htmlify off" clears removelisting as well.
TEST_F(SettingsTest, SpecialCommands) {
  struct row {
    const char *name;
    std::vector<std::pair<const char *, const char *>> commands;
    int recursive, dirstruct, no_dirstruct, timestamping, reclevel, removelisting, htmlify;
  };
  const std::vector<row> rows = {
      {"recursive turns directories on", {{"recursive", "on"}}, 1, 1, 0, 0, 5, 1, 1},
      {"recursive keeps directories off", {{"dirstruct", "off"}, {"recursive", "on"}}, 1, 0, 1, 0, 5, 1, 1},
      {"recursive off", {{"recursive", "on"}, {"recursive", "off"}}, 0, 1, 0, 0, 5, 1, 1},
      {"mirror", {{"mirror", "on"}}, 1, 1, 0, 1, -1, 0, 1},
      {"mirror keeps directories off", {{"dirstruct", "off"}, {"mirror", "on"}}, 1, 0, 1, 1, -1, 0, 1},
      {"mirror off changes nothing", {{"recursive", "on"}, {"mirror", "off"}}, 1, 1, 0, 0, 5, 1, 1},
      {"dirstruct on", {{"dirstruct", "on"}}, 0, 1, 0, 0, 5, 1, 1},
      {"htmlify off", {{"htmlify", "off"}}, 0, 0, 0, 0, 5, 0, 0},
      {"htmlify on", {{"htmlify", "on"}}, 0, 0, 0, 0, 5, 1, 1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    defaults();
    for (auto [name, value] : r.commands)
      EXPECT_EQ(setval(name, value), 1);
    EXPECT_EQ(opt.recursive, r.recursive);
    EXPECT_EQ(opt.dirstruct, r.dirstruct);
    EXPECT_EQ(opt.no_dirstruct, r.no_dirstruct);
    EXPECT_EQ(opt.timestamping, r.timestamping);
    EXPECT_EQ(opt.reclevel, r.reclevel);
    EXPECT_EQ(opt.removelisting, r.removelisting);
    EXPECT_EQ(opt.htmlify, r.htmlify);
  }
  // For these commands a refused value must leave the related fields at their defaults: recursive
  // 0 and htmlify 1.
  for (const char *command : {"dirstruct", "recursive", "mirror", "htmlify"}) {
    SCOPED_TRACE(command);
    defaults();
    streams s = capture([&] { EXPECT_EQ(setval(command, "yes"), 0); });
    EXPECT_EQ(s.err, std::string("tuvo: ") + command + ": Please specify on or off.\n");
    EXPECT_EQ(opt.recursive, 0);
    EXPECT_EQ(opt.htmlify, 1);
  }
}

// Turning one address family on turns the other off, so the later command wins, but turning one
// off leaves the other alone.
TEST_F(SettingsTest, OnlyOneAddressFamilyCanBeTheOnlyOne) {
  struct row {
    const char *name;
    std::vector<std::pair<const char *, const char *>> commands;
    int ipv4_only, ipv6_only;
  };
  const std::vector<row> rows = {
      {"-4", {{"inet4only", "on"}}, 1, 0},
      {"-6", {{"inet6only", "on"}}, 0, 1},
      {"-4 then -6", {{"inet4only", "on"}, {"inet6only", "on"}}, 0, 1},
      {"-6 then -4", {{"inet6only", "on"}, {"inet4only", "on"}}, 1, 0},
      {"-4 then -6 off", {{"inet4only", "on"}, {"inet6only", "off"}}, 1, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    defaults();
    for (auto [name, value] : r.commands)
      EXPECT_EQ(setval(name, value), 1);
    EXPECT_EQ(opt.ipv4_only, r.ipv4_only);
    EXPECT_EQ(opt.ipv6_only, r.ipv6_only);
  }
}

TEST_F(SettingsTest, Headers) {
  // Headers accumulate, each ended with CRLF, and an empty value clears them back to nullopt.
  setval("header", "X-A: 1");
  setval("header", "X-B: 2");
  EXPECT_EQ(opt.user_header, "X-A: 1\r\nX-B: 2\r\n");
  setval("header", "");
  EXPECT_EQ(opt.user_header, std::nullopt);

  struct row {
    const char *text;
    int ok;
  };
  // A header needs a name without spaces, directly followed by a colon, and no CR or LF anywhere.
  // An empty value, or a tab after the colon, is still accepted.
  const std::vector<row> rows = {
      {"X-Foo: bar", 1},   {"X-Foo:", 1},     {"X-Foo : bar", 0},    {": bar", 0},
      {"X-Foo", 0},        {"", 0},           {"X Foo: bar", 0},     {"X-Foo: a\nb", 0},
      {"X-Foo: a\rb", 0},  {"X-Foo: bar\r", 0}, {"X-Foo:\tbar", 1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(check_user_specified_header(r.text), r.ok);
    // The empty text is checked but not passed to setval, where it clears the headers instead of
    // being refused.
    if (!*r.text)
      continue;
    defaults();
    // An existing header is planted so each row shows that acceptance appends after it and refusal
    // keeps it untouched.
    writable_settings().user_header = "Old: 1\r\n";
    streams s = capture([&] { EXPECT_EQ(setval("header", r.text), r.ok); });
    EXPECT_EQ(opt.user_header, r.ok ? "Old: 1\r\n" + std::string(r.text) + "\r\n" : "Old: 1\r\n");
    EXPECT_EQ(s.err, r.ok ? "" : "tuvo: header: Invalid specification `" + std::string(r.text) + "'.\n");
  }
}

TEST_F(SettingsTest, UserAgent) {
  struct row {
    const char *value;
    int ok;
  };
  // An empty agent is refused, as is any CR or LF, so the value cannot end one request line and
  // begin another.
  for (const row &r : std::vector<row>{{"Agent/1.0", 1}, {"", 0}, {"A\nB", 0}, {"A\rB", 0}, {"A\r\nX-Evil: 1", 0}}) {
    SCOPED_TRACE(r.value);
    defaults();
    streams s = capture([&] { EXPECT_EQ(setval("useragent", r.value), r.ok); });
    EXPECT_EQ(opt.useragent, r.ok ? std::optional<std::string>(r.value) : std::nullopt);
    EXPECT_EQ(s.err, r.ok ? "" : "tuvo: useragent: Invalid specification `" + std::string(r.value) + "'.\n");
  }
}

TEST_F(SettingsTest, Compression) {
  struct row {
    const char *value;
    int ok;
    int stored;
  };
  // Only "auto" and "none", in any case, are accepted. Each row first sets compression to 1, after
  // checking that the default is 0, so a refusal visibly keeps the earlier value.
  for (const row &r : std::vector<row>{{"auto", 1, 1}, {"AUTO", 1, 1}, {"none", 1, 0}, {"gzip", 0, 1}, {"", 0, 1}, {"on", 0, 1}}) {
    SCOPED_TRACE(r.value);
    defaults();
    EXPECT_EQ(opt.compression, 0);
    writable_settings().compression = 1;
    streams s = capture([&] { EXPECT_EQ(setval("compression", r.value), r.ok); });
    EXPECT_EQ(opt.compression, r.stored);
    EXPECT_EQ(s.err, r.ok ? "" : "tuvo: compression: Please specify auto or none.\n");
  }
  // The underscore disappears in parse_line, giving "contentdisposition", which setval knows.
  std::string name, value;
  EXPECT_EQ(parse_line("content_disposition = on", name, value), 1);
  EXPECT_EQ(setval(name.c_str(), value.c_str()), 1);
  EXPECT_EQ(opt.content_disposition, 1);
}

TEST_F(SettingsTest, Progress) {
  struct row {
    const char *value;
    int ok;
  };
  // Accepted values are stored verbatim, including "ba", suffixes after a colon, and the empty
  // string. A refused type keeps the preset "bar".
  for (const row &r : std::vector<row>{{"dot", 1}, {"dot:mega", 1}, {"bar", 1}, {"bar:force", 1}, {"ba", 1}, {"", 1}, {"fancy", 0}, {"dots", 0}}) {
    SCOPED_TRACE(r.value);
    defaults();
    writable_settings().progress = "bar";
    streams s = capture([&] { EXPECT_EQ(setval("progress", r.value), r.ok); });
    EXPECT_EQ(opt.progress, r.ok ? r.value : "bar");
    EXPECT_EQ(s.err, r.ok ? "" : "tuvo: progress: Invalid progress type `" + std::string(r.value) + "'.\n");
  }
}

// The address is stored as an AF_INET socket address with port 0. An empty value is refused, and
// the address set before it is kept.
TEST_F(SettingsTest, BindAddress) {
  EXPECT_EQ(setval("bindaddress", "127.0.0.2"), 1);
  ASSERT_TRUE(opt.bindaddress);
  EXPECT_EQ(opt.bindaddress->sin_family, AF_INET);
  EXPECT_EQ(opt.bindaddress->sin_port, 0);
  EXPECT_EQ(opt.bindaddress->sin_addr.s_addr, ::inet_addr("127.0.0.2"));
  streams s = capture([] { EXPECT_EQ(setval("bindaddress", ""), 0); });
  EXPECT_EQ(s.err, "tuvo: bindaddress: Cannot convert `' to an IP address.\n");
  EXPECT_EQ(opt.bindaddress->sin_addr.s_addr, ::inet_addr("127.0.0.2"));
}

// Unknown names are reported as a BUG line. setval does not remove underscores, so "dir_prefix" is
// unknown here even though a startup file accepts it. A null name or value returns 0 without any
// message.
TEST_F(SettingsTest, SetvalRefusals) {
  streams s = capture([] {
    EXPECT_EQ(setval("frobnicate", "1"), 0);
    EXPECT_EQ(setval("dir_prefix", "x"), 0);
    EXPECT_EQ(setval(nullptr, "1"), 0);
    EXPECT_EQ(setval("tries", nullptr), 0);
  });
  EXPECT_EQ(s.err,
            "tuvo: BUG: unknown command `frobnicate', value `1'.\n"
            "tuvo: BUG: unknown command `dir_prefix', value `x'.\n");
  EXPECT_EQ(s.out, "");
}

TEST_F(SettingsTest, Myatoi) {
  struct row {
    const char *text;
    int value;
  };
  // myatoi accepts decimal digits only, leading zeros included, and gives -1 for anything else or
  // for values above 2147483647.
  for (const row &r : std::vector<row>{{"0", 0}, {"123", 123}, {"007", 7}, {"", -1}, {"12a", -1}, {"-1", -1},
                                       {" 1", -1}, {"2147483647", 2147483647}, {"2147483648", -1}}) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(myatoi(r.text), r.value);
  }
}

// Gives each test its own temporary directory, which TearDown removes along with everything
// written into it.
class StartupFileTest : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    dir = make_temp_dir("settings");
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string write(const std::string &name, const std::string &text) {
    std::string path = dir + "/" + name;
    write_file_text(path, text);
    return path;
  }

  std::string dir;
};

TEST_F(StartupFileTest, BadLinesAreReportedAndTheRestRuns) {
  std::string path = write("rc",
                           "# settings\n"
                           "tries = 3\n"
                           "wait = 5s\n"
                           "dirprefix out\n"
                           "frobnicate = 1\n"
                           "\n"
                           "quota = 3g\n"
                           "verbose = perhaps\n"
                           "accept = gif, jpg\n"
                           "accept = png\n"
                           "Dir_Prefix = out\n"
                           "header = X-A: 1");
  streams s = capture([&] { run_tuvorc(path); });
  EXPECT_EQ(s.out, "") << "nothing but documents goes to standard output";
  EXPECT_EQ(s.err,
            "wait: Invalid specification `5s'\n"
            "tuvo: Error in " + path + " at line 3.\n" +
            "tuvo: Error in " + path + " at line 4.\n" +
            "tuvo: Error in " + path + " at line 5.\n" +
            "tuvo: verbose: Please specify on or off.\n" +
            "tuvo: Error in " + path + " at line 8.\n");
  EXPECT_EQ(opt.tries, 3);
  EXPECT_EQ(opt.wait, 0);
  EXPECT_EQ(opt.quota, 3221225472);
  EXPECT_EQ(opt.accept, (std::vector<std::string>{"gif", "jpg", "png"}));
  EXPECT_EQ(opt.dirprefix, "out");
  EXPECT_EQ(opt.user_header, "X-A: 1\r\n");
}

// Certificate checking is on unless a startup file turns it off; the
// trusted certificates it adds are file names like any other.
TEST_F(StartupFileTest, CertificateCommands) {
  // Checked before the file runs, to show that the default is 1 and that the file alone turns
  // checking off.
  EXPECT_EQ(opt.check_certificate, 1);
  std::string path = write("rc",
                           "check_certificate = off\n"
                           "ca_certificate = /etc/site/ca.pem\n"
                           "ca_directory = /etc/site/certs\n");
  streams s = capture([&] { run_tuvorc(path); });
  EXPECT_EQ(s.err, "");
  EXPECT_EQ(opt.check_certificate, 0);
  EXPECT_EQ(opt.ca_certificate, "/etc/site/ca.pem");
  EXPECT_EQ(opt.ca_directory, "/etc/site/certs");
}

TEST_F(StartupFileTest, UnreadableFileIsSkipped) {
  std::string path = dir + "/missing";
  streams s = capture([&] { run_tuvorc(path); });
  // A missing file is reported with the system error text and skipped, leaving tries at its
  // default.
  EXPECT_EQ(s.err, "tuvo: Cannot read " + path + " (No such file or directory).\n");
  EXPECT_EQ(opt.tries, 20);
}

TEST_F(StartupFileTest, TildeExpansion) {
  struct row {
    std::optional<std::string> home;
    const char *value;
    const char *expected;
  };
  // Only a leading "~/" is expanded from HOME, with the slashes at the join merged: home
  // "/home/u/" and "dl.log" give "/home/u/dl.log", and home "/" with "x" gives "/x". "~user", a
  // bare "~" and a "~" later in the path stay as typed.
  const std::vector<row> rows = {
      {"/home/u", "~/dl.log", "/home/u/dl.log"},
      {"/home/u/", "~/dl.log", "/home/u/dl.log"},
      {"/home/u", "~//dl.log", "/home/u/dl.log"},
      {"/", "~/x", "/x"},
      {"/home/u", "~user/x", "~user/x"},
      {"/home/u", "~", "~"},
      {"/home/u", "a/~/x", "a/~/x"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.value) + " with home " + r.home.value_or("none"));
    scoped_env home("HOME", r.home);
    defaults();
    // Each row overwrites the same "rc" file and resets opt first, so no row sees another's value.
    run_tuvorc(write("rc", std::string("logfile = ") + r.value + "\n"));
    EXPECT_EQ(opt.logfile, r.expected);
  }
  // Only while a file runs: afterwards the same value stays as typed.
  scoped_env home("HOME", "/home/u");
  setval("logfile", "~/later");
  EXPECT_EQ(opt.logfile, "~/later");
}

TEST_F(StartupFileTest, UserFileName) {
  std::string rc = write("rc", "tries = 4\n");
  {
    scoped_env tuvorc("TUVORC", rc);
    // A non-empty TUVORC is returned as the file name.
    EXPECT_EQ(tuvorc_file_name(), rc);
  }
  // An empty TUVORC counts as unset. The name then comes from HOME/.tuvorc, and only once that
  // file exists; a HOME that does not exist gives nullopt.
  scoped_env tuvorc("TUVORC", "");
  {
    scoped_env home("HOME", dir);
    EXPECT_EQ(tuvorc_file_name(), std::nullopt);
    std::string dotfile = write(".tuvorc", "tries = 5\n");
    EXPECT_EQ(tuvorc_file_name(), dotfile);
  }
  scoped_env home("HOME", dir + "/nowhere");
  EXPECT_EQ(tuvorc_file_name(), std::nullopt);
}

TEST_F(StartupFileTest, MissingTuvorcIsFatal) {
  scoped_env tuvorc("TUVORC", dir + "/missing");
  // A TUVORC naming a missing file ends the process with status 3. EXPECT_EXIT runs the call in a
  // child process, so the exit does not end the test run.
  EXPECT_EXIT(tuvorc_file_name(), ::testing::ExitedWithCode(3),
              "^tuvo: " + dir + "/missing: No such file or directory.\n$");
}

// Where the build puts the system startup file for a prefix, as the build
// itself works it out (cmake/system-tuvorc.cmake run as a script).
std::string system_tuvorc_for(const std::string &prefix) {
  // Runs cmake in script mode with the prefix, from the root directory, so the expected paths come
  // from the build's own rule rather than being copied into the test.
  program_result r = run_program(TUVO_CMAKE, TUVO_CMAKE,
                                 {"-DPREFIX=" + prefix, "-P",
                                  std::string(TUVO_SOURCE_DIR) + "/cmake/system-tuvorc.cmake"},
                                 {}, "/", 30);
  EXPECT_EQ(r.status, 0) << r.err;
  // Only one trailing newline is removed from cmake's output before the path is returned.
  if (!r.out.empty() && r.out.back() == '\n')
    r.out.pop_back();
  return r.out;
}

TEST(SystemStartupFile, FollowsTheInstallPrefix) {
  struct row {
    const char *name;
    std::string prefix;
    std::string file;
  };
  // Only the prefixes /usr and / map to /etc (a trailing slash is ignored); every other prefix,
  // even one under /usr, keeps its own etc directory.
  const std::vector<row> rows = {
      {"the default prefix keeps its own etc", "/usr/local", "/usr/local/etc/tuvorc"},
      {"a system install reads /etc", "/usr", "/etc/tuvorc"},
      {"a trailing slash changes nothing", "/usr/", "/etc/tuvorc"},
      {"the root prefix reads /etc", "/", "/etc/tuvorc"},
      {"a private prefix keeps its own etc", "/opt/tuvo", "/opt/tuvo/etc/tuvorc"},
      {"only /usr itself is a system install", "/usr/lib/tuvo", "/usr/lib/tuvo/etc/tuvorc"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(system_tuvorc_for(r.prefix), r.file);
  }
}

TEST(SystemStartupFile, CompiledInDefaultIsTheBuildsOwn) {
  // The path compiled into the program must equal what the script gives for the configured install
  // prefix.
  EXPECT_EQ(std::string(system_tuvorc()), system_tuvorc_for(TUVO_INSTALL_PREFIX));
}

TEST_F(StartupFileTest, InitializeRunsTheUserFile) {
  // initialize() would also read a system file, whose settings could change the values checked
  // here.
  if (fs::exists(system_tuvorc()))
    GTEST_SKIP() << "a system startup file would change the outcome";
  std::string rc = write("rc", "tries = 4\naccept = a\n");
  scoped_env tuvorc("TUVORC", rc);
  // accept appends, so getting back just {"a"} shows that initialize() reset the record before
  // running the user file.
  writable_settings().accept = {"stale"};
  initialize();
  EXPECT_EQ(opt.tries, 4);
  EXPECT_EQ(opt.accept, std::vector<std::string>{"a"});
}

TEST_F(SettingsTest, HomeDir) {
  {
    scoped_env home("HOME", "/somewhere");
    EXPECT_EQ(home_dir(), "/somewhere");
  }
  scoped_env home("HOME", std::nullopt);
  // With HOME unset, home_dir() must still find some non-empty directory.
  std::optional<std::string> from_passwd = home_dir();
  ASSERT_TRUE(from_passwd);
  EXPECT_FALSE(from_passwd->empty());
}

TEST_F(SettingsTest, CleanupClosesTheOutputDocument) {
  // cleanup() must close a real file and clear the pointer to it.
  current_run.output_document = std::tmpfile();
  ASSERT_NE(current_run.output_document, nullptr);
  cleanup();
  EXPECT_EQ(current_run.output_document, nullptr);
  // With stdout as the output document, the pointer is cleared, yet stdout has to stay writable
  // afterwards.
  current_run.output_document = stdout;
  cleanup();
  EXPECT_EQ(current_run.output_document, nullptr);
  EXPECT_NE(std::fputs("", stdout), EOF);
}

}  // namespace
