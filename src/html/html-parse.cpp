#include "html/html-parse.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>

#include "core/ascii.h"
#include "html/entities.h"

namespace {

// The classes of bytes the tag scan tests for, one look-up each: the scan
// asks them of nearly every byte inside a tag.
enum { CHAR_SPACE = 1, CHAR_NAME = 2 };

constexpr std::array<unsigned char, 256> make_char_classes() {
  std::array<unsigned char, 256> t{};
  for (unsigned char c : std::string_view(" \t\n\v\f\r"))
    t[c] |= CHAR_SPACE;
  for (int c = 0; c < 256; ++c)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_')
      t[c] |= CHAR_NAME;
  return t;
}
constexpr std::array<unsigned char, 256> char_classes = make_char_classes();

bool has_class(char c, unsigned char mask) { return (char_classes[static_cast<unsigned char>(c)] & mask) != 0; }

bool is_name_char(char c) { return has_class(c, CHAR_NAME); }

// Whitespace as a declaration sees it: no vertical tab or form feed.
bool is_declaration_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A list of names to match ignoring case, with a quick test of the first
// letter and the length in front: most tags of a page are not wanted, and
// a walk of the list for each one would cost more than the rest of the scan.
struct name_filter {
  const std::vector<std::string> *list;  // null: every name
  uint32_t lengths[256] = {};            // by folded first byte: bit n for length n, bit 31 for 31+

  explicit name_filter(const std::vector<std::string> *names) : list(names) {
    if (!list)
      return;
    for (const std::string &entry : *list)
      if (!entry.empty())
        lengths[static_cast<unsigned char>(c_tolower(entry[0]))] |= length_bit(entry.size());
  }
  static uint32_t length_bit(size_t size) { return 1u << std::min<size_t>(size, 31); }

  bool matches(std::string_view name) const {
    if (!list)
      return true;
    if (name.empty() || !(lengths[static_cast<unsigned char>(c_tolower(name[0]))] & length_bit(name.size())))
      return false;
    for (const std::string &entry : *list)
      if (c_strcaseeq(entry, name))
        return true;
    return false;
  }
};

// A malformed tag or declaration sends the scan back to just after its "<",
// so later scans walk through text an earlier one already read.  Where a
// later scan reaches a position in a state an earlier, failed scan was in,
// it would fail the same way; remembering those (position, state) pairs
// keeps the whole scan linear however the malformed constructs nest.  A scan
// that succeeded moves the main loop past every position it marked, so a
// mark is only ever met again after a failure.  The marks are made from the
// first failure on, so well-formed documents never pay for them.
struct failure_memo {
  const char *text = nullptr;
  // Declarations: one byte per 8 positions, one bit per state, tested only
  // at every eighth position (a run in any state crosses each of them).
  std::vector<uint8_t> declarations;
  // Tags: one bit per position where an attribute (or the tag's end) was
  // looked for.
  std::vector<uint8_t> attributes;

  // True when a run in state at p is known to fail; otherwise remembers it.
  bool declaration_dead(const char *p, int state) {
    size_t at = static_cast<size_t>(p - text);
    if (declarations.empty() || (at & 7) != 0)
      return false;
    uint8_t bit = static_cast<uint8_t>(1u << state);
    uint8_t &cell = declarations[at >> 3];
    if (cell & bit)
      return true;
    cell |= bit;
    return false;
  }
  bool attribute_dead(const char *p) {
    if (attributes.empty())
      return false;
    size_t at = static_cast<size_t>(p - text);
    uint8_t bit = static_cast<uint8_t>(1u << (at & 7));
    uint8_t &cell = attributes[at >> 3];
    if (cell & bit)
      return true;
    cell |= bit;
    return false;
  }
  void declaration_failed(const char *end) {
    if (declarations.empty())
      declarations.assign(static_cast<size_t>(end - text) / 8 + 1, 0);
  }
  void tag_failed(const char *end) {
    if (attributes.empty())
      attributes.assign(static_cast<size_t>(end - text) / 8 + 1, 0);
  }
};

// Declaration states, each reached after taking a character.
enum declaration_state {
  DECL_DEFAULT,       // between names, strings and comments
  DECL_NAME,          // inside a name
  DECL_DASH,          // one "-" taken, a second must follow to open a comment
  DECL_COMMENT,       // inside a comment
  DECL_COMMENT_DASH,  // one "-" taken inside a comment
  DECL_QUOTE_SINGLE,  // inside a '...' string
  DECL_QUOTE_DOUBLE,  // inside a "..." string
};

const char *skip_declaration(const char *at, const char *end, failure_memo *memo) {
  assert(at < end && *at == '!');
  const char *malformed = at + 1;
  declaration_state state = DECL_DEFAULT;
  for (const char *p = at + 1; p < end; ++p) {
    if (memo && memo->declaration_dead(p, state))
      return malformed;
    char c = *p;
    switch (state) {
      case DECL_NAME:
        if (is_name_char(c))
          break;
        state = DECL_DEFAULT;
        [[fallthrough]];
      case DECL_DEFAULT:
        if (is_declaration_space(c))
          break;
        if (c == '"')
          state = DECL_QUOTE_DOUBLE;
        else if (c == '\'')
          state = DECL_QUOTE_SINGLE;
        else if (c == '-')
          state = DECL_DASH;
        else if (c == '>')
          return p + 1;
        else if (is_name_char(c))
          state = DECL_NAME;
        else
          return malformed;
        break;
      case DECL_DASH:
        if (c != '-')
          return malformed;
        state = DECL_COMMENT;
        break;
      case DECL_COMMENT:
        if (c == '-')
          state = DECL_COMMENT_DASH;
        break;
      case DECL_COMMENT_DASH:
        state = c == '-' ? DECL_DEFAULT : DECL_COMMENT;
        break;
      case DECL_QUOTE_SINGLE:
        if (c == '\'')
          state = DECL_DEFAULT;
        break;
      case DECL_QUOTE_DOUBLE:
        if (c == '"')
          state = DECL_DEFAULT;
        break;
    }
  }
  return malformed;
}

// A name or value kept for the report: where it stands in the document
// when keeping it changes nothing, else where its converted copy lies in
// the pool (whose storage may move until the report).
struct kept_text {
  const char *in_document;  // null: in the pool, at `at`
  size_t at;
  size_t size;
};

// Where one attribute's name and value lie, and its raw value.
struct attr_slot {
  kept_text name, value;
  const char *raw_begin;
  int64_t raw_size;
};

// How reading a tag ended.
enum tag_outcome {
  TAG_COMPLETE,  // at its ">": report it
  TAG_ABANDON,   // dropped at a ">" ending an unclosed quoted value
  TAG_BACK_OUT,  // not a tag: rescan from just after its "<"
  TAG_STOP,      // the text ended inside it
};

struct scanner {
  const char *text;
  const char *end;
  name_filter allowed_tags;
  name_filter allowed_attributes;
  html_tag_callback callback;
  void *closure;
  std::string pool;
  size_t kept_size = 0;  // of the tag's kept names and values, converted: what the pool would hold with all of them
  kept_text tag_name{};
  std::vector<attr_slot> slots;
  std::vector<html_attr> attrs;
  failure_memo memo;
};

const char *skip_space(const char *p, const char *end) {
  while (p < end && has_class(*p, CHAR_SPACE))
    ++p;
  return p;
}

const char *skip_name(const char *p, const char *end) {
  while (p < end && is_name_char(*p))
    ++p;
  return p;
}

// Finds the end of a quoted value whose opening quote is at quote: the
// closing quote, or, when a line feed comes first, whichever of the quote
// and ">" comes first (the quote was most likely never closed).  Returns the
// closing character or end.
const char *find_value_end(const char *quote, const char *end) {
  const char *value = quote + 1;
  size_t left = static_cast<size_t>(end - value);
  const char *closing = static_cast<const char *>(std::memchr(value, *quote, left));
  const char *limit = closing ? closing : end;
  if (!std::memchr(value, '\n', static_cast<size_t>(limit - value)))
    return limit;
  const char *gt = static_cast<const char *>(std::memchr(value, '>', static_cast<size_t>(limit - value)));
  return gt ? gt : limit;
}

bool has_upper(const char *begin, const char *end) {
  return std::any_of(begin, end, [](char c) { return c_isupper(c); });
}

// Keeps [begin, end) as convert_and_copy would copy it, copying only what
// the flags change: most names are lower case and most values hold no "&".
kept_text keep_text(scanner &s, const char *begin, const char *end, int flags) {
  if (flags & COPY_TRIM_BLANKS) {
    while (begin < end && c_isspace(*begin))
      ++begin;
    while (end > begin && c_isspace(end[-1]))
      --end;
  }
  size_t size = static_cast<size_t>(end - begin);
  bool decodes = (flags & COPY_DECODE_ENTITIES) && std::memchr(begin, '&', size);
  if (!decodes && !((flags & COPY_DOWNCASE) && has_upper(begin, end))) {
    s.kept_size += size;
    return {begin, 0, size};
  }
  kept_text kept{nullptr, s.pool.size(), 0};
  kept.size = convert_and_copy(s.pool, begin, end, flags & ~COPY_TRIM_BLANKS);
  s.kept_size += kept.size;
  return kept;
}

std::string_view kept_view(const scanner &s, const kept_text &kept) {
  return std::string_view(kept.in_document ? kept.in_document : s.pool.data() + kept.at, kept.size);
}

// Keeps one attribute when the tag is reported, the attribute is wanted and
// the limits allow.
void store_attribute(scanner &s, const char *name, const char *name_end, const char *value,
                     const char *value_end, int value_flags, const char *raw, int64_t raw_size) {
  if (!s.allowed_attributes.matches(std::string_view(name, static_cast<size_t>(name_end - name))))
    return;
  size_t need = static_cast<size_t>((name_end - name) + (value_end - value));
  if (s.slots.size() >= MAX_TAG_ATTRIBUTES || need > MAX_TAG_POOL - s.kept_size)
    return;
  size_t pool_before = s.pool.size(), kept_before = s.kept_size;
  attr_slot slot;
  slot.name = keep_text(s, name, name_end, COPY_DOWNCASE);
  slot.value = keep_text(s, value, value_end, value_flags);
  // Decoding may make a value longer than its text.
  if (s.kept_size > MAX_TAG_POOL) {
    s.pool.resize(pool_before);
    s.kept_size = kept_before;
    return;
  }
  slot.raw_begin = raw;
  slot.raw_size = raw_size;
  s.slots.push_back(slot);
}

void report(scanner &s, const char *tag_begin, const char *tag_end, bool is_end_tag) {
  s.attrs.clear();
  for (const attr_slot &slot : s.slots)
    s.attrs.push_back({kept_view(s, slot.name), kept_view(s, slot.value), slot.raw_begin, slot.raw_size});
  html_tag tag{kept_view(s, s.tag_name), is_end_tag ? 1 : 0, static_cast<int>(s.attrs.size()), s.attrs.data(),
               tag_begin, tag_end};
  s.callback(tag, s.closure);
}

// Reads attributes from p up to the tag's ">"; *resume is where the main
// loop goes on for TAG_COMPLETE (after the ">") and TAG_ABANDON (at the ">").
tag_outcome read_attributes(scanner &s, const char *p, bool keep, const char **resume) {
  const char *end = s.end;
  for (;;) {
    p = skip_space(p, end);
    if (p == end)
      return TAG_STOP;
    if (*p == '/') {
      p = skip_space(p + 1, end);
      if (p == end)
        return TAG_STOP;
      if (*p != '>')
        return TAG_BACK_OUT;
    }
    if (*p == '>') {
      *resume = p + 1;
      return TAG_COMPLETE;
    }
    if (s.memo.attribute_dead(p))
      return TAG_BACK_OUT;
    const char *name = p;
    const char *name_end = skip_name(p, end);
    if (name_end == end)
      return TAG_STOP;
    if (name_end == name)
      return TAG_BACK_OUT;
    p = skip_space(name_end, end);
    if (p == end)
      return TAG_STOP;
    if (is_name_char(*p) || *p == '/' || *p == '>') {
      if (keep)
        store_attribute(s, name, name_end, name, name_end, COPY_DOWNCASE, name, name_end - name);
      continue;
    }
    if (*p != '=')
      return TAG_BACK_OUT;
    p = skip_space(p + 1, end);
    if (p == end)
      return TAG_STOP;
    if (*p == '"' || *p == '\'') {
      const char *closing = find_value_end(p, end);
      if (closing == end)
        return TAG_STOP;
      if (*closing != *p) {
        *resume = closing;
        return TAG_ABANDON;
      }
      if (keep)
        store_attribute(s, name, name_end, p + 1, closing, COPY_DECODE_ENTITIES | COPY_TRIM_BLANKS, p,
                        closing + 1 - p);
      p = closing + 1;
      continue;
    }
    const char *value = p;
    while (p < end && !has_class(*p, CHAR_SPACE) && *p != '>')
      ++p;
    if (p == end)
      return TAG_STOP;
    if (p == value)
      return TAG_BACK_OUT;
    if (keep)
      store_attribute(s, name, name_end, value, p, COPY_DECODE_ENTITIES, value, p - value);
  }
}

// Reads the tag whose "<" is at lt; returns where the main loop goes on, or
// end to stop.
const char *read_tag(scanner &s, const char *lt) {
  const char *end = s.end;
  const char *p = lt + 1;
  bool is_end_tag = *p == '/';
  if (is_end_tag && ++p == end)
    return end;
  const char *name = p;
  p = skip_name(p, end);
  if (p == end)
    return end;
  if (p == name)
    return p;
  const char *name_end = p;
  p = skip_space(p, end);
  if (p == end)
    return end;
  if (is_end_tag && *p != '>')
    return lt + 1;
  s.pool.clear();
  s.kept_size = 0;
  s.slots.clear();
  std::string_view name_text(name, static_cast<size_t>(name_end - name));
  bool keep = s.allowed_tags.matches(name_text) && name_text.size() <= MAX_TAG_POOL;
  if (keep)
    s.tag_name = keep_text(s, name, name_end, COPY_DOWNCASE);
  const char *resume = end;
  switch (read_attributes(s, p, keep, &resume)) {
    case TAG_COMPLETE:
      if (keep)
        report(s, lt, resume, is_end_tag);
      return resume;
    case TAG_ABANDON:
      return resume;
    case TAG_BACK_OUT:
      s.memo.tag_failed(end);
      return lt + 1;
    case TAG_STOP:
      break;
  }
  return end;
}

// The library's append of an iterator pair goes through its general replace,
// which costs several times a plain copy; the scan appends for every
// attribute it keeps.
void append_range(std::string &out, const char *begin, const char *end) {
  out.append(begin, static_cast<size_t>(end - begin));
}

}  // namespace

const char *advance_declaration(const char *at, const char *end) { return skip_declaration(at, end, nullptr); }

size_t convert_and_copy(std::string &pool, const char *begin, const char *end, int flags) {
  if (flags & COPY_TRIM_BLANKS) {
    while (begin < end && c_isspace(*begin))
      ++begin;
    while (end > begin && c_isspace(end[-1]))
      --end;
  }
  size_t start = pool.size();
  if (!(flags & COPY_DECODE_ENTITIES)) {
    append_range(pool, begin, end);
  } else {
    const char *p = begin;
    while (p < end) {
      const char *amp = static_cast<const char *>(std::memchr(p, '&', static_cast<size_t>(end - p)));
      if (!amp) {
        append_range(pool, p, end);
        break;
      }
      append_range(pool, p, amp);
      p = decode_attribute_reference(pool, amp, end);
    }
  }
  if (flags & COPY_DOWNCASE)
    for (size_t i = start; i < pool.size(); i++)
      pool[i] = c_tolower(pool[i]);
  return pool.size() - start;
}

void map_html_tags(const char *text, size_t size, const std::vector<std::string> *allowed_tags,
                   const std::vector<std::string> *allowed_attributes, html_tag_callback callback,
                   void *closure) {
  if (size == 0)
    return;
  scanner s{text, text + size, name_filter(allowed_tags), name_filter(allowed_attributes),
            callback, closure, {}, 0, {}, {}, {}, {}};
  s.pool.reserve(256);
  s.slots.reserve(8);
  s.attrs.reserve(8);
  s.memo.text = text;
  const char *p = text;
  const char *end = s.end;
  while (p < end) {
    const char *lt = static_cast<const char *>(std::memchr(p, '<', static_cast<size_t>(end - p)));
    if (!lt || lt + 1 == end)
      return;
    if (lt[1] != '!') {
      p = read_tag(s, lt);
      continue;
    }
    const char *after = skip_declaration(lt + 1, end, &s.memo);
    if (after == lt + 2)
      s.memo.declaration_failed(end);
    p = after;
  }
}
