/*
 * Keeps the program's settings in one record and sets its fields by command name and text value.
 * Each name leads, through a table sorted for binary search, to a field and a setter that parses
 * the value, prints its own complaint and returns 0 on refusal, or 1 after storing. Startup files
 * are read a line at a time: parse_line turns a line into a canonical name (underscores and dashes
 * dropped) and a trimmed value, and setval dispatches it. initialize resets the record, then runs
 * the system startup file and then the user's, so a later command overrides an earlier one. Other
 * code reads the record through opt; start-up code writes it through writable_settings.
 */
#include "app/settings.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string_view>
#include <variant>

#include "core/ascii.h"
#include "core/files.h"
#include "core/outcome.h"
#include "core/parse.h"
#include "core/process.h"
#include "core/progress.h"
#include "core/strings.h"
#include "core/run_state.h"
#include "net/host.h"


namespace {

// The settings record behind `opt`.  Only start-up code writes it, through
// writable_settings(); every layer reads it through the const view.
options settings_record;

// More numbered backups than this is a typing error, not a wish.
constexpr int64_t MAX_BACKUPS = 1000;
// Waits are doubled (random wait, growing retry wait): keep the double an int.
constexpr int64_t MAX_TIME = INT_MAX / 2;

// 1 only while a startup file runs: values typed on the command line have
// already been through the shell's own expansion.  Start-up only: run_tuvorc
// sets and clears it around the file, and the setters it reaches through the
// command table have no room for it.
int enable_tilde_expansion = 0;

using opt_text = std::optional<std::string>;
using opt_address = std::optional<sockaddr_in>;
// The field a command sets; none for the special commands.
using place_t = std::variant<std::monostate, int *, int64_t *, double *, opt_text *,
                             std::vector<std::string> *, opt_address *>;
using setter_t = int (*)(const char *com, const char *val, place_t place);

// Orders names as the command table is sorted, ASCII case folded.
int ascii_casecmp(std::string_view a, std::string_view b) {
  // Folded bytes are compared up to the shorter length; on a tie the shorter name sorts first, so
  // "wait" comes before "waitretry", which is the order the table keeps.
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char ca = c_tolower(a[i]), cb = c_tolower(b[i]);
    if (ca != cb)
      return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size())
    return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Digits times the multiplier of an optional one-letter suffix from units.
std::optional<int64_t> parse_with_suffix(std::string_view text, int64_t max,
                                         std::initializer_list<std::pair<char, int64_t>> units) {
  // The suffix letter is lowered first, so "20K" and "20k" both mean 20 × 1024 = 20480. Only the
  // last character is tried, and at most one unit applies.
  int64_t multiplier = 1;
  if (!text.empty()) {
    char last = c_tolower(text.back());
    for (auto [unit, factor] : units) {
      if (last == unit) {
        multiplier = factor;
        text.remove_suffix(1);
        break;
      }
    }
  }
  // The bound on the digits is max divided by the multiplier, so the product cannot pass max: for
  // cmd_time with 'w', max 1073741823 / 604800 allows at most 1775, and 1775 × 604800 =
  // 1073520000.
  std::optional<int64_t> value = whole_decimal(text, max / multiplier);
  if (!value)
    return std::nullopt;
  return *value * multiplier;
}

// Shared refusal message: program name, command, then the value as typed.
void invalid_specification(const char *com, const char *val) {
  std::fprintf(stderr, "%s: %s: Invalid specification `%s'.\n", exec_name.c_str(), com, val);
}

// The value of an on/off word; prints the setter's complaint when it is neither.
std::optional<int> parse_on_off(const char *com, const char *val) {
  // The words are matched with ASCII case folded; the digit forms must be exactly "1" or "0", so
  // "01" is refused.
  if (c_strcaseeq(val, "on") || std::strcmp(val, "1") == 0)
    return 1;
  if (c_strcaseeq(val, "off") || std::strcmp(val, "0") == 0)
    return 0;
  std::fprintf(stderr, "%s: %s: Please specify on or off.\n", exec_name.c_str(), com);
  return std::nullopt;
}

// On a refused value the field keeps whatever it held before.
int cmd_boolean(const char *com, const char *val, place_t place) {
  std::optional<int> value = parse_on_off(com, val);
  if (!value)
    return 0;
  *std::get<int *>(place) = *value;
  return 1;
}

// "always" and "never" lock the field against every later command.
int cmd_lockable_boolean(const char *com, const char *val, place_t place) {
  // -1 (never) and 2 (always) are locked states. The lock is tested before the value is parsed, so
  // once locked every later command, even one with an unreadable value, returns 1 and changes
  // nothing: "passiveftp = never" in the system file makes a later "passiveftp = on" a silent
  // no-op.
  int *field = std::get<int *>(place);
  if (*field == -1 || *field == 2)
    return 1;
  int value;
  if (c_strcaseeq(val, "always") || std::strcmp(val, "2") == 0)
    value = 2;
  else if (c_strcaseeq(val, "on") || std::strcmp(val, "1") == 0)
    value = 1;
  else if (c_strcaseeq(val, "off") || std::strcmp(val, "0") == 0)
    value = 0;
  else if (c_strcaseeq(val, "never") || std::strcmp(val, "-1") == 0)
    value = -1;
  else {
    std::fprintf(stderr, "%s: %s: Please specify always, on, off, or never.\n", exec_name.c_str(), com);
    return 0;
  }
  *field = value;
  return 1;
}

// max is never above INT_MAX, so the narrowing cast keeps the value. With MAX_BACKUPS, "1000" is
// stored and "1001" refused.
int store_number(const char *com, const char *val, place_t place, int64_t max) {
  std::optional<int64_t> value = whole_decimal(val, max);
  if (!value) {
    invalid_specification(com, val);
    return 0;
  }
  *std::get<int *>(place) = static_cast<int>(*value);
  return 1;
}

int cmd_number(const char *com, const char *val, place_t place) {
  return store_number(com, val, place, INT_MAX);
}

int cmd_backups(const char *com, const char *val, place_t place) {
  return store_number(com, val, place, MAX_BACKUPS);
}

// At least one retrieval must run at a time, and at most MAX_JOBS do.
int cmd_jobs(const char *com, const char *val, place_t place) {
  // Zero or a negative count is refused outright, while a count above MAX_JOBS is not refused but
  // clamped with a warning, so the command still returns 1.
  std::optional<int64_t> value = whole_decimal(val, INT_MAX);
  if (!value || *value < 1) {
    invalid_specification(com, val);
    return 0;
  }
  if (*value > MAX_JOBS) {
    std::fprintf(stderr, "%s: %s: at most %d retrievals run at once; using %d.\n", exec_name.c_str(), com,
                 MAX_JOBS, MAX_JOBS);
    value = MAX_JOBS;
  }
  *std::get<int *>(place) = static_cast<int>(*value);
  return 1;
}

// "inf" (case folded) is stored as 0, the same as a typed "0", so the field cannot tell the two
// apart.
int cmd_number_inf(const char *com, const char *val, place_t place) {
  if (c_strcaseeq(val, "inf")) {
    *std::get<int *>(place) = 0;
    return 1;
  }
  return cmd_number(com, val, place);
}

// Unlike cmd_number_inf, "inf" must be lower case here. Otherwise units k, m and g are powers of
// 1024: "2m" stores 2097152.
int cmd_bytes(const char *com, const char *val, place_t place) {
  if (std::strcmp(val, "inf") == 0) {
    *std::get<int64_t *>(place) = 0;
    return 1;
  }
  std::optional<int64_t> value =
      parse_with_suffix(val, INT64_MAX, {{'k', 1024}, {'m', 1048576}, {'g', 1073741824}});
  if (!value) {
    std::fprintf(stderr, "%s: Invalid specification `%s'\n", com, val);
    return 0;
  }
  *std::get<int64_t *>(place) = *value;
  return 1;
}

// Whole numbers only, with the units of seconds up to weeks: "2h" stores 7200. The bound MAX_TIME
// keeps a doubled wait inside an int.
int cmd_time(const char *com, const char *val, place_t place) {
  std::optional<int64_t> value =
      parse_with_suffix(val, MAX_TIME, {{'m', 60}, {'h', 3600}, {'d', 86400}, {'w', 604800}});
  if (!value) {
    std::fprintf(stderr, "%s: Invalid specification `%s'\n", com, val);
    return 0;
  }
  *std::get<int *>(place) = static_cast<int>(*value);
  return 1;
}

// Seconds with an optional fraction ("1.5", ".25") and one of the unit
// letters of cmd_time.
std::optional<double> parse_seconds(std::string_view text) {
  // Trace "1.5m": the 'm' sets unit 60 and leaves "1.5"; the point is at 1, whole is 1, fraction
  // "5" gives digits 5 over scale 10, and the result is (1 + 0.5) × 60 = 90 seconds.
  constexpr std::pair<char, int64_t> units[] = {{'m', 60}, {'h', 3600}, {'d', 86400}, {'w', 604800}};
  int64_t unit = 1;
  for (auto [letter, factor] : units) {
    if (!text.empty() && c_tolower(text.back()) == letter) {
      unit = factor;
      text.remove_suffix(1);
      break;
    }
  }
  size_t point = text.find('.');
  std::string_view whole_text = text.substr(0, point);
  // An empty whole part counts as 0 only when a point follows, which is what lets ".25" give 0.25;
  // the bound is divided by the unit as in parse_with_suffix.
  std::optional<int64_t> whole =
      whole_text.empty() && point != std::string_view::npos ? 0 : whole_decimal(whole_text, MAX_TIME / unit);
  if (!whole)
    return std::nullopt;
  if (point == std::string_view::npos)
    return static_cast<double>(*whole * unit);
  // Nine places are nanoseconds: more would be noise.
  std::string_view fraction = text.substr(point + 1);
  // A fraction of more than nine digits is refused rather than rounded.
  std::optional<int64_t> digits = fraction.size() > 9 ? std::nullopt : whole_decimal(fraction, INT64_MAX);
  if (!digits)
    return std::nullopt;
  double scale = 1;
  // scale is 10 raised to the number of fraction digits, so "05" means 5/100 and not 5/10.
  for (size_t i = 0; i < fraction.size(); ++i)
    scale *= 10;
  return (static_cast<double>(*whole) + static_cast<double>(*digits) / scale) * static_cast<double>(unit);
}

// Used for the network timeouts, which, unlike the waits of cmd_time, keep a fraction.
int cmd_seconds(const char *com, const char *val, place_t place) {
  std::optional<double> value = parse_seconds(val);
  if (!value) {
    std::fprintf(stderr, "%s: Invalid specification `%s'\n", com, val);
    return 0;
  }
  *std::get<double *>(place) = *value;
  return 1;
}

// -T: every wait on the network, as users of the option expect.
int cmd_spec_timeout(const char *com, const char *val, place_t) {
  // A local double is passed as the place so cmd_seconds checks and parses without touching any
  // field; the three timeouts are written only when it succeeds.
  double value = 0;
  if (!cmd_seconds(com, val, &value))
    return 0;
  settings_record.timeout = settings_record.connect_timeout = settings_record.dns_timeout = value;
  return 1;
}

// "429,503": the statuses, each from 100 to 599.  An empty value clears it.
int cmd_spec_retry_on_http_error(const char *com, const char *val, place_t) {
  // Statuses are gathered in a local vector and replace the field only when every item is valid,
  // so "429,abc" is refused and leaves the earlier list in place. whole_decimal caps each item at
  // 599 and the test here sets the floor of 100.
  std::vector<int> statuses;
  for (const std::string &item : sepstring(val)) {
    std::optional<int64_t> status = whole_decimal(item, 599);
    if (!status || *status < 100) {
      invalid_specification(com, val);
      return 0;
    }
    statuses.push_back(static_cast<int>(*status));
  }
  settings_record.retry_on_http_error = std::move(statuses);
  return 1;
}

// An empty value stores an empty string, not none.
int cmd_string(const char *, const char *val, place_t place) {
  *std::get<opt_text *>(place) = val;
  return 1;
}

// "~/rest" becomes home + "/" + rest while a startup file runs.
std::string expand_tilde(const char *val) {
  // Only the "~/" form is expanded; "~user" and a tilde elsewhere stay as typed, as does the whole
  // value when no home directory is known. Slashes are collapsed at the seam: home "/home/u/" with
  // "~//x" gives "/home/u/x", and home "/" gives "/x".
  if (!enable_tilde_expansion || std::strncmp(val, "~/", 2) != 0)
    return val;
  std::optional<std::string> home = home_dir();
  if (!home)
    return val;
  while (!home->empty() && home->back() == '/')
    home->pop_back();
  const char *rest = val + 1;
  while (*rest == '/')
    ++rest;
  return *home + "/" + rest;
}

// The path is stored after tilde expansion, which applies only inside a startup file.
int cmd_file(const char *, const char *val, place_t place) {
  *std::get<opt_text *>(place) = expand_tilde(val);
  return 1;
}

// The new items go through merge_vecs with the list already held, so repeated commands build on
// one another rather than replacing it.
void append_items(std::vector<std::string> &field, std::vector<std::string> items) {
  field = merge_vecs(std::move(field), std::move(items));
}

// An empty value is the only way to empty the list; any other value is split by sepstring and
// merged in.
int cmd_vector(const char *, const char *val, place_t place) {
  std::vector<std::string> &field = *std::get<std::vector<std::string> *>(place);
  if (!*val) {
    field.clear();
    return 1;
  }
  append_items(field, sepstring(val));
  return 1;
}

// One trailing slash is trimmed from each item longer than one character, so "/pub/" becomes
// "/pub" while "/" stays; "/pub//" keeps one slash and becomes "/pub/".
int cmd_directory_vector(const char *, const char *val, place_t place) {
  std::vector<std::string> &field = *std::get<std::vector<std::string> *>(place);
  if (!*val) {
    field.clear();
    return 1;
  }
  std::vector<std::string> items = sepstring(val);
  for (std::string &item : items)
    if (item.size() > 1 && item.back() == '/')
      item.pop_back();
  append_items(field, std::move(items));
  return 1;
}

// Only one family can be the only one: turning either on turns the other off.
int cmd_spec_inet_only(const char *com, const char *val, place_t place) {
  // The address of the field tells which family was named, so the other family's flag is the one
  // cleared; turning either off leaves the other as it was.
  if (!cmd_boolean(com, val, place))
    return 0;
  int *field = std::get<int *>(place);
  if (*field)
    (field == &settings_record.ipv4_only ? settings_record.ipv6_only : settings_record.ipv4_only) = 0;
  return 1;
}

// The first IPv4 address of a host name or dotted address, without chatter.
std::optional<sockaddr_in> first_ipv4_address(const char *host) {
  // An empty name is no address; the resolver need not be asked.
  if (!*host)
    return std::nullopt;
  // Any address list that comes back is searched for an IPv4 entry; a host with only IPv6
  // addresses gives none.
  address_list_ptr al = lookup_host(host, 1);
  if (!al)
    return std::nullopt;
  auto v4 = std::find_if(al->addresses.begin(), al->addresses.end(),
                         [](const ip_address &a) { return a.family == AF_INET; });
  if (v4 == al->addresses.end())
    return std::nullopt;
  // Only the four address bytes are copied, with port 0, before the list is released, so the
  // result outlives the list.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  std::memcpy(&address.sin_addr, v4->bytes.data(), sizeof address.sin_addr);
  address_list_release(al);
  return address;
}

// The value must resolve now, while the setting is read, not when a connection is made.
int cmd_address(const char *com, const char *val, place_t place) {
  std::optional<sockaddr_in> address = first_ipv4_address(val);
  if (!address) {
    std::fprintf(stderr, "%s: %s: Cannot convert `%s' to an IP address.\n", exec_name.c_str(), com,
                 val);
    return 0;
  }
  *std::get<opt_address *>(place) = *address;
  return 1;
}

// "auto" asks servers for compressed bodies; "none" sends today's request.
int cmd_spec_compression(const char *com, const char *val, place_t) {
  // Words are case folded; any other value is refused and compression keeps its previous setting.
  if (c_strcaseeq(val, "auto"))
    settings_record.compression = 1;
  else if (c_strcaseeq(val, "none"))
    settings_record.compression = 0;
  else {
    std::fprintf(stderr, "%s: %s: Please specify auto or none.\n", exec_name.c_str(), com);
    return 0;
  }
  return 1;
}

// dirstruct and no_dirstruct are always set as opposites here; no_dirstruct records the user's
// explicit "off", which the recursive and mirror setters respect.
int cmd_spec_dirstruct(const char *com, const char *val, place_t) {
  std::optional<int> value = parse_on_off(com, val);
  if (!value)
    return 0;
  settings_record.dirstruct = *value;
  settings_record.no_dirstruct = !*value;
  return 1;
}

int cmd_spec_header(const char *com, const char *val, place_t) {
  // An empty value drops every header given so far. Each valid header is appended with CRLF, so
  // "A: 1" then "B: 2" yields "A: 1\r\nB: 2\r\n".
  if (!*val) {
    settings_record.user_header.reset();
    return 1;
  }
  if (!check_user_specified_header(val)) {
    invalid_specification(com, val);
    return 0;
  }
  settings_record.user_header = settings_record.user_header.value_or("") + val + "\r\n";
  return 1;
}

// Turning htmlify off also turns removelisting off; turning it on leaves removelisting alone.
int cmd_spec_htmlify(const char *com, const char *val, place_t) {
  std::optional<int> value = parse_on_off(com, val);
  if (!value)
    return 0;
  settings_record.htmlify = *value;
  if (!*value)
    settings_record.removelisting = 0;
  return 1;
}

// "off" is accepted but undoes nothing that "on" set. "on" turns on recursion and time-stamping,
// sets reclevel to -1, turns removelisting off, and turns on directory structure unless the user
// turned it off explicitly.
int cmd_spec_mirror(const char *com, const char *val, place_t) {
  std::optional<int> value = parse_on_off(com, val);
  if (!value)
    return 0;
  if (!*value)
    return 1;
  settings_record.recursive = 1;
  if (!settings_record.no_dirstruct)
    settings_record.dirstruct = 1;
  settings_record.timestamping = 1;
  settings_record.reclevel = -1;
  settings_record.removelisting = 0;
  return 1;
}

// The value is stored as typed once valid_progress_implementation_p accepts it.
int cmd_spec_progress(const char *com, const char *val, place_t) {
  if (!valid_progress_implementation_p(val)) {
    std::fprintf(stderr, "%s: %s: Invalid progress type `%s'.\n", exec_name.c_str(), com, val);
    return 0;
  }
  settings_record.progress = val;
  return 1;
}

// Turning recursion on also turns on directory structure unless it was explicitly turned off;
// turning recursion off leaves dirstruct as it was.
int cmd_spec_recursive(const char *com, const char *val, place_t) {
  std::optional<int> value = parse_on_off(com, val);
  if (!value)
    return 0;
  settings_record.recursive = *value;
  if (*value && !settings_record.no_dirstruct)
    settings_record.dirstruct = 1;
  return 1;
}

// An empty name is refused, as is one with a line break or NUL, which would end the request line
// it goes into.
int cmd_spec_useragent(const char *com, const char *val, place_t) {
  if (!*val || has_line_break_or_nul(val)) {
    invalid_specification(com, val);
    return 0;
  }
  settings_record.useragent = val;
  return 1;
}

// A row of the command table; place is empty for the special setters, which write settings_record
// fields themselves and ignore it.
struct command {
  const char *name;
  place_t place;
  setter_t action;
};

// Sorted by name: lookup is a binary search.
const command commands[] = {
    {"accept", &settings_record.accept, cmd_vector},
    {"addhostdir", &settings_record.addhostdir, cmd_boolean},
    {"alwaysrest", &settings_record.alwaysrest, cmd_boolean},
    {"background", &settings_record.background, cmd_boolean},
    {"backupconverted", &settings_record.backupconverted, cmd_boolean},
    {"backups", &settings_record.backups, cmd_backups},
    {"base", &settings_record.base, cmd_string},
    {"bindaddress", &settings_record.bindaddress, cmd_address},
    {"cacertificate", &settings_record.ca_certificate, cmd_file},
    {"cache", &settings_record.cache, cmd_boolean},
    {"cadirectory", &settings_record.ca_directory, cmd_file},
    {"checkcertificate", &settings_record.check_certificate, cmd_boolean},
    {"compression", {}, cmd_spec_compression},
    {"connecttimeout", &settings_record.connect_timeout, cmd_seconds},
    {"contentdisposition", &settings_record.content_disposition, cmd_boolean},
    {"continue", &settings_record.alwaysrest, cmd_boolean},
    {"convertlinks", &settings_record.convertlinks, cmd_boolean},
    {"cookies", &settings_record.cookies, cmd_boolean},
    {"cutdirs", &settings_record.cutdirs, cmd_number},
    {"debug", &settings_record.debug, cmd_boolean},
    {"deleteafter", &settings_record.deleteafter, cmd_boolean},
    {"dirprefix", &settings_record.dirprefix, cmd_file},
    {"dirstruct", {}, cmd_spec_dirstruct},
    {"dnstimeout", &settings_record.dns_timeout, cmd_seconds},
    {"domains", &settings_record.domains, cmd_vector},
    {"dotbytes", &settings_record.dotbytes, cmd_bytes},
    {"dotsinline", &settings_record.dots_in_line, cmd_number},
    {"dotspacing", &settings_record.dotspacing, cmd_number},
    {"dotstyle", &settings_record.dotstyle, cmd_string},
    {"egdfile", &settings_record.egdfile, cmd_file},
    {"events", &settings_record.events, cmd_file},
    {"excludedirectories", &settings_record.excludedirectories, cmd_directory_vector},
    {"excludedomains", &settings_record.excludedomains, cmd_vector},
    {"followftp", &settings_record.followftp, cmd_boolean},
    {"followtags", &settings_record.followtags, cmd_vector},
    {"forcehtml", &settings_record.forcehtml, cmd_boolean},
    {"ftpproxy", &settings_record.ftpproxy, cmd_string},
    {"glob", &settings_record.glob, cmd_boolean},
    {"header", {}, cmd_spec_header},
    {"hsts", &settings_record.hsts, cmd_boolean},
    {"hstsfile", &settings_record.hsts_file, cmd_file},
    {"htmlextension", &settings_record.htmlextension, cmd_boolean},
    {"htmlify", {}, cmd_spec_htmlify},
    {"httpkeepalive", &settings_record.httpkeepalive, cmd_boolean},
    {"httppasswd", &settings_record.httppasswd, cmd_string},
    {"httpproxy", &settings_record.httpproxy, cmd_string},
    {"httpsonly", &settings_record.https_only, cmd_boolean},
    {"httpsproxy", &settings_record.httpsproxy, cmd_string},
    {"httpuser", &settings_record.httpuser, cmd_string},
    {"ignorelength", &settings_record.ignorelength, cmd_boolean},
    {"ignoretags", &settings_record.ignoretags, cmd_vector},
    {"includedirectories", &settings_record.includedirectories, cmd_directory_vector},
    {"inet4only", &settings_record.ipv4_only, cmd_spec_inet_only},
    {"inet6only", &settings_record.ipv6_only, cmd_spec_inet_only},
    {"input", &settings_record.input, cmd_file},
    {"jobs", &settings_record.jobs, cmd_jobs},
    {"killlonger", &settings_record.killlonger, cmd_boolean},
    {"limitrate", &settings_record.limitrate, cmd_bytes},
    {"loadcookies", &settings_record.loadcookies, cmd_file},
    {"logfile", &settings_record.logfile, cmd_file},
    {"login", &settings_record.login, cmd_string},
    {"mirror", {}, cmd_spec_mirror},
    {"netrc", &settings_record.netrc, cmd_boolean},
    {"noclobber", &settings_record.noclobber, cmd_boolean},
    {"noparent", &settings_record.noparent, cmd_boolean},
    {"noproxy", &settings_record.noproxy, cmd_vector},
    {"numtries", &settings_record.tries, cmd_number_inf},
    {"outputdocument", &settings_record.outputdocument, cmd_file},
    {"pagerequisites", &settings_record.pagerequisites, cmd_boolean},
    {"passiveftp", &settings_record.passiveftp, cmd_lockable_boolean},
    {"passwd", &settings_record.passwd, cmd_string},
    {"progress", {}, cmd_spec_progress},
    {"proxypasswd", &settings_record.proxypasswd, cmd_string},
    {"proxyuser", &settings_record.proxyuser, cmd_string},
    {"quiet", &settings_record.quiet, cmd_boolean},
    {"quota", &settings_record.quota, cmd_bytes},
    {"randomwait", &settings_record.randomwait, cmd_boolean},
    {"readtimeout", &settings_record.timeout, cmd_seconds},
    {"reclevel", &settings_record.reclevel, cmd_number_inf},
    {"recursive", {}, cmd_spec_recursive},
    {"referer", &settings_record.referer, cmd_string},
    {"reject", &settings_record.reject, cmd_vector},
    {"relativeonly", &settings_record.relativeonly, cmd_boolean},
    {"removelisting", &settings_record.removelisting, cmd_boolean},
    {"retrsymlinks", &settings_record.retrsymlinks, cmd_boolean},
    {"retryconnrefused", &settings_record.retry_connrefused, cmd_boolean},
    {"retryonhttperror", {}, cmd_spec_retry_on_http_error},
    {"robots", &settings_record.robots, cmd_boolean},
    {"savecookies", &settings_record.savecookies, cmd_file},
    {"saveheaders", &settings_record.saveheaders, cmd_boolean},
    {"serverresponse", &settings_record.serverresponse, cmd_boolean},
    {"showprogress", &settings_record.show_progress, cmd_boolean},
    {"spanhosts", &settings_record.spanhosts, cmd_boolean},
    {"spider", &settings_record.spider, cmd_boolean},
    {"sslcertfile", &settings_record.sslcertfile, cmd_file},
    {"sslcertkey", &settings_record.sslcertkey, cmd_file},
    {"timeout", {}, cmd_spec_timeout},
    {"timestamping", &settings_record.timestamping, cmd_boolean},
    {"tries", &settings_record.tries, cmd_number_inf},
    {"useproxy", &settings_record.useproxy, cmd_boolean},
    {"useragent", {}, cmd_spec_useragent},
    {"verbose", &settings_record.verbose, cmd_boolean},
    {"wait", &settings_record.wait, cmd_time},
    {"waitretry", &settings_record.waitretry, cmd_time},
};

// The count must change with every row added or removed, and each new row must go in sorted order,
// or find_command can miss rows near it. Some pairs of rows share a field: "continue" and
// "alwaysrest", "tries" and "numtries".
static_assert(std::size(commands) == 104);

// The row of a command name (ASCII case folded), or none.
const command *find_command(std::string_view name) {
  // A half-open binary search: mid is computed as lo + (hi - lo) / 2 so the sum cannot overflow.
  // The name is compared case folded but must already lack '_' and '-', which parse_line removes.
  size_t lo = 0, hi = std::size(commands);
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    int cmp = ascii_casecmp(name, commands[mid].name);
    if (cmp == 0)
      return &commands[mid];
    if (cmp < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  return nullptr;
}

// A value each setter that can refuse one accepts, for the message that
// refuses a bad one.
struct setter_example {
  // The setter is matched by function pointer against a row's action.
  setter_t setter;
  const char *value;
};

const setter_example setter_examples[] = {
    {cmd_boolean, "on"},
    {cmd_lockable_boolean, "on"},
    {cmd_number, "5"},
    {cmd_backups, "3"},
    {cmd_jobs, "4"},
    {cmd_number_inf, "10"},
    {cmd_bytes, "20k"},
    {cmd_time, "30"},
    {cmd_seconds, "2.5"},
    {cmd_spec_timeout, "30"},
    {cmd_spec_retry_on_http_error, "429,503"},
    {cmd_spec_inet_only, "on"},
    {cmd_address, "127.0.0.1"},
    {cmd_spec_compression, "auto"},
    {cmd_spec_dirstruct, "on"},
    {cmd_spec_header, "X-Name: value"},
    {cmd_spec_htmlify, "on"},
    {cmd_spec_mirror, "on"},
    {cmd_spec_progress, "bar"},
    {cmd_spec_recursive, "on"},
    {cmd_spec_useragent, "Tuvo"},
};

}  // namespace

const options &opt = settings_record;

// Gives nullptr both for an unknown name and for a command whose setter has no example, as with
// the string, file and list setters.
const char *example_value(const char *name) {
  const command *row = find_command(name);
  if (!row)
    return nullptr;
  for (const setter_example &example : setter_examples)
    if (example.setter == row->action)
      return example.value;
  return nullptr;
}

// The one writable route into the record; everything else goes through opt.
options &writable_settings() { return settings_record; }

void defaults() {
  // The whole record returns to its default-constructed values before anything is read, so calling
  // defaults again undoes every earlier command. A lower-case no_proxy that is set but empty still
  // wins over NO_PROXY.
  settings_record = options{};
  // Both spellings are in use; the lower-case one wins, as in curl.
  const char *no_proxy = std::getenv("no_proxy");
  if (!no_proxy)
    no_proxy = std::getenv("NO_PROXY");
  if (no_proxy)
    settings_record.noproxy = sepstring(no_proxy);
}

std::optional<std::string> tuvorc_file_name() {
  // A non-empty TUVORC must name an existing file or the program exits with the local-file failure
  // status; an empty TUVORC counts as unset. Without it, ~/.tuvorc is used only when it exists.
  const char *env = std::getenv("TUVORC");
  if (env && *env) {
    if (!file_exists_p(env)) {
      std::fprintf(stderr, "%s: %s: %s.\n", exec_name.c_str(), env, std::strerror(errno));
      std::exit(exit_status_of(failure_class::local_file));
    }
    return env;
  }
  std::optional<std::string> home = home_dir();
  if (!home)
    return std::nullopt;
  std::string file = *home + "/.tuvorc";
  if (!file_exists_p(file.c_str()))
    return std::nullopt;
  return file;
}

void run_tuvorc(const std::string &path) {
  // A file that cannot be opened is reported but does not stop start-up.
  FILE *fp = std::fopen(path.c_str(), "rb");
  if (!fp) {
    std::fprintf(stderr, "%s: Cannot read %s (%s).\n", exec_name.c_str(), path.c_str(),
                 std::strerror(errno));
    return;
  }
  // Tilde expansion is on only between here and the end of the loop, so values from the command
  // line are stored as typed.
  enable_tilde_expansion = 1;
  int ln = 1;
  // ln counts every line read, comments and blanks included, so the number in a message matches
  // the line in the file.
  while (std::optional<std::string> line = read_whole_line(fp, MAX_STARTUP_LINE)) {
    std::string name, value;
    // Status -1 (a comment or a line of spaces) is passed over silently; status 0, or status 1
    // whose setter refuses the value, prints the line number and reading goes on with the next
    // line.
    int status = line->empty() ? 0 : parse_line(*line, name, value);
    if (status == 0 || (status == 1 && !setval(name.c_str(), value.c_str())))
      std::fprintf(stderr, "%s: Error in %s at line %d.\n", exec_name.c_str(), path.c_str(), ln);
    ++ln;
  }
  enable_tilde_expansion = 0;
  std::fclose(fp);
}

const char *system_tuvorc() {
  return TUVO_SYSTEM_TUVORC;
}

void initialize() {
  // Order matters: defaults first, then the system file, then the user's, so the user's file
  // overrides the system one. A user file whose name equals the system file's is not run a second
  // time.
  defaults();
  if (file_exists_p(system_tuvorc()))
    run_tuvorc(system_tuvorc());
  std::optional<std::string> file = tuvorc_file_name();
  if (!file)
    return;
  if (*file == system_tuvorc()) {
    std::fprintf(stderr, "%s: Warning: Both system and user tuvorc point to `%s'.\n",
                 exec_name.c_str(), file->c_str());
    return;
  }
  run_tuvorc(*file);
}

// Returns -1 for a blank or comment line, 0 for a malformed line or unknown name, 1 with name and
// value filled. Trace "  inet4_only = on": the name "inet4_only" becomes "inet4only", is found,
// and the value is "on".
int parse_line(const std::string &line, std::string &name, std::string &value) {
  size_t pos = 0, end = line.size();
  while (pos < end && c_isspace(line[pos]))
    ++pos;
  if (pos == end || line[pos] == '#')
    return -1;

  size_t name_start = pos;
  // Names start with a letter; "inet4_only" shows why digits follow.
  while (pos < end && (c_isalpha(line[pos]) || (pos > name_start && c_isdigit(line[pos])) ||
                       line[pos] == '_' || line[pos] == '-'))
    ++pos;
  // A name running to the end of the line, such as "wait" with no '=', is malformed; so is one
  // followed directly by a character that is not space or '='.
  if (pos == end || !(c_isspace(line[pos]) || line[pos] == '='))
    return 0;

  std::string command;
  for (size_t i = name_start; i < pos; ++i)
    if (line[i] != '_' && line[i] != '-')
      command += line[i];
  // Checking the name here makes an unknown command an error at its line in the file instead of
  // reaching setval.
  if (!find_command(command))
    return 0;

  while (pos < end && c_isspace(line[pos]))
    ++pos;
  // The value may be empty, as in "header =", which reaches the setter as "" and clears the header
  // list.
  if (pos == end || line[pos] != '=')
    return 0;
  ++pos;
  while (pos < end && c_isspace(line[pos]))
    ++pos;
  // Trailing whitespace, including a carriage return or newline the line may carry, is kept out of
  // the value.
  while (end > pos && c_isspace(line[end - 1]))
    --end;

  name = std::move(command);
  value = line.substr(pos, end - pos);
  return 1;
}

// Null name or value is refused before lookup. The name is passed on as com, so setter messages
// show it as the caller gave it.
int setval(const char *name, const char *value) {
  if (!name || !value)
    return 0;
  const command *row = find_command(name);
  if (!row) {
    // Callers are expected to pass names already checked, as parse_line does, hence the BUG
    // wording.
    std::fprintf(stderr, "%s: BUG: unknown command `%s', value `%s'.\n", exec_name.c_str(), name,
                 value);
    return 0;
  }
  return row->action(name, value, row->place);
}

// The header name must be non-empty, contain no space, and be followed at once by ':': "X-Name:
// value" passes, while "X-Name : value", ":value" and "Name" fail. A line break or NUL anywhere is
// refused so the value cannot add a line of its own.
int check_user_specified_header(const std::string &text) {
  size_t stop = 0;
  while (stop < text.size() && text[stop] != ':' && !c_isspace(text[stop]))
    ++stop;
  if (stop == 0 || stop == text.size() || text[stop] != ':')
    return 0;
  return !has_line_break_or_nul(text);
}

// -1 stands for any text that is not a decimal within INT_MAX.
int myatoi(const char *text) {
  std::optional<int64_t> value = whole_decimal(text, INT_MAX);
  return value ? static_cast<int>(*value) : -1;
}

void cleanup() {
  // Does nothing when no output document is open; the pointer is reset at the end, so a second
  // call also does nothing.
  if (!current_run.output_document)
    return;
  // Standard output stays open for whatever runs after us in a pipeline.
  if (current_run.output_document == stdout)
    std::fflush(stdout);
  else
    std::fclose(current_run.output_document);
  current_run.output_document = nullptr;
}
