#include "ftp/ftp-index.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/local_file.h"
#include "core/log.h"
#include "core/options.h"
#include "core/strings.h"
#include "core/run_state.h"
#include "url/url.h"

namespace {

// "user:password@" for the links, escaped for a URL and then quoted for an
// attribute; empty without a user.  The record keeps the escapes as written,
// so they are undone first to be written once.
std::string link_credentials(const url &u) {
  if (!u.user)
    return "";
  auto escaped = [](std::string text) {
    decode_string(text);
    return html_quote_string(encode_string(text));
  };
  std::string credentials = escaped(*u.user);
  if (u.passwd)
    credentials += ":" + escaped(*u.passwd);
  return credentials + "@";
}

// "Index of /dir on host:port", quoted.
std::string index_title(const url &u) {
  return "Index of /" + html_quote_string(u.dir) + " on " + html_quote_string(u.host) + ":" +
         std::to_string(u.port);
}

// Year, month and day, then the time unless it is midnight (the listing gave
// a year instead of a time), padded to one width.
std::string entry_date(time_t timestamp) {
  struct tm fields;
  if (timestamp == -1 || !localtime_r(&timestamp, &fields))
    return "time unknown       ";
  char date[64];
  std::snprintf(date, sizeof date, "%d %s %02d ", fields.tm_year + 1900, months[fields.tm_mon],
                fields.tm_mday);
  std::string text = date;
  if (fields.tm_hour == 0)
    return text + "       ";
  std::snprintf(date, sizeof date, "%02d:%02d  ", fields.tm_hour, fields.tm_min);
  return text + date;
}

const char *entry_kind(file_type type) {
  switch (type) {
    case FILE_PLAIN:
      return "File        ";
    case FILE_DIRECTORY:
      return "Directory   ";
    case FILE_SYMLINK:
      return "Link        ";
    default:
      return "Not sure    ";
  }
}

std::string entry_line(const url &u, const std::string &credentials, const fileinfo &f) {
  std::string name = html_quote_string(f.name);
  const char *dir_mark = f.type == FILE_DIRECTORY ? "/" : "";
  std::string line = "  " + entry_date(f.timestamp) + entry_kind(f.type);
  line += "<a href=\"ftp://" + credentials + html_quote_string(u.host) + ":" +
          std::to_string(static_cast<unsigned short>(u.port));
  if (!u.dir.starts_with('/'))
    line += "/";
  line += html_quote_string(u.dir);
  if (!u.dir.empty())
    line += "/";
  line += name + dir_mark + "\">" + name + dir_mark + "</a> ";
  if (f.type == FILE_PLAIN)
    line += " (" + legible(f.size) + " bytes)";
  else if (f.type == FILE_SYMLINK)
    line += "-> " + (f.link_target ? html_quote_string(*f.link_target) : std::string("(nil)"));
  return line + "\n";
}

}  // namespace

std::string ftp_index_page(const url &u, const fileinfo_list &list) {
  std::string title = index_title(u);
  std::string page = "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n"
                     "<html>\n<head>\n<title>" +
                     title + "</title>\n</head>\n<body>\n<h1>" + title + "</h1>\n<hr>\n<pre>\n";
  std::string credentials = link_credentials(u);
  for (const fileinfo &f : list)
    page += entry_line(u, credentials, f);
  return page + "</pre>\n</body>\n</html>\n";
}

status_t ftp_index(const std::string &file, const url &u, const fileinfo_list &list) {
  std::string page = ftp_index_page(u, list);
  // A full disk must not leave a cut page reported as written.
  if (FILE *out = current_run.output_document) {
    if (std::fwrite(page.data(), 1, page.size(), out) == page.size() && std::fflush(out) == 0)
      return RETRIEVAL_OK;
    logprintf(LOG_NOTQUIET, "%s: %s\n", file.c_str(), std::strerror(errno));
    return FILE_WRITE_FAILED;
  }
  // Written under the part name and renamed once whole, so that a stopped
  // run never leaves a cut index under the index's name.
  bool through_part = written_through_part(file);
  unique_fd fd = open_local_file(through_part ? part_file_name(file) : file, false);
  if (!fd) {
    logprintf(LOG_NOTQUIET, "%s: %s\n", file.c_str(), std::strerror(errno));
    return FILE_OPEN_FAILED;
  }
  for (std::string_view rest = page; !rest.empty();) {
    ssize_t written = write(fd.get(), rest.data(), rest.size());
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0) {
      logprintf(LOG_NOTQUIET, "%s: %s\n", file.c_str(), std::strerror(errno));
      return FILE_WRITE_FAILED;
    }
    rest.remove_prefix(static_cast<size_t>(written));
  }
  if (through_part && put_part_in_place(file) != 0) {
    logprintf(LOG_NOTQUIET, "%s: %s\n", file.c_str(), std::strerror(errno));
    return FILE_WRITE_FAILED;
  }
  return RETRIEVAL_OK;
}
