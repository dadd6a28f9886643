// Texts, comma lists, string lists and sets, and number and time formatting.
//
// Allocation never fails visibly: this module installs a new-handler at
// start-up that reports "Not enough memory." at always level and exits 1.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <forward_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash.h"

// ---- Allocation -------------------------------------------------------------

// Reports exhaustion of memory in the call named `what` and exits with status 1.
[[noreturn]] void memfatal(const char *what);
// malloc that never returns null; the block is the caller's, freed with free().
void *xmalloc_real(std::size_t size);
// realloc that never returns null; a null block allocates a new one.
void *xrealloc_real(void *block, std::size_t size);
// strdup that never returns null; the copy is the caller's, freed with free().
char *xstrdup_real(const char *text);

// ---- Texts ------------------------------------------------------------------

// Copy of the characters from begin up to, not including, end.
std::string strdupdelim(const char *begin, const char *end);
// Copy with ASCII A-Z turned to lower case; other bytes unchanged.
std::string xstrdup_lower(std::string_view text);
// Number of occurrences of c in the text.
int count_char(std::string_view text, char c);
// 1 when prefix is a prefix of text (case-sensitive), else 0.
int frontcmp(std::string_view prefix, std::string_view text);
// The non-empty components of a "/"-separated path, as views into it.
std::vector<std::string_view> path_components(std::string_view path);
// Copy with & < > " and blank replaced by HTML entities.
std::string html_quote_string(std::string_view text);
// Copy fit for a terminal: control bytes other than tab, DEL and the UTF-8
// forms of U+0080 to U+009F written as "\xNN" for each byte.
std::string escape_controls(std::string_view text);
// Appends the UTF-8 of code_point to out; 0, a surrogate or a number past
// U+10FFFF, which no document may carry as a character, as U+FFFD.
void append_utf8(std::string &out, uint32_t code_point);

// ---- Comma lists and string vectors ------------------------------------------

// An empty vector stands for "none".
using string_vector = std::vector<std::string>;

// Items of a comma list; blanks after each comma are skipped, nothing else is
// trimmed; null or empty text gives none.
string_vector sepstring(const char *text);
// first followed by the items of second.
string_vector merge_vecs(string_vector first, string_vector second);
// Empties the vector (it becomes none).
void free_vec(string_vector &vec);

// ---- String lists -----------------------------------------------------------

// A singly linked list of owned texts; the empty list is "none".
using slist = std::forward_list<std::string>;

// Adds a copy of text at the end (walks the list).
void slist_append(slist &list, const std::string &text);
// Adds a copy of text at the front.
void slist_prepend(slist &list, const std::string &text);
// Reverses the list in place.
void slist_nreverse(slist &list);
// 1 when some item equals text exactly.
int slist_contains(const slist &list, const std::string &text);
// Empties the list.
void slist_free(slist &list);

// ---- String sets ------------------------------------------------------------

// The first 128 bits of a text's SHA-256 digest.
struct text_digest {
  uint64_t high = 0;
  uint64_t low = 0;
};

// A set of texts that answers "seen before?" in 16 bytes a text, however
// long: each text is kept as its digest only.  Two texts share one with a
// chance (about n*n / 2^129 for n texts) far below that of a memory fault,
// and a cryptographic digest gives a hostile page no way to aim a link at
// another's place in the set; so the answer is as good as an exact one.
// Open addressing sized as core/hash.h says; an all-zero slot is empty.
struct string_set {
  std::vector<text_digest> slots;  // empty until the first addition
  std::size_t count = 0;           // texts in the set
};

// A new, empty set sized for `items` texts.
string_set make_string_set(std::size_t items);
// The digest a set keeps for text: worked out once, it can be looked up and
// added without hashing the text again, and outside any lock on the set.
text_digest string_set_key(std::string_view text);
// Adds text (or the text whose key is given) unless present.
void string_set_add(string_set &set, std::string_view text);
void string_set_add(string_set &set, const text_digest &key);
// 1 when text (or the text whose key is given) is in the set.
int string_set_contains(const string_set &set, std::string_view text);
int string_set_contains(const string_set &set, const text_digest &key);
// Number of texts in the set.
std::size_t string_set_count(const string_set &set);
// Removes every text; the set must not be used again.
void string_set_free(string_set &set);
// Removes every text; the set stays usable.
void free_keys_and_values(string_set &set);

// Removes every key and value of a table; the table stays usable.
template <class K, class V>
void free_keys_and_values(hash_table<K, V> &table) {
  hash_table_clear(table);
}

// ---- Numbers and times ------------------------------------------------------

// Room number_to_string needs for any 64-bit number, NUL included.
constexpr std::size_t NUMBER_BUFFER_SIZE = 21;

// Writes the decimal form of number (leading "-" for negatives) into buffer,
// which holds at least NUMBER_BUFFER_SIZE bytes; returns the terminating NUL.
char *number_to_string(char *buffer, int64_t number);
// Number of characters number_to_string writes, "-" included.
int numdigit(int64_t number);
// Decimal form with "," between groups of three digits: 1234567 -> "1,234,567".
std::string legible(int64_t number);
// The same for an unsigned 64-bit number.
std::string legible_very_long(uint64_t number);
// Current local time as "HH:MM:SS" (empty when the clock fails); also stores
// the current time in *place when place is not null.
std::string time_str(time_t *place);
// Current local time as "YYYY-MM-DD HH:MM:SS"; place as for time_str.
std::string datetime_str(time_t *place);
