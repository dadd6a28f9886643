/*
 * Builds compressed test bodies with the zlib, Brotli and Zstandard encoders. Each streaming
 * helper feeds the data, then `zeros` zero bytes taken 1 MiB at a time from one zeroed buffer, so
 * zero_bomb's decoded size never has to fit in memory. The one-shot functions call the same
 * helpers without zeros. gunzip_prefix decodes what it can of a possibly cut gzip member.
 */
#include "codings.h"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <stdexcept>
#include <vector>

namespace codings {

namespace {

// 1 MiB per zero piece bounds a bomb's memory whatever its count.
constexpr size_t PIECE = 1 << 20;

// Streams `zeros` zero bytes after data through a zlib deflater of the given
// window bits (31 gzip, 15 zlib, -15 bare).
std::string deflate_stream(std::string_view data, int window_bits, size_t zeros = 0) {
  z_stream z{};
  // Window bits pick the wrapper: 31 gzip, 15 zlib, -15 none.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out;
  std::vector<char> piece(PIECE, 0);
  std::vector<unsigned char> buffer(PIECE);
  auto feed = [&](const char *bytes, size_t size, int flush) {
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes));
    z.avail_in = static_cast<uInt>(size);
    // A completely filled output buffer means more may follow, so deflate is called again until
    // room is left; under Z_FINISH that marks the stream's end.
    do {
      z.next_out = buffer.data();
      z.avail_out = static_cast<uInt>(buffer.size());
      deflate(&z, flush);
      out.append(reinterpret_cast<char *>(buffer.data()), buffer.size() - z.avail_out);
    } while (z.avail_out == 0);
  };
  feed(data.data(), data.size(), Z_NO_FLUSH);
  // For 2.5 MiB of zeros: pieces of 1, 1 and 0.5 MiB, leaving left at 0.
  for (size_t left = zeros; left > 0; left -= std::min(left, PIECE))
    feed(piece.data(), std::min(left, PIECE), Z_NO_FLUSH);
  feed(nullptr, 0, Z_FINISH);
  deflateEnd(&z);
  return out;
}

std::string brotli_stream(std::string_view data, size_t zeros = 0) {
  BrotliEncoderState *s = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  BrotliEncoderSetParameter(s, BROTLI_PARAM_QUALITY, 5);
  std::string out;
  std::vector<char> piece(PIECE, 0);
  auto feed = [&](const char *bytes, size_t size, BrotliEncoderOperation op) {
    size_t avail_in = size;
    const uint8_t *next_in = reinterpret_cast<const uint8_t *>(bytes);
    // Repeats until input is consumed and no output is pending, and under FINISH until the stream
    // is complete.
    do {
      // No output buffer: the encoder keeps output internally for BrotliEncoderTakeOutput.
      size_t avail_out = 0;
      if (!BrotliEncoderCompressStream(s, op, &avail_in, &next_in, &avail_out, nullptr, nullptr))
        throw std::runtime_error("brotli");
      size_t size_out = 0;
      const uint8_t *made = BrotliEncoderTakeOutput(s, &size_out);
      out.append(reinterpret_cast<const char *>(made), size_out);
    } while (avail_in > 0 || BrotliEncoderHasMoreOutput(s) ||
             (op == BROTLI_OPERATION_FINISH && !BrotliEncoderIsFinished(s)));
  };
  feed(data.data(), data.size(), BROTLI_OPERATION_PROCESS);
  for (size_t left = zeros; left > 0; left -= std::min(left, PIECE))
    feed(piece.data(), std::min(left, PIECE), BROTLI_OPERATION_PROCESS);
  feed(nullptr, 0, BROTLI_OPERATION_FINISH);
  BrotliEncoderDestroyInstance(s);
  return out;
}

std::string zstd_stream(std::string_view data, int window_log, size_t zeros = 0) {
  ZSTD_CCtx *c = ZSTD_createCCtx();
  if (window_log)
    ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, window_log);
  std::string out;
  std::vector<char> piece(PIECE, 0), buffer(ZSTD_CStreamOutSize());
  auto feed = [&](const char *bytes, size_t size, ZSTD_EndDirective end) {
    ZSTD_inBuffer in{bytes, size, 0};
    size_t remaining;
    do {
      ZSTD_outBuffer o{buffer.data(), buffer.size(), 0};
      // remaining counts bytes still to flush; under ZSTD_e_end the frame is done only at 0.
      remaining = ZSTD_compressStream2(c, &o, &in, end);
      if (ZSTD_isError(remaining))
        throw std::runtime_error("zstd");
      out.append(buffer.data(), o.pos);
    } while (in.pos < in.size || (end == ZSTD_e_end && remaining != 0));
  };
  feed(data.data(), data.size(), ZSTD_e_continue);
  for (size_t left = zeros; left > 0; left -= std::min(left, PIECE))
    feed(piece.data(), std::min(left, PIECE), ZSTD_e_continue);
  feed(nullptr, 0, ZSTD_e_end);
  ZSTD_freeCCtx(c);
  return out;
}

}  // namespace

std::string gzip(std::string_view data) { return deflate_stream(data, 15 + 16); }
std::string zlib(std::string_view data) { return deflate_stream(data, 15); }
std::string raw_deflate(std::string_view data) { return deflate_stream(data, -15); }
std::string brotli(std::string_view data) { return brotli_stream(data); }
std::string zstd(std::string_view data, int window_log) { return zstd_stream(data, window_log); }

std::string zero_bomb(const std::string &coding, size_t count, int zstd_window_log) {
  if (coding == "gzip")
    return deflate_stream({}, 15 + 16, count);
  if (coding == "br")
    return brotli_stream({}, count);
  if (coding == "zstd")
    return zstd_stream({}, zstd_window_log, count);
  // Other names, "deflate" among them, throw with the name as message.
  throw std::invalid_argument(coding);
}

std::string gunzip_prefix(std::string_view coded) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK)
    throw std::runtime_error("inflateInit2");
  std::string out;
  char buffer[16384];
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(coded.data()));
  z.avail_in = static_cast<uInt>(coded.size());
  int rc = Z_OK;
  do {
    z.next_out = reinterpret_cast<Bytef *>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  } while (rc == Z_OK && z.avail_out == 0);
  inflateEnd(&z);
  return out;
}

std::string sample_text(size_t size) {
  std::string text;
  for (size_t line = 0; text.size() < size; ++line)
    text += "line " + std::to_string(line) + " of the sample, " + std::to_string(line * line % 977) + "\n";
  // Cuts the last line to exactly size bytes.
  text.resize(size);
  return text;
}

}  // namespace codings
