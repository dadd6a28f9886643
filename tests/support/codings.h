// Compressed fixtures for the tests of coded bodies, made with the encoders
// of the same libraries the program decodes with.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace codings {

// data in one gzip member.
std::string gzip(std::string_view data);
// data as a zlib stream (deflate with its wrapper, as HTTP's "deflate" means).
std::string zlib(std::string_view data);
// data as a bare deflate stream, as some servers send "deflate".
std::string raw_deflate(std::string_view data);
// data as one Brotli stream.
std::string brotli(std::string_view data);
// data as one Zstandard frame; window_log 0 lets the encoder choose, else the
// frame declares a window of 2^window_log bytes.
std::string zstd(std::string_view data, int window_log = 0);

// `count` zero bytes in the named coding ("gzip", "br" or "zstd", the last
// with the given window), made in pieces so the zeros are never held whole.
std::string zero_bomb(const std::string &coding, size_t count, int zstd_window_log = 0);

// What a decoder can make of the start of a gzip member: the decoded bytes
// of a body cut after coded.size() bytes.
std::string gunzip_prefix(std::string_view coded);

// Text that compresses well yet is not one repeated byte: numbered lines.
std::string sample_text(size_t size);

}  // namespace codings
