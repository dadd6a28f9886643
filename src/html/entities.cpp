#include "html/entities.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "core/ascii.h"
#include "core/strings.h"

namespace {

// One name of the table, and the characters it stands for.
struct named_reference {
  uint16_t name_at;    // where the name starts in reference_names
  uint8_t name_size;   // its length, its ";" included when it has one
  uint8_t utf8_size;   // bytes of utf8
  char utf8[7];        // the characters, in UTF-8
};

// REFERENCE_NAME_LONGEST, LEGACY_NAME_LONGEST (of the names without ";"),
// reference_names and named_references, sorted by name: generated at build
// time from the list every browser knows.
#include "html/named-references.inc"

constexpr uint32_t MAX_CODE_POINT = 0x10ffff;

std::string_view name_of(const named_reference &row) {
  return std::string_view(reference_names + row.name_at, row.name_size);
}

// The row of name, or null.
const named_reference *find_named(std::string_view name) {
  const named_reference *row = std::lower_bound(
      std::begin(named_references), std::end(named_references), name,
      [](const named_reference &r, std::string_view wanted) { return name_of(r) < wanted; });
  if (row == std::end(named_references) || name_of(*row) != name)
    return nullptr;
  return row;
}

// Decodes the named reference whose name starts at name; null when there
// is none.  The longest name that matches is taken: the one with ";" when
// the letters and digits are followed by it, else the longest legacy name
// they begin with, which in an attribute value stays text when "=" or a
// letter or digit follows it ("?a=1&copy=2" is a query, not a sign).
const char *decode_named(std::string &out, const char *name, const char *end) {
  const char *run_end = name;
  while (run_end < end && static_cast<size_t>(run_end - name) < REFERENCE_NAME_LONGEST && c_isalnum(*run_end))
    ++run_end;
  size_t run = static_cast<size_t>(run_end - name);
  const named_reference *row = nullptr;
  if (run_end < end && *run_end == ';')
    row = find_named(std::string_view(name, run + 1));
  if (row) {
    out.append(row->utf8, row->utf8_size);
    return run_end + 1;
  }
  for (size_t size = std::min(run, LEGACY_NAME_LONGEST); size > 0; --size) {
    row = find_named(std::string_view(name, size));
    if (!row)
      continue;
    const char *after = name + size;
    if (after < end && (*after == '=' || c_isalnum(*after)))
      return nullptr;
    out.append(row->utf8, row->utf8_size);
    return after;
  }
  return nullptr;
}

// The characters the bytes 0x80 to 0x9F stand for in Windows-1252, which
// pages that say "&#150;" mean; 0 where the byte stands for nothing and the
// number is kept.
constexpr uint16_t c1_replacements[32] = {
    0x20ac, 0,      0x201a, 0x0192, 0x201e, 0x2026, 0x2020, 0x2021, 0x02c6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017d, 0,      0,      0x2018, 0x2019, 0x201c, 0x201d, 0x2022,
    0x2013, 0x2014, 0x02dc, 0x2122, 0x0161, 0x203a, 0x0153, 0,      0x017e, 0x0178,
};

uint32_t referenced_code_point(uint32_t number) {
  if (number >= 0x80 && number <= 0x9f && c1_replacements[number - 0x80])
    return c1_replacements[number - 0x80];
  return number;
}

// Decodes the numeric reference whose "#" is at hash; null when no digit
// follows.  The ";" may be missing, as browsers allow.
const char *decode_numeric(std::string &out, const char *hash, const char *end) {
  const char *p = hash + 1;
  bool hex = p < end && (*p == 'x' || *p == 'X');
  if (hex)
    ++p;
  const char *digits = p;
  // Past the last code point the number only has to stay past it: it stops
  // growing there, so a run of digits of any length cannot overflow it.
  uint32_t number = 0;
  for (; p < end && (hex ? c_isxdigit(*p) : c_isdigit(*p)); ++p) {
    if (number <= MAX_CODE_POINT)
      number = number * (hex ? 16 : 10) + static_cast<uint32_t>(c_xdigit_value(*p));
  }
  if (p == digits)
    return nullptr;
  append_utf8(out, referenced_code_point(number));
  return p < end && *p == ';' ? p + 1 : p;
}

}  // namespace

const char *decode_attribute_reference(std::string &out, const char *amp, const char *end) {
  const char *p = amp + 1;
  const char *after = nullptr;
  if (p < end && *p == '#')
    after = decode_numeric(out, p, end);
  else if (p < end && c_isalnum(*p))
    after = decode_named(out, p, end);
  if (after)
    return after;
  out.push_back('&');
  return p;
}
