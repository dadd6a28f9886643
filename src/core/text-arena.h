// Texts kept for a whole run at the cost of their bytes: an append-only
// arena addressed by 32-bit references, and an open-addressing table whose
// slots name their key by such a reference, so that a text shared by two
// tables is stored once and no entry is a heap block of its own.
//
// The arena never frees a text before it is cleared: tables that drop an
// entry leave its bytes behind, which suits records that are almost never
// removed (the download registry).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/hash.h"

// A text of an arena; 0 is no text.
using text_ref = uint32_t;

// Texts one after another in blocks of ARENA_BLOCK bytes, each text its
// length (7 bits a byte, low bits first) and then its bytes.  A text longer
// than a block gets a block of its own.
struct text_arena {
  std::vector<std::unique_ptr<char[]>> blocks;  // the blocks; a reference names one by number
  std::size_t used = 0;                         // bytes taken in the last block
  std::size_t last_size = 0;                    // size of the last block
};

// Block size: texts are addressed as block number (16 bits) and offset (16 bits).
constexpr std::size_t ARENA_BLOCK = 65536;

// Stores a copy of text and gives its reference (never 0).  Past 4 GiB of
// texts the arena reports exhausted memory and exits, as any allocation does.
text_ref text_arena_add(text_arena &arena, std::string_view text);
// The text stored under ref (which must come from this arena).
std::string_view text_arena_get(const text_arena &arena, text_ref ref);
// Forgets every text.
void text_arena_clear(text_arena &arena);

// A hash of a text for tables sized in powers of two: every byte reaches
// every bit of the result.
uint64_t text_hash(std::string_view text);

// Slots of type S, each with a `key` member of type text_ref (0: empty);
// linear probing, sized as core/hash.h says.
template <class S>
struct text_table {
  std::vector<S> slots;   // empty until the first insertion
  std::size_t count = 0;  // occupied slots
};

namespace text_table_detail {

template <class S>
std::size_t home(const text_table<S> &t, std::string_view key) {
  return hash_slot(text_hash(key), t.slots.size());
}

template <class S>
std::size_t next(const text_table<S> &t, std::size_t i) {
  return i + 1 == t.slots.size() ? 0 : i + 1;
}

// The slot holding key, or the empty slot where its probe ends.
template <class S>
std::size_t probe(const text_table<S> &t, const text_arena &arena, std::string_view key) {
  std::size_t i = home(t, key);
  while (t.slots[i].key != 0 && text_arena_get(arena, t.slots[i].key) != key)
    i = next(t, i);
  return i;
}

template <class S>
void grow(text_table<S> &t, const text_arena &arena) {
  std::vector<S> old;
  old.swap(t.slots);
  t.slots.resize(hash_grown_size(old.size()));
  for (const S &s : old) {
    if (s.key == 0)
      continue;
    std::size_t i = home(t, text_arena_get(arena, s.key));
    while (t.slots[i].key != 0)
      i = next(t, i);
    t.slots[i] = s;
  }
}

}  // namespace text_table_detail

// The slot whose key is text, or nullptr; valid until the table next changes.
template <class S>
S *text_table_find(text_table<S> &t, const text_arena &arena, std::string_view text) {
  if (t.slots.empty())
    return nullptr;
  S &s = t.slots[text_table_detail::probe(t, arena, text)];
  return s.key != 0 ? &s : nullptr;
}

template <class S>
const S *text_table_find(const text_table<S> &t, const text_arena &arena, std::string_view text) {
  return text_table_find(const_cast<text_table<S> &>(t), arena, text);
}

// The slot for the text under key, made with the other members value-initialised
// when absent; valid until the table next changes.
template <class S>
S &text_table_insert(text_table<S> &t, const text_arena &arena, text_ref key) {
  if (hash_table_full(t.count, t.slots.size()))
    text_table_detail::grow(t, arena);
  S &s = t.slots[text_table_detail::probe(t, arena, text_arena_get(arena, key))];
  if (s.key == 0) {
    s = S{};
    s.key = key;
    ++t.count;
  }
  return s;
}

// Removes the slot whose key is text; the entries after it move back so that
// every probe still ends at the first empty slot.  True when one was removed.
template <class S>
bool text_table_remove(text_table<S> &t, const text_arena &arena, std::string_view text) {
  if (t.slots.empty())
    return false;
  std::size_t hole = text_table_detail::probe(t, arena, text);
  if (t.slots[hole].key == 0)
    return false;
  for (std::size_t i = text_table_detail::next(t, hole); t.slots[i].key != 0; i = text_table_detail::next(t, i)) {
    std::size_t want = text_table_detail::home(t, text_arena_get(arena, t.slots[i].key));
    // The entry may fill the hole unless its home lies cyclically in (hole, i].
    bool stays = hole <= i ? (hole < want && want <= i) : (hole < want || want <= i);
    if (stays)
      continue;
    t.slots[hole] = t.slots[i];
    hole = i;
  }
  t.slots[hole] = S{};
  --t.count;
  return true;
}

// Empties the table and gives back its slots.
template <class S>
void text_table_clear(text_table<S> &t) {
  std::vector<S>().swap(t.slots);
  t.count = 0;
}
