// The candidate list of a srcset attribute: "url [descriptor], url
// [descriptor], ...", where a descriptor is a width ("640w") or a density
// ("2x") and may be missing.
#pragma once

#include <cstddef>
#include <string_view>

// Where one candidate's URL lies in the attribute value.
struct srcset_candidate {
  size_t offset;  // from the start of the value
  size_t length;  // never 0
};

// Called once per candidate, in order.
using srcset_callback = void (*)(const srcset_candidate &candidate, void *closure);

// Splits value into candidates as a browser does: whitespace and commas
// separate them, a URL is a run of bytes up to whitespace (trailing commas
// end the candidate), and its descriptors run to the next comma outside
// parentheses.  Linear in the size of value whatever the bytes are.
void map_srcset_candidates(std::string_view value, srcset_callback callback, void *closure);
