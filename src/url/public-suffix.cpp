#include "url/public-suffix.h"

#include <libpsl.h>

#include "core/strings.h"

namespace {

// The newest of the list the library was built with and the system's file;
// kept for the run, like the other registries.
const psl_ctx_t *suffix_list() {
  static const psl_ctx_t *const list = [] {
    const psl_ctx_t *latest = psl_latest(nullptr);
    return latest ? latest : psl_builtin();
  }();
  return list;
}

}  // namespace

bool public_suffix_p(const std::string &domain) {
  const psl_ctx_t *list = suffix_list();
  if (!list)
    return false;
  std::string name = xstrdup_lower(domain);
  if (!name.empty() && name[0] == '.')
    name.erase(0, 1);
  // "co.uk." is the fully qualified spelling of "co.uk", not a name under it.
  if (!name.empty() && name.back() == '.')
    name.pop_back();
  return psl_is_public_suffix2(list, name.c_str(), PSL_TYPE_ANY) != 0;
}
