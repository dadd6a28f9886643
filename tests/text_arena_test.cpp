#include "core/text-arena.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

struct entry {
  text_ref key = 0;
  int value = 0;
};

// Texts of every length class the arena encodes differently: empty, one
// length byte, two, three, and longer than a whole block.
TEST(TextArena, EveryTextComesBackUnderItsReference) {
  const std::vector<std::size_t> sizes = {0, 1, 127, 128, 16383, 16384, 65534, 65535, 65536, 200000, 3};
  text_arena arena;
  std::vector<std::pair<text_ref, std::string>> stored;
  for (int round = 0; round < 40; ++round) {
    for (std::size_t size : sizes) {
      std::string text(size, static_cast<char>('a' + (round + size) % 26));
      if (!text.empty())
        text.back() = static_cast<char>(round);
      text_ref ref = text_arena_add(arena, text);
      ASSERT_NE(ref, 0u);
      stored.emplace_back(ref, text);
    }
  }
  for (const auto &[ref, text] : stored)
    ASSERT_EQ(text_arena_get(arena, ref), text) << "size " << text.size();
}

// A table checked against std::map through inserts and removals in random
// order, in a table small enough that probes wrap around its end, and with
// keys that share long prefixes as URLs do.
TEST(TextTable, AgreesWithAMapThroughInsertsAndRemovals) {
  text_arena arena;
  text_table<entry> table;
  std::map<std::string, int> model;
  std::mt19937 random(11);
  for (int step = 0; step < 20000; ++step) {
    std::string key = "http://example.test/dir/page" + std::to_string(random() % 3000) + ".html";
    if (random() % 3 == 0) {
      EXPECT_EQ(text_table_remove(table, arena, key), model.erase(key) == 1) << key;
      continue;
    }
    entry *found = text_table_find(table, arena, key);
    ASSERT_EQ(found != nullptr, model.count(key) == 1) << key;
    if (!found)
      found = &text_table_insert(table, arena, text_arena_add(arena, key));
    found->value = step;
    model[key] = step;
  }
  ASSERT_EQ(table.count, model.size());
  for (int i = 0; i < 3000; ++i) {
    std::string key = "http://example.test/dir/page" + std::to_string(i) + ".html";
    const entry *found = text_table_find(table, arena, key);
    auto expected = model.find(key);
    ASSERT_EQ(found != nullptr, expected != model.end()) << key;
    if (found) {
      EXPECT_EQ(found->value, expected->second) << key;
    }
  }
}

TEST(TextTable, ClearedTableAndArenaStartAfresh) {
  text_arena arena;
  text_table<entry> table;
  text_table_insert(table, arena, text_arena_add(arena, "a")).value = 1;
  text_table_clear(table);
  text_arena_clear(arena);
  EXPECT_EQ(text_table_find(table, arena, "a"), nullptr);
  EXPECT_FALSE(text_table_remove(table, arena, "a"));
  text_ref b = text_arena_add(arena, "b");
  text_table_insert(table, arena, b).value = 2;
  ASSERT_NE(text_table_find(table, arena, "b"), nullptr);
  EXPECT_EQ(text_table_find(table, arena, "b")->value, 2);
  EXPECT_EQ(text_arena_get(arena, b), "b");
}

}  // namespace
