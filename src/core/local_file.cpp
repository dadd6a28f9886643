#include "core/local_file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/log.h"
#include "core/options.h"
#include "core/progress.h"
#include "core/strings.h"
#include "core/run_state.h"

namespace {

// The trusted directory a name lies in and the components below it, the
// last being the file itself.
struct local_path {
  std::string base;
  std::vector<std::string> below;
  bool climbs = false;  // some component below the base is ".."
};

local_path split_local_name(const std::string &name) {
  std::string prefix = opt.dirprefix.value_or(".");
  std::string rest;
  local_path path;
  if (prefix != "." && name == prefix) {
    path.base = prefix;
  } else if (prefix != "." && name.size() > prefix.size() + 1 && name.compare(0, prefix.size(), prefix) == 0 &&
             name[prefix.size()] == '/') {
    path.base = prefix;
    rest = name.substr(prefix.size() + 1);
  } else if (name.empty() ||
             (name[0] != '/' && (prefix == "." || name.find('/') == std::string::npos))) {
    path.base = ".";
    rest = name;
  } else {
    size_t slash = name.rfind('/');
    path.base = slash == 0 ? "/" : name.substr(0, slash);
    rest = name.substr(slash + 1);
  }
  for (std::string_view component : path_components(rest)) {
    path.climbs |= component == "..";
    if (component != ".")
      path.below.emplace_back(component);
  }
  return path;
}

// The directory shown in messages: the base and the first depth components.
std::string shown_directory(const local_path &path, size_t depth) {
  std::string dir = path.base;
  for (size_t i = 0; i < depth; ++i)
    dir += "/" + path.below[i];
  return dir;
}

// A plain file standing where a directory is needed gives way to it.
bool clear_directory_danger(int dir, const std::string &name, const std::string &shown) {
  DEBUGP(("Removing %s because of directory danger!\n", shown.c_str()));
  return unlinkat(dir, name.c_str(), 0) == 0;
}

// A directory names are opened in: one opened for the purpose, or the
// working directory, which needs no descriptor of its own (AT_FDCWD).
class dir_handle {
 public:
  dir_handle() = default;
  explicit dir_handle(unique_fd owned) : fd_(owned.get()), owned_(std::move(owned)) {}
  static dir_handle working_directory() {
    dir_handle cwd;
    cwd.fd_ = AT_FDCWD;
    return cwd;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0 || fd_ == AT_FDCWD; }

 private:
  int fd_ = -1;
  unique_fd owned_;
};

// Opens the trusted base, following links: it is the user's own choice.
// The working directory, the base of most names, is used as it is: opening
// and closing "." for every file written costs two system calls for nothing.
dir_handle open_base(const std::string &base, bool make, bool replace_file) {
  if (base == ".")
    return dir_handle::working_directory();
  dir_handle dir(unique_fd(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  if (dir || !make || (errno != ENOENT && errno != ENOTDIR))
    return dir;
  struct stat st;
  if (stat(base.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    if (!replace_file)
      return dir;
    if (!clear_directory_danger(AT_FDCWD, base, base))
      return dir;
  }
  if (make_directory(base) != 0)
    return dir;
  return dir_handle(unique_fd(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
}

// Opens the directory name inside dir without following a link (ELOOP), and
// when make is set creates it first if missing.
unique_fd enter_directory(int dir, const std::string &name, bool make, bool replace_file,
                          const std::string &shown) {
  for (int attempt = 0;; ++attempt) {
    int fd = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0)
      return unique_fd(fd);
    int saved_errno = errno;
    struct stat st;
    bool present = fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (present && S_ISLNK(st.st_mode)) {
      errno = ELOOP;
      return unique_fd();
    }
    // Another job may have made the directory between the two looks: it is
    // opened again, never taken for a file in the way.
    if (present && S_ISDIR(st.st_mode) && attempt == 0)
      continue;
    bool fixable = saved_errno == ENOENT || (saved_errno == ENOTDIR && replace_file && present);
    if (!make || !fixable || attempt > 0) {
      errno = saved_errno;
      return unique_fd();
    }
    if (present && !clear_directory_danger(dir, name, shown))
      return unique_fd();
    if (mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST)
      return unique_fd();
  }
}

// The directory reached through the first depth (at least one) components
// below dir, opened in one system call that refuses a symbolic link
// anywhere on the way: a walk of a page's directories took two system calls
// a component, and every document takes several walks.  None when some
// component is missing, no directory or a link, or the system has no
// openat2: the walk component by component then decides, as it makes what
// is missing.
unique_fd open_below(int dir, const local_path &path, size_t depth) {
  std::string below = path.below[0];
  for (size_t i = 1; i < depth; ++i)
    below.append("/").append(path.below[i]);
  struct open_how how {};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  // The names below never climb (split_local_name refuses ".."), so staying
  // beneath dir costs nothing and holds even if that ever changed.
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  long fd = syscall(SYS_openat2, dir, below.c_str(), &how, sizeof how);
  return unique_fd(fd < 0 ? -1 : static_cast<int>(fd));
}

// Opens the directory reached through the first depth components below the
// base, making missing ones when make is set; only the last of them may
// replace a plain file.  A name that climbs is refused before anything is made.
dir_handle walk(const local_path &path, size_t depth, bool make, bool replace_file) {
  if (path.climbs) {
    errno = EINVAL;
    return dir_handle();
  }
  dir_handle dir = open_base(path.base, make, replace_file && depth == 0);
  if (dir && depth > 0)
    if (unique_fd found = open_below(dir.get(), path, depth))
      return dir_handle(std::move(found));
  for (size_t i = 0; dir && i < depth; ++i)
    dir = dir_handle(enter_directory(dir.get(), path.below[i], make, replace_file && i + 1 == depth,
                                     shown_directory(path, i + 1)));
  return dir;
}

// The directory holding the last component, opened (made when make is set)
// under the guard; none with errno when there is no last component or it
// cannot be reached.
dir_handle parent_of(const local_path &path, bool make) {
  if (path.below.empty()) {
    errno = path.climbs ? EINVAL : EISDIR;
    return dir_handle();
  }
  return walk(path, path.below.size() - 1, make, false);
}

std::string numbered(const std::string &name, unsigned long count) {
  return count == 0 ? name : name + "." + std::to_string(count);
}

}  // namespace

unique_fd open_local_file(const std::string &name, bool append) {
  local_path path = split_local_name(name);
  dir_handle dir = parent_of(path, true);
  if (!dir)
    return unique_fd();
  const char *file = path.below.back().c_str();
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  // O_NOFOLLOW refuses a link in the file's place (ELOOP); only then is it
  // looked at, so that a plain file costs a single call.
  unique_fd fd(openat(dir.get(), file, flags, 0666));
  if (fd || errno != ELOOP || append)
    return fd;
  struct stat st;
  if (fstatat(dir.get(), file, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
    errno = ELOOP;
    return unique_fd();
  }
  if (unlinkat(dir.get(), file, 0) != 0)
    return unique_fd();
  return unique_fd(openat(dir.get(), file, flags, 0666));
}

unique_fd create_local_file(const std::string &name) {
  local_path path = split_local_name(name);
  dir_handle dir = parent_of(path, true);
  if (!dir)
    return unique_fd();
  return unique_fd(openat(dir.get(), path.below.back().c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
}

local_stream local_stream::owning(FILE *stream) {
  local_stream out;
  out.owned_.reset(stream);
  out.stream_ = stream;
  return out;
}

local_stream local_stream::borrowing(FILE *stream) {
  local_stream out;
  out.stream_ = stream;
  return out;
}

int local_stream::finish() {
  FILE *stream = stream_;
  stream_ = nullptr;
  if (owned_)
    return std::fclose(owned_.release()) == 0 ? 0 : EOF;
  if (!stream)
    return 0;
  return std::fflush(stream) != 0 || std::ferror(stream) ? EOF : 0;
}

local_stream open_local_stream(const std::string &name, bool append) {
  unique_fd fd = open_local_file(name, append);
  if (!fd)
    return local_stream();
  FILE *stream = fdopen(fd.get(), append ? "ab" : "wb");
  if (!stream)
    return local_stream();
  fd.release();
  return local_stream::owning(stream);
}

std::string part_file_name(const std::string &name) {
  size_t slash = name.rfind('/');
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  return name.substr(0, start) + "." + name.substr(start) + ".tuvo-part";
}

bool written_through_part(const std::string &name) {
  struct stat st;
  return stat(name.c_str(), &st) != 0 || S_ISREG(st.st_mode);
}

int put_part_in_place(const std::string &name) {
  local_path path = split_local_name(name);
  dir_handle dir = parent_of(path, false);
  if (!dir)
    return -1;
  const std::string &file = path.below.back();
  return renameat(dir.get(), part_file_name(file).c_str(), dir.get(), file.c_str());
}

int remove_local_file(const std::string &name) {
  local_path path = split_local_name(name);
  dir_handle dir = parent_of(path, false);
  if (!dir)
    return -1;
  return unlinkat(dir.get(), path.below.back().c_str(), 0);
}

int remove_link(const std::string &name) {
  local_path path = split_local_name(name);
  dir_handle dir = parent_of(path, false);
  if (!dir)
    return 0;
  const char *file = path.below.back().c_str();
  struct stat st;
  if (fstatat(dir.get(), file, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
    return 0;
  DEBUGP(("Unlinking %s (symlink).\n", name.c_str()));
  int result = unlinkat(dir.get(), file, 0);
  if (result < 0)
    logprintf(LOG_VERBOSE, "Failed to unlink symlink `%s': %s\n", name.c_str(), std::strerror(errno));
  return result;
}

int make_local_directories(const std::string &dir) {
  local_path path = split_local_name(dir);
  return walk(path, path.below.size(), true, false) ? 0 : -1;
}

int mkalldirs(const std::string &file) {
  size_t slash = file.rfind('/');
  if (slash == std::string::npos || slash == 0)
    return 0;
  local_path path = split_local_name(file);
  size_t depth = path.below.empty() ? 0 : path.below.size() - 1;
  if (walk(path, depth, true, true))
    return 0;
  int saved_errno = errno;
  if (saved_errno != ELOOP)
    logprintf(LOG_NOTQUIET, "%s: %s\n", file.substr(0, slash).c_str(), std::strerror(saved_errno));
  errno = saved_errno;
  return -1;
}

int create_local_symlink(const std::string &name, const std::string &target) {
  local_path path = split_local_name(name);
  dir_handle dir = parent_of(path, true);
  if (!dir)
    return -1;
  const char *link = path.below.back().c_str();
  if (unlinkat(dir.get(), link, 0) != 0 && errno != ENOENT)
    return -1;
  return symlinkat(target.c_str(), dir.get(), link);
}

void touch(const std::string &file, time_t tm) {
  struct timespec times[2] = {{tm, 0}, {tm, 0}};
  local_path path = split_local_name(file);
  dir_handle dir = parent_of(path, false);
  if (!dir || utimensat(dir.get(), path.below.back().c_str(), times, AT_SYMLINK_NOFOLLOW) < 0)
    logprintf(LOG_NOTQUIET, "utime(%s): %s\n", file.c_str(), std::strerror(errno));
}

void touch_output_document(time_t tm) {
  FILE *out = current_run.output_document;
  if (!out || !current_run.output_document_regular)
    return;
  std::fflush(out);
  struct timespec times[2] = {{tm, 0}, {tm, 0}};
  if (futimens(fileno(out), times) < 0)
    logprintf(LOG_NOTQUIET, "utime(%s): %s\n", opt.outputdocument.value_or("").c_str(),
              std::strerror(errno));
}

int set_local_file_mode(const std::string &name, mode_t mode) {
  local_path path = split_local_name(name);
  dir_handle dir = parent_of(path, false);
  if (!dir)
    return -1;
  return fchmodat(dir.get(), path.below.back().c_str(), mode, AT_SYMLINK_NOFOLLOW);
}

std::string unique_name(const std::string &name) {
  for (unsigned long count = 0;; ++count) {
    std::string candidate = numbered(name, count);
    struct stat st;
    if (lstat(candidate.c_str(), &st) != 0)
      return candidate;
  }
}

int unique_create(const std::string &name, std::string &chosen) {
  for (unsigned long count = 0;; ++count) {
    std::string candidate = numbered(name, count);
    int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      chosen = candidate;
      return fd;
    }
    if (errno != EEXIST)
      return -1;
  }
}

namespace {

// Who holds a claimed name and how many times it claimed it.
struct claim_holder {
  std::thread::id owner;
  int count = 0;
  unsigned long holding = 0;
};

// The names claimed by retrievals in progress, shared by every worker of the
// run (the one registry of claims: a name is claimed whichever layer names
// the file); lock guards the map and the counter.
struct claim_registry {
  std::mutex lock;
  std::condition_variable released;
  std::map<std::string, claim_holder> names;
  unsigned long holdings = 0;
};
claim_registry claims;

bool held_elsewhere(const std::string &name, std::thread::id self) {
  auto found = claims.names.find(name);
  return found != claims.names.end() && found->second.owner != self;
}

// Under claims.lock: one more claim of name by self; returns its holding.
unsigned long take_claim(const std::string &name, std::thread::id self) {
  claim_holder &holder = claims.names[name];
  if (holder.count == 0) {
    holder.owner = self;
    holder.holding = ++claims.holdings;
  }
  ++holder.count;
  return holder.holding;
}

// Under claims.lock: drops every name self holds but keep.
void give_up_others(const std::string &keep, std::thread::id self) {
  std::erase_if(claims.names, [&](const auto &entry) { return entry.first != keep && entry.second.owner == self; });
  claims.released.notify_all();
}

void release_claim(const std::string &name, unsigned long holding) {
  {
    std::lock_guard<std::mutex> hold(claims.lock);
    auto found = claims.names.find(name);
    if (found == claims.names.end() || found->second.holding != holding)
      return;
    if (--found->second.count > 0)
      return;
    claims.names.erase(found);
  }
  claims.released.notify_all();
}

}  // namespace

name_claim::name_claim(std::string name, mode how) {
  if (how == mode::first_free) {
    claim_first_free(name);
    progress_name_next(name_);
    return;
  }
  name_ = std::move(name);
  std::thread::id self = std::this_thread::get_id();
  {
    std::unique_lock<std::mutex> hold(claims.lock);
    if (how == mode::wait_yielding && held_elsewhere(name_, self))
      give_up_others(name_, self);
    claims.released.wait(hold, [&] { return !held_elsewhere(name_, self); });
    holding_ = take_claim(name_, self);
  }
  progress_name_next(name_);
}

name_claim::~name_claim() { release_claim(name_, holding_); }

// The disk is looked at outside the lock: a candidate is claimed first, and
// let go again when a file has its name.
void name_claim::claim_first_free(const std::string &base) {
  std::thread::id self = std::this_thread::get_id();
  for (unsigned long count = 0;; ++count) {
    std::string candidate = numbered(base, count);
    {
      std::lock_guard<std::mutex> hold(claims.lock);
      if (held_elsewhere(candidate, self))
        continue;
      holding_ = take_claim(candidate, self);
    }
    struct stat st;
    if (lstat(candidate.c_str(), &st) != 0) {
      name_ = std::move(candidate);
      return;
    }
    release_claim(candidate, holding_);
  }
}
