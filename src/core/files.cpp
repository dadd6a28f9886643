#include "core/files.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/options.h"

// ---- Files and directories ------------------------------------------------

int file_exists_p(const std::string &name) { return access(name.c_str(), F_OK) == 0 ? 1 : 0; }

std::optional<std::string> read_whole_line(FILE *stream, std::size_t max_length) {
  std::string line;
  bool any = false, too_long = false;
  flockfile(stream);
  for (int c; (c = getc_unlocked(stream)) != EOF;) {
    any = true;
    // Past the cap the line is only consumed: one endless line in a local
    // file must not take the memory it spans.
    if (line.size() < max_length)
      line += static_cast<char>(c);
    else
      too_long = true;
    if (c == '\n')
      break;
  }
  bool failed = std::ferror(stream) != 0;
  funlockfile(stream);
  if (!any || failed)
    return std::nullopt;
  if (too_long)
    return std::string();
  return line;
}

file_contents::file_contents(file_contents &&other) noexcept
    : data(other.data), content_size(other.content_size), is_mapped(other.is_mapped) {
  other.data = nullptr;
  other.content_size = 0;
  other.is_mapped = 0;
}

file_contents &file_contents::operator=(file_contents &&other) noexcept {
  if (this != &other) {
    file_contents gone(std::move(*this));
    std::swap(data, other.data);
    std::swap(content_size, other.content_size);
    std::swap(is_mapped, other.is_mapped);
  }
  return *this;
}

file_contents::~file_contents() {
  if (is_mapped)
    munmap(data, static_cast<std::size_t>(content_size));
  else
    std::free(data);
}

int64_t regular_file_size(const std::string &name) {
  struct stat st;
  if (lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return 0;
  return st.st_size;
}

int file_non_directory_p(const std::string &name) {
  struct stat st;
  if (lstat(name.c_str(), &st) < 0)
    return 0;
  return S_ISDIR(st.st_mode) ? 0 : 1;
}

int make_directory(const std::string &directory) {
  std::size_t from = (!directory.empty() && directory[0] == '/') ? 1 : 0;
  for (std::size_t slash = directory.find('/', from);; slash = directory.find('/', slash + 1)) {
    std::string prefix = directory.substr(0, slash);
    // Another job may make the same directory between the look and the
    // mkdir: it is there all the same.
    if (!file_exists_p(prefix) && mkdir(prefix.c_str(), 0777) < 0 && errno != EEXIST)
      return -1;
    if (slash == std::string::npos)
      return 0;
  }
}

std::string file_merge(const std::string &base, const std::string &file) {
  std::size_t slash = base.rfind('/');
  if (slash == std::string::npos)
    return file;
  return base.substr(0, slash + 1) + file;
}

namespace {

// Files up to this size are read rather than mapped: mapping, faulting in
// and unmapping a page's few dozen kilobytes cost more than copying them,
// and with jobs every unmapping also stops the other threads' processors
// to flush their address translations.
constexpr off_t READ_LIMIT = 1 << 20;

// Reads fd to its end into an allocated buffer of at first capacity bytes
// (a file's size and one, so that its end is seen without growing); false
// with errno on a read error.
bool read_into_buffer(int fd, file_contents &fc, std::size_t capacity) {
  std::size_t used = 0;
  char *buf = static_cast<char *>(xmalloc_real(capacity));
  for (;;) {
    if (used == capacity) {
      capacity *= 2;
      buf = static_cast<char *>(xrealloc_real(buf, capacity));
    }
    ssize_t got = read(fd, buf + used, capacity - used);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0) {
      int saved_errno = errno;
      std::free(buf);
      errno = saved_errno;
      return false;
    }
    if (got == 0)
      break;
    used += static_cast<std::size_t>(got);
  }
  if (used == 0) {
    std::free(buf);
    buf = nullptr;
  } else {
    buf = static_cast<char *>(xrealloc_real(buf, used));
  }
  fc.data = buf;
  fc.content_size = static_cast<int64_t>(used);
  fc.is_mapped = 0;
  return true;
}

// Maps fd, a regular file of nonzero size (its status st), privately; false
// when it cannot.
bool map_file(int fd, const struct stat &st, file_contents &fc) {
  if (!S_ISREG(st.st_mode) || st.st_size <= 0)
    return false;
  void *p = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED)
    return false;
  fc.data = static_cast<char *>(p);
  fc.content_size = st.st_size;
  fc.is_mapped = 1;
  return true;
}

}  // namespace

std::optional<file_contents> read_file(const std::string &name) {
  bool is_stdin = name == "-";
  int fd = is_stdin ? STDIN_FILENO : open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  file_contents fc;
  struct stat st;
  bool known = fstat(fd, &st) == 0;
  bool small = known && S_ISREG(st.st_mode) && st.st_size < READ_LIMIT;
  bool ok = small ? read_into_buffer(fd, fc, static_cast<std::size_t>(st.st_size) + 1)
                  : (known && map_file(fd, st, fc)) || read_into_buffer(fd, fc, 512);
  int saved_errno = errno;
  if (!is_stdin)
    close(fd);
  errno = saved_errno;
  if (!ok)
    return std::nullopt;
  return fc;
}

int has_wildcards_p(std::string_view text) {
  return text.find_first_of("*?[]") != std::string_view::npos ? 1 : 0;
}

int match_tail(std::string_view text, std::string_view tail) {
  return text.ends_with(tail) ? 1 : 0;
}

int in_acclist(const string_vector &list, const std::string &name) {
  for (const std::string &entry : list) {
    if (has_wildcards_p(entry) ? fnmatch(entry.c_str(), name.c_str(), 0) == 0
                               : match_tail(name, entry))
      return 1;
  }
  return 0;
}

int acceptable(const std::string &name) {
  std::size_t slash = name.rfind('/');
  std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
  if (!opt.accept.empty() && !in_acclist(opt.accept, last))
    return 0;
  if (!opt.reject.empty() && in_acclist(opt.reject, last))
    return 0;
  return 1;
}

namespace {

std::string_view without_leading_slash(std::string_view text, int flags) {
  if ((flags & ACC_ALL_ABSOLUTE) && text.starts_with('/'))
    text.remove_prefix(1);
  return text;
}

bool dir_matches(const string_vector &list, std::string_view directory, int flags) {
  std::string dir(directory);
  for (const std::string &item : list) {
    std::string entry(without_leading_slash(item, flags));
    if (has_wildcards_p(entry) ? fnmatch(entry.c_str(), dir.c_str(), FNM_PATHNAME) == 0
                               : frontcmp(entry, dir))
      return true;
  }
  return false;
}

}  // namespace

int accdir(const std::string &directory, int flags) {
  std::string_view dir = without_leading_slash(directory, flags);
  if (!opt.includedirectories.empty() && !dir_matches(opt.includedirectories, dir, flags))
    return 0;
  if (!opt.excludedirectories.empty() && dir_matches(opt.excludedirectories, dir, flags))
    return 0;
  return 1;
}

std::optional<std::string> suffix(std::string_view name) {
  std::size_t at = name.find_last_of("./");
  if (at == std::string_view::npos || name[at] == '/')
    return std::nullopt;
  return std::string(name.substr(at + 1));
}
