#include "html/srcset.h"

namespace {

// Whitespace as the HTML standard counts it: space, tab, line feed, form
// feed and carriage return (no vertical tab).
bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The position after the descriptors that start at i: the comma that ends
// them (consumed) or the end of value.  A comma inside parentheses belongs
// to a descriptor.
size_t skip_descriptors(std::string_view value, size_t i) {
  bool in_parens = false;
  for (; i < value.size(); ++i) {
    char c = value[i];
    if (c == '(')
      in_parens = true;
    else if (c == ')')
      in_parens = false;
    else if (c == ',' && !in_parens)
      return i + 1;
  }
  return i;
}

}  // namespace

void map_srcset_candidates(std::string_view value, srcset_callback callback, void *closure) {
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && (is_html_space(value[i]) || value[i] == ','))
      ++i;
    size_t start = i;
    while (i < value.size() && !is_html_space(value[i]))
      ++i;
    size_t end = i;
    bool ended_by_comma = end > start && value[end - 1] == ',';
    while (end > start && value[end - 1] == ',')
      --end;
    if (end > start)
      callback(srcset_candidate{start, end - start}, closure);
    if (!ended_by_comma)
      i = skip_descriptors(value, i);
  }
}
