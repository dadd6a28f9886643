#include "url/registry.h"

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "core/text-arena.h"

namespace {

// One local file: the URL whose document it holds, and what kind of file
// it is.  A file stays once registered; only its URL is forgotten.
struct file_slot {
  text_ref key = 0;        // the file name
  text_ref url = 0;        // the URL its document came from; 0: none
  uint8_t document = 0;    // 0, or 1 + the document_kind it was registered as
  uint8_t downloaded = 0;  // the downloaded_file_t it was written as
};

// One URL and the file holding its document.
struct url_slot {
  text_ref key = 0;   // the URL
  text_ref file = 0;  // the file name, stored in the file table's arena
};

// The registry of the run, shared by every retrieval in it (link conversion
// reads it at the end): retrievals running at once must go through one lock.
// Kept here rather than passed because recursion, the dispatcher, the
// protocol loops and link conversion all reach it through this contract;
// registry_reset() empties it.  Every URL and file name is stored once in
// the arena, whichever tables name it: a crawl of many pages costs a few
// dozen bytes per page beyond its texts.
text_arena texts;
text_table<file_slot> files;
text_table<url_slot> urls;
std::vector<text_ref> documents_in_order;  // file names, in the order of registration
// The lock every public entry point holds while it reads or changes the
// tables above (the functions in this namespace run under it).  Readers
// share it: link conversion with several jobs looks up every link of every
// document at once, and one exclusive lock made each lookup wait in turn.
std::shared_mutex registry_lock;
using reading = std::shared_lock<std::shared_mutex>;
using writing = std::lock_guard<std::shared_mutex>;

std::string_view text(text_ref ref) { return text_arena_get(texts, ref); }

// The reference of a text the tables may already hold, else of a new copy.
text_ref url_ref(std::string_view url) {
  const url_slot *known = text_table_find(urls, texts, url);
  return known ? known->key : text_arena_add(texts, url);
}

file_slot &file_entry(std::string_view file) {
  if (file_slot *known = text_table_find(files, texts, file))
    return *known;
  return text_table_insert(files, texts, text_arena_add(texts, file));
}

// Two URLs name one document when one continues the other with "/",
// "/index.html", or, after a shared "/", with "index.html".
bool match_except_index(std::string_view a, std::string_view b) {
  size_t common = 0;
  while (common < a.size() && common < b.size() && a[common] == b[common])
    ++common;
  if (common == 0 || (common < a.size() && common < b.size()))
    return false;
  std::string_view longer = a.size() > b.size() ? a : b;
  std::string_view rest = longer.substr(common);
  if (rest == "/" || rest == "/index.html")
    return true;
  return longer[common - 1] == '/' && rest == "index.html";
}

void dissociate_urls_from_file(text_ref file) {
  std::vector<text_ref> gone;
  for (const url_slot &s : urls.slots)
    if (s.key != 0 && s.file == file)
      gone.push_back(s.key);
  for (text_ref url : gone)
    text_table_remove(urls, texts, text(url));
}

void register_document(const std::string &file, document_kind kind) {
  file_slot &entry = file_entry(file);
  if (entry.document != 0)
    return;
  entry.document = static_cast<uint8_t>(1 + static_cast<int>(kind));
  documents_in_order.push_back(entry.key);
}

const file_slot *find_file(std::string_view file) { return text_table_find(files, texts, file); }

// How the file was recorded as downloaded; none when it was not.
std::optional<downloaded_file_t> recorded_download(const std::string &file) {
  if (const file_slot *known = find_file(file); known && known->downloaded != DL_NOT_RECORDED)
    return static_cast<downloaded_file_t>(known->downloaded);
  return std::nullopt;
}

bool registered_as(std::string_view file, document_kind kind) {
  const file_slot *entry = find_file(file);
  return entry && entry->document == 1 + static_cast<int>(kind);
}

}  // namespace

void register_download(const std::string &url, const std::string &file) {
  writing hold(registry_lock);
  // Only the url table changes below: the file's slot stays where it is.
  file_slot &entry = file_entry(file);
  if (entry.url != 0 && text(entry.url) == url)
    return;
  bool keep_old = entry.url != 0 && match_except_index(url, text(entry.url)) && !text_table_find(urls, texts, url);
  if (entry.url != 0 && !keep_old)
    dissociate_urls_from_file(entry.key);
  text_ref key = url_ref(url);
  if (!keep_old)
    entry.url = key;
  text_table_insert(urls, texts, key).file = entry.key;
}

void register_redirection(const std::string &from, const std::string &to) {
  writing hold(registry_lock);
  // A retrieval that failed before registering its final URL has nothing
  // for the redirection to point at.
  const url_slot *target = text_table_find(urls, texts, to);
  if (!target || text_table_find(urls, texts, from))
    return;
  text_ref file = target->file;
  text_table_insert(urls, texts, text_arena_add(texts, from)).file = file;
}

void register_html(const std::string &, const std::string &file) {
  writing hold(registry_lock);
  register_document(file, document_kind::HTML);
}

void register_css(const std::string &, const std::string &file) {
  writing hold(registry_lock);
  register_document(file, document_kind::CSS);
}

void register_delete_file(const std::string &file) {
  writing hold(registry_lock);
  file_slot *entry = text_table_find(files, texts, file);
  if (!entry || entry->url == 0)
    return;
  entry->url = 0;
  dissociate_urls_from_file(entry->key);
}

downloaded_file_t downloaded_file(downloaded_file_t kind, const std::string &file) {
  {
    reading hold(registry_lock);
    if (std::optional<downloaded_file_t> recorded = recorded_download(file))
      return *recorded;
    if (kind == DL_CHECK)
      return DL_NOT_RECORDED;
  }
  writing hold(registry_lock);
  // Another job may have recorded it between the two locks.
  if (std::optional<downloaded_file_t> recorded = recorded_download(file))
    return *recorded;
  file_entry(file).downloaded = static_cast<uint8_t>(kind);
  return DL_NOT_RECORDED;
}

std::optional<std::string> registered_file_of_url(const std::string &url) {
  reading hold(registry_lock);
  const url_slot *entry = text_table_find(urls, texts, url);
  return entry ? std::optional<std::string>(text(entry->file)) : std::nullopt;
}

std::optional<std::string> registered_url_of_file(const std::string &file) {
  reading hold(registry_lock);
  const file_slot *entry = find_file(file);
  return entry && entry->url ? std::optional<std::string>(text(entry->url)) : std::nullopt;
}

int registered_html_p(const std::string &file) {
  reading hold(registry_lock);
  return registered_as(file, document_kind::HTML);
}

int registered_css_p(const std::string &file) {
  reading hold(registry_lock);
  return registered_as(file, document_kind::CSS);
}

std::vector<registered_document> downloaded_documents() {
  reading hold(registry_lock);
  std::vector<registered_document> out;
  out.reserve(documents_in_order.size());
  for (text_ref file : documents_in_order) {
    auto kind = static_cast<document_kind>(find_file(text(file))->document - 1);
    out.push_back(registered_document{std::string(text(file)), kind});
  }
  return out;
}

void registry_reset() {
  writing hold(registry_lock);
  text_table_clear(files);
  text_table_clear(urls);
  std::vector<text_ref>().swap(documents_in_order);
  text_arena_clear(texts);
}
