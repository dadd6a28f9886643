#include "html/convert.h"

#include <cassert>

#include "core/options.h"
#include "core/strings.h"

std::string construct_relative(const std::string &page, const std::string &target) {
  if (!target.empty() && target.front() == '/')
    return target;
  assert((page.empty() || page.front() != '/') && "a relative target is never linked from an absolute page");
  size_t common = 0, i = 0;
  while (i < page.size() && i < target.size() && page[i] == target[i]) {
    if (page[i] == '/')
      common = i + 1;
    ++i;
  }
  std::string relative;
  for (; i < page.size(); ++i)
    if (page[i] == '/')
      relative += "../";
  relative.append(target, common);
  return relative;
}

std::string local_quote_string(const std::string &name) {
  if (!opt.htmlextension)
    return html_quote_string(name);
  std::string escaped;
  escaped.reserve(name.size());
  for (char c : name) {
    if (c == '?')
      escaped += "%3F";
    else
      escaped += c;
  }
  return html_quote_string(escaped);
}
