/*
 * Keeps the run's cookie jar: Set-Cookie values are parsed by a state machine, checked against the
 * URL's host and path, and stored in a case-insensitive hash table keyed "domain:port", each entry
 * a chain of cookies with the newest first. build_cookies_request gathers the chains for a host
 * and its parent domains, drops expired and secure-only cookies as needed, and orders the rest
 * into one Cookie line. load_cookies and save_cookies move permanent cookies to and from a
 * tab-separated file with seven fields per line. All of these share the table and its expiry clock
 * under one recursive lock; cookies_new_response resets the per-thread count before a response's
 * headers are handled.
 */
#include "http/cookies.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "core/ascii.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/parse.h"
#include "core/strings.h"
#include "http/http-head.h"
#include "url/public-suffix.h"
#include "url/url.h"

namespace {

using cookie_jar = hash_table<std::string, std::unique_ptr<cookie>>;
// The jar: "domain:port" (case-folded) to the chain of cookies stored there,
// newest first.  Created by the first stored cookie.  The run's one jar,
// shared by every retrieval (they go through one lock when they run at
// once); cookies_cleanup() empties it.
std::unique_ptr<cookie_jar> cookies_hash_table;
// The clock of the jar's last look at expiry: it belongs to the jar and
// changes with it.
uint64_t cookies_now = 0;
// The jar's lock: every entry point that reads or changes the jar (or its
// clock) holds it.  Recursive because entry points call one another.
std::recursive_mutex jar_lock;
// The cookies stored from the response the calling thread is reading: a
// response is read by one thread, and each retrieval in progress reads its
// own.
thread_local int cookies_this_response = 0;

// A Domain ending in one of these needs one dot fewer in check_domain_match: ".example.com" passes
// with two dots, while ".example.de" needs three.
const char *const special_toplevel_domains[] = {".com", ".edu", ".net", ".org", ".gov", ".mil", ".int"};

// A clock before the epoch reads as 0, so expiry comparisons never see a negative time.
uint64_t current_time() {
  time_t now = time(nullptr);
  return now < 0 ? 0 : static_cast<uint64_t>(now);
}

// Printable ASCII without space and without the four bytes that end a name or pair.
bool name_char_p(char c) { return c >= 33 && c <= 126 && c != '"' && c != '=' && c != ';' && c != ','; }

// A byte that must never reach the jar: a server could otherwise plant lines
// in the cookie file or in a later request.
bool forbidden_p(char c) { return (static_cast<unsigned char>(c) < 32 && c != '\t') || c == 127; }

std::string_view trim_leading_dot(std::string_view domain) {
  return !domain.empty() && domain[0] == '.' ? domain.substr(1) : domain;
}

// "host." names the same host as "host": a final dot must not make a domain
// compare as another one.
std::string_view trim_final_dot(std::string_view domain) {
  return !domain.empty() && domain.back() == '.' ? domain.substr(0, domain.size() - 1) : domain;
}

// For example "example.com" and 443 give "example.com:443"; case is folded by the table, not here.
std::string jar_key(const std::string &domain, int port) { return domain + ":" + std::to_string(port); }

// Seconds after now, saturating at "never" instead of wrapping.
uint64_t expiry_after(double seconds) {
  // The fraction is dropped first; a sum at or past 2^64, or an infinite one, saturates to
  // "never". With the clock at 1000, 3.9 gives 1003, -5 gives 995, and -2000 gives 0.
  double when = static_cast<double>(cookies_now) + std::trunc(seconds);
  if (!(when < 18446744073709551615.0))
    return COOKIE_NEVER_EXPIRES;
  if (when <= 0)
    return 0;
  return static_cast<uint64_t>(when);
}

// Returns 0 to make the whole header fail. The first pair becomes the cookie's name and must have
// a value. Later pairs are attributes: domain, path, expires and max-age need a non-empty value,
// secure takes any or none, and unknown attributes are accepted and ignored.
int update_cookie_field(cookie &c, std::string_view name, std::optional<std::string_view> value) {
  if (!c.name) {
    if (!value)
      return 0;
    c.name = std::string(name);
    c.value = std::string(*value);
    return 1;
  }
  auto present = [&] { return value && !value->empty(); };
  if (c_strcaseeq(name, "domain")) {
    if (!present())
      return 0;
    c.domain = std::string(*value);
    return 1;
  }
  if (c_strcaseeq(name, "path")) {
    if (!present())
      return 0;
    c.path = std::string(*value);
    return 1;
  }
  if (c_strcaseeq(name, "expires")) {
    if (!present())
      return 0;
    // An unreadable date keeps the earlier expiry (by default "never") and leaves permanent unset;
    // either way, an expiry before the clock marks the cookie for deletion.
    if (std::optional<int64_t> when = http_atotm(*value)) {
      c.permanent = 1;
      c.expires_at = *when < 0 ? 0 : static_cast<uint64_t>(*when);
    }
    if (c.expires_at < cookies_now)
      c.discard = 1;
    return 1;
  }
  if (c_strcaseeq(name, "max-age")) {
    if (!present())
      return 0;
    // strtod needs a terminating NUL, hence the copy; it reads a numeric prefix, so "10abc" counts
    // as 10.
    std::string text(*value);
    char *end = nullptr;
    double seconds = strtod(text.c_str(), &end);
    if (end == text.c_str() || std::isnan(seconds))
      seconds = -1;
    // A Max-Age that does not parse, and also the literal -1, fails the whole header; 0 asks to
    // delete the stored twin.
    if (seconds == -1)
      return 0;
    c.permanent = 1;
    c.expires_at = expiry_after(seconds);
    if (seconds == 0)
      c.discard = 1;
    return 1;
  }
  if (c_strcaseeq(name, "secure")) {
    c.secure = 1;
    return 1;
  }
  return 1;
}

}  // namespace

std::unique_ptr<cookie> parse_set_cookies(std::string_view text) {
  // BEFORE_NAME to APPLY_PAIR walk one "name[=value]" pair; APPLY_PAIR hands it to
  // update_cookie_field and loops back for the next one after ';'. DONE, FAILED and PREMATURE end
  // the loop.
  enum { BEFORE_NAME, IN_NAME, AFTER_NAME, BEFORE_VALUE, IN_VALUE, VALUE_BLANKS, IN_QUOTES,
         AFTER_QUOTES, APPLY_PAIR, DONE, FAILED, PREMATURE } state = BEFORE_NAME;
  auto c = std::make_unique<cookie>();
  size_t pos = 0;
  // The end of the text acts as the terminating NUL; an embedded control
  // byte is refused where it stands.
  auto at = [&](size_t i) -> char { return i < text.size() ? text[i] : '\0'; };
  auto at_end = [&] { return pos >= text.size(); };
  // Offsets into text delimiting the current name and value; value_e_set records whether value_e
  // already marks the start of trailing blanks.
  size_t name_b = 0, name_e = 0, value_b = 0, value_e = 0;
  bool has_value = false, value_e_set = false;

  // Empty text, or text made only of blanks, ends as PREMATURE and gives null.
  if (text.empty())
    state = PREMATURE;
  while (state != DONE && state != FAILED && state != PREMATURE) {
    char ch = at(pos);
    // A control byte other than tab, or DEL, rejects the whole header wherever it appears, quoted
    // or not.
    if (!at_end() && forbidden_p(ch)) {
      state = FAILED;
      break;
    }
    switch (state) {
      case BEFORE_NAME:
        if (!at_end() && c_isspace(ch)) {
          if (++pos >= text.size())
            state = PREMATURE;
        } else if (!at_end() && name_char_p(ch)) {
          name_b = pos++;
          state = IN_NAME;
        } else {
          state = FAILED;
        }
        break;
      case IN_NAME:
        if (!at_end() && name_char_p(ch)) {
          ++pos;
        } else if (at_end() || ch == ';' || ch == '=' || c_isspace(ch)) {
          name_e = pos;
          state = AFTER_NAME;
        } else {
          state = FAILED;
        }
        break;
      case AFTER_NAME:
        if (!at_end() && c_isspace(ch)) {
          ++pos;
        } else if (at_end() || ch == ';') {
          has_value = false;
          state = APPLY_PAIR;
        } else if (ch == '=') {
          ++pos;
          state = BEFORE_VALUE;
        } else {
          state = FAILED;
        }
        break;
      case BEFORE_VALUE:
        if (!at_end() && c_isspace(ch)) {
          ++pos;
        } else if (!at_end() && ch == '"') {
          value_b = ++pos;
          value_e_set = false;
          has_value = true;
          state = at_end() ? PREMATURE : IN_QUOTES;
        } else if (at_end() || ch == ';') {
          value_b = value_e = pos;
          value_e_set = true;
          has_value = true;
          state = APPLY_PAIR;
        } else {
          value_b = pos;
          value_e_set = false;
          has_value = true;
          state = IN_VALUE;
        }
        break;
      case IN_VALUE:
        if (at_end() || ch == ';') {
          if (!value_e_set)
            value_e = pos;
          value_e_set = true;
          state = APPLY_PAIR;
        } else if (c_isspace(ch)) {
          value_e = pos++;
          value_e_set = true;
          state = VALUE_BLANKS;
        } else {
          value_e_set = false;
          ++pos;
        }
        break;
      case VALUE_BLANKS:
        if (!at_end() && c_isspace(ch))
          ++pos;
        else
          state = IN_VALUE;
        break;
      // Quoted text keeps ';' and blanks; the end of text before the closing quote is PREMATURE.
      case IN_QUOTES:
        if (ch == '"') {
          value_e = pos++;
          value_e_set = true;
          state = AFTER_QUOTES;
        } else if (++pos >= text.size()) {
          state = PREMATURE;
        }
        break;
      // After the closing quote only blanks may come before ';' or the end.
      case AFTER_QUOTES:
        if (at_end() || ch == ';')
          state = APPLY_PAIR;
        else if (c_isspace(ch))
          ++pos;
        else
          state = FAILED;
        break;
      case APPLY_PAIR: {
        std::string_view name = text.substr(name_b, name_e - name_b);
        std::optional<std::string_view> value;
        if (has_value)
          value = text.substr(value_b, value_e - value_b);
        if (!update_cookie_field(*c, name, value)) {
          logprintf(LOG_NOTQUIET, "Error in Set-Cookie, field `%.*s'", static_cast<int>(name.size()),
                    name.data());
          state = FAILED;
          break;
        }
        // Skips the ';' that ended the pair; a pair ending the text finishes the parse.
        if (!at_end())
          ++pos;
        state = at_end() ? DONE : BEFORE_NAME;
        break;
      }
      default:
        break;
    }
  }
  if (state == FAILED) {
    logprintf(LOG_NOTQUIET, "Syntax error in Set-Cookie at character `%c'.\n", at(pos));
    return nullptr;
  }
  if (state == PREMATURE) {
    logprintf(LOG_NOTQUIET, "Syntax error in Set-Cookie: premature end of string.\n");
    return nullptr;
  }
  // name is always set here, since DONE is only reached after a successful first APPLY_PAIR. The
  // limit counts name and value only, not the attributes.
  if (c->name->size() + c->value.size() > MAX_COOKIE_NAME_VALUE) {
    DEBUGP(("Cookie %s too large, dropped.\n", c->name->c_str()));
    return nullptr;
  }
  return c;
}

void cookies_new_response() { cookies_this_response = 0; }

int set_cookie_header_cb(std::string_view value, const url &u) {
  std::lock_guard<std::recursive_mutex> hold(jar_lock);
  // The clock is refreshed before parsing because update_cookie_field compares Expires against it.
  cookies_now = current_time();
  // Counted before parsing, so malformed headers use up the allowance too; from the 51st header
  // on, each is dropped. Returning 1 lets header processing go on.
  if (++cookies_this_response > MAX_COOKIES_PER_RESPONSE) {
    DEBUGP(("Too many cookies in one response, dropped.\n"));
    return 1;
  }
  std::unique_ptr<cookie> c = parse_set_cookies(value);
  if (!c)
    return 1;
  if (c->domain && public_suffix_p(*c->domain)) {
    // A public suffix is nobody's to set cookies for, except a host that is
    // itself one: then the cookie stays with that host alone.
    if (!c_strcaseeq(trim_final_dot(trim_leading_dot(*c->domain)), trim_final_dot(u.host))) {
      DEBUGP(("Attempt to set a cookie for a public suffix: %s, %s\n", c->domain->c_str(),
              u.host.c_str()));
      return 1;
    }
    // The suffix's own host may set it, but only as a host-only cookie, so it never reaches sites
    // under the suffix.
    c->domain = u.host;
  } else if (c->domain) {
    if (!check_domain_match(*c->domain, u.host)) {
      DEBUGP(("Attempt to fake the domain: %s, %s\n", c->domain->c_str(), u.host.c_str()));
      return 1;
    }
    // "Domain=example.com" from www.example.com names the same domain as
    // ".example.com"; stored bare, it would never be looked up for the host.
    if ((*c->domain)[0] != '.' && !c_strcaseeq(*c->domain, u.host))
      c->domain = "." + *c->domain;
  } else {
    // Without a Domain attribute the cookie is bound to the exact host; find_matching_chains looks
    // that key up only for the same host.
    c->domain = u.host;
  }
  if (c->path) {
    if (!path_matches(u.path, *c->path)) {
      DEBUGP(("Attempt to fake the path: %s, %s\n", c->path->c_str(), u.path.c_str()));
      return 1;
    }
  } else {
    // u.path carries no leading slash, so the default path is the URL's full path.
    c->path = "/" + u.path;
  }
  c->port = u.port;
  // A deleting cookie only removes its stored twin; it is never stored itself.
  if (c->discard)
    discard_matching_cookie(*c);
  else
    store_cookie(std::move(c));
  return 1;
}

int numeric_address_p(std::string_view text) {
  size_t pos = 0;
  for (int group = 0; group < 4; group++) {
    if (group > 0) {
      if (pos >= text.size() || text[pos] != '.')
        return 0;
      ++pos;
    }
    size_t start = pos;
    while (pos < text.size() && c_isdigit(text[pos]))
      ++pos;
    if (pos == start)
      return 0;
  }
  return pos == text.size();
}

int check_domain_match(const std::string &domain, const std::string &host) {
  DEBUGP(("cdm: 1"));
  // The tail of an address is no domain: ".0.0.1" would reach every host
  // whose address ends that way.
  if (numeric_address_p(domain) || numeric_address_p(host) || host.find(':') != std::string::npos)
    return domain == host;
  DEBUGP((" 2"));
  if (c_strcaseeq(domain, host))
    return 1;
  DEBUGP((" 3"));
  // Three dots are needed, two for the listed top-level domains, one fewer without a leading dot:
  // "example.com" needs one and passes, ".co.uk" needs three and fails.
  int required_dots = 3;
  for (const char *tld : special_toplevel_domains)
    if (match_tail(domain.c_str(), tld)) {
      required_dots = 2;
      break;
    }
  if (domain[0] != '.')
    --required_dots;
  if (std::count(domain.begin(), domain.end(), '.') < required_dots)
    return 0;
  DEBUGP((" 4"));
  if (!match_tail(host.c_str(), domain.c_str()))
    return 0;
  DEBUGP((" 5"));
  if (domain[0] != '.' && host.size() > domain.size() && host[host.size() - domain.size() - 1] != '.')
    return 0;
  DEBUGP((" 6"));
  return 1;
}

// Goodness grows with the cookie path's length, so more specific paths rank higher; "/" matches
// every path with goodness 1. The test is a plain character prefix of url_path.
int path_matches(std::string_view url_path, std::string_view cookie_path) {
  if (cookie_path.empty() || cookie_path[0] != '/')
    return 0;
  std::string_view rest = cookie_path.substr(1);
  if (url_path.substr(0, rest.size()) != rest)
    return 0;
  return static_cast<int>(cookie_path.size());
}

// The returned chain is still owned by the jar; it stays valid only until the jar is changed or
// emptied.
cookie *find_cookie_chain_exact(const std::string &domain, int port) {
  std::lock_guard<std::recursive_mutex> hold(jar_lock);
  if (!cookies_hash_table)
    return nullptr;
  std::unique_ptr<cookie> *head = hash_table_get(*cookies_hash_table, jar_key(domain, port));
  return head ? head->get() : nullptr;
}

namespace {

// Takes the cookie with c's path and name out of the chain at `head` and
// returns it, or null when there is none.
std::unique_ptr<cookie> unlink_twin(std::unique_ptr<cookie> &head, const cookie &c) {
  // Walking through the owning links lets the head be unlinked the same way as any later cookie.
  // Domain and port are not compared because the chain already fixes them.
  for (std::unique_ptr<cookie> *link = &head; *link; link = &(*link)->next) {
    if ((*link)->path == c.path && (*link)->name == c.name) {
      std::unique_ptr<cookie> twin = std::move(*link);
      *link = std::move(twin->next);
      return twin;
    }
  }
  return nullptr;
}

int chain_length(const cookie *head) {
  int length = 0;
  for (; head; head = head->next.get())
    ++length;
  return length;
}

std::string expiry_text(uint64_t when) {
  // Clamped so the conversion to time_t cannot turn negative. asctime output ends in a newline,
  // and the fallback text matches it.
  time_t t = when > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<time_t>(when);
  struct tm parts;
  char buffer[64];
  if (!localtime_r(&t, &parts) || !asctime_r(&parts, buffer))
    return "(out of range)\n";
  return buffer;
}

}  // namespace

void store_cookie(std::unique_ptr<cookie> c) {
  std::lock_guard<std::recursive_mutex> hold(jar_lock);
  // The jar is created by the first store; its keys compare without regard to case.
  if (!cookies_hash_table)
    cookies_hash_table =
        std::make_unique<cookie_jar>(make_nocase_string_hash_table<std::unique_ptr<cookie>>(0));
  std::string key = jar_key(*c->domain, c->port);
  std::unique_ptr<cookie> *slot = hash_table_get(*cookies_hash_table, key);
  // Replacing a twin bypasses the per-chain limit, so a full chain can still update its cookies.
  if (slot && unlink_twin(*slot, *c)) {
    DEBUGP(("Deleted old cookie (to be replaced.)\n"));
  } else if (slot && chain_length(slot->get()) >= MAX_COOKIES_PER_DOMAIN) {
    DEBUGP(("Too many cookies for %s, dropped.\n", key.c_str()));
    return;
  }
  // Kept for the log line, since c is moved into the jar below.
  const cookie *stored = c.get();
  // The new cookie becomes the chain's head, which keeps chains newest first.
  if (slot) {
    c->next = std::move(*slot);
    *slot = std::move(c);
  } else {
    hash_table_put(*cookies_hash_table, key, std::move(c));
  }
  DEBUGP(("\nStored cookie %s %d %s %s %d %s %s %s\n", stored->domain->c_str(), stored->port,
          stored->path->c_str(), stored->permanent ? "permanent" : "nonpermanent", stored->secure,
          expiry_text(stored->expires_at).c_str(), stored->name->c_str(), stored->value.c_str()));
}

void discard_matching_cookie(const cookie &c) {
  std::lock_guard<std::recursive_mutex> hold(jar_lock);
  if (!cookies_hash_table || hash_table_count(*cookies_hash_table) == 0)
    return;
  std::string key = jar_key(*c.domain, c.port);
  std::unique_ptr<cookie> *slot = hash_table_get(*cookies_hash_table, key);
  if (!slot || !unlink_twin(*slot, c))
    return;
  // A chain left empty is removed, so the table never keeps an entry without cookies.
  if (!*slot)
    hash_table_remove(*cookies_hash_table, key);
  DEBUGP(("Discarded old cookie.\n"));
}

namespace {

int find_matching_chains(const std::string &host, int port, std::vector<cookie *> &chains) {
  chains.clear();
  if (!cookies_hash_table)
    return 0;
  auto look = [&](const std::string &domain) {
    if (std::unique_ptr<cookie> *head = hash_table_get(*cookies_hash_table, jar_key(domain, port)))
      chains.push_back(head->get());
  };
  // The exact host is looked up first, then each parent domain with its leading dot, stopping
  // before the last label: "a.b.example.com" looks up "a.b.example.com", ".b.example.com" and
  // ".example.com", but never ".com".
  look(host);
  // An address has no parent domains, whatever a loaded cookie file says.
  if (numeric_address_p(host) || host.find(':') != std::string::npos)
    return static_cast<int>(chains.size());
  size_t last_dot = host.rfind('.');
  for (size_t dot = host.find('.'); dot != std::string::npos && dot < last_dot; dot = host.find('.', dot + 1))
    look(host.substr(dot));
  return static_cast<int>(chains.size());
}

// One candidate for the Cookie line: domain_goodness is the length of the cookie's domain,
// path_goodness the result of path_matches.
struct selection {
  const cookie *c;
  size_t domain_goodness;
  int path_goodness;
};

}  // namespace

std::optional<std::string> build_cookies_request(const std::string &host, int port,
                                                 std::string_view path, int connection_secure_p) {
  std::lock_guard<std::recursive_mutex> hold(jar_lock);
  std::vector<cookie *> chains;
  if (find_matching_chains(host, port, chains) == 0)
    return std::nullopt;
  cookies_now = current_time();

  std::vector<selection> entries;
  for (cookie *chain : chains)
    for (const cookie *c = chain; c; c = c->next.get()) {
      // A cookie whose expiry equals the clock is still sent; secure cookies go only over secure
      // connections.
      if (c->expires_at < cookies_now || (c->secure && !connection_secure_p))
        continue;
      int goodness = path_matches(path, *c->path);
      if (goodness)
        entries.push_back({c, c->domain->size(), goodness});
    }
  if (entries.empty())
    return std::nullopt;

  // Sorting by name and value brings identical pairs from different chains together so unique can
  // keep one of each.
  std::sort(entries.begin(), entries.end(), [](const selection &a, const selection &b) {
    if (int order = a.c->name->compare(*b.c->name))
      return order < 0;
    return a.c->value < b.c->value;
  });
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const selection &a, const selection &b) {
                              return *a.c->name == *b.c->name && a.c->value == b.c->value;
                            }),
                entries.end());
  std::stable_sort(entries.begin(), entries.end(), [](const selection &a, const selection &b) {
    if (a.domain_goodness != b.domain_goodness)
      return a.domain_goodness > b.domain_goodness;
    return a.path_goodness > b.path_goodness;
  });

  // For example two cookies give "Cookie: a=1; b=2\r\n".
  std::string line = "Cookie: ";
  for (size_t i = 0; i < entries.size(); i++) {
    if (i)
      line += "; ";
    line += *entries[i].c->name;
    line += '=';
    line += entries[i].c->value;
  }
  line += "\r\n";
  return line;
}

namespace {

// Splits off the next field of a cookie file line; false when there is none.
bool next_field(std::string_view line, size_t &pos, std::string_view &field) {
  // A field is a run of non-space bytes after blanks; no field means the line is too short.
  pos = skip_class(line, pos, c_isblank);
  size_t start = pos;
  while (pos < line.size() && !c_isspace(line[pos]))
    ++pos;
  if (pos == start)
    return false;
  field = line.substr(start, pos - start);
  return true;
}

// An unsigned decimal that fits; none for anything else.
std::optional<uint64_t> parse_expiry(std::string_view text) {
  std::optional<uint64_t> n = read_unsigned_decimal(text, UINT64_MAX);
  if (!n || !text.empty())
    return std::nullopt;
  return n;
}

// Fields are domain[:port], a flag that is ignored, path, secure, expiry and name; the rest of the
// line, blanks inside kept and trailing space trimmed, is the value and may be empty. Lines with
// fewer fields are ignored.
void load_cookie_line(std::string_view line) {
  size_t pos = 0;
  std::string_view domain, flag, path, secure, expiry, name;
  for (std::string_view *field : {&domain, &flag, &path, &secure, &expiry, &name})
    if (!next_field(line, pos, *field))
      return;
  std::string_view value = trim_trailing(line.substr(skip_class(line, pos, c_isblank)), c_isspace);
  for (std::string_view part : {name, value, path, domain})
    for (char ch : part)
      if (forbidden_p(ch))
        return;
  if (name.size() + value.size() > MAX_COOKIE_NAME_VALUE)
    return;

  auto c = std::make_unique<cookie>();
  c->name = std::string(name);
  c->value = std::string(value);
  c->path = std::string(path);
  // Only the exact text "TRUE" marks a cookie secure, and that also picks 443 as its default port.
  c->secure = secure == "TRUE";
  int default_port = c->secure ? 443 : 80;
  c->port = default_port;
  size_t colon = domain.find(':');
  std::string_view digits = colon == std::string_view::npos ? "" : domain.substr(colon + 1);
  // "example.com:8080" gives port 8080; a non-digit after the colon leaves the colon inside the
  // domain and the port at its default.
  if (colon != std::string_view::npos &&
      std::all_of(digits.begin(), digits.end(), [](char ch) { return c_isdigit(ch); })) {
    // An empty or oversized port means the scheme's own.
    std::optional<int64_t> port = whole_decimal(digits, 65535);
    c->port = port && *port != 0 ? static_cast<int>(*port) : default_port;
    domain = domain.substr(0, colon);
  }
  // A line for a whole public suffix would reach every site under it; one
  // for the suffix's own host (no leading dot) reaches that host alone.
  if (!domain.empty() && domain[0] == '.' && public_suffix_p(std::string(domain)))
    return;
  c->domain = std::string(domain);
  // Starts just below the jar's clock, so a line whose expiry field does not parse falls to the
  // expiry check below.
  c->expires_at = cookies_now - 1;
  if (std::optional<uint64_t> when = parse_expiry(expiry))
    c->expires_at = *when;
  if (c->expires_at < cookies_now)
    return;
  // Loaded cookies are all permanent, so save_cookies writes them back out.
  c->permanent = 1;
  store_cookie(std::move(c));
}

}  // namespace

void load_cookies(const std::string &file) {
  // The lock is held for the whole file, so the clock set below applies to every line.
  std::lock_guard<std::recursive_mutex> hold(jar_lock);
  std::unique_ptr<FILE, int (*)(FILE *)> fp(fopen(file.c_str(), "r"), fclose);
  if (!fp) {
    logprintf(LOG_NOTQUIET, "Cannot open cookies file `%s': %s\n", file.c_str(), strerror(errno));
    return;
  }
  cookies_now = current_time();
  while (std::optional<std::string> line = read_whole_line(fp.get(), MAX_COOKIE_FILE_LINE)) {
    // Blank lines and lines whose first non-space byte is '#' are skipped.
    size_t first = skip_class(*line, 0, c_isspace);
    if (first == line->size() || (*line)[first] == '#')
      continue;
    load_cookie_line(*line);
  }
}

namespace {

// Whether a cookie can be written as one line of seven fields: a server may
// send tabs inside a value or an attribute, which would shift the fields of
// the line (or add a line) when the file is read back.
bool fits_cookie_file(const std::string &key, const cookie &c) {
  // The key, not the bare domain, is written, so the port goes with the line and load_cookie_line
  // splits it off again.
  for (std::string_view field : {std::string_view(key), std::string_view(*c.path),
                                 std::string_view(*c.name), std::string_view(c.value)})
    if (field.find('\t') != std::string_view::npos || has_line_break_or_nul(field))
      return false;
  return true;
}

}  // namespace

void save_cookies(const std::string &file) {
  std::lock_guard<std::recursive_mutex> hold(jar_lock);
  // An empty jar leaves the file untouched; it is neither created nor truncated.
  if (!cookies_hash_table || hash_table_count(*cookies_hash_table) == 0)
    return;
  DEBUGP(("Saving cookies to %s.\n", file.c_str()));
  cookies_now = current_time();
  FILE *fp = fopen(file.c_str(), "w");
  if (!fp) {
    logprintf(LOG_NOTQUIET, "Cannot open cookies file `%s': %s\n", file.c_str(), strerror(errno));
    return;
  }
  // The header lines start with '#', which load_cookies skips.
  fputs("# HTTP cookie file.\n", fp);
  fprintf(fp, "# Generated by Tuvo on %s.\n", datetime_str(nullptr).c_str());
  fputs("# Edit at your own risk.\n\n", fp);
  hash_table_map(*cookies_hash_table, [fp](const std::string &key, const std::unique_ptr<cookie> &chain) {
    for (const cookie *c = chain.get(); c; c = c->next.get()) {
      // Session cookies, expired ones and those that cannot be written as one line are left out.
      // The flag field is TRUE for keys with a leading dot; load_cookie_line ignores it.
      if (!c->permanent || c->expires_at < cookies_now || !fits_cookie_file(key, *c))
        continue;
      fprintf(fp, "%s\t%s\t%s\t%s\t%llu\t%s\t%s\n", key.c_str(), key[0] == '.' ? "TRUE" : "FALSE",
              c->path->c_str(), c->secure ? "TRUE" : "FALSE",
              static_cast<unsigned long long>(c->expires_at), c->name->c_str(), c->value.c_str());
      // A write error ends this chain's walk; the error is logged once after the map.
      if (ferror(fp))
        return 1;
    }
    return 0;
  });
  if (ferror(fp))
    logprintf(LOG_NOTQUIET, "Error writing to `%s': %s\n", file.c_str(), strerror(errno));
  if (fclose(fp) == EOF)
    logprintf(LOG_NOTQUIET, "Error closing `%s': %s\n", file.c_str(), strerror(errno));
  DEBUGP(("Done saving cookies.\n"));
}

void cookies_cleanup() {
  std::lock_guard<std::recursive_mutex> hold(jar_lock);
  // Frees every chain through its owning pointers; a later store starts a new jar. The clock and
  // the per-thread counts are left as they are.
  cookies_hash_table.reset();
}
