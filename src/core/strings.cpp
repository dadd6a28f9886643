#include "core/strings.h"

#include "core/ascii.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "core/log.h"
#include "core/options.h"

// ---- Allocation -------------------------------------------------------------

void memfatal(const char *what) {
  // Reporting may itself run out of memory; the second time, write plainly.
  // The process ends either way, so one flag for the process is enough.
  static bool reporting = false;
  if (reporting) {
    std::fprintf(stderr, "%s: %s: Not enough memory.\n", exec_name.c_str(), what);
    std::exit(1);
  }
  reporting = true;
  log_set_save_context(0);
  logprintf(LOG_ALWAYS, "%s: %s: Not enough memory.\n", exec_name.c_str(), what);
  std::exit(1);
}

namespace {

void out_of_memory() { memfatal("malloc"); }

// Installed before main so that no allocation anywhere can fail visibly.
struct new_handler_installer {
  new_handler_installer() { std::set_new_handler(out_of_memory); }
} installer;

}  // namespace

void *xmalloc_real(std::size_t size) {
  void *block = std::malloc(size);
  if (!block)
    memfatal("malloc");
  return block;
}

void *xrealloc_real(void *block, std::size_t size) {
  void *resized = std::realloc(block, size);
  if (!resized)
    memfatal("realloc");
  return resized;
}

char *xstrdup_real(const char *text) {
  char *copy = strdup(text);
  if (!copy)
    memfatal("strdup");
  return copy;
}

// ---- Texts ------------------------------------------------------------------

std::string strdupdelim(const char *begin, const char *end) { return std::string(begin, end); }

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos)
      end = path.size();
    if (end > start)
      parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string xstrdup_lower(std::string_view text) {
  std::string copy(text);
  for (char &c : copy)
    c = c_tolower(c);
  return copy;
}

int count_char(std::string_view text, char c) {
  return static_cast<int>(std::count(text.begin(), text.end(), c));
}

int frontcmp(std::string_view prefix, std::string_view text) {
  return text.substr(0, prefix.size()) == prefix ? 1 : 0;
}

namespace {

// The character reference written for c in an attribute value; null when c
// stands for itself.
const char *html_reference(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case ' ': return "&#32;";
    default: return nullptr;
  }
}

}  // namespace

std::string html_quote_string(std::string_view text) {
  // Link conversion quotes every link it writes: the bytes between two
  // references are copied at once.
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char *reference = html_reference(text[i]);
    if (!reference)
      continue;
    out.append(text.data() + copied, i - copied);
    out += reference;
    copied = i + 1;
  }
  out.append(text.data() + copied, text.size() - copied);
  return out;
}

void append_utf8(std::string &out, uint32_t cp) {
  if (cp == 0 || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff)
    cp = 0xfffd;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

std::string escape_controls(std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  auto escape = [&out](unsigned char c) {
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 15];
  };
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    // U+0080 to U+009F in UTF-8: a terminal takes U+009B for an escape too.
    if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
      escape(c);
      escape(next);
      ++i;
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      escape(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// ---- Comma lists and string vectors ------------------------------------------

string_vector sepstring(const char *text) {
  string_vector items;
  if (!text || !*text)
    return items;
  const char *start = text;
  for (const char *p = text; *p; ++p) {
    if (*p != ',')
      continue;
    items.emplace_back(start, p);
    while (c_isspace(p[1]))
      ++p;
    start = p + 1;
  }
  items.emplace_back(start);
  return items;
}

string_vector merge_vecs(string_vector first, string_vector second) {
  if (first.empty())
    return second;
  first.insert(first.end(), std::make_move_iterator(second.begin()),
               std::make_move_iterator(second.end()));
  return first;
}

void free_vec(string_vector &vec) { string_vector().swap(vec); }

// ---- String lists -----------------------------------------------------------

void slist_append(slist &list, const std::string &text) {
  auto last = list.before_begin();
  for (auto it = list.begin(); it != list.end(); ++it)
    last = it;
  list.insert_after(last, text);
}

void slist_prepend(slist &list, const std::string &text) { list.push_front(text); }

void slist_nreverse(slist &list) { list.reverse(); }

int slist_contains(const slist &list, const std::string &text) {
  return std::find(list.begin(), list.end(), text) != list.end() ? 1 : 0;
}

void slist_free(slist &list) { list.clear(); }

// ---- String sets ------------------------------------------------------------

namespace {

using digest_context = std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)>;

// One-shot SHA256() looks the algorithm up and makes a context on every
// call, which cost more than the hashing of a link; the algorithm is looked
// up once and each thread keeps its context.  Null when the library cannot
// give either, which only a broken installation does.
EVP_MD_CTX *sha256_context() {
  static EVP_MD *const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local digest_context context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!algorithm || !context || EVP_DigestInit_ex2(context.get(), algorithm, nullptr) != 1)
    return nullptr;
  return context.get();
}

}  // namespace

text_digest string_set_key(std::string_view text) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  EVP_MD_CTX *context = sha256_context();
  if (!context || EVP_DigestUpdate(context, text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(context, md, nullptr) != 1)
    SHA256(reinterpret_cast<const unsigned char *>(text.data()), text.size(), md);
  text_digest d;
  std::memcpy(&d.high, md, sizeof d.high);
  std::memcpy(&d.low, md + sizeof d.high, sizeof d.low);
  // The all-zero digest marks an empty slot; the one text in 2^128 that has
  // it shares a slot with its neighbour instead.
  if (d.high == 0 && d.low == 0)
    d.low = 1;
  return d;
}

namespace {

bool same(const text_digest &a, const text_digest &b) { return a.high == b.high && a.low == b.low; }
bool empty_slot(const text_digest &d) { return d.high == 0 && d.low == 0; }

// The slot holding d, or the empty one where its probe ends.
std::size_t probe(const std::vector<text_digest> &slots, const text_digest &d) {
  std::size_t i = hash_slot(d.low, slots.size());
  while (!empty_slot(slots[i]) && !same(slots[i], d))
    i = i + 1 == slots.size() ? 0 : i + 1;
  return i;
}

void resize_slots(string_set &set, std::size_t size) {
  std::vector<text_digest> old;
  old.swap(set.slots);
  set.slots.resize(size);
  for (const text_digest &d : old)
    if (!empty_slot(d))
      set.slots[probe(set.slots, d)] = d;
}

}  // namespace

string_set make_string_set(std::size_t items) {
  string_set set;
  std::size_t size = 0;
  while (items > 0 && hash_table_full(items - 1, size))
    size = hash_grown_size(size);
  set.slots.resize(size);
  return set;
}

void string_set_add(string_set &set, std::string_view text) { string_set_add(set, string_set_key(text)); }

void string_set_add(string_set &set, const text_digest &key) {
  if (hash_table_full(set.count, set.slots.size()))
    resize_slots(set, hash_grown_size(set.slots.size()));
  text_digest &slot = set.slots[probe(set.slots, key)];
  if (!empty_slot(slot))
    return;
  slot = key;
  ++set.count;
}

int string_set_contains(const string_set &set, std::string_view text) {
  if (set.slots.empty())
    return 0;
  return string_set_contains(set, string_set_key(text));
}

int string_set_contains(const string_set &set, const text_digest &key) {
  if (set.slots.empty())
    return 0;
  return empty_slot(set.slots[probe(set.slots, key)]) ? 0 : 1;
}

std::size_t string_set_count(const string_set &set) { return set.count; }

void string_set_free(string_set &set) {
  std::vector<text_digest>().swap(set.slots);
  set.count = 0;
}

void free_keys_and_values(string_set &set) {
  std::fill(set.slots.begin(), set.slots.end(), text_digest{});
  set.count = 0;
}

// ---- Numbers ----------------------------------------------------------------

namespace {

// Writes the decimal digits of n at out (no NUL); returns how many.
std::size_t write_digits(char *out, uint64_t n) {
  char tmp[NUMBER_BUFFER_SIZE];
  char *p = tmp + sizeof tmp;
  do {
    *--p = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n);
  std::size_t length = static_cast<std::size_t>(tmp + sizeof tmp - p);
  std::memcpy(out, p, length);
  return length;
}

// The unsigned magnitude keeps the most negative number exact.
uint64_t magnitude(int64_t number) {
  return number < 0 ? 0 - static_cast<uint64_t>(number) : static_cast<uint64_t>(number);
}

std::string group_digits(bool negative, uint64_t n) {
  char digits[NUMBER_BUFFER_SIZE];
  std::size_t count = write_digits(digits, n);
  std::string out;
  out.reserve(count + count / 3 + 1);
  if (negative)
    out += '-';
  std::size_t lead = count % 3;
  out.append(digits, lead);
  for (std::size_t i = lead; i < count; i += 3) {
    if (i > 0)
      out += ',';
    out.append(digits + i, 3);
  }
  return out;
}

}  // namespace

char *number_to_string(char *buffer, int64_t number) {
  char *p = buffer;
  if (number < 0)
    *p++ = '-';
  p += write_digits(p, magnitude(number));
  *p = '\0';
  return p;
}

int numdigit(int64_t number) {
  char buf[NUMBER_BUFFER_SIZE];
  return static_cast<int>(number_to_string(buf, number) - buf);
}

std::string legible(int64_t number) {
  return group_digits(number < 0, magnitude(number));
}

std::string legible_very_long(uint64_t number) {
  return group_digits(false, number);
}

namespace {

// Local time now, stored in *place when given; false when the clock fails.
// Converting to local time costs more than reading a response's head, and
// a retrieval asks for the time twice; within one second the answer is the
// same, so each thread keeps its last.
bool local_now(time_t *place, struct tm &out) {
  thread_local time_t last_second = static_cast<time_t>(-1);
  thread_local struct tm last_local {};
  time_t now = std::time(nullptr);
  if (place)
    *place = now;
  if (now == static_cast<time_t>(-1))
    return false;
  if (now != last_second) {
    if (localtime_r(&now, &last_local) == nullptr)
      return false;
    last_second = now;
  }
  out = last_local;
  return true;
}

}  // namespace

std::string time_str(time_t *place) {
  struct tm tm;
  if (!local_now(place, tm))
    return "";
  // Written by hand: snprintf cost more than the rest of this, twice a file.
  std::string text = "00:00:00";
  const int parts[] = {tm.tm_hour, tm.tm_min, tm.tm_sec};
  for (size_t i = 0; i < 3; ++i) {
    text[3 * i] = static_cast<char>('0' + parts[i] / 10 % 10);
    text[3 * i + 1] = static_cast<char>('0' + parts[i] % 10);
  }
  return text;
}

std::string datetime_str(time_t *place) {
  struct tm tm;
  if (!local_now(place, tm))
    return "";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}
