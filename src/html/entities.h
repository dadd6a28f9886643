// Character references as an attribute value holds them: the named ones of
// HTML ("&eacute;", and the legacy names a browser also takes without their
// ";"), "&#N;" and "&#xH;", decoded to UTF-8 as a browser decodes them.
#pragma once

#include <cstddef>
#include <string>

// The most bytes decoding can make of size bytes of text: no reference's
// UTF-8 is longer than six fifths of its own text ("&nGt;" gives six bytes).
constexpr size_t max_decoded_size(size_t size) { return size + size / 5; }

// Appends to out the UTF-8 of the character reference at amp (an "&",
// before end), or the "&" itself when no reference starts there; returns
// the position just after the bytes it used.  A legacy name without ";"
// followed by "=" or a letter or digit is no reference, as in an attribute
// value; a number that names no character gives U+FFFD, one of the C1
// controls the character its Windows-1252 byte stands for.
const char *decode_attribute_reference(std::string &out, const char *amp, const char *end);
