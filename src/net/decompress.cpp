#include "net/decompress.h"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>

#include "core/ascii.h"

struct decoder_state {
  content_coding coding = content_coding::identity;
  z_stream z{};                        // gzip and deflate
  bool z_ready = false;                // inflateInit2 has run
  BrotliDecoderState *br = nullptr;
  ZSTD_DCtx *zstd = nullptr;
  bool ended = false;                  // the current member, frame or stream is complete
  bool dropping = false;               // past the end of the coded stream: input is ignored
  // deflate: the first two bytes, which tell a zlib wrapper from a bare stream.
  unsigned char head[2] = {0, 0};
  size_t head_len = 0;                 // bytes of head gathered
  size_t head_fed = 0;                 // bytes of head handed to zlib
  // Of a list of codings: this stage undoes the last one applied and hands
  // what it makes to `inner` through `between`, which `inner` has taken up
  // to between_start of between_end bytes.
  body_decoder inner;
  std::unique_ptr<char[]> between;
  size_t between_start = 0;
  size_t between_end = 0;
  bool between_filled = false;  // the last pass filled `between`: the library may hold more
  bool inner_filled = false;    // the inner stages filled the last output: they may hold more
};

namespace {

constexpr int GZIP_WINDOW_BITS = 15 + 16;
constexpr size_t BETWEEN_STAGES_SIZE = 16384;
constexpr int ZLIB_WINDOW_BITS = 15;
constexpr int RAW_DEFLATE_WINDOW_BITS = -15;
constexpr unsigned char GZIP_MAGIC = 0x1f;
constexpr unsigned char ZSTD_FRAME_MAGIC = 0x28;         // first byte of 0xFD2FB528, little-endian
constexpr unsigned char ZSTD_SKIPPABLE_MAGIC_HIGH = 0x50;  // 0x184D2A50..5F: first byte's high nibble

// A zlib wrapper: compression method 8 and a header checksum that divides by 31.
bool zlib_header(const unsigned char head[2]) {
  return (head[0] & 0x0f) == 8 && ((head[0] << 8) | head[1]) % 31 == 0;
}

// Whether the byte after a finished member or frame starts another one.
bool starts_another(const decoder_state &state, unsigned char first) {
  if (state.coding == content_coding::gzip)
    return first == GZIP_MAGIC;
  if (state.coding == content_coding::zstd)
    return first == ZSTD_FRAME_MAGIC || (first & 0xf0) == ZSTD_SKIPPABLE_MAGIC_HIGH;
  return false;
}

bool zlib_pass(decoder_state &state, std::string_view &input, char *out, size_t out_size,
               size_t &produced) {
  z_stream &z = state.z;
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = reinterpret_cast<Bytef *>(out + produced);
  z.avail_out = static_cast<uInt>(out_size - produced);
  int rc = inflate(&z, Z_NO_FLUSH);
  input.remove_prefix(input.size() - z.avail_in);
  produced = out_size - z.avail_out;
  if (rc == Z_STREAM_END)
    state.ended = true;
  return rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR;
}

// deflate: gathers the two bytes that choose the wrapper, then hands them to
// zlib before the rest.  False on an error.
bool deflate_pass(decoder_state &state, std::string_view &input, char *out, size_t out_size,
                  size_t &produced) {
  while (state.head_len < 2 && !input.empty()) {
    state.head[state.head_len++] = static_cast<unsigned char>(input.front());
    input.remove_prefix(1);
  }
  if (state.head_len < 2)
    return true;
  if (!state.z_ready) {
    int bits = zlib_header(state.head) ? ZLIB_WINDOW_BITS : RAW_DEFLATE_WINDOW_BITS;
    if (inflateInit2(&state.z, bits) != Z_OK)
      return false;
    state.z_ready = true;
  }
  if (state.head_fed < 2) {
    std::string_view head(reinterpret_cast<const char *>(state.head) + state.head_fed, 2 - state.head_fed);
    if (!zlib_pass(state, head, out, out_size, produced))
      return false;
    state.head_fed = 2 - head.size();
    if (state.head_fed < 2 || state.ended)
      return true;
  }
  return zlib_pass(state, input, out, out_size, produced);
}

bool brotli_pass(decoder_state &state, std::string_view &input, char *out, size_t out_size,
                 size_t &produced) {
  size_t avail_in = input.size();
  const uint8_t *next_in = reinterpret_cast<const uint8_t *>(input.data());
  size_t avail_out = out_size - produced;
  uint8_t *next_out = reinterpret_cast<uint8_t *>(out + produced);
  BrotliDecoderResult rc =
      BrotliDecoderDecompressStream(state.br, &avail_in, &next_in, &avail_out, &next_out, nullptr);
  input.remove_prefix(input.size() - avail_in);
  produced = out_size - avail_out;
  if (rc == BROTLI_DECODER_RESULT_SUCCESS)
    state.ended = true;
  return rc != BROTLI_DECODER_RESULT_ERROR;
}

bool zstd_pass(decoder_state &state, std::string_view &input, char *out, size_t out_size,
               size_t &produced) {
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  ZSTD_outBuffer outb{out, out_size, produced};
  size_t rc = ZSTD_decompressStream(state.zstd, &outb, &in);
  bool moved = in.pos > 0 || outb.pos > produced;
  input.remove_prefix(in.pos);
  produced = outb.pos;
  if (ZSTD_isError(rc))
    return false;
  // A call that moves nothing after a frame has ended already looks ahead
  // to the next frame; only one that did work says where the stream stands.
  if (moved)
    state.ended = rc == 0;
  return true;
}

// One round of the coding's library, with the handling of what follows the
// end of a member or frame.  False when the input does not decode.
bool decode_pass(decoder_state &state, std::string_view &input, char *out, size_t out_size,
                 size_t &produced) {
  if (state.ended && !input.empty()) {
    if (!starts_another(state, static_cast<unsigned char>(input.front())))
      state.dropping = true;
    else if (state.coding == content_coding::gzip && inflateReset(&state.z) != Z_OK)
      return false;
    state.ended = state.dropping;
  }
  if (state.dropping) {
    input = {};
    return true;
  }
  switch (state.coding) {
    case content_coding::gzip:
      return zlib_pass(state, input, out, out_size, produced);
    case content_coding::deflate:
      return deflate_pass(state, input, out, out_size, produced);
    case content_coding::br:
      return brotli_pass(state, input, out, out_size, produced);
    case content_coding::zstd:
      return zstd_pass(state, input, out, out_size, produced);
    default:
      return false;
  }
}

// decode_step for one stage alone.
decode_status stage_step(decoder_state &state, std::string_view &input, char *out, size_t out_size,
                         size_t &produced) {
  produced = 0;
  for (;;) {
    size_t input_before = input.size(), produced_before = produced;
    if (!decode_pass(state, input, out, out_size, produced))
      return decode_status::failed;
    if (produced == out_size || input.empty())
      return decode_status::progress;
    // Room left and input left, yet nothing moved: the library is stuck on
    // this input, which only a broken stream does.
    if (input.size() == input_before && produced == produced_before)
      return decode_status::failed;
  }
}

// decode_step for a stage with inner stages: what this stage makes goes
// through the inner ones before it reaches out, a buffer at a time.
decode_status chain_step(decoder_state &outer, std::string_view &input, char *out, size_t out_size,
                         size_t &produced) {
  produced = 0;
  for (;;) {
    if (outer.between_start < outer.between_end || outer.inner_filled) {
      std::string_view pending(outer.between.get() + outer.between_start, outer.between_end - outer.between_start);
      size_t room = out_size - produced, made = 0;
      decode_status status = decode_step(*outer.inner, pending, out + produced, room, made);
      produced += made;
      outer.between_start = outer.between_end - pending.size();
      outer.inner_filled = made == room;
      if (status == decode_status::failed)
        return status;
      if (produced == out_size)
        return decode_status::progress;
    }
    if (input.empty() && !outer.between_filled)
      return decode_status::progress;
    size_t made = 0;
    if (stage_step(outer, input, outer.between.get(), BETWEEN_STAGES_SIZE, made) == decode_status::failed)
      return decode_status::failed;
    outer.between_start = 0;
    outer.between_end = made;
    outer.between_filled = made == BETWEEN_STAGES_SIZE;
    if (made == 0)
      return decode_status::progress;
  }
}

}  // namespace

content_coding parse_content_encoding(std::string_view value) {
  std::string_view token = trim_trailing(value.substr(skip_class(value, 0, c_isblank)), c_isblank);
  if (token.empty() || c_strcaseeq(token, "identity"))
    return content_coding::identity;
  if (c_strcaseeq(token, "gzip") || c_strcaseeq(token, "x-gzip"))
    return content_coding::gzip;
  if (c_strcaseeq(token, "deflate"))
    return content_coding::deflate;
  if (c_strcaseeq(token, "br"))
    return content_coding::br;
  if (c_strcaseeq(token, "zstd"))
    return content_coding::zstd;
  return content_coding::unknown;
}

std::optional<std::vector<content_coding>> parse_content_codings(std::string_view value) {
  std::vector<content_coding> codings;
  for (size_t start = 0; start <= value.size();) {
    size_t comma = value.find(',', start);
    if (comma == std::string_view::npos)
      comma = value.size();
    content_coding coding = parse_content_encoding(value.substr(start, comma - start));
    if (coding != content_coding::identity) {
      if (codings.size() == MAX_CONTENT_CODINGS)
        return std::nullopt;
      codings.push_back(coding);
    }
    start = comma + 1;
  }
  return codings;
}

void decoder_state_free::operator()(decoder_state *state) const {
  if (state->z_ready)
    inflateEnd(&state->z);
  if (state->br)
    BrotliDecoderDestroyInstance(state->br);
  if (state->zstd)
    ZSTD_freeDCtx(state->zstd);
  delete state;
}

body_decoder decoder_new(content_coding coding) {
  body_decoder state(new decoder_state());
  state->coding = coding;
  switch (coding) {
    case content_coding::gzip:
      if (inflateInit2(&state->z, GZIP_WINDOW_BITS) != Z_OK)
        return nullptr;
      state->z_ready = true;
      return state;
    case content_coding::deflate:
      return state;
    case content_coding::br:
      state->br = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
      return state->br ? std::move(state) : nullptr;
    case content_coding::zstd:
      state->zstd = ZSTD_createDCtx();
      if (!state->zstd || ZSTD_isError(ZSTD_DCtx_setParameter(state->zstd, ZSTD_d_windowLogMax,
                                                               MAX_ZSTD_WINDOW_LOG)))
        return nullptr;
      return state;
    default:
      return nullptr;
  }
}

body_decoder decoder_new(const std::vector<content_coding> &codings) {
  body_decoder chain;
  for (content_coding coding : codings) {
    body_decoder stage = decoder_new(coding);
    if (!stage)
      return nullptr;
    if (chain) {
      stage->inner = std::move(chain);
      stage->between = std::make_unique<char[]>(BETWEEN_STAGES_SIZE);
    }
    chain = std::move(stage);
  }
  return chain;
}

decode_status decode_step(decoder_state &state, std::string_view &input, char *out, size_t out_size,
                          size_t &produced) {
  return state.inner ? chain_step(state, input, out, out_size, produced)
                     : stage_step(state, input, out, out_size, produced);
}

bool decoder_finished(const decoder_state &state) {
  if (!state.inner)
    return state.ended;
  return state.ended && state.between_start == state.between_end && !state.between_filled &&
         !state.inner_filled && decoder_finished(*state.inner);
}
