// Any bytes as a body in each coding, fed in pieces the input chooses: the
// decoder never writes past its output, never claims more than it was
// given, and stops in a bounded number of steps whatever it is fed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_decode.h"
#include "net/decompress.h"

// Release builds drop assert(); a fuzz target must always check.
#define CHECK(cond) ((cond) ? (void)0 : std::abort())

// Enough output to see a bomb start without spending the run writing it.
constexpr size_t MAX_OUTPUT = 4 << 20;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2)
    return 0;
  static const content_coding codings[] = {content_coding::gzip, content_coding::deflate,
                                           content_coding::br, content_coding::zstd};
  body_decoder decoder = decoder_new(codings[data[0] & 3]);
  CHECK(decoder != nullptr);
  size_t piece = 1 + data[1];
  size_t out_size = 1 + (data[0] >> 2) * 64;
  std::string_view body(reinterpret_cast<const char *>(data + 2), size - 2);
  fuzz_decode_in_pieces(*decoder, body, piece, out_size, MAX_OUTPUT);
  return 0;
}
