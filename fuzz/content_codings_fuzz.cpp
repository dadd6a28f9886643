// A Content-Encoding list, then a body: the list never yields more codings
// than the bound, and a chain of decoders fed any body in pieces never
// writes past its output, never claims more input than it was given, and
// stops in a bounded number of steps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_decode.h"
#include "net/decompress.h"

// Release builds drop assert(); a fuzz target must always check.
#define CHECK(cond) ((cond) ? (void)0 : std::abort())

constexpr size_t MAX_OUTPUT = 4 << 20;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  size_t newline = text.find('\n');
  if (newline == std::string_view::npos)
    return 0;
  std::optional<std::vector<content_coding>> codings = parse_content_codings(text.substr(0, newline));
  if (!codings)
    return 0;
  CHECK(codings->size() <= MAX_CONTENT_CODINGS);
  for (content_coding coding : *codings)
    CHECK(coding != content_coding::identity);
  body_decoder decoder = decoder_new(*codings);
  if (!decoder)
    return 0;
  std::string_view body = text.substr(newline + 1);
  const size_t piece = 1 + body.size() % 97, out_size = 1 + body.size() % 4096;
  fuzz_decode_in_pieces(*decoder, body, piece, out_size, MAX_OUTPUT);
  return 0;
}
