// JSON string literals from untrusted bytes, for the lines other programs
// read while a run goes on.
#pragma once

#include <string>
#include <string_view>

// The bytes as one JSON string literal, quotes included: valid UTF-8
// whatever they hold.  Well-formed UTF-8 passes unchanged; each byte that
// starts no well-formed sequence (stray continuation bytes, overlong forms,
// surrogates, code points past U+10FFFF, cut sequences) becomes U+FFFD.
// '"' and '\' are escaped, and so are the control characters (U+0000 to
// U+001F and U+007F), by their short form or as \u00XX.
std::string json_string(std::string_view bytes);

// Whether the bytes are well-formed UTF-8 (the form json_string writes).
bool utf8_valid_p(std::string_view bytes);
