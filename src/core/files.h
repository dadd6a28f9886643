// Local file and directory operations: existence tests, directories,
// whole-file contents, and the accept and reject rules.  Whatever writes a
// retrieved file goes through core/local_file.h instead.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "core/strings.h"

// ---- Files and directories --------------------------------------------------

// Flags of accdir.
enum { ACC_ALL_ABSOLUTE = 1 };  // compare without one leading "/"

// The bytes of a whole file, mapped or in an allocated buffer; released when
// the record is destroyed.
struct file_contents {
  char *data = nullptr;      // the bytes, not NUL-terminated; null when empty
  int64_t content_size = 0;  // number of bytes
  int is_mapped = 0;         // 1 when data is a private mapping of the file

  file_contents() = default;
  file_contents(const file_contents &) = delete;
  file_contents &operator=(const file_contents &) = delete;
  file_contents(file_contents &&other) noexcept;
  file_contents &operator=(file_contents &&other) noexcept;
  ~file_contents();
};

// 1 when the name can be reached (access test), else 0.
int file_exists_p(const std::string &name);
// Size of the regular file (not a link) called name, 0 when there is none.
int64_t regular_file_size(const std::string &name);
// 1 when the name exists (final symbolic link not followed) and is not a directory.
int file_non_directory_p(const std::string &name);
// Creates every missing directory of the path, mode 0777 less umask; 0 or -1.
int make_directory(const std::string &directory);
// base with its last component replaced by file.
std::string file_merge(const std::string &base, const std::string &file);
// The whole file ("-" is standard input, left open), or none with errno set.
std::optional<file_contents> read_file(const std::string &name);
// One line with its newline (none at a missing final newline), or none at end
// of input or on a read error.  A line longer than max_length bytes (its
// newline included) is consumed without being kept and comes back empty,
// which no line that fits ever is.
std::optional<std::string> read_whole_line(FILE *stream, std::size_t max_length);
// 1 when the text has any of "*?[]".
int has_wildcards_p(std::string_view text);
// 1 when the last component of name passes opt.accept and opt.reject.
int acceptable(const std::string &name);
// 1 when directory passes opt.includedirectories and opt.excludedirectories.
int accdir(const std::string &directory, int flags);
// 1 when name matches an entry: a pattern (fnmatch) or else a tail of name.
int in_acclist(const string_vector &list, const std::string &name);
// 1 when text ends with tail.
int match_tail(std::string_view text, std::string_view tail);
// Text after the last "." of the last component, or none without a ".".
std::optional<std::string> suffix(std::string_view name);
