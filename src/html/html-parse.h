// The HTML tag scanner: one forgiving pass over a document's bytes that
// reports each recognisable tag, with its attributes and where their values
// lie in the document, to a callback.  Malformed markup is treated as text;
// the scanner never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Copy flags of convert_and_copy.
enum {
  COPY_DOWNCASE = 1,         // fold ASCII letters to lower case after copying
  COPY_DECODE_ENTITIES = 2,  // decode character references to UTF-8 (html/entities.h)
  COPY_TRIM_BLANKS = 4,      // drop leading and trailing whitespace first
};

// Bytes of names and values, as reported, one tag may keep; an attribute
// that would go past it is read but not reported.
constexpr size_t MAX_TAG_POOL = 1 << 20;
// Attributes one tag may report; later ones are read but not reported.
constexpr size_t MAX_TAG_ATTRIBUTES = 1024;

// One reported attribute.  name and value point into the document where
// they stand there as reported, else into the scanner's pool; either way
// they are valid only during the callback.
struct html_attr {
  std::string_view name;        // ASCII lower case
  std::string_view value;       // processed value, references in UTF-8; may hold the document's NULs
  const char *value_raw_begin;  // the value in the document; the opening quote when quoted
  int64_t value_raw_size;       // its length in the document, both quotes included
};

// One reported tag, valid only during the callback.
struct html_tag {
  std::string_view name;   // ASCII lower case, in the document or the scanner's pool
  int is_end_tag;          // 1 for "</name>"
  int attr_count;          // entries in attrs
  const html_attr *attrs;  // the reported attributes, in document order
  const char *tag_begin;   // the "<" that opens the tag
  const char *tag_end;     // just after the ">" that closes it
};

// Called once per reported tag, in document order.
using html_tag_callback = void (*)(const html_tag &tag, void *closure);

// Scans size bytes of text and calls callback for every tag whose name is in
// allowed_tags, reporting only the attributes in allowed_attributes (either
// list null: everything; names compared ignoring ASCII case).  Linear in size
// whatever the bytes are.
void map_html_tags(const char *text, size_t size, const std::vector<std::string> *allowed_tags,
                   const std::vector<std::string> *allowed_attributes, html_tag_callback callback,
                   void *closure);

// Given the "!" after a "<" (at, before end), the position just after the
// ">" closing the declaration or comment, or at + 1 when it is malformed or
// runs out of text.
const char *advance_declaration(const char *at, const char *end);

// Appends the bytes [begin, end) to pool as flags say; returns the number of
// bytes appended.
size_t convert_and_copy(std::string &pool, const char *begin, const char *end, int flags);
