#include "core/text-arena.h"

#include <algorithm>
#include <cstring>

#include "core/strings.h"

namespace {

constexpr std::size_t MAX_BLOCKS = 65536;
constexpr std::size_t MAX_LENGTH_BYTES = 10;

std::size_t put_length(char *out, std::size_t length) {
  std::size_t n = 0;
  do {
    unsigned char byte = length & 0x7F;
    length >>= 7;
    out[n++] = static_cast<char>(length ? byte | 0x80 : byte);
  } while (length);
  return n;
}

}  // namespace

text_ref text_arena_add(text_arena &arena, std::string_view text) {
  char length[MAX_LENGTH_BYTES];
  std::size_t header = put_length(length, text.size());
  std::size_t need = header + text.size();
  // Offset 0 of block 0 is never handed out, so that no reference is 0.
  if (arena.blocks.empty() || arena.used + need > arena.last_size) {
    if (arena.blocks.size() == MAX_BLOCKS)
      memfatal("text_arena_add");
    std::size_t start = arena.blocks.empty() ? 1 : 0;
    arena.last_size = std::max(ARENA_BLOCK, start + need);
    arena.blocks.push_back(std::make_unique_for_overwrite<char[]>(arena.last_size));
    arena.used = start;
  }
  // A text in a block of its own starts at offset 0, so the 16-bit offset holds.
  text_ref ref = static_cast<text_ref>(((arena.blocks.size() - 1) << 16) | arena.used);
  char *at = arena.blocks.back().get() + arena.used;
  std::memcpy(at, length, header);
  std::memcpy(at + header, text.data(), text.size());
  arena.used += need;
  return ref;
}

std::string_view text_arena_get(const text_arena &arena, text_ref ref) {
  const char *at = arena.blocks[ref >> 16].get() + (ref & 0xFFFF);
  std::size_t length = 0;
  for (int shift = 0;; shift += 7) {
    unsigned char byte = static_cast<unsigned char>(*at++);
    length |= static_cast<std::size_t>(byte & 0x7F) << shift;
    if (!(byte & 0x80))
      break;
  }
  return {at, length};
}

void text_arena_clear(text_arena &arena) {
  std::vector<std::unique_ptr<char[]>>().swap(arena.blocks);
  arena.used = arena.last_size = 0;
}

uint64_t text_hash(std::string_view text) {
  // FNV-1a, then a multiply-xorshift finish: FNV alone leaves the low bits,
  // which pick the slot, weakly mixed for texts that differ in one byte.
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : text)
    h = (h ^ c) * 0x100000001b3ULL;
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ULL;
  h ^= h >> 32;
  return h;
}
