// Directory listings as FTP servers print them (Unix "ls -l", Windows NT
// and VMS styles), turned into one record per entry.
//
// Listings are hostile input: every entry that comes out of these parsers has
// a name that is safe to use as one local path component, a size that is
// never negative and permission bits that never reach set-id or sticky bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ftp/ftp-basic.h"

enum file_type {
  FILE_PLAIN = 0,
  FILE_DIRECTORY = 1,
  FILE_SYMLINK = 2,
  FILE_UNKNOWN = 3,
};

// Longest listing line read.  A line carries one name (at most 255 bytes on
// common file systems), a link target (at most a path, 4096 bytes) and a
// few dozen bytes of fields; anything longer is not an entry and is skipped.
constexpr std::size_t MAX_LISTING_LINE = 8192;

// Most entries taken from one listing; the rest of a longer one is not
// read.  Each entry costs its record besides its text, and a hostile server
// can send millions of one-letter names.
constexpr std::size_t MAX_LISTING_ENTRIES = 100 * 1000;

// One entry of a listing.
struct fileinfo {
  file_type type = FILE_UNKNOWN;           // what the entry is
  std::string name;                        // never empty, "." or ".."; never holds "/", NUL, CR or LF
  int64_t size = 0;                        // bytes as listed; 0 when the listing gives none; never negative
  time_t timestamp = -1;                   // modification time from local broken-down time; -1 when not representable
  int permissions = 0;                     // rwx triplets of owner, group and others (at most 0777); 0 when unknown
  std::optional<std::string> link_target;  // what a symbolic link points to; none for other types
};

// "Jan" ... "Dec", as Unix listings and the HTML index spell the months.
extern const char *const months[12];

// The entries of one listing, in listing order; empty when there are none.
// Never more than MAX_LISTING_ENTRIES.
using fileinfo_list = std::vector<fileinfo>;

// The entries of the listing file, parsed as the server's system prints
// listings; empty (after a not-quiet message) when the file cannot be read.
// A listing cut at MAX_LISTING_ENTRIES is reported at not-quiet level.
fileinfo_list ftp_parse_ls(const std::string &file, system_type system);

// Entries of a Unix "ls -l" listing.  With ignore_perms, directories get 0755
// and everything else 0644; entries dated without a year get the year that
// puts them no later than the month of `now`.
fileinfo_list ftp_parse_unix_ls(std::string_view listing, int ignore_perms, time_t now);
// Entries of a Windows NT (MS-DOS style) listing.
fileinfo_list ftp_parse_winnt_ls(std::string_view listing);
// Entries of a VMS listing, up to its first empty line after the header.
fileinfo_list ftp_parse_vms_ls(std::string_view listing);
