// The program seen from outside: its texts, its refusals and exit statuses,
// and the order in which start-up reads settings, opens files and forks.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "app/settings.h"
#include "run_program.h"
#include "script_server.h"
#include "test_certificates.h"
#include "test_util.h"

namespace {

const std::string usage_hint =
    "Usage: tuvo [OPTION]... [URL]...\n"
    "\n"
    "Try `tuvo --help' for more options.\n";

const std::string help_text =
    "Quarn Tuvo 1.8.1, a non-interactive network retriever.\n"
    "Usage: tuvo [OPTION]... [URL]...\n"
    "\n"
    "Mandatory arguments to long options are mandatory for short options too.\n"
    "\n"
    "Startup:\n"
    "  -V,  --version           display the version of Tuvo and exit.\n"
    "  -h,  --help              print this help.\n"
    "  -b,  --background        go to background after startup.\n"
    "  -e,  --execute=COMMAND   execute a `.tuvorc'-style command.\n"
    "\n"
    "Logging and input file:\n"
    "  -o,  --output-file=FILE     log messages to FILE.\n"
    "  -a,  --append-output=FILE   append messages to FILE.\n"
    "  -d,  --debug                print debug output.\n"
    "  -q,  --quiet                quiet (no output).\n"
    "  -v,  --verbose              be verbose (this is the default).\n"
    "  -nv, --non-verbose          turn off verboseness, without being quiet.\n"
    "  -i,  --input-file=FILE      download URLs found in FILE.\n"
    "  -F,  --force-html           treat input file as HTML.\n"
    "  -B,  --base=URL             prepends URL to relative links in -F -i file.\n"
    "       --sslcertfile=FILE     optional client certificate.\n"
    "       --sslcertkey=KEYFILE   optional keyfile for this certificate.\n"
    "       --egd-file=FILE        file name of the EGD socket.\n"
    "       --events=FILE          write a JSON line to FILE as each URL ends (- for stdout).\n"
    "       --no-check-certificate connect even if the server certificate fails.\n"
    "       --ca-certificate=FILE  also trust the CA certificates in FILE (PEM).\n"
    "       --ca-directory=DIR     also trust the hashed CA certificate directory DIR.\n"
    "\n"
    "Download:\n"
    "       --bind-address=ADDRESS   bind to ADDRESS (hostname or IP) on local host.\n"
    "  -t,  --tries=NUMBER           set number of retries to NUMBER (0 unlimits).\n"
    "  -O   --output-document=FILE   write documents to FILE.\n"
    "  -nc, --no-clobber             don't clobber existing files or use .# suffixes.\n"
    "  -c,  --continue               resume getting a partially-downloaded file.\n"
    "       --progress=TYPE          select progress gauge type.\n"
    "       --show-progress          show the progress gauge also with -nv or -q.\n"
    "  -N,  --timestamping           don't re-retrieve files unless newer than local.\n"
    "  -S,  --server-response        print server response.\n"
    "       --spider                 don't download anything.\n"
    "  -T,  --timeout=SECONDS        set the DNS, connect and read timeouts to SECONDS.\n"
    "       --dns-timeout=SECONDS    set the name lookup timeout to SECONDS.\n"
    "       --connect-timeout=SECONDS  set the connect timeout to SECONDS.\n"
    "       --read-timeout=SECONDS   set the read timeout to SECONDS.\n"
    "  -w,  --wait=SECONDS           wait SECONDS between retrievals.\n"
    "       --waitretry=SECONDS      wait 1...SECONDS between retries of a retrieval.\n"
    "       --retry-connrefused      retry even if the connection is refused.\n"
    "       --retry-on-http-error=LIST  retry on the HTTP statuses in LIST (e.g. 429,503).\n"
    "       --random-wait            wait from 0...2*WAIT secs between retrievals.\n"
    "  -Y,  --proxy=on/off           turn proxy on or off.\n"
    "  -Q,  --quota=NUMBER           set retrieval quota to NUMBER.\n"
    "  -j,  --jobs=N                 run up to N retrievals at once (at most 256).\n"
    "       --limit-rate=RATE        limit download rate to RATE.\n"
    "  -4,  --inet4-only             connect only to IPv4 addresses.\n"
    "  -6,  --inet6-only             connect only to IPv6 addresses.\n"
    "\n"
    "Directories:\n"
    "  -nd  --no-directories            don't create directories.\n"
    "  -x,  --force-directories         force creation of directories.\n"
    "  -nH, --no-host-directories       don't create host directories.\n"
    "  -P,  --directory-prefix=PREFIX   save files to PREFIX/...\n"
    "       --cut-dirs=NUMBER           ignore NUMBER remote directory components.\n"
    "\n"
    "HTTP options:\n"
    "       --http-user=USER      set http user to USER.\n"
    "       --http-passwd=PASS    set http password to PASS.\n"
    "  -C,  --cache=on/off        (dis)allow server-cached data (normally allowed).\n"
    "  -E,  --html-extension      save all text/html documents with .html extension.\n"
    "       --ignore-length       ignore `Content-Length' header field.\n"
    "       --compression=TYPE    auto: ask for compressed bodies, store them decoded;\n"
    "                             none: do not (the default).\n"
    "       --content-disposition name files as Content-Disposition says.\n"
    "       --header=STRING       insert STRING among the headers.\n"
    "       --proxy-user=USER     set USER as proxy username.\n"
    "       --proxy-passwd=PASS   set PASS as proxy password.\n"
    "       --referer=URL         include `Referer: URL' header in HTTP request.\n"
    "  -s,  --save-headers        save the HTTP headers to file.\n"
    "  -U,  --user-agent=AGENT    identify as AGENT instead of Tuvo/VERSION.\n"
    "       --no-http-keep-alive  disable HTTP keep-alive (persistent connections).\n"
    "       --cookies=off         don't use cookies.\n"
    "       --load-cookies=FILE   load cookies from FILE before session.\n"
    "       --save-cookies=FILE   save cookies to FILE after session.\n"
    "       --no-hsts             neither obey nor remember Strict-Transport-Security.\n"
    "       --hsts-file=FILE      keep the HSTS hosts in FILE (default ~/.tuvo-hsts).\n"
    "\n"
    "FTP options:\n"
    "  -nr, --dont-remove-listing   don't remove `.listing' files.\n"
    "  -g,  --glob=on/off           turn file name globbing on or off.\n"
    "       --passive-ftp           use the \"passive\" transfer mode.\n"
    "       --retr-symlinks         when recursing, get linked-to files (not dirs).\n"
    "\n"
    "Recursive retrieval:\n"
    "  -r,  --recursive          recursive web-suck -- use with care!\n"
    "  -l,  --level=NUMBER       maximum recursion depth (inf or 0 for infinite).\n"
    "       --delete-after       delete files locally after downloading them.\n"
    "  -k,  --convert-links      convert non-relative links to relative.\n"
    "  -K,  --backup-converted   before converting file X, back up as X.orig.\n"
    "  -m,  --mirror             shortcut option equivalent to -r -N -l inf -nr.\n"
    "  -p,  --page-requisites    get all images, etc. needed to display HTML page.\n"
    "\n"
    "Recursive accept/reject:\n"
    "  -A,  --accept=LIST                comma-separated list of accepted extensions.\n"
    "  -R,  --reject=LIST                comma-separated list of rejected extensions.\n"
    "  -D,  --domains=LIST               comma-separated list of accepted domains.\n"
    "       --exclude-domains=LIST       comma-separated list of rejected domains.\n"
    "       --follow-ftp                 follow FTP links from HTML documents.\n"
    "       --follow-tags=LIST           comma-separated list of followed HTML tags.\n"
    "  -G,  --ignore-tags=LIST           comma-separated list of ignored HTML tags.\n"
    "  -H,  --span-hosts                 go to foreign hosts when recursive.\n"
    "  -L,  --relative                   follow relative links only.\n"
    "  -I,  --include-directories=LIST   list of allowed directories.\n"
    "  -X,  --exclude-directories=LIST   list of excluded directories.\n"
    "  -np, --no-parent                  don't ascend to the parent directory.\n"
    "       --https-only                 follow HTTPS links only.\n"
    "\n"
    "Exit status:\n"
    "  0  every retrieval succeeded.\n"
    "  1  another failure (a redirection loop, a bad URL, the quota).\n"
    "  2  usage: unknown option, bad value, missing argument.\n"
    "  3  local file: cannot create, write or read it; disk full.\n"
    "  4  network: name lookup, refused connection, time-out, reset.\n"
    "  5  TLS: handshake failed, certificate not trusted.\n"
    "  6  authentication refused: HTTP 401/407, FTP login incorrect.\n"
    "  7  protocol: a malformed answer from the server.\n"
    "  8  server error answer: HTTP 4xx/5xx, FTP 5xx, no such file.\n"
    "  When several occur, the first of 2 3 5 6 4 7 8 1 is the status.\n"
    "\n"
    "Mail bug reports and suggestions to <bug-tuvo@tuvo.invalid>.\n";

const std::string version_text =
    "Quarn Tuvo 1.8.1\n"
    "\n"
    "Copyright (C) 2026 The Tuvo developers.\n"
    "This program is free software and comes WITHOUT ANY WARRANTY, to the\n"
    "extent permitted by law; not even for MERCHANTABILITY or FITNESS FOR\n"
    "A PARTICULAR PURPOSE.\n"
    "\n"
    "Written by the Tuvo developers.\n";

// A URL whose retrieval fails without touching the network.
const std::string dead_url = "nosuch://example/";

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Each run gets a fresh directory that is both HOME and the working
// directory, and an environment with nothing but what the case sets.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::filesystem::exists(system_tuvorc()))
      GTEST_SKIP() << "a system startup file exists and would change every run";
    dir_ = make_temp_dir("driver");
  }
  void TearDown() override {
    if (!dir_.empty())
      std::filesystem::remove_all(dir_);
  }

  std::string path(const std::string &name) const { return dir_ + "/" + name; }

  // "@DIR@" in arguments, environment entries and expectations stands for the
  // run's directory.
  std::string expand(const std::string &text) const { return replace_all(text, "@DIR@", dir_); }

  program_result run(const std::vector<std::string> &args, std::vector<std::string> env = {},
                     const std::string &argv0 = TUVO_BINARY) {
    std::vector<std::string> expanded;
    for (const std::string &arg : args)
      expanded.push_back(expand(arg));
    std::vector<std::string> full_env{"HOME=" + dir_, "PATH=/usr/bin:/bin", "LC_ALL=C"};
    for (const std::string &entry : env)
      full_env.push_back(expand(entry));
    return run_program(TUVO_BINARY, argv0, expanded, full_env, dir_);
  }

  std::string dir_;
};

TEST_F(DriverTest, HelpAndVersionPrintTheirTextAndExitZero) {
  struct row {
    const char *name;
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<row> rows = {
      {"short help", {"-h"}, help_text},
      {"long help", {"--help"}, help_text},
      {"help by prefix", {"--hel"}, help_text},
      {"help before a URL", {"-h", dead_url}, help_text},
      {"help after a URL", {dead_url, "--help"}, help_text},
      {"short version", {"-V"}, version_text},
      {"long version", {"--version"}, version_text},
      {"version by prefix", {"--vers", dead_url}, version_text},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    program_result result = run(r.args);
    EXPECT_EQ(result.out, r.out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
  }
}

TEST_F(DriverTest, ProgramNameIsTheLastComponentOfTheFirstArgument) {
  program_result bare = run({"-nz"}, {}, "getter");
  EXPECT_EQ(bare.out, "getter: illegal option -- `-nz'\n"
                      "Usage: getter [OPTION]... [URL]...\n\n"
                      "Try `getter --help' for more options.\n");
  program_result with_dirs = run({"--bogus"}, {}, "/opt/x/fetcher");
  EXPECT_EQ(with_dirs.err.rfind("fetcher: ", 0), 0u) << with_dirs.err;
}

// A command line the parser refuses did nothing, so the run must not report
// success: it exits with the usage status.
TEST_F(DriverTest, ParserRefusalsPrintTheComplaintAndUsageAndExitTwo) {
  struct row {
    const char *name;
    std::vector<std::string> args;
    std::string complaint;
  };
  const std::vector<row> rows = {
      {"unrecognised long option", {"--no-such-option", dead_url}, "--no-such-option"},
      {"unrecognised short option", {"-Z", dead_url}, "'Z'"},
      {"short option without its argument", {dead_url, "-t"}, "'t'"},
      {"long option without its argument", {dead_url, "--tries"}, "--tries"},
      {"argument to a flag", {"--quiet=yes", dead_url}, "--quiet"},
      {"ambiguous prefix", {"--prox=on", dead_url}, "ambiguous"},
      {"prefix of names with different letters", {"--force-", dead_url}, "ambiguous"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    program_result result = run(r.args);
    EXPECT_EQ(result.out, usage_hint);
    EXPECT_EQ(result.err.rfind("tuvo: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(r.complaint), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one complaint only";
    EXPECT_EQ(result.status, 2);
  }
}

struct check_row {
  const char *name;
  std::vector<std::string> args;
  std::string rc;   // the user startup file ($HOME/.tuvorc) when not empty
  std::string out;
  std::string err;
  int status;
};

const std::string verbose_quiet =
    "Can't be verbose and quiet at the same time.\nUsage: tuvo [OPTION]... [URL]...\n";
const std::string timestamp_noclobber =
    "Can't timestamp and not clobber old files at the same time.\n"
    "Usage: tuvo [OPTION]... [URL]...\n";
const std::string missing_url = "tuvo: missing URL\n" + usage_hint;

TEST_F(DriverTest, StartupChecksRefuseWithTheirMessageAndStatus) {
  const std::vector<check_row> rows = {
      {"verbose and quiet", {"-q", "-v", dead_url}, "", verbose_quiet, "", 2},
      {"options after the URL", {dead_url, "-q", "-v"}, "", verbose_quiet, "", 2},
      {"long prefixes", {"--qui", "--verb", dead_url}, "", verbose_quiet, "", 2},
      {"timestamping and no-clobber", {"-N", "-nc", dead_url}, "", timestamp_noclobber, "", 2},
      {"-n letters in one argument", {"-N", "-nvc", dead_url}, "", timestamp_noclobber, "", 2},
      {"--no with letters", {"--no=c", "--timestamping", dead_url}, "", timestamp_noclobber, "", 2},
      {"no-clobber from the startup file", {"-N", dead_url}, "noclobber = on\n",
       timestamp_noclobber, "", 2},
      {"no URL", {}, "", missing_url, "", 2},
      {"-nv takes verbose back", {"-v", "-q", "-nv"}, "", missing_url, "", 2},
      {"-W and --no-host-lookup do nothing", {"-W", "--no-host-lookup"}, "", missing_url, "", 2},
      {"illegal -n letter", {"-nx", dead_url}, "",
       "tuvo: illegal option -- `-nx'\n" + usage_hint, "", 2},
      {"illegal letter after good ones", {"-nvcx", dead_url}, "",
       "tuvo: illegal option -- `-nx'\n" + usage_hint, "", 2},
      {"a bad value of an ordinary option stops the run", {"-t", "lots"}, "", "",
       "tuvo: tries: Invalid specification `lots'.\n"
       "tuvo: --tries: invalid value `lots'; for example --tries=10\n", 2},
      {"output document that cannot be opened", {"-O", "@DIR@/no/such/out", dead_url}, "", "",
       "@DIR@/no/such/out: No such file or directory\n", 3},
      {"no tilde expansion on the command line", {"-O", "~/out", dead_url}, "", "",
       "~/out: No such file or directory\n", 3},
      {"log file that cannot be opened", {"-o", "@DIR@/no/such/log", dead_url}, "", "",
       "@DIR@/no/such/log: No such file or directory\n", 3},
      {"events file that cannot be opened", {"--events=@DIR@/no/such/events", dead_url}, "", "",
       "@DIR@/no/such/events: No such file or directory\n", 3},
  };
  for (const check_row &r : rows) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove(path(".tuvorc"));
    if (!r.rc.empty())
      write_file_text(path(".tuvorc"), r.rc);
    program_result result = run(r.args);
    EXPECT_EQ(result.out, expand(r.out));
    EXPECT_EQ(result.err, expand(r.err));
    EXPECT_EQ(result.status, r.status);
  }
}

TEST_F(DriverTest, ExecuteRunsOneStartupLine) {
  const std::vector<check_row> rows = {
      {"malformed line", {"-e", "tries 3", dead_url}, "", "", "tuvo: tries 3: invalid command\n", 2},
      {"unknown command", {"-e", "colour = red", dead_url}, "", "",
       "tuvo: colour = red: invalid command\n", 2},
      {"failing setter", {"-e", "tries = lots", dead_url}, "", "",
       "tuvo: tries: Invalid specification `lots'.\n"
       "tuvo: -e tries: invalid value `lots'; for example -e tries = 10\n", 2},
      {"failing setter of a time", {"-e", "wait=5s", dead_url}, "", "",
       "wait: Invalid specification `5s'\n"
       "tuvo: -e wait: invalid value `5s'; for example -e wait = 30\n", 2},
      {"good line is applied", {"--execute", "quiet = on", "-v", dead_url}, "", verbose_quiet, "",
       2},
      {"names are normalised", {"-e", "Time_Stamping=on", "-nc", dead_url}, "",
       timestamp_noclobber, "", 2},
      {"overrides the startup file", {"-e", "quiet=off", "-v"}, "quiet = on\n", missing_url, "", 2},
      {"comment and blank lines apply nothing", {"-e", "# quiet = on", "-e", "  ", "-v"}, "",
       missing_url, "", 2},
  };
  for (const check_row &r : rows) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove(path(".tuvorc"));
    if (!r.rc.empty())
      write_file_text(path(".tuvorc"), r.rc);
    program_result result = run(r.args);
    EXPECT_EQ(result.out, r.out);
    EXPECT_EQ(result.err, r.err);
    EXPECT_EQ(result.status, r.status);
  }
}

TEST_F(DriverTest, DoubleDashEndsTheOptions) {
  // "-h" as a URL names the host "-h", which does not resolve.
  program_result as_url = run({"--", "-h"});
  EXPECT_EQ(as_url.out.find("Quarn Tuvo"), std::string::npos);
  EXPECT_EQ(as_url.status, 4);

  program_result after_url = run({"-v", "--", "-q"});
  EXPECT_EQ(after_url.out.find("verbose and quiet"), std::string::npos) << after_url.out;
  EXPECT_EQ(after_url.out.find("missing URL"), std::string::npos) << after_url.out;
  EXPECT_EQ(after_url.status, 4);
}

TEST_F(DriverTest, StartupFilesRunBeforeTheOptions) {
  write_file_text(path("rc"), "tries = lots\nquiet = on\n");
  program_result bad_line = run({"-v", dead_url}, {"TUVORC=@DIR@/rc"});
  EXPECT_EQ(bad_line.out, verbose_quiet);
  EXPECT_EQ(bad_line.err, expand("tuvo: tries: Invalid specification `lots'.\n"
                                 "tuvo: Error in @DIR@/rc at line 1.\n"));
  EXPECT_EQ(bad_line.status, 2) << "the bad line was skipped; the run stopped on -v with quiet";

  write_file_text(path(".tuvorc"), "quiet = on\n");
  write_file_text(path("rc"), "\n");
  program_result named = run({"-v"}, {"TUVORC=@DIR@/rc"});
  EXPECT_EQ(named.out, missing_url) << "TUVORC replaces $HOME/.tuvorc";

  program_result missing = run({"-h"}, {"TUVORC=@DIR@/absent"});
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, expand("tuvo: @DIR@/absent: No such file or directory.\n"));
  EXPECT_EQ(missing.status, 3);
}

TEST_F(DriverTest, OutputDocumentIsOpenedBeforeRetrieval) {
  struct row {
    const char *name;
    std::vector<std::string> args;
    std::string rc;
    std::string left;  // what is left of the file "out" that held "kept\n"
  };
  const std::vector<row> rows = {
      {"truncated", {"-O", "out", dead_url}, "", ""},
      {"appended with -c", {"-c", "-O", "out", dead_url}, "", "kept\n"},
      {"tilde expanded in the startup file", {"-e", "alwaysrest = on", dead_url},
       "outputdocument = ~/out\n", "kept\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    write_file_text(path("out"), "kept\n");
    std::filesystem::remove(path(".tuvorc"));
    if (!r.rc.empty())
      write_file_text(path(".tuvorc"), r.rc);
    run(r.args);
    EXPECT_EQ(read_file_text(path("out")), r.left);
  }
}

TEST_F(DriverTest, AppendOutputThenOutputFileAppendsToTheSecondName) {
  write_file_text(path("second.log"), "old\n");
  program_result result = run({"-d", "-a", "first.log", "-o", "second.log", dead_url});
  std::string log = read_file_text(path("second.log"));
  EXPECT_EQ(log.rfind("old\n", 0), 0u) << log;
  EXPECT_NE(log.find("DEBUG output created by Tuvo 1.8.1 on freebsd4.2.\n\n"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(path("first.log")));
  EXPECT_EQ(result.err, "");

  run({"-d", "-o", "second.log", dead_url});
  EXPECT_EQ(read_file_text(path("second.log")).rfind("DEBUG output", 0), 0u);
}

TEST_F(DriverTest, SummaryAppearsForMoreThanOneUrl) {
  program_result one = run({dead_url});
  EXPECT_EQ(one.err.find("FINISHED"), std::string::npos) << one.err;
  EXPECT_EQ(one.status, 1);

  program_result two = run({dead_url, dead_url});
  EXPECT_NE(two.err.find("\nFINISHED --"), std::string::npos) << two.err;
  EXPECT_NE(two.err.find("--\nDownloaded: 0 bytes in 0 files\n"), std::string::npos) << two.err;
  EXPECT_EQ(two.status, 1);

  program_result quiet = run({"-q", dead_url, dead_url});
  EXPECT_EQ(quiet.err.find("FINISHED"), std::string::npos) << quiet.err;
}

TEST_F(DriverTest, InputFileAloneIsEnough) {
  write_file_text(path("urls"), "");
  program_result result = run({"-i", "@DIR@/urls"});
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find(expand("No URLs found in @DIR@/urls.\n")), std::string::npos)
      << result.err;
}

// The log named by the options is opened only after the fork, so the
// background child is the one that writes it.
TEST_F(DriverTest, BackgroundChildWritesTheLog) {
  program_result parent = run({"-b", "-d", dead_url});
  EXPECT_EQ(parent.status, 0);
  EXPECT_EQ(parent.out.rfind("Continuing in background, pid ", 0), 0u) << parent.out;
  EXPECT_NE(parent.out.find(".\nOutput will be written to `tuvo-log'.\n"), std::string::npos)
      << parent.out;

  std::string log;
  wait_until(
      [&] {
        log = read_file_text(path("tuvo-log"));
        return log.find("DEBUG output created") != std::string::npos;
      },
      std::chrono::seconds(10));
  EXPECT_NE(log.find("DEBUG output created by Tuvo 1.8.1"), std::string::npos) << log;

  program_result named = run({"-b", "-o", "bg.log", dead_url});
  EXPECT_EQ(named.status, 0);
  EXPECT_EQ(named.out.find("Output will be written"), std::string::npos) << named.out;
  // Let the child finish its failed retrieval before the directory goes.
  wait_until([&] { return !read_file_text(path("bg.log")).empty(); }, std::chrono::seconds(10));
}

}  // namespace

namespace {

using script::server;
using script::step;

std::string ok_reply(const std::string &body) {
  return "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string not_found_reply = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";

std::vector<step> answer(const std::string &bytes) {
  return {script::expect_head(), script::send_bytes(bytes), script::close_conn()};
}

// Runs against a scripted server that answers each URL in turn.
class DriverRunTest : public DriverTest {
 protected:
  std::string url(const server &srv, const std::string &name) {
    return "http://127.0.0.1:" + std::to_string(srv.port()) + "/" + name;
  }
};

// Every retrieval counts: a failure is not hidden by a later success, and
// the status is the class of the failure.
TEST_F(DriverRunTest, ExitStatusCountsEveryRetrieval) {
  struct row {
    const char *name;
    std::vector<std::string> replies;  // one per URL, in order
    int status;
  };
  const std::vector<row> rows = {
      {"failure then success", {not_found_reply, ok_reply("hello")}, 8},
      {"success then failure", {ok_reply("hello"), not_found_reply}, 8},
      {"single failure", {not_found_reply}, 8},
      {"single success", {ok_reply("hello")}, 0},
      {"two successes", {ok_reply("hello"), ok_reply("again")}, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::vector<step>> scripts;
    for (const std::string &reply : r.replies)
      scripts.push_back(answer(reply));
    server srv(scripts);
    std::vector<std::string> args{"-t", "1"};
    for (size_t i = 0; i < r.replies.size(); ++i)
      args.push_back(url(srv, "f" + std::to_string(i)));
    program_result result = run(args);
    EXPECT_EQ(result.status, r.status) << result.err;
    EXPECT_EQ(srv.heads().size(), r.replies.size());
    for (size_t i = 0; i < r.replies.size(); ++i)
      std::filesystem::remove(path("f" + std::to_string(i)));
  }
}

TEST_F(DriverRunTest, SummaryCountsWhatTwoUrlsDownloaded) {
  server srv({answer(not_found_reply), answer(ok_reply("hello"))});
  program_result result = run({"-t", "1", url(srv, "a"), url(srv, "b")});
  EXPECT_NE(result.err.find("\nFINISHED --"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("--\nDownloaded: 5 bytes in 1 files\n1 of 2 retrievals failed.\n"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(result.status, 8);
}

TEST_F(DriverRunTest, OutputDocumentDashWritesToStandardOutput) {
  server srv({answer(ok_reply("hello"))});
  program_result result = run({"-q", "-O", "-", url(srv, "a")});
  EXPECT_EQ(result.out, "hello");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_FALSE(std::filesystem::exists(path("a")));
}

TEST_F(DriverRunTest, QuietAfterTheUrlSilencesTheRun) {
  server srv({answer(ok_reply("hello"))});
  program_result result = run({url(srv, "a"), "-q"});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(read_file_text(path("a")), "hello");
}

}  // namespace

namespace {

using script::server;
using script::step;

// Offers a TLS handshake with a self-signed certificate, which the program
// does not trust, on one connection (within 20 seconds), then closes.
class untrusted_tls_server {
 public:
  explicit untrusted_tls_server(const std::string &dir)
      : files_(test_certificates::authority(dir).server_certificate(test_certificates::kind::SELF_SIGNED,
                                                                     "self")) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(listener_, reinterpret_cast<sockaddr *>(&address), length);
    listen(listener_, 1);
    getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve_one(); });
  }
  ~untrusted_tls_server() {
    thread_.join();
    close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  void serve_one() {
    pollfd ready{listener_, POLLIN, 0};
    if (poll(&ready, 1, 20000) != 1)
      return;
    int fd = accept(listener_, nullptr, nullptr);
    timeval bound{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, files_.certificate.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, files_.key.c_str(), SSL_FILETYPE_PEM);
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_accept(ssl);  // the program refuses the certificate and closes
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fd);
  }

  test_certificates::files files_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

const std::string not_found = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
const std::string unauthorized =
    "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n\r\n";
const std::string malformed = "HTTP/1.0 two hundred\r\nContent-Length: 0\r\n\r\n";

std::string hello() { return "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello"; }

std::vector<step> reply(const std::string &bytes) {
  return {script::expect_head(), script::send_bytes(bytes), script::close_conn()};
}

class ExitClassTest : public DriverTest {
 protected:
  std::string at(const server &srv, const std::string &name) {
    return "http://127.0.0.1:" + std::to_string(srv.port()) + "/" + name;
  }
  // A URL on a port nobody listens on: the connection is refused.
  std::string refused() { return "http://127.0.0.1:" + std::to_string(pick_port()) + "/r"; }
};

// One status per class of failure, whatever the protocol layer that met it.
TEST_F(ExitClassTest, EachClassOfFailureHasItsStatus) {
  write_file_text(path("blocker"), "a file where a directory should be\n");
  struct row {
    const char *name;
    std::vector<std::string> replies;  // the scripted server's, one per connection
    std::vector<std::string> args;     // "@URL@" is the server's /doc
    int status;
  };
  const std::vector<row> rows = {
      {"success", {hello()}, {"@URL@"}, 0},
      {"bad URL", {}, {dead_url}, 1},
      {"bad option value", {hello()}, {"--limit-rate=10x", "@URL@"}, 2},
      {"unwritable directory prefix", {hello()}, {"-P", "@DIR@/blocker/sub", "@URL@"}, 3},
      {"refused connection", {}, {"@REFUSED@"}, 4},
      {"host of a family that is off", {}, {"-4", "http://[::1]:9/"}, 4},
      {"credentials refused", {unauthorized}, {"--http-user=u", "--http-passwd=p", "@URL@"}, 6},
      {"malformed status line", {malformed}, {"@URL@"}, 7},
      {"not found", {not_found}, {"@URL@"}, 8},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::vector<step>> scripts;
    for (const std::string &bytes : r.replies)
      scripts.push_back(reply(bytes));
    server srv(scripts);
    std::vector<std::string> args{"-t", "1"};
    for (const std::string &arg : r.args)
      args.push_back(arg == "@URL@" ? at(srv, "doc") : arg == "@REFUSED@" ? refused() : arg);
    program_result result = run(args);
    EXPECT_EQ(result.status, r.status) << result.err;
    EXPECT_EQ(result.out, "");
    std::filesystem::remove(path("doc"));
  }
}

TEST_F(ExitClassTest, UntrustedCertificateIsATlsFailure) {
  untrusted_tls_server tls(dir_);
  program_result result = run({"-t", "1", "https://127.0.0.1:" + std::to_string(tls.port()) + "/doc"});
  EXPECT_EQ(result.status, 5) << result.err;
  EXPECT_NE(result.err.find("ERROR: cannot trust the certificate of 127.0.0.1"), std::string::npos) << result.err;
}

// When a run meets several classes, the most severe decides, in the
// documented order 2 3 5 6 4 7 8 1, whatever the order of the URLs.
TEST_F(ExitClassTest, MostSevereClassOfAMixedRunDecides) {
  struct row {
    const char *name;
    std::vector<std::string> urls;  // "404", "401", "bad" (malformed head), "refused", "ok", "dead"
    std::vector<std::string> options;
    int status;
  };
  const std::vector<row> rows = {
      {"auth outranks network and server", {"404", "refused", "401"}, {}, 6},
      {"network outranks server", {"404", "refused", "ok"}, {}, 4},
      {"protocol outranks server", {"404", "bad"}, {}, 7},
      {"server outranks generic", {"dead", "404"}, {}, 8},
      {"local file outranks auth", {"401", "ok"}, {"-P", "@DIR@/blocker/sub"}, 3},
  };
  write_file_text(path("blocker"), "a file where a directory should be\n");
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::vector<step>> scripts;
    for (const std::string &u : r.urls) {
      if (u == "404")
        scripts.push_back(reply(not_found));
      else if (u == "401")
        scripts.push_back(reply(unauthorized));
      else if (u == "bad")
        scripts.push_back(reply(malformed));
      else if (u == "ok")
        scripts.push_back(reply(hello()));
    }
    server srv(scripts);
    std::vector<std::string> args{"-t", "1", "--http-user=u", "--http-passwd=p"};
    args.insert(args.end(), r.options.begin(), r.options.end());
    for (const std::string &u : r.urls)
      args.push_back(u == "refused" ? refused() : u == "dead" ? dead_url : at(srv, u));
    program_result result = run(args);
    EXPECT_EQ(result.status, r.status) << result.err;
    EXPECT_NE(result.err.find(" of " + std::to_string(r.urls.size()) + " retrievals failed.\n"),
              std::string::npos)
        << result.err;
  }
}

// Under -nv every failure still has one line naming its URL (password
// masked) and the reason; -q stays silent.
TEST_F(ExitClassTest, NonVerboseFailuresNameTheirUrlAndReason) {
  struct row {
    const char *name;
    std::string reply;     // the server's answer; empty: no server is asked
    std::string url;       // "@URL@" the server's /doc, "@REFUSED@" a closed port
    std::string expected;  // in the log, after the time
    int status;
  };
  const std::vector<row> rows = {
      {"refused", "", "@REFUSED@", " ERROR http://127.0.0.1:@PORT@/r: Connection refused.\n", 4},
      {"host of a family that is off", "", "http://[::1]:9/x", " ERROR http://[::1]:9/x: Host not found.\n", 4},
      {"not found", not_found, "@URL@", "ERROR 404: Not Found.\n", 8},
      {"password masked", not_found, "http://joe:secret@127.0.0.1:@SRV@/doc",
       "http://joe:*password*@127.0.0.1:@SRV@/doc:\n", 8},
      {"password masked on success", hello(), "http://joe:secret@127.0.0.1:@SRV@/doc",
       " URL:http://joe:*password*@127.0.0.1:@SRV@/doc [5/5] -> \"doc\" [1]\n", 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::vector<step>> scripts;
    if (!r.reply.empty())
      scripts.push_back(reply(r.reply));
    server srv(scripts);
    std::string closed = std::to_string(pick_port());
    std::string srv_port = std::to_string(srv.port());
    std::string u = r.url == "@URL@" ? at(srv, "doc")
                    : r.url == "@REFUSED@" ? "http://127.0.0.1:" + closed + "/r"
                                           : replace_all(r.url, "@SRV@", srv_port);
    std::string expected = replace_all(replace_all(r.expected, "@PORT@", closed), "@SRV@", srv_port);
    program_result loud = run({"-nv", "-t", "1", "-4", u});
    EXPECT_EQ(loud.status, r.status);
    EXPECT_NE(loud.err.find(expected), std::string::npos) << loud.err;
    EXPECT_EQ(loud.err.find("secret"), std::string::npos) << loud.err;
    EXPECT_EQ(loud.out, "");
    std::filesystem::remove(path("doc"));
    if (!r.reply.empty())
      continue;
    program_result quiet = run({"-q", "-t", "1", "-4", u});
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.status, r.status);
  }
}

// A bad value stops the run before any request, with the option, the
// value and a good example on standard error, and nothing on standard
// output even when the document was to go there.
TEST_F(ExitClassTest, BadOptionValuesStopBeforeAnyRequest) {
  struct row {
    const char *name;
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<row> rows = {
      {"number", {"--tries=abc"}, "tuvo: --tries: invalid value `abc'; for example --tries=10\n"},
      {"short form", {"-t", "abc"}, "tuvo: --tries: invalid value `abc'; for example --tries=10\n"},
      {"rate", {"--limit-rate=10x"}, "tuvo: --limit-rate: invalid value `10x'; for example --limit-rate=20k\n"},
      {"rate with the document on standard output", {"-O", "-", "--limit-rate=10x"},
       "tuvo: --limit-rate: invalid value `10x'; for example --limit-rate=20k\n"},
      {"time through -e", {"-e", "wait = 5s"}, "tuvo: -e wait: invalid value `5s'; for example -e wait = 30\n"},
      {"on/off", {"--cache=maybe"}, "tuvo: --cache: invalid value `maybe'; for example --cache=on\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    server srv({reply(hello())});
    std::vector<std::string> args = r.args;
    args.push_back(at(srv, "doc"));
    program_result result = run(args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(r.message), std::string::npos) << result.err;
    EXPECT_EQ(srv.accepted(), 0);
  }
}

TEST_F(ExitClassTest, UnreadableInputFileFailsTheRun) {
  program_result missing = run({"-i", "@DIR@/absent"});
  EXPECT_EQ(missing.status, 3);
  EXPECT_NE(missing.err.find(expand("@DIR@/absent: No such file or directory\n")), std::string::npos)
      << missing.err;
  EXPECT_EQ(missing.err.find("No URLs found"), std::string::npos) << missing.err;

  program_result as_html = run({"-F", "-i", "@DIR@/absent"});
  EXPECT_EQ(as_html.status, 3);

  write_file_text(path("urls"), "");
  program_result empty = run({"-i", "@DIR@/urls"});
  EXPECT_EQ(empty.status, 0) << "an empty list is no failure";
}

}  // namespace
