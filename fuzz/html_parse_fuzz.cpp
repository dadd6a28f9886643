// Every reported tag lies inside the document, after the one before it,
// from its "<" to its ">"; its attribute values lie inside it, in order,
// never overlapping, quoted ones between matching quotes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "html/html-parse.h"

#define CHECK(cond) ((cond) ? (void)0 : std::abort())

namespace {
struct bounds {
  const char *begin, *end, *last_end;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  bounds b{text, text + size, text};
  map_html_tags(text, size, nullptr, nullptr, [](const html_tag &tag, void *closure) {
    bounds &b = *static_cast<bounds *>(closure);
    CHECK(b.last_end <= tag.tag_begin && tag.tag_begin < tag.tag_end && tag.tag_end <= b.end);
    CHECK(*tag.tag_begin == '<' && tag.tag_end[-1] == '>' && !tag.name.empty());
    CHECK(tag.attr_count >= 0 && static_cast<size_t>(tag.attr_count) <= MAX_TAG_ATTRIBUTES);
    const char *after = tag.tag_begin;
    for (int i = 0; i < tag.attr_count; i++) {
      const html_attr &a = tag.attrs[i];
      CHECK(after <= a.value_raw_begin && a.value_raw_size > 0 && a.value_raw_begin + a.value_raw_size < tag.tag_end);
      char first = *a.value_raw_begin;
      if (first == '"' || first == '\'')
        CHECK(a.value_raw_size >= 2 && a.value_raw_begin[a.value_raw_size - 1] == first);
      CHECK(a.value.size() <= static_cast<size_t>(a.value_raw_size));
      after = a.value_raw_begin + a.value_raw_size;
    }
    b.last_end = tag.tag_end;
  }, &b);
  return 0;
}
