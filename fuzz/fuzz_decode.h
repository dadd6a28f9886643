// For targets that feed a body decoder: the body in pieces, as the body
// copy feeds it, with the decoder's invariants checked at every step.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <string_view>

#include "net/decompress.h"

// Feeds body to decoder piece bytes at a time into an output of out_size
// (at most 4096), until it fails or has made max_output bytes: the decoder
// never writes past its output, never claims more input than it was given,
// and takes every piece whole unless its output filled up.
inline void fuzz_decode_in_pieces(decoder_state &decoder, std::string_view body, size_t piece, size_t out_size,
                                  size_t max_output) {
  static char out[4096];
  size_t total = 0;
  for (size_t at = 0; at < body.size() && total < max_output; at += piece) {
    std::string_view input = body.substr(at, piece);
    for (;;) {
      size_t before = input.size(), produced = 0;
      decode_status status = decode_step(decoder, input, out, out_size, produced);
      if (produced > out_size || input.size() > before)
        std::abort();
      total += produced;
      if (status == decode_status::failed)
        return;
      if (produced < out_size) {
        if (!input.empty())
          std::abort();
        break;
      }
      if (total >= max_output)
        break;
    }
  }
}
