// Every reported tag lies inside the document, after the one before it,
// from its "<" to its ">"; its attribute values lie inside it, in order,
// never overlapping, quoted ones between matching quotes, and decoded no
// longer than references can make them.  Names are reported folded to lower
// case, and each value as convert_and_copy makes it from its raw text,
// wherever the scanner keeps it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "html/entities.h"
#include "html/html-parse.h"

#define CHECK(cond) ((cond) ? (void)0 : std::abort())

namespace {
struct bounds {
  const char *begin, *end, *last_end;
};

std::string copied(const char *begin, const char *end, int flags) {
  std::string out;
  convert_and_copy(out, begin, end, flags);
  return out;
}

// A quoted value is trimmed and decoded; an unquoted one decoded; an
// attribute without a value has its name, folded, for value.
bool same_as_copied(const html_attr &a) {
  const char *raw = a.value_raw_begin, *raw_end = raw + a.value_raw_size;
  if (*raw == '"' || *raw == '\'')
    return copied(raw + 1, raw_end - 1, COPY_DECODE_ENTITIES | COPY_TRIM_BLANKS) == a.value;
  return copied(raw, raw_end, COPY_DECODE_ENTITIES) == a.value || copied(raw, raw_end, COPY_DOWNCASE) == a.value;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  bounds b{text, text + size, text};
  map_html_tags(text, size, nullptr, nullptr, [](const html_tag &tag, void *closure) {
    bounds &b = *static_cast<bounds *>(closure);
    CHECK(b.last_end <= tag.tag_begin && tag.tag_begin < tag.tag_end && tag.tag_end <= b.end);
    CHECK(*tag.tag_begin == '<' && tag.tag_end[-1] == '>' && !tag.name.empty());
    const char *name = tag.tag_begin + 1 + tag.is_end_tag;
    CHECK(copied(name, name + tag.name.size(), COPY_DOWNCASE) == tag.name);
    CHECK(tag.attr_count >= 0 && static_cast<size_t>(tag.attr_count) <= MAX_TAG_ATTRIBUTES);
    const char *after = tag.tag_begin;
    for (int i = 0; i < tag.attr_count; i++) {
      const html_attr &a = tag.attrs[i];
      CHECK(after <= a.value_raw_begin && a.value_raw_size > 0 && a.value_raw_begin + a.value_raw_size < tag.tag_end);
      char first = *a.value_raw_begin;
      if (first == '"' || first == '\'')
        CHECK(a.value_raw_size >= 2 && a.value_raw_begin[a.value_raw_size - 1] == first);
      CHECK(a.value.size() <= max_decoded_size(static_cast<size_t>(a.value_raw_size)));
      CHECK(same_as_copied(a));
      CHECK(std::none_of(a.name.begin(), a.name.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
      after = a.value_raw_begin + a.value_raw_size;
    }
    b.last_end = tag.tag_end;
  }, &b);
  return 0;
}
