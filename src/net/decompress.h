// Content codings of a response body and a streaming decoder for them.  The
// decoder works in fixed memory whatever the body holds: it never buffers
// the decoded document, and its window is capped, so a body that decodes to
// far more than it weighs (a decompression bomb) costs disk, not memory.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

// The codings a body may arrive in.
enum class content_coding {
  identity,  // no coding: the body is the document
  gzip,      // gzip members (also "x-gzip")
  deflate,   // zlib stream, or a bare deflate stream as some servers send
  br,        // Brotli
  zstd,      // Zstandard frames, window at most MAX_ZSTD_WINDOW_LOG
  unknown,   // anything else
};

// The Accept-Encoding value that offers every coding the decoder reads.
inline constexpr const char *ACCEPTED_CODINGS = "gzip, deflate, br, zstd";

// Zstandard lets a frame ask for a window of gigabytes; HTTP's zstd coding
// limits it to 8 MiB, and a frame asking for more is refused as undecodable.
inline constexpr int MAX_ZSTD_WINDOW_LOG = 23;

// A body coded more times than this is refused rather than decoded: each
// stage costs a decoder's memory, and no server codes a body thrice.
inline constexpr size_t MAX_CONTENT_CODINGS = 3;

// The coding a Content-Encoding value names (token in any case, blanks
// around it ignored); identity for an empty value.
content_coding parse_content_encoding(std::string_view value);
// The codings a Content-Encoding list names (the values of all its header
// lines joined by commas), in the order they were applied, identity and
// empty elements left out; none when more than MAX_CONTENT_CODINGS remain.
std::optional<std::vector<content_coding>> parse_content_codings(std::string_view value);

// One body's decoding state; made by decoder_new, freed by its owner.
struct decoder_state;
struct decoder_state_free {
  void operator()(decoder_state *state) const;
};
using body_decoder = std::unique_ptr<decoder_state, decoder_state_free>;

// A decoder for coding (gzip, deflate, br or zstd); null for identity and
// unknown, or when the library could not get its memory.
body_decoder decoder_new(content_coding coding);
// A decoder that undoes the codings (in the order they were applied) from
// the last to the first; null for an empty list, for one holding identity or
// unknown, or when a library could not get its memory.
body_decoder decoder_new(const std::vector<content_coding> &codings);

enum class decode_status {
  progress,  // input taken and/or output made; call again while output fills up
  failed,    // the input is not a valid stream of the coding
};

// Decodes from input (advanced past what was taken) into out, at most
// out_size bytes; produced receives the count, also when the step failed
// (those bytes decoded before the fault was seen).  Call again with the rest of
// the input while the output came back full.  Input after the end of the
// coded stream is dropped, except a further gzip member or zstd frame.
decode_status decode_step(decoder_state &state, std::string_view &input, char *out,
                          size_t out_size, size_t &produced);

// True when the input so far ends exactly at the end of a complete coded
// stream: a body that stops anywhere else was cut or is corrupt.
bool decoder_finished(const decoder_state &state);
