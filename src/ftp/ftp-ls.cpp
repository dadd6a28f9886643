#include "ftp/ftp-ls.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>

#include "core/ascii.h"
#include "core/files.h"
#include "core/log.h"
#include "core/parse.h"

const char *const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

namespace {

const char *const vms_months[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                    "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

// VMS servers print an empty line, "Directory DEV:[DIR]" and another empty
// line before the entries; some leave out the first empty line.
constexpr int VMS_MAX_HEADER_LINES = 3;

// Permission bits a listing may grant; set-id and sticky bits never come
// from a server.
constexpr int LISTED_PERMISSIONS_MASK = 0777;

enum line_status { LINE_OK, LINE_TOO_LONG, LINE_END };

// Cuts the next line off rest: without its line feed and one carriage return
// before it, every tab turned into a blank.
line_status next_listing_line(std::string_view &rest, std::string &line) {
  if (rest.empty())
    return LINE_END;
  size_t end = rest.find('\n');
  std::string_view raw = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  if (raw.ends_with('\r'))
    raw.remove_suffix(1);
  if (raw.size() > MAX_LISTING_LINE)
    return LINE_TOO_LONG;
  line.assign(raw);
  std::replace(line.begin(), line.end(), '\t', ' ');
  return LINE_OK;
}

// The next run of non-blanks at or after pos, which moves past it; empty at
// the end of the line.
std::string_view next_token(std::string_view line, size_t &pos) {
  while (pos < line.size() && line[pos] == ' ')
    pos++;
  size_t start = pos;
  while (pos < line.size() && line[pos] != ' ')
    pos++;
  return line.substr(start, pos - start);
}

// A part of a time that may be left out: 0 when no digit follows, none when
// the digits do not fit; text moves past the digits.
std::optional<int64_t> optional_part(std::string_view &text) {
  if (text.empty() || !c_isdigit(text[0]))
    return 0;
  return read_decimal(text, INT_MAX);
}

// Index 0..11 of the month named exactly by text, or -1.
int month_index(std::string_view text, const char *const table[12]) {
  for (int i = 0; i < 12; i++)
    if (text == table[i])
      return i;
  return -1;
}

// A name that can be used as one component of a local path without leaving
// or looping in the directory it is written to.
bool safe_name_p(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         !has_line_break_or_nul(name);
}

// Seconds since the epoch of a local broken-down time, daylight saving left
// to the system; -1 when it cannot be represented.
time_t local_timestamp(struct tm &fields) {
  fields.tm_isdst = -1;
  return mktime(&fields);
}

// ---- Unix ---------------------------------------------------------------

file_type unix_file_type(char c) {
  switch (c) {
    case '-':
      DEBUGP(("PLAINFILE; "));
      return FILE_PLAIN;
    case 'd':
      DEBUGP(("DIRECTORY; "));
      return FILE_DIRECTORY;
    case 'l':
      DEBUGP(("SYMLINK; "));
      return FILE_SYMLINK;
    default:
      DEBUGP(("UNKNOWN; "));
      return FILE_UNKNOWN;
  }
}

// Bits of the three rwx triplets after the type character; 0 when the mode
// text is too short to hold them.
int unix_permissions(std::string_view mode) {
  if (mode.size() < 10)
    return 0;
  int perms = 0;
  for (size_t triplet = 1; triplet < 10; triplet += 3) {
    perms <<= 3;
    if (mode[triplet] == 'r')
      perms |= 4;
    if (mode[triplet + 1] == 'w')
      perms |= 2;
    if (mode[triplet + 2] == 'x' || mode[triplet + 2] == 's')
      perms |= 1;
  }
  return perms;
}

// The size ends two bytes before the month: only one blank may separate them
// (more blanks leave the size 0).  False when the digits reach the start of
// the line or do not fit.
bool unix_size_before_month(std::string_view line, size_t month_start, int64_t &size) {
  size_t last = month_start - 2;
  size_t first = last + 1;
  while (first > 0 && c_isdigit(line[first - 1]))
    first--;
  if (first <= 1)
    return false;
  size = 0;
  if (first == last + 1)
    return true;
  auto value = whole_decimal(line.substr(first, last + 1 - first), INT64_MAX);
  if (!value)
    return false;
  size = *value;
  return true;
}

// Day of the month: the token's first one or two digits.
bool unix_day(std::string_view token, struct tm &fields) {
  if (token.empty() || !c_isdigit(token[0]))
    return false;
  fields.tm_mday = token[0] - '0';
  if (token.size() > 1 && c_isdigit(token[1]))
    fields.tm_mday = fields.tm_mday * 10 + (token[1] - '0');
  DEBUGP(("day: %d; ", fields.tm_mday));
  return true;
}

// The token after the day: a year, or a time of day with optional seconds
// (the year then comes from now).
bool unix_year_or_time(std::string_view token, const struct tm &now, struct tm &fields) {
  auto value = read_decimal(token, INT_MAX);
  if (!value)
    return false;
  if (!token.starts_with(':')) {
    fields.tm_year = static_cast<int>(*value > 1899 ? *value - 1900 : *value);
    DEBUGP(("year: %d (no tm); ", static_cast<int>(*value)));
    return true;
  }
  fields.tm_hour = static_cast<int>(*value);
  token.remove_prefix(1);
  auto minute = optional_part(token);
  if (!minute)
    return false;
  fields.tm_min = static_cast<int>(*minute);
  if (token.starts_with(':')) {
    token.remove_prefix(1);
    auto second = optional_part(token);
    if (!second)
      return false;
    fields.tm_sec = static_cast<int>(*second);
  }
  fields.tm_year = fields.tm_mon > now.tm_mon ? now.tm_year - 1 : now.tm_year;
  DEBUGP(("time: %02d:%02d:%02d (no yr); ", fields.tm_hour, fields.tm_min, fields.tm_sec));
  return true;
}

// Removes the one mark "ls -F" appends to the name of each kind.
void strip_classification_mark(std::string_view &name, const fileinfo &entry) {
  char last = name.back();
  if (entry.type == FILE_DIRECTORY && last == '/') {
    DEBUGP(("trailing `/' on dir.\n"));
  } else if (entry.type == FILE_SYMLINK && last == '@') {
    DEBUGP(("trailing `@' on link.\n"));
  } else if (entry.type == FILE_PLAIN && last == '*' && (entry.permissions & 0111)) {
    DEBUGP(("trailing `*' on exec.\n"));
  } else {
    return;
  }
  name.remove_suffix(1);
}

// Name and link target from the rest of the line; false when the entry is
// to be skipped.
bool unix_name(std::string_view name, fileinfo &entry) {
  if (entry.type == FILE_SYMLINK) {
    size_t arrow = name.find(" -> ");
    if (arrow == std::string_view::npos || arrow + 4 == name.size())
      return false;
    entry.link_target = std::string(name.substr(arrow + 4));
    name = name.substr(0, arrow);
    DEBUGP(("link to: %s\n", entry.link_target->c_str()));
  }
  if (name == "." || name == "..") {
    DEBUGP(("\nIgnoring `.' and `..'; "));
    return false;
  }
  if (name.empty())
    return false;
  strip_classification_mark(name, entry);
  if (!safe_name_p(name))
    return false;
  entry.name = std::string(name);
  return true;
}

std::optional<fileinfo> unix_entry(std::string_view line, int ignore_perms, const struct tm &now) {
  if (c_startswith_nocase(line, "total"))
    return std::nullopt;
  size_t pos = 0;
  std::string_view mode = next_token(line, pos);
  if (mode.empty())
    return std::nullopt;
  fileinfo entry;
  entry.type = unix_file_type(mode[0]);
  if (ignore_perms) {
    entry.permissions = entry.type == FILE_DIRECTORY ? 0755 : 0644;
    DEBUGP(("implicit perms %0o; ", entry.permissions));
  } else {
    entry.permissions = unix_permissions(mode);
    DEBUGP(("perms %0o; ", entry.permissions));
  }

  struct tm fields = {};
  std::string_view token;
  for (fields.tm_mon = -1; fields.tm_mon < 0;) {
    token = next_token(line, pos);
    if (token.empty())
      return std::nullopt;
    fields.tm_mon = month_index(token, months);
  }
  if (!unix_size_before_month(line, static_cast<size_t>(token.data() - line.data()), entry.size))
    return std::nullopt;
  DEBUGP(("month: %s; ", std::string(token).c_str()));
  if (!unix_day(next_token(line, pos), fields) ||
      !unix_year_or_time(next_token(line, pos), now, fields))
    return std::nullopt;
  size_t name_start = line.find_first_not_of(' ', pos);
  if (name_start == std::string_view::npos || !unix_name(line.substr(name_start), entry))
    return std::nullopt;
  entry.timestamp = local_timestamp(fields);
  return entry;
}

// ---- Windows NT ------------------------------------------------------------

// The number at the front of text and the separator after it, which text
// moves past.
std::optional<int64_t> number_then(std::string_view &text, char separator) {
  auto value = read_decimal(text, INT_MAX);
  if (!value || !text.starts_with(separator))
    return std::nullopt;
  text.remove_prefix(1);
  return value;
}

// "MM-DD-YY" or "MM-DD-YYYY": years of two digits up to 70 are in the 2000s.
bool winnt_date(std::string_view token, struct tm &fields) {
  auto month = number_then(token, '-');
  auto day = month ? number_then(token, '-') : std::nullopt;
  auto year = day ? whole_decimal(token, INT_MAX) : std::nullopt;
  if (!year)
    return false;
  fields.tm_mon = *month > 0 ? static_cast<int>(*month - 1) : 0;
  fields.tm_mday = static_cast<int>(*day);
  if (*year >= 100)
    fields.tm_year = static_cast<int>(*year - 1900);
  else
    fields.tm_year = static_cast<int>(*year <= 70 ? *year + 100 : *year);
  return true;
}

// "HH:MMAM", "HH:MMPM", or "HH:MM" on a 24-hour clock.
bool winnt_time(std::string_view token, struct tm &fields) {
  auto hour = number_then(token, ':');
  auto minute = hour ? read_decimal(token, INT_MAX) : std::nullopt;
  if (!minute)
    return false;
  if (!token.empty()) {
    bool pm = c_strcaseeq(token, "PM");
    if (!pm && !c_strcaseeq(token, "AM"))
      return false;
    if (*hour == 12)
      *hour = 0;
    if (pm)
      *hour += 12;
  }
  fields.tm_hour = static_cast<int>(*hour);
  fields.tm_min = static_cast<int>(*minute);
  return true;
}

std::optional<fileinfo> winnt_entry(std::string_view line) {
  size_t pos = 0;
  std::string_view date = next_token(line, pos);
  std::string_view clock = next_token(line, pos);
  std::string_view kind = next_token(line, pos);
  // IIS pads the size field to a fixed column only while it fits, and four-
  // digit years move everything along: the name is wherever it begins.
  size_t name_start = line.find_first_not_of(' ', pos);
  if (kind.empty() || name_start == std::string_view::npos)
    return std::nullopt;
  fileinfo entry;
  entry.name = std::string(line.substr(name_start));
  DEBUGP(("Name: '%s'\n", entry.name.c_str()));

  struct tm fields = {};
  if (!winnt_date(date, fields) || !winnt_time(clock, fields))
    return std::nullopt;
  DEBUGP(("YYYY/MM/DD HH:MM - %d/%02d/%02d %02d:%02d\n", fields.tm_year + 1900, fields.tm_mon,
          fields.tm_mday, fields.tm_hour, fields.tm_min));
  entry.timestamp = local_timestamp(fields);
  DEBUGP(("Timestamp: %ld\n", static_cast<long>(entry.timestamp)));

  if (kind[0] == '<') {
    entry.type = FILE_DIRECTORY;
    entry.permissions = 0755;
    DEBUGP(("Directory\n"));
  } else {
    auto size = whole_decimal(kind, INT64_MAX);
    if (!size)
      return std::nullopt;
    entry.type = FILE_PLAIN;
    entry.size = *size;
    entry.permissions = 0644;
    DEBUGP(("File, size %lld bytes\n", static_cast<long long>(entry.size)));
  }
  if (!safe_name_p(entry.name))
    return std::nullopt;
  return entry;
}

// ---- VMS -------------------------------------------------------------------

// The name before its version, without ".DIR" for a directory.
void vms_name(std::string_view token, fileinfo &entry) {
  DEBUGP(("file name: '%s'\n", std::string(token).c_str()));
  std::string_view name = token.substr(0, token.find(';'));
  entry.type = FILE_PLAIN;
  if (name.ends_with(".DIR")) {
    name.remove_suffix(4);
    entry.type = FILE_DIRECTORY;
  }
  entry.name = std::string(name);
  DEBUGP(("Name: '%s'\n", entry.name.c_str()));
  DEBUGP(("%s", entry.type == FILE_DIRECTORY ? "Directory\n" : "File\n"));
}

// "DD-MMM-YYYY HH:MM:SS" from pos on; false when a part is missing.
bool vms_date(std::string_view line, size_t &pos, struct tm &fields) {
  size_t dash = line.find('-', pos);
  if (dash == std::string_view::npos)
    return false;
  std::string_view day = line.substr(pos, dash - pos);
  day.remove_prefix(std::min(day.find_first_not_of(' '), day.size()));
  DEBUGP(("day: '%s'\n", std::string(day).c_str()));
  size_t month_end = line.find('-', dash + 1);
  auto day_number = whole_decimal(day, INT_MAX);
  if (month_end == std::string_view::npos || !day_number)
    return false;
  fields.tm_mday = static_cast<int>(*day_number);
  fields.tm_mon = std::max(month_index(line.substr(dash + 1, month_end - dash - 1), vms_months), 0);

  std::string_view rest = line.substr(month_end + 1);
  auto year = read_decimal(rest, INT_MAX);
  if (!year)
    return false;
  fields.tm_year = static_cast<int>(*year - 1900);
  DEBUGP(("date parsed\n"));

  pos = line.size() - rest.size();
  std::string_view clock = next_token(line, pos);
  if (clock.empty())
    return false;
  int *parts[3] = {&fields.tm_hour, &fields.tm_min, &fields.tm_sec};
  for (int *part : parts) {
    auto value = optional_part(clock);
    if (!value)
      return false;
    *part = static_cast<int>(*value);
    if (!clock.starts_with(':'))
      break;
    clock.remove_prefix(1);
  }
  return true;
}

// Owner, group and world protection after the system's, one octal digit
// each.  "W" and "D" both grant the write bit.
int vms_permissions(std::string_view protection) {
  unsigned perms = 0;
  for (char c : protection) {
    switch (c) {
      case ',':
        perms <<= 3;
        break;
      case 'R':
        perms |= 4;
        break;
      case 'W':
      case 'D':
        perms |= 2;
        break;
      case 'E':
        perms |= 1;
        break;
      default:
        DEBUGP(("wrong VMS permissons!\n"));
    }
  }
  return static_cast<int>(perms & LISTED_PERMISSIONS_MASK);
}

// The protection text after the owner token: from the first ',' (which ends
// the system's part) to ')'.
bool vms_protection(std::string_view line, size_t pos, fileinfo &entry) {
  if (next_token(line, pos).empty())
    return false;
  size_t comma = line.find(',', pos);
  if (comma == std::string_view::npos)
    return false;
  std::string_view protection = line.substr(comma + 1);
  protection = protection.substr(0, protection.find(')'));
  if (protection.empty())
    return false;
  entry.permissions = vms_permissions(protection);
  DEBUGP(("permissions: %s -> 0%o\n", std::string(protection).c_str(), entry.permissions));
  return true;
}

enum vms_step { VMS_ENTRY, VMS_SKIP, VMS_STOP };

// One entry, which continues on the next line when the name fills the first.
vms_step vms_entry(std::string line, std::string_view &rest, fileinfo &entry) {
  size_t pos = 0;
  std::string_view token = next_token(line, pos);
  vms_name(token.empty() ? std::string_view(line) : token, entry);
  std::string_view blocks = next_token(line, pos);
  if (blocks.empty()) {
    DEBUGP(("Getting additional line\n"));
    line_status status = next_listing_line(rest, line);
    if (status == LINE_END) {
      DEBUGP(("empty line read, leaving listing parser\n"));
      return VMS_STOP;
    }
    if (status == LINE_TOO_LONG || line.empty()) {
      DEBUGP(("confusing VMS listing item, leaving listing parser\n"));
      return VMS_STOP;
    }
    pos = 0;
    blocks = next_token(line, pos);
  }
  DEBUGP(("second token: '%s'\n", std::string(blocks).c_str()));

  struct tm fields = {};
  if (!vms_date(line, pos, fields)) {
    DEBUGP(("nonsense in VMS listing, skipping this line\n"));
    return VMS_SKIP;
  }
  DEBUGP(("YYYY/MM/DD HH:MM:SS - %d/%02d/%02d %02d:%02d:%02d\n", fields.tm_year + 1900,
          fields.tm_mon, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec));
  entry.timestamp = local_timestamp(fields);
  DEBUGP(("Timestamp: %ld\n", static_cast<long>(entry.timestamp)));
  if (!vms_protection(line, pos, entry)) {
    DEBUGP(("confusing VMS permissions, skipping line\n"));
    return VMS_SKIP;
  }
  return safe_name_p(entry.name) ? VMS_ENTRY : VMS_SKIP;
}

}  // namespace

fileinfo_list ftp_parse_unix_ls(std::string_view listing, int ignore_perms, time_t now) {
  struct tm now_fields = {};
  localtime_r(&now, &now_fields);
  fileinfo_list list;
  std::string line;
  for (line_status status;
       list.size() < MAX_LISTING_ENTRIES && (status = next_listing_line(listing, line)) != LINE_END;) {
    std::optional<fileinfo> entry;
    if (status == LINE_OK)
      entry = unix_entry(line, ignore_perms, now_fields);
    DEBUGP(("\n"));
    if (!entry) {
      DEBUGP(("Skipping.\n"));
      continue;
    }
    list.push_back(std::move(*entry));
  }
  return list;
}

fileinfo_list ftp_parse_winnt_ls(std::string_view listing) {
  fileinfo_list list;
  std::string line;
  for (line_status status;
       list.size() < MAX_LISTING_ENTRIES && (status = next_listing_line(listing, line)) != LINE_END;) {
    std::optional<fileinfo> entry;
    if (status == LINE_OK)
      entry = winnt_entry(line);
    if (!entry) {
      DEBUGP(("Skipping.\n"));
      continue;
    }
    list.push_back(std::move(*entry));
  }
  return list;
}

fileinfo_list ftp_parse_vms_ls(std::string_view listing) {
  fileinfo_list list;
  std::string line;
  line_status status;
  int header_lines = 0;
  while ((status = next_listing_line(listing, line)) == LINE_OK && header_lines < VMS_MAX_HEADER_LINES &&
         (line.empty() || line.starts_with("Directory")))
    header_lines++;
  for (; status != LINE_END && list.size() < MAX_LISTING_ENTRIES; status = next_listing_line(listing, line)) {
    if (status == LINE_OK && line.empty())
      break;
    fileinfo entry;
    vms_step step = status == LINE_OK ? vms_entry(line, listing, entry) : VMS_SKIP;
    if (step == VMS_STOP)
      break;
    if (step == VMS_SKIP) {
      DEBUGP(("Skipping.\n"));
      continue;
    }
    list.push_back(std::move(entry));
  }
  return list;
}

namespace {

// Listing text handed to a line parser at a time, in whole lines: a listing
// of any length then costs this much besides its entries.
constexpr size_t LISTING_CHUNK_BYTES = 1024 * 1024;
// A VMS entry may take two lines and is parsed from the whole text at once;
// past this many lines there can be no more entries to take.
constexpr size_t VMS_MAX_LISTING_LINES = 2 * MAX_LISTING_ENTRIES + VMS_MAX_HEADER_LINES;

enum class listing_style { UNIX, UNIX_IGNORING_PERMS, WINNT, VMS };

// How the server's listings are read, chosen once from its system and the
// listing's first line.
listing_style style_of(system_type system, std::string_view first_line) {
  switch (system) {
    case SYSTEM_UNIX:
      return listing_style::UNIX;
    case SYSTEM_VMS:
      return listing_style::VMS;
    case SYSTEM_WINNT:
      // IIS can be set to answer in Unix style; its own style starts with a date.
      if (!first_line.empty() && c_isdigit(first_line[0]))
        return listing_style::WINNT;
      return listing_style::UNIX_IGNORING_PERMS;
    case SYSTEM_MACOS:
      return listing_style::UNIX_IGNORING_PERMS;
    default:
      logputs(LOG_NOTQUIET, "Unsupported listing type, trying Unix listing parser.\n");
      return listing_style::UNIX;
  }
}

fileinfo_list parse_in_style(std::string_view text, listing_style style) {
  switch (style) {
    case listing_style::UNIX:
      return ftp_parse_unix_ls(text, 0, time(nullptr));
    case listing_style::UNIX_IGNORING_PERMS:
      return ftp_parse_unix_ls(text, 1, time(nullptr));
    case listing_style::WINNT:
      return ftp_parse_winnt_ls(text);
    case listing_style::VMS:
      return ftp_parse_vms_ls(text);
  }
  return {};
}

// Parses text into list up to the limit, and empties it.
void take_entries(std::string &text, listing_style style, fileinfo_list &list) {
  fileinfo_list part = parse_in_style(text, style);
  size_t room = MAX_LISTING_ENTRIES - list.size();
  if (part.size() > room)
    part.resize(room);
  if (list.empty())
    list = std::move(part);
  else
    std::move(part.begin(), part.end(), std::back_inserter(list));
  text.clear();
}

}  // namespace

fileinfo_list ftp_parse_ls(const std::string &file, system_type system) {
  std::unique_ptr<FILE, int (*)(FILE *)> fp(std::fopen(file.c_str(), "r"), std::fclose);
  if (!fp) {
    logprintf(LOG_NOTQUIET, "%s: %s\n", file.c_str(), std::strerror(errno));
    return {};
  }
  // Read line by line rather than mapped whole: a listing of any length,
  // or one endless line, then costs a chunk of text besides its entries.
  fileinfo_list list;
  std::string text;
  std::optional<listing_style> style;
  size_t lines = 0;
  while (list.size() < MAX_LISTING_ENTRIES) {
    std::optional<std::string> line = read_whole_line(fp.get(), MAX_LISTING_LINE + 2);
    if (!line)
      break;
    if (!style)
      style = style_of(system, *line);
    ++lines;
    if (*style == listing_style::VMS && lines > VMS_MAX_LISTING_LINES)
      break;
    // An empty line here is one too long to be an entry.
    if (line->empty())
      continue;
    text += *line;
    if (*style != listing_style::VMS && text.size() >= LISTING_CHUNK_BYTES)
      take_entries(text, *style, list);
  }
  if (!style)
    style = style_of(system, "");
  take_entries(text, *style, list);
  if (list.size() == MAX_LISTING_ENTRIES)
    logprintf(LOG_NOTQUIET, "Only the first %zu entries of `%s' are used.\n", MAX_LISTING_ENTRIES,
              file.c_str());
  return list;
}
