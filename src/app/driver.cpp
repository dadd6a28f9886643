/*
 * Turns the command line into settings and then runs the retrievals. make_option_parser builds the
 * getopt_long table from option_table, and each recognised option goes through apply_option to
 * setval, the same setter a startup-file line reaches. tuvo_main then fixes up and checks the
 * settings, and sets up the log, the output document, the events file, the signal handlers and the
 * HSTS store. It retrieves the URL arguments and then the input file, prints the totals, saves
 * HSTS and cookies, and may convert links. The steps run in a fixed order: messages need
 * exec_name, the log needs the parsed settings, and the HSTS store must be withdrawn before it
 * goes out of scope.
 */
#include "app/driver.h"

#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "app/conversion.h"
#include "app/events.h"
#include "app/jobs.h"
#include "app/link_report.h"
#include "app/recur.h"
#include "app/retr.h"
#include "app/settings.h"
#include "core/files.h"
#include "core/log.h"
#include "core/outcome.h"
#include "core/process.h"
#include "core/progress.h"
#include "core/status.h"
#include "core/strings.h"
#include "core/run_state.h"
#include "core/stop.h"
#include "html/convert.h"
#include "http/cookies.h"
#include "http/hsts.h"
#include "net/ssl.h"
#include "net/transfer.h"
#include "url/url.h"

// Printed by --help, --version and the first debug line.
const char *const version_string = TUVO_VERSION;

namespace {

// Exit statuses of the refusals made before anything is retrieved.
constexpr int usage_status = exit_status_of(failure_class::usage);
// Used when the output document cannot be opened or the events file cannot be started.
constexpr int local_file_status = exit_status_of(failure_class::local_file);

// The platform text is part of the program's identity, whatever it runs on.
constexpr const char *build_platform = "freebsd4.2";

// A letter followed by ':' requires an argument. Every letter here has a row in option_table
// except W, and whether a letter takes an argument must match the kind of its row, which decides
// the same thing for the long form.
constexpr const char *short_options =
    "hpVqvdkKsxmNWrHSLcFbE46Y:G:g:T:U:O:l:n:i:o:a:t:D:A:R:P:B:e:Q:X:I:w:C:j:";

// What an option does once the parser has recognised it.
enum option_kind {
  OPT_VALUE,    // the command gets the option's argument
  OPT_FIXED,    // the command gets a fixed value
  OPT_APPEND,   // "logfile" gets the argument, and the log is appended to
  OPT_EXECUTE,  // the argument is run as a startup-file line
  OPT_NO,       // each letter of the argument is one command
  // OPT_HELP and OPT_VERSION print and exit, so apply_option never returns from them.
  OPT_HELP,
  OPT_VERSION,
  OPT_IGNORE,   // accepted for compatibility, does nothing
};

// One row of option_table. Its kind decides, in make_option_parser, whether getopt_long requires
// an argument for it: OPT_VALUE, OPT_APPEND, OPT_EXECUTE and OPT_NO do.
struct cmdline_option {
  const char *long_name;
  char short_name;       // 0 when there is only the long form
  option_kind kind;
  const char *command;   // startup command applied (OPT_VALUE, OPT_FIXED, OPT_APPEND)
  // Only OPT_FIXED reads this. The other kinds pass the option's argument or none.
  const char *value;     // the fixed value of OPT_FIXED
};

// Every long option with its short letter, if any; --force-directories and
// --force-hier share -x, --proxy and --use-proxy share -Y.
constexpr cmdline_option option_table[] = {
    {"background", 'b', OPT_FIXED, "background", "on"},
    {"backup-converted", 'K', OPT_FIXED, "backupconverted", "on"},
    {"continue", 'c', OPT_FIXED, "continue", "on"},
    {"convert-links", 'k', OPT_FIXED, "convertlinks", "on"},
    {"debug", 'd', OPT_FIXED, "debug", "on"},
    {"delete-after", 0, OPT_FIXED, "deleteafter", "on"},
    {"dont-remove-listing", 0, OPT_FIXED, "removelisting", "off"},
    {"follow-ftp", 0, OPT_FIXED, "followftp", "on"},
    {"force-directories", 'x', OPT_FIXED, "dirstruct", "on"},
    {"force-hier", 'x', OPT_FIXED, "dirstruct", "on"},
    {"force-html", 'F', OPT_FIXED, "forcehtml", "on"},
    {"help", 'h', OPT_HELP, nullptr, nullptr},
    {"html-extension", 'E', OPT_FIXED, "htmlextension", "on"},
    {"https-only", 0, OPT_FIXED, "httpsonly", "on"},
    {"content-disposition", 0, OPT_FIXED, "contentdisposition", "on"},
    {"ignore-length", 0, OPT_FIXED, "ignorelength", "on"},
    {"inet4-only", '4', OPT_FIXED, "inet4only", "on"},
    {"inet6-only", '6', OPT_FIXED, "inet6only", "on"},
    {"mirror", 'm', OPT_FIXED, "mirror", "on"},
    {"no-check-certificate", 0, OPT_FIXED, "checkcertificate", "off"},
    {"no-clobber", 0, OPT_FIXED, "noclobber", "on"},
    {"no-directories", 0, OPT_FIXED, "dirstruct", "off"},
    {"no-host-directories", 0, OPT_FIXED, "addhostdir", "off"},
    {"no-host-lookup", 0, OPT_IGNORE, nullptr, nullptr},
    {"no-hsts", 0, OPT_FIXED, "hsts", "off"},
    {"no-http-keep-alive", 0, OPT_FIXED, "httpkeepalive", "off"},
    {"no-parent", 0, OPT_FIXED, "noparent", "on"},
    {"non-verbose", 0, OPT_FIXED, "verbose", "off"},
    {"passive-ftp", 0, OPT_FIXED, "passiveftp", "on"},
    {"page-requisites", 'p', OPT_FIXED, "pagerequisites", "on"},
    {"quiet", 'q', OPT_FIXED, "quiet", "on"},
    {"random-wait", 0, OPT_FIXED, "randomwait", "on"},
    {"retry-connrefused", 0, OPT_FIXED, "retryconnrefused", "on"},
    {"recursive", 'r', OPT_FIXED, "recursive", "on"},
    {"relative", 'L', OPT_FIXED, "relativeonly", "on"},
    {"retr-symlinks", 0, OPT_FIXED, "retrsymlinks", "on"},
    {"save-headers", 's', OPT_FIXED, "saveheaders", "on"},
    {"server-response", 'S', OPT_FIXED, "serverresponse", "on"},
    {"show-progress", 0, OPT_FIXED, "showprogress", "on"},
    {"span-hosts", 'H', OPT_FIXED, "spanhosts", "on"},
    {"spider", 0, OPT_FIXED, "spider", "on"},
    {"timestamping", 'N', OPT_FIXED, "timestamping", "on"},
    {"verbose", 'v', OPT_FIXED, "verbose", "on"},
    {"version", 'V', OPT_VERSION, nullptr, nullptr},
    {"accept", 'A', OPT_VALUE, "accept", nullptr},
    {"append-output", 'a', OPT_APPEND, "logfile", nullptr},
    {"backups", 0, OPT_VALUE, "backups", nullptr},
    {"base", 'B', OPT_VALUE, "base", nullptr},
    {"bind-address", 0, OPT_VALUE, "bindaddress", nullptr},
    {"cache", 'C', OPT_VALUE, "cache", nullptr},
    {"compression", 0, OPT_VALUE, "compression", nullptr},
    {"connect-timeout", 0, OPT_VALUE, "connecttimeout", nullptr},
    {"cookies", 0, OPT_VALUE, "cookies", nullptr},
    {"cut-dirs", 0, OPT_VALUE, "cutdirs", nullptr},
    {"directory-prefix", 'P', OPT_VALUE, "dirprefix", nullptr},
    {"domains", 'D', OPT_VALUE, "domains", nullptr},
    {"dns-timeout", 0, OPT_VALUE, "dnstimeout", nullptr},
    {"dot-style", 0, OPT_VALUE, "dotstyle", nullptr},
    {"execute", 'e', OPT_EXECUTE, nullptr, nullptr},
    {"exclude-directories", 'X', OPT_VALUE, "excludedirectories", nullptr},
    {"exclude-domains", 0, OPT_VALUE, "excludedomains", nullptr},
    {"follow-tags", 0, OPT_VALUE, "followtags", nullptr},
    {"glob", 'g', OPT_VALUE, "glob", nullptr},
    {"header", 0, OPT_VALUE, "header", nullptr},
    {"hsts-file", 0, OPT_VALUE, "hstsfile", nullptr},
    {"htmlify", 0, OPT_VALUE, "htmlify", nullptr},
    {"http-passwd", 0, OPT_VALUE, "httppasswd", nullptr},
    {"http-user", 0, OPT_VALUE, "httpuser", nullptr},
    {"ignore-tags", 'G', OPT_VALUE, "ignoretags", nullptr},
    {"include-directories", 'I', OPT_VALUE, "includedirectories", nullptr},
    {"input-file", 'i', OPT_VALUE, "input", nullptr},
    {"jobs", 'j', OPT_VALUE, "jobs", nullptr},
    {"level", 'l', OPT_VALUE, "reclevel", nullptr},
    {"limit-rate", 0, OPT_VALUE, "limitrate", nullptr},
    {"load-cookies", 0, OPT_VALUE, "loadcookies", nullptr},
    {"no", 'n', OPT_NO, nullptr, nullptr},
    {"output-document", 'O', OPT_VALUE, "outputdocument", nullptr},
    {"output-file", 'o', OPT_VALUE, "logfile", nullptr},
    {"progress", 0, OPT_VALUE, "progress", nullptr},
    {"proxy", 'Y', OPT_VALUE, "useproxy", nullptr},
    {"proxy-passwd", 0, OPT_VALUE, "proxypasswd", nullptr},
    {"proxy-user", 0, OPT_VALUE, "proxyuser", nullptr},
    {"quota", 'Q', OPT_VALUE, "quota", nullptr},
    {"read-timeout", 0, OPT_VALUE, "readtimeout", nullptr},
    {"reject", 'R', OPT_VALUE, "reject", nullptr},
    {"retry-on-http-error", 0, OPT_VALUE, "retryonhttperror", nullptr},
    {"save-cookies", 0, OPT_VALUE, "savecookies", nullptr},
    {"timeout", 'T', OPT_VALUE, "timeout", nullptr},
    {"tries", 't', OPT_VALUE, "tries", nullptr},
    {"user-agent", 'U', OPT_VALUE, "useragent", nullptr},
    {"referer", 0, OPT_VALUE, "referer", nullptr},
    {"use-proxy", 'Y', OPT_VALUE, "useproxy", nullptr},
    {"sslcertfile", 0, OPT_VALUE, "sslcertfile", nullptr},
    {"sslcertkey", 0, OPT_VALUE, "sslcertkey", nullptr},
    {"egd-file", 0, OPT_VALUE, "egdfile", nullptr},
    {"events", 0, OPT_VALUE, "events", nullptr},
    {"ca-certificate", 0, OPT_VALUE, "cacertificate", nullptr},
    {"ca-directory", 0, OPT_VALUE, "cadirectory", nullptr},
    {"wait", 'w', OPT_VALUE, "wait", nullptr},
    {"waitretry", 0, OPT_VALUE, "waitretry", nullptr},
};
// With 100 rows there are fewer than 127 long-only rows. Their codes, counted up from 129,
// therefore stay below 256, the size of row_of_code.
static_assert(std::size(option_table) == 100, "the option table has 100 rows");

// Long-only options get codes from here up, clear of every short letter.
constexpr int first_long_only_code = 129;

// A letter that -n or --no accepts, and the startup command with the fixed value it applies.
struct no_letter {
  char letter;
  const char *command;
  const char *value;
};

// Some letters turn a setting on because the setting's own sense is negative, as "c" sets
// noclobber and "p" sets noparent. "-nvH" applies verbose off, then addhostdir off.
constexpr no_letter no_letters[] = {
    {'v', "verbose", "off"},      {'H', "addhostdir", "off"},
    {'d', "dirstruct", "off"},    {'c', "noclobber", "on"},
    {'r', "removelisting", "off"}, {'p', "noparent", "on"},
    {'k', "httpkeepalive", "off"},
};

// The two %s take the version and then the program name, in the order print_help passes them.
constexpr const char help_format[] =
    "Quarn Tuvo %s, a non-interactive network retriever.\n"
    "Usage: %s [OPTION]... [URL]...\n"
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

// print_version prints these three after its version line, in their order here.
constexpr const char version_copyright[] =
    "Copyright (C) 2026 The Tuvo developers.\n";
constexpr const char version_warranty[] =
    "This program is free software and comes WITHOUT ANY WARRANTY, to the\n"
    "extent permitted by law; not even for MERCHANTABILITY or FITNESS FOR\n"
    "A PARTICULAR PURPOSE.\n";
constexpr const char version_author[] =
    "\nWritten by the Tuvo developers.\n";

// The parser's view of option_table, and the row behind each code it returns.
struct option_parser {
  // One entry per row of option_table, then the all-zero entry that ends the table for
  // getopt_long.
  std::vector<option> long_options;
  // Indexed by the code getopt_long returns; -1 where no row owns that code.
  std::array<int, 256> row_of_code;
};

// Walks option_table in order. A row with a letter uses the letter as its code, and a row without
// one takes the next free code from first_long_only_code. "delete-after" is the first long-only
// row and gets 129. Rows that share a letter share the code.
option_parser make_option_parser() {
  option_parser parser;
  parser.row_of_code.fill(-1);
  int next_code = first_long_only_code;
  for (size_t i = 0; i < std::size(option_table); ++i) {
    const cmdline_option &row = option_table[i];
    bool takes_argument = row.kind == OPT_VALUE || row.kind == OPT_APPEND ||
                          row.kind == OPT_EXECUTE || row.kind == OPT_NO;
    // The cast through unsigned char keeps a letter's code inside 0..255, so it can index
    // row_of_code.
    int code = row.short_name ? static_cast<unsigned char>(row.short_name) : next_code++;
    parser.long_options.push_back({row.long_name, takes_argument ? required_argument : no_argument,
                                   nullptr, code});
    // The first row with a code keeps it. For -x that is "force-directories" (row 8), and
    // "force-hier" applies the same command anyway. The two rows for -Y also apply the same
    // "useproxy".
    if (parser.row_of_code[code] < 0)
      parser.row_of_code[code] = static_cast<int>(i);
  }
  parser.long_options.push_back({nullptr, 0, nullptr, 0});
  return parser;
}

// Keeps what follows the last slash: "/usr/bin/tuvo" gives "tuvo". A null or empty argv[0] gives
// "tuvo" as well.
std::string program_name(const char *argv0) {
  if (!argv0 || !*argv0)
    return "tuvo";
  const char *slash = std::strrchr(argv0, '/');
  return slash ? slash + 1 : argv0;
}

// Reads exec_name, so tuvo_main sets that name before anything that can refuse the command line.
void print_usage() { std::printf("Usage: %s [OPTION]... [URL]...\n", exec_name.c_str()); }

// The usage lines that close every refused command line; the run did nothing.
[[noreturn]] void exit_with_usage_hint() {
  print_usage();
  std::putchar('\n');
  std::printf("Try `%s --help' for more options.\n", exec_name.c_str());
  std::exit(usage_status);
}

// Settings from options before --help have been applied by now, but nothing has been opened or
// retrieved, and the exit status is 0.
[[noreturn]] void print_help() {
  std::printf(help_format, version_string, exec_name.c_str());
  std::exit(0);
}

[[noreturn]] void print_version() {
  std::printf("Quarn Tuvo %s\n\n", version_string);
  std::fputs(version_copyright, stdout);
  std::fputs(version_warranty, stdout);
  std::fputs(version_author, stdout);
  std::exit(0);
}

// Applies the letters one at a time, left to right. An unknown letter ends the run with the usage
// hint, after the letters before it have been set.
void apply_no_letters(const char *letters) {
  for (const char *p = letters; *p; ++p) {
    const no_letter *found = nullptr;
    for (const no_letter &row : no_letters)
      if (row.letter == *p)
        found = &row;
    if (!found) {
      std::printf("%s: illegal option -- `-n%c'\n", exec_name.c_str(), *p);
      exit_with_usage_hint();
    }
    // The values here are fixed, so the setter's result is not checked.
    setval(found->command, found->value);
  }
}

// A value the command line gives is refused before anything is retrieved:
// option names the option as typed in the example ("--tries" or "-e tries").
[[noreturn]] void refuse_value(const std::string &option, const char *command, const char *value,
                               const char *separator) {
  // When the command has an example value, it is shown after the option and the separator:
  // "--tries" with "=" for a long option, "-e tries" with " = " as in a startup file.
  const char *example = example_value(command);
  if (example)
    std::fprintf(stderr, "%s: %s: invalid value `%s'; for example %s%s%s\n", exec_name.c_str(),
                 option.c_str(), value, option.c_str(), separator, example);
  else
    std::fprintf(stderr, "%s: %s: invalid value `%s'\n", exec_name.c_str(), option.c_str(), value);
  std::exit(usage_status);
}

// An -e line that is blank or a comment applies nothing and is accepted, as
// the same line would be in a startup file.
void execute_command(const char *line) {
  // parse_line gives a negative result for a blank or comment line and 0 for a line it cannot
  // read. Otherwise it fills name and value.
  std::string name, value;
  int parsed = parse_line(line, name, value);
  if (parsed < 0)
    return;
  if (parsed == 0) {
    std::fprintf(stderr, "%s: %s: invalid command\n", exec_name.c_str(), line);
    std::exit(usage_status);
  }
  // A value the setter rejects is refused with "-e name" as the option, so the example reads as a
  // startup-file line.
  if (!setval(name.c_str(), value.c_str()))
    refuse_value("-e " + name, name.c_str(), value.c_str(), " = ");
}

// Shared by OPT_VALUE and OPT_APPEND. It reports a rejected argument under the long name, even
// when the short letter was typed.
void set_option_value(const cmdline_option &row, const char *argument) {
  if (!setval(row.command, argument))
    refuse_value(std::string("--") + row.long_name, row.command, argument, "=");
}

// What the command line leaves besides the settings.
struct command_line {
  std::vector<std::string> urls;  // the arguments that are not options, in order
  bool append_logfile = false;    // -a was given
};

// Runs the action that the row's kind names. Only the value, append, execute and no kinds read the
// argument, which is null for the other kinds.
void apply_option(const cmdline_option &row, const char *argument, command_line &line) {
  switch (row.kind) {
    case OPT_VALUE:
      set_option_value(row, argument);
      break;
    case OPT_FIXED:
      setval(row.command, row.value);
      break;
    // The append flag is never cleared, so "-a log -o other" still appends, to "other".
    case OPT_APPEND:
      set_option_value(row, argument);
      line.append_logfile = true;
      break;
    case OPT_EXECUTE:
      execute_command(argument);
      break;
    case OPT_NO:
      apply_no_letters(argument);
      break;
    case OPT_HELP:
      print_help();
    case OPT_VERSION:
      print_version();
    // "--no-host-lookup" is parsed and then dropped.
    case OPT_IGNORE:
      break;
  }
}

// Applies every option in command-line order; options may follow the URLs
// and "--" ends them.
command_line parse_command_line(int argc, char **argv) {
  // The table is rebuilt on each call, so the parser holds no state between runs.
  option_parser parser = make_option_parser();
  // The parser names the program by its first argument in its complaints.
  std::vector<char *> args(argv, argv + argc);
  // With argc 0, a first argument is still supplied, since getopt_long expects argv[0] to be a
  // program name and not an option.
  if (args.empty())
    args.push_back(exec_name.data());
  else
    args[0] = exec_name.data();
  // getopt_long may reorder this copy of the pointer array, moving options ahead of the URLs. The
  // caller's argv keeps its order.
  args.push_back(nullptr);
  // The count given to getopt_long leaves out the closing null pointer.
  int count = static_cast<int>(args.size()) - 1;

  command_line line;
  // An optind of 0 makes GNU getopt reinitialise its scanning, so a second parse in the same
  // process starts from the first argument.
  optind = 0;
  for (;;) {
    int code = getopt_long(count, args.data(), short_options, parser.long_options.data(), nullptr);
    if (code == -1)
      break;
    // getopt_long has already printed its complaint, naming the program by args[0].
    if (code == '?')
      exit_with_usage_hint();
    int row = code >= 0 && code < 256 ? parser.row_of_code[code] : -1;
    if (row < 0)
      continue;  // -W has no long form and no effect
    // Options are applied as they come, so a later option overrides an earlier one for the same
    // command.
    apply_option(option_table[row], optarg, line);
  }
  // After the reordering, the arguments that are not options sit from optind to the end, in their
  // original order. Any arguments after "--" are among them.
  for (int i = optind; i < count; ++i)
    line.urls.emplace_back(args[i]);
  return line;
}

// Settings that depend on others. They run after the whole command line, so the order of the
// options does not matter here.
void apply_derived_settings(options &settings) {
  // A level of 0 means no limit; -1 stands for that from here on.
  if (settings.reclevel == 0)
    settings.reclevel = -1;
  // -p without -r becomes a recursion of depth 0: the pages named and their requisites only. It
  // also creates directories unless directories were explicitly refused.
  if (settings.pagerequisites && !settings.recursive) {
    settings.recursive = 1;
    settings.reclevel = 0;
    if (!settings.no_dirstruct)
      settings.dirstruct = 1;
  }
  // -1 means verbosity was never set. It then follows quiet: -q alone gives verbose 0 and passes
  // the check below, which refuses only an explicit -v with -q.
  if (settings.verbose == -1)
    settings.verbose = !settings.quiet;
  // Documents written one after another into one output document cannot
  // be retrieved at once.
  if (settings.outputdocument)
    settings.jobs = 1;
}

// Each refusal exits with the usage status before anything is opened. The checks run in this
// order, so only the first problem is reported.
void check_settings(const command_line &line) {
  if (opt.verbose && opt.quiet) {
    std::printf("Can't be verbose and quiet at the same time.\n");
    print_usage();
    std::exit(usage_status);
  }
  if (opt.timestamping && opt.noclobber) {
    std::printf("Can't timestamp and not clobber old files at the same time.\n");
    print_usage();
    std::exit(usage_status);
  }
  if (opt.events && *opt.events == "-" && opt.outputdocument && *opt.outputdocument == "-") {
    std::fprintf(stderr, "%s: --events=- and -O - cannot both write to standard output.\n",
                 exec_name.c_str());
    exit_with_usage_hint();
  }
  // -i without any URL argument is accepted.
  if (line.urls.empty() && !opt.input) {
    std::printf("%s: missing URL\n", exec_name.c_str());
    exit_with_usage_hint();
  }
}

// With the name "-", documents go to standard output. Otherwise the file is opened for appending
// when opt.alwaysrest is set, and truncated when it is not.
void open_output_document(size_t url_count) {
  if (!opt.outputdocument)
    return;
  const std::string &name = *opt.outputdocument;
  if (name == "-") {
    current_run.output_document = stdout;
  } else {
    current_run.output_document = std::fopen(name.c_str(), opt.alwaysrest ? "ab" : "wb");
    if (!current_run.output_document) {
      int error = errno;
      std::fprintf(stderr, "%s: %s\n", name.c_str(), std::strerror(error));
      // An output document that cannot be opened ends the run with the local-file status, before
      // any retrieval.
      std::exit(local_file_status);
    }
  }
  // A pipe or terminal is not regular. The whole-document case needs a regular file that is
  // appended to, exactly one URL argument, and no input file, recursion or page requisites.
  struct stat st;
  if (fstat(fileno(current_run.output_document), &st) == 0 && S_ISREG(st.st_mode))
    current_run.output_document_regular = true;
  current_run.output_document_whole = current_run.output_document_regular && opt.alwaysrest &&
                                      url_count == 1 && !opt.input && !opt.recursive && !opt.pagerequisites;
}

// Installed with sigaction, so the handler stays in place after each delivery.
void set_signal_handler(int sig, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // Interrupted reads and writes are resumed rather than failed.
  action.sa_flags = SA_RESTART;
  sigaction(sig, &action, nullptr);
}

// Unlike set_signal_handler, this leaves sa_flags at zero, without SA_RESTART.
void set_stop_handler(int sig) {
  struct sigaction action {};
  action.sa_handler = stop_request;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
}

void install_signal_handlers() {
  struct sigaction current {};
  // A run started with SIGHUP ignored (nohup) keeps ignoring it.
  if (sigaction(SIGHUP, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
    set_signal_handler(SIGHUP, redirect_output_signal);
  set_signal_handler(SIGUSR1, redirect_output_signal);
  // Write errors are reported where they happen instead of killing the run.
  set_signal_handler(SIGPIPE, SIG_IGN);
  set_signal_handler(SIGWINCH, progress_handle_sigwinch);
  // A stop must interrupt a blocked read rather than resume it.
  stop_prepare();
  set_stop_handler(SIGINT);
  set_stop_handler(SIGTERM);
}

// ---- The run ----------------------------------------------------------------

// A recursion reports each URL it retrieves; what it says about itself is
// only whether the quota ended it.
status_t retrieve_argument(const std::string &url) {
  // FTP recurses by itself inside the ordinary retrieval.
  if (opt.recursive && url_scheme(url) != SCHEME_FTP) {
    // Only QUOTA_EXCEEDED is tallied here, since the recursion reports each URL it retrieves
    // itself.
    status_t status = retrieve_tree(url);
    if (status == QUOTA_EXCEEDED)
      tally_run_failure(status_class(status));
    return status;
  }
  std::optional<std::string> local_file, redirected_url;
  int dt = 0;
  // dt is filled by the retrieval and then passed on to delete_after_retrieval.
  status_t status = retrieve_url(url, &local_file, &redirected_url, nullptr, &dt);
  report_retrieval(url, status, local_file);
  delete_after_retrieval(local_file, dt, "main()");
  return status;
}

// Each URL of the file is reported as it ends; the file itself fails the
// run when it cannot be read (its name and the system error are logged) or
// when the quota stops it.
void retrieve_input_file(const std::string &file) {
  // count receives the number of URLs the file gave.
  int count = 0;
  status_t status = retrieve_from_file(file, opt.forcehtml, &count);
  if (status == FILE_OPEN_FAILED || status == QUOTA_EXCEEDED)
    tally_run_failure(status_class(status));
  // A file that could not be opened has its own error logged, so it does not also get "No URLs
  // found".
  if (count == 0 && status != FILE_OPEN_FAILED)
    logprintf(LOG_NOTQUIET, "No URLs found in %s.\n", file.c_str());
}

// Totals only for runs that can retrieve more than one document. A single plain URL prints none,
// and so does an input file that downloaded nothing.
void print_summary(size_t url_count) {
  if (!(opt.recursive || url_count > 1 || (opt.input && current_run.downloaded != 0)))
    return;
  // A byte total that overflowed is printed as "<overflow>" instead of a number.
  std::string amount = current_run.downloaded_overflow ? "<overflow>" : legible_very_long(current_run.downloaded);
  logprintf(LOG_NOTQUIET, "\nFINISHED --%s--\nDownloaded: %s bytes in %d files\n",
            time_str(nullptr).c_str(), amount.c_str(), current_run.downloaded_files);
  if (downloaded_exceeds_quota())
    logprintf(LOG_NOTQUIET, "Download quota (%s bytes) EXCEEDED!\n", legible(opt.quota).c_str());
}

// After the totals, or after the last of several retrievals: how many failed.
void print_failure_count(size_t url_count) {
  // The counters are read under current_run_lock, which guards them while workers may still update
  // them.
  int failed, retrievals;
  {
    std::lock_guard<std::mutex> hold(current_run_lock);
    failed = current_run.failed_retrievals;
    retrievals = current_run.retrievals;
  }
  // "tuvo a b" with one failure logs "1 of 2 retrievals failed."; a single URL failing its only
  // retrieval logs nothing.
  if (failed == 0 || !(opt.recursive || url_count > 1 || opt.input || retrievals > 1))
    return;
  logprintf(LOG_NOTQUIET, "%d of %d retrievals failed.\n", failed, retrievals);
}

// ok is derived as retrievals minus failures. Both are read under the same lock, so they come from
// one consistent moment.
void write_summary_event(int exit_status) {
  summary_event summary;
  {
    std::lock_guard<std::mutex> hold(current_run_lock);
    summary.failed = current_run.failed_retrievals;
    summary.ok = current_run.retrievals - current_run.failed_retrievals;
    summary.bytes = current_run.downloaded;
  }
  summary.exit_status = exit_status;
  events_write_summary(summary);
}

// An argument that rewrite_shorthand_url does not rewrite is kept as typed, and the order of the
// URLs is kept.
std::vector<std::string> expand_shorthands(const std::vector<std::string> &arguments) {
  std::vector<std::string> urls;
  for (const std::string &argument : arguments)
    urls.push_back(rewrite_shorthand_url(argument).value_or(argument));
  return urls;
}

// The HSTS file: --hsts-file, else ~/.tuvo-hsts; none without a home.
std::optional<std::string> hsts_file_name() {
  // --hsts-file wins even when home_dir would give a directory.
  if (opt.hsts_file)
    return opt.hsts_file;
  std::optional<std::string> home = home_dir();
  if (!home)
    return std::nullopt;
  return *home + "/.tuvo-hsts";
}

int64_t now_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

// The run's HSTS store, loaded from its file and published in current_run
// for the retrievals; saved and withdrawn again by end_hsts.
void start_hsts(hsts_store &store, const std::optional<std::string> &file) {
  // With HSTS off, nothing is loaded and nothing is published here.
  if (!opt.hsts)
    return;
  if (file)
    hsts_load(store, *file, now_seconds());
  // The store lives on tuvo_main's stack, so end_hsts must clear this pointer before tuvo_main
  // returns.
  current_run.hsts = &store;
}

// Saves only a store that start_hsts published. The pointer is cleared first, so retrievals no
// longer reach the store while it is written.
void end_hsts(hsts_store &store, const std::optional<std::string> &file) {
  if (!current_run.hsts)
    return;
  current_run.hsts = nullptr;
  if (file)
    hsts_save(store, *file, now_seconds());
}

}  // namespace

// Installed here for SIGHUP and SIGUSR1 only. errno is saved because the calls below may change it
// while the interrupted code still depends on it.
void redirect_output_signal(int sig) {
  int saved_errno = errno;
  const char *name = sig == SIGHUP ? "SIGHUP" : sig == SIGUSR1 ? "SIGUSR1" : "WTF?!";
  log_request_redirect_output(name);
  progress_schedule_redirect();
  // Installed with sigaction and without SA_RESETHAND, the handler stays armed.
  errno = saved_errno;
}

int tuvo_main(int argc, char **argv) {
  // Set first: every usage message and refusal prints this name.
  exec_name = program_name(argc > 0 ? argv[0] : nullptr);
  initialize();
  // The options are applied in order; help, version and any refusal exit from inside this call.
  command_line line = parse_command_line(argc, argv);
  apply_derived_settings(writable_settings());
  check_settings(line);

  // The process forks before the log is opened, so the log belongs to the process that keeps
  // running.
  if (opt.background)
    fork_to_background(writable_settings());
  if (opt.verbose || opt.show_progress)
    set_progress_implementation(opt.progress, writable_settings());
  std::vector<std::string> urls = expand_shorthands(line.urls);
  // The log is opened only now that -o and -a have been read; -a asks for appending.
  log_init(opt.logfile ? opt.logfile->c_str() : nullptr, line.append_logfile);
  DEBUGP(("DEBUG output created by Tuvo %s on %s.\n\n", version_string, build_platform));
  // Opened with the count of URL arguments, which decides whether the document may be written
  // whole.
  open_output_document(urls.size());
  // An events file that cannot be opened ends the run with the local-file status.
  if (!events_open())
    std::exit(local_file_status);
  // Until this point, a signal has its default effect.
  install_signal_handlers();
  ssl_init_prng();
  hsts_store hsts;
  std::optional<std::string> hsts_file = hsts_file_name();
  start_hsts(hsts, hsts_file);

  // The URL arguments are run through retrieve_argument, and finish is called before the input
  // file is read, so its URLs come after every argument's.
  url_dispatcher arguments(retrieve_argument, !opt.recursive);
  for (const std::string &url : urls)
    arguments.run(url);
  arguments.finish();
  if (opt.input)
    retrieve_input_file(*opt.input);

  print_summary(urls.size());
  if (checking_links())
    report_broken_links();
  print_failure_count(urls.size());
  // HSTS is saved only after the retrievals that may add hosts to it.
  end_hsts(hsts, hsts_file);
  if (opt.savecookies)
    save_cookies(*opt.savecookies);
  // A stopped run leaves conversion to the next run, which redoes it whole.
  if (opt.convertlinks && !opt.deleteafter && !stop_signal())
    convert_all_links(opt.jobs > 1 ? convert_at_once : nullptr);
  // A signal seen after the conversion check still sets the exit status.
  int sig = stop_signal();
  if (sig)
    logprintf(LOG_NOTQUIET, "Stopped by %s.\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
  // A stopped run says so whatever its retrievals did: the script asked for the stop.
  int exit_status = sig ? 128 + sig : tally_exit_status();
  // The summary event carries the final status, so it is written before the events file is closed.
  write_summary_event(exit_status);
  events_close();
  log_close();
  // Runs last, after the log has been closed.
  cleanup();
  return exit_status;
}
