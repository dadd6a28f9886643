#include "http/hsts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "core/ascii.h"
#include "core/log.h"
#include "core/parse.h"
#include "core/unique_fd.h"
#include "url/url.h"

namespace {

// ---- The header ---------------------------------------------------------

// RFC 2616 separators: the bytes a token may not hold besides controls.
bool separator_p(char c) { return c != '\0' && std::strchr("()<>@,;:\\\"/[]?={} \t", c) != nullptr; }

bool token_char_p(char c) {
  unsigned char b = static_cast<unsigned char>(c);
  return b > 32 && b < 127 && !separator_p(c);
}

// Seconds of a delta-seconds value; a longer one is taken as MAX_HSTS_AGE.
std::optional<int64_t> delta_seconds(std::string_view digits) {
  if (digits.empty())
    return std::nullopt;
  int64_t n = 0;
  for (char c : digits) {
    if (!c_isdigit(c))
      return std::nullopt;
    int d = c - '0';
    n = n > (MAX_HSTS_AGE - d) / 10 ? MAX_HSTS_AGE : n * 10 + d;
  }
  return n;
}

// The directives of one header value as they are read.
struct directive_reader {
  std::string name;
  std::string value;
  bool has_value = false;
  std::set<std::string> seen;  // lower-cased names read so far
  std::optional<int64_t> max_age;
  bool include_subdomains = false;
};

// Applies the directive just read; false when the header must be ignored.
bool finish_directive(directive_reader &r) {
  std::string name;
  for (char c : r.name)
    name += c_tolower(c);
  bool repeated = !r.seen.insert(name).second;
  bool has_value = r.has_value;
  std::string value = std::move(r.value);
  r.name.clear();
  r.value.clear();
  r.has_value = false;
  if (repeated)
    return false;
  if (name == "max-age") {
    r.max_age = has_value ? delta_seconds(value) : std::nullopt;
    return r.max_age.has_value();
  }
  if (name == "includesubdomains") {
    r.include_subdomains = true;
    return !has_value;
  }
  return true;
}

enum class sts_state { BEFORE_NAME, NAME, AFTER_NAME, BEFORE_VALUE, TOKEN, QUOTED, QUOTED_PAIR, AFTER_VALUE };

// One byte of the value; false when it breaks the grammar.
bool sts_step(directive_reader &r, sts_state &state, char c) {
  bool blank = c == ' ' || c == '\t';
  switch (state) {
    case sts_state::BEFORE_NAME:
      if (blank || c == ';')
        return true;
      if (!token_char_p(c))
        return false;
      r.name += c;
      state = sts_state::NAME;
      return true;
    case sts_state::NAME:
    case sts_state::AFTER_NAME:
      if (token_char_p(c) && state == sts_state::NAME) {
        r.name += c;
        return true;
      }
      if (blank) {
        state = sts_state::AFTER_NAME;
        return true;
      }
      if (c == '=') {
        r.has_value = true;
        state = sts_state::BEFORE_VALUE;
        return true;
      }
      state = sts_state::BEFORE_NAME;
      return c == ';' && finish_directive(r);
    case sts_state::BEFORE_VALUE:
      if (blank)
        return true;
      state = c == '"' ? sts_state::QUOTED : sts_state::TOKEN;
      if (c == '"')
        return true;
      r.value += c;
      return token_char_p(c);
    case sts_state::TOKEN:
      if (token_char_p(c)) {
        r.value += c;
        return true;
      }
      state = c == ';' ? sts_state::BEFORE_NAME : sts_state::AFTER_VALUE;
      return (blank || c == ';') && finish_directive(r);
    case sts_state::QUOTED:
      if (c == '"') {
        state = sts_state::AFTER_VALUE;
        return finish_directive(r);
      }
      if (c == '\\') {
        state = sts_state::QUOTED_PAIR;
        return true;
      }
      r.value += c;
      return c == '\t' || (static_cast<unsigned char>(c) >= 32 && c != 127);
    case sts_state::QUOTED_PAIR:
      r.value += c;
      state = sts_state::QUOTED;
      return static_cast<unsigned char>(c) < 128;
    case sts_state::AFTER_VALUE:
      if (c == ';')
        state = sts_state::BEFORE_NAME;
      return blank || c == ';';
  }
  return false;
}

// ---- Hosts --------------------------------------------------------------

// Host names are kept without the dot that may end a fully qualified one.
std::string_view host_key(std::string_view host) {
  if (!host.empty() && host.back() == '.')
    host.remove_suffix(1);
  return host;
}

bool entry_alive(const hsts_entry &e, int64_t now) { return e.max_age > 0 && e.set_at + e.max_age > now; }

// ---- The file -----------------------------------------------------------

constexpr const char *FILE_HEADER =
    "# HSTS hosts known to tuvo: host, includeSubDomains (0/1), received at\n"
    "# (seconds since the epoch), max-age (seconds).  Rewritten by every run\n"
    "# that learns something.\n";

// A file written by another clock may lie a little in the future; further
// than this, an entry would win every merge for years.
constexpr int64_t CLOCK_SLACK = 86400;
// How long a run waits for another one to finish with the file.
constexpr auto LOCK_BOUND = std::chrono::seconds(5);
constexpr auto LOCK_POLL = std::chrono::milliseconds(20);

// The longest host name DNS can carry.
constexpr size_t MAX_HOST_NAME = 253;

bool host_name_char_p(char c) { return c_islower(c) || c_isdigit(c) || c == '-' || c == '.' || c == '_'; }

bool valid_host_field(std::string_view host) {
  if (host.empty() || host.size() > MAX_HOST_NAME || host.front() == '.' || host.back() == '.')
    return false;
  for (char c : host)
    if (!host_name_char_p(c))
      return false;
  return !hsts_address_host_p(host);
}

// The blank-separated fields of a line.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (fields.size() < 5) {
    pos = skip_class(line, pos, c_isblank);
    if (pos == line.size())
      break;
    size_t end = pos;
    while (end < line.size() && !c_isblank(line[end]))
      ++end;
    fields.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return fields;
}

// The host and entry of one line; none when it is damaged.
std::optional<std::pair<std::string, hsts_entry>> parse_line(std::string_view line, int64_t now) {
  if (line.size() > MAX_HSTS_LINE)
    return std::nullopt;
  std::vector<std::string_view> f = fields_of(line);
  if (f.size() != 4 || !valid_host_field(f[0]) || (f[1] != "0" && f[1] != "1"))
    return std::nullopt;
  std::optional<int64_t> set_at = whole_decimal(f[2], now + CLOCK_SLACK);
  std::optional<int64_t> max_age = whole_decimal(f[3], MAX_HSTS_AGE);
  if (!set_at || !max_age || *max_age == 0)
    return std::nullopt;
  return std::make_pair(std::string(f[0]), hsts_entry{*set_at, *max_age, f[1] == "1"});
}

// Of two entries for one host, the one received last.
void keep_newer(std::map<std::string, hsts_entry> &entries, std::string host, const hsts_entry &e) {
  auto [at, added] = entries.try_emplace(std::move(host), e);
  if (!added && at->second.set_at < e.set_at)
    at->second = e;
}

// What a bounded read of a file gave.
struct bounded_text {
  std::string text;   // at most MAX_HSTS_FILE bytes, cut after its last whole line when over
  bool over = false;  // the file holds more than MAX_HSTS_FILE bytes
};

// Reads a piece at a time: a small file costs no more than its size.
std::optional<bounded_text> read_bounded(int fd) {
  bounded_text r;
  char piece[16384];
  while (r.text.size() <= MAX_HSTS_FILE) {
    size_t want = std::min(sizeof piece, MAX_HSTS_FILE + 1 - r.text.size());
    ssize_t n = pread(fd, piece, want, static_cast<off_t>(r.text.size()));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return std::nullopt;
    if (n == 0)
      break;
    r.text.append(piece, static_cast<size_t>(n));
  }
  r.over = r.text.size() > MAX_HSTS_FILE;
  if (r.over) {
    size_t last = r.text.rfind('\n', MAX_HSTS_FILE - 1);
    r.text.resize(last == std::string::npos ? 0 : last + 1);
  }
  return r;
}

bool regular_file_p(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

void warn_not_updated(const std::string &file, const char *why) {
  logprintf(LOG_NOTQUIET, "WARNING: cannot update the HSTS file %s: %s.\n", file.c_str(), why);
}

// The file opened and locked, still the one the name leads to (a run that
// held the lock before may have renamed a new file over it); none (warned)
// when it cannot be opened or stays locked past LOCK_BOUND.
std::optional<unique_fd> open_locked(const std::string &file) {
  auto deadline = std::chrono::steady_clock::now() + LOCK_BOUND;
  for (;;) {
    unique_fd fd(open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600));
    if (!fd) {
      warn_not_updated(file, std::strerror(errno));
      return std::nullopt;
    }
    if (!regular_file_p(fd.get())) {
      warn_not_updated(file, "not a regular file");
      return std::nullopt;
    }
    while (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      int error = errno;
      if ((error != EWOULDBLOCK && error != EINTR) || std::chrono::steady_clock::now() > deadline) {
        warn_not_updated(file, error == EWOULDBLOCK ? "another run holds it locked" : std::strerror(error));
        return std::nullopt;
      }
      std::this_thread::sleep_for(LOCK_POLL);
    }
    struct stat held, named;
    if (fstat(fd.get(), &held) == 0 && stat(file.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
      return fd;
    if (std::chrono::steady_clock::now() > deadline) {
      warn_not_updated(file, "another run keeps replacing it");
      return std::nullopt;
    }
  }
}

// This run's changes over what the file holds: the newer entry of a host
// wins, a newer removal deletes it.
void merge_changes(std::map<std::string, hsts_entry> &entries, const std::map<std::string, hsts_entry> &changes) {
  for (const auto &[host, change] : changes) {
    auto at = entries.find(host);
    if (at != entries.end() && at->second.set_at > change.set_at)
      continue;
    if (change.max_age == 0) {
      if (at != entries.end())
        entries.erase(at);
      continue;
    }
    entries[host] = change;
  }
}

std::string file_text(const std::map<std::string, hsts_entry> &entries, int64_t now) {
  std::string text = FILE_HEADER;
  for (const auto &[host, e] : entries) {
    if (!entry_alive(e, now))
      continue;
    std::string line = host + '\t' + (e.include_subdomains ? "1" : "0") + '\t' + std::to_string(e.set_at) +
                       '\t' + std::to_string(e.max_age) + '\n';
    if (text.size() + line.size() > MAX_HSTS_FILE)
      break;
    text += line;
  }
  return text;
}

bool write_all(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Where the file really lies: a file kept behind a symbolic link (a dotfile
// managed elsewhere) is replaced there, and the link stays.  The name itself
// when it leads nowhere yet.
std::string resolved(const std::string &file) {
  char *real = realpath(file.c_str(), nullptr);
  if (!real)
    return file;
  std::string path(real);
  std::free(real);
  return path;
}

// Writes text to a new file beside file and renames it over file; the
// error number of what failed, or 0.
int replace_file(const std::string &file, const std::string &text) {
  std::string temporary = file + ".XXXXXX";
  unique_fd fd(mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd)
    return errno;
  int error = 0;
  errno = 0;
  if (fchmod(fd.get(), 0600) != 0 || !write_all(fd.get(), text) || fsync(fd.get()) != 0)
    error = errno ? errno : EIO;
  if (!error && rename(temporary.c_str(), file.c_str()) != 0)
    error = errno;
  if (error)
    unlink(temporary.c_str());
  return error;
}

}  // namespace

std::optional<sts_policy> parse_sts_header(std::string_view value) {
  directive_reader r;
  sts_state state = sts_state::BEFORE_NAME;
  for (char c : value)
    if (!sts_step(r, state, c))
      return std::nullopt;
  switch (state) {
    case sts_state::NAME:
    case sts_state::AFTER_NAME:
    case sts_state::TOKEN:
      if (!finish_directive(r))
        return std::nullopt;
      break;
    case sts_state::BEFORE_VALUE:
    case sts_state::QUOTED:
    case sts_state::QUOTED_PAIR:
      return std::nullopt;
    case sts_state::BEFORE_NAME:
    case sts_state::AFTER_VALUE:
      break;
  }
  if (!r.max_age)
    return std::nullopt;
  return sts_policy{*r.max_age, r.include_subdomains};
}

bool hsts_address_host_p(std::string_view host) {
  std::string text(host_key(host));
  in_addr v4;
  in6_addr v6;
  // inet_aton also takes the short and hexadecimal forms ("127.1") that the
  // resolver would connect to as addresses.
  return inet_aton(text.c_str(), &v4) != 0 || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

void hsts_note(hsts_store &store, const std::string &host, const sts_policy &policy, int64_t now) {
  if (hsts_address_host_p(host))
    return;
  std::string key(host_key(host));
  hsts_entry e{now, policy.max_age, policy.include_subdomains};
  std::lock_guard<std::mutex> hold(store.lock);
  store.changes[key] = e;
  if (policy.max_age == 0)
    store.known.erase(key);
  else
    store.known[key] = e;
}

bool hsts_known_host_p(hsts_store &store, const std::string &host, int64_t now) {
  std::string_view name = host_key(host);
  std::lock_guard<std::mutex> hold(store.lock);
  for (size_t from = 0;;) {
    auto at = store.known.find(std::string(name.substr(from)));
    // The host itself always; a superdomain when it covers its subdomains.
    if (at != store.known.end() && entry_alive(at->second, now) && (from == 0 || at->second.include_subdomains))
      return true;
    size_t dot = name.find('.', from);
    if (dot == std::string_view::npos)
      return false;
    from = dot + 1;
  }
}

bool hsts_upgrade(hsts_store &store, url &u, int64_t now) {
  if (u.scheme != SCHEME_HTTP || !hsts_known_host_p(store, u.host, now))
    return false;
  u.scheme = SCHEME_HTTPS;
  if (u.port == scheme_default_port(SCHEME_HTTP))
    u.port = scheme_default_port(SCHEME_HTTPS);
  u.url = url_string(u, false);
  return true;
}

hsts_file_contents parse_hsts_file(std::string_view text, int64_t now) {
  hsts_file_contents r;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    size_t first = skip_class(line, 0, c_isblank);
    if (first == line.size() || line[first] == '#')
      continue;
    std::optional<std::pair<std::string, hsts_entry>> entry = parse_line(line, now);
    if (!entry)
      ++r.damaged;
    else if (entry_alive(entry->second, now))
      keep_newer(r.entries, std::move(entry->first), entry->second);
  }
  return r;
}

void hsts_load(hsts_store &store, const std::string &file, int64_t now) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer forever.
  unique_fd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno != ENOENT)
      logprintf(LOG_NOTQUIET, "WARNING: cannot read the HSTS file %s: %s.\n", file.c_str(), std::strerror(errno));
    return;
  }
  if (!regular_file_p(fd.get())) {
    logprintf(LOG_NOTQUIET, "WARNING: cannot read the HSTS file %s: not a regular file.\n", file.c_str());
    return;
  }
  std::optional<bounded_text> read = read_bounded(fd.get());
  if (!read) {
    logprintf(LOG_NOTQUIET, "WARNING: cannot read the HSTS file %s: %s.\n", file.c_str(), std::strerror(errno));
    return;
  }
  if (read->over)
    logprintf(LOG_NOTQUIET, "WARNING: the HSTS file %s is larger than %zu bytes; only its beginning is read.\n",
              file.c_str(), MAX_HSTS_FILE);
  hsts_file_contents contents = parse_hsts_file(read->text, now);
  if (contents.damaged > 0)
    logprintf(LOG_NOTQUIET, "WARNING: %d damaged line(s) of the HSTS file %s skipped.\n", contents.damaged,
              file.c_str());
  std::lock_guard<std::mutex> hold(store.lock);
  for (auto &[host, e] : contents.entries)
    keep_newer(store.known, host, e);
}

void hsts_save(hsts_store &store, const std::string &file, int64_t now) {
  std::map<std::string, hsts_entry> changes;
  {
    std::lock_guard<std::mutex> hold(store.lock);
    changes = store.changes;
  }
  if (changes.empty())
    return;
  const std::string target = resolved(file);
  std::optional<unique_fd> fd = open_locked(target);
  if (!fd)
    return;
  std::optional<bounded_text> read = read_bounded(fd->get());
  if (!read) {
    warn_not_updated(target, std::strerror(errno));
    return;
  }
  // Only the beginning of an oversized file was ever read: rewriting it
  // would lose the rest.
  if (read->over) {
    warn_not_updated(target, "it is too large");
    return;
  }
  std::map<std::string, hsts_entry> entries = parse_hsts_file(read->text, now).entries;
  merge_changes(entries, changes);
  if (int error = replace_file(target, file_text(entries, now)))
    warn_not_updated(target, std::strerror(error));
}
