// Link conversion: rewriting the links of downloaded pages so that the local
// copy can be browsed, each link pointing at the local file of its target or
// at the target's complete URL.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/document.h"
#include "core/log.h"
#include "html/html-url.h"

// One registered page or style sheet to convert.
struct conversion_task {
  std::string file;     // its local file
  std::string url;      // the URL it was retrieved from
  document_kind kind;   // what it holds
};

// A document whose links were rewritten in memory, not yet written.
struct rewritten_document {
  std::string file;      // the document's local file
  std::string source;    // the file its text was read from: file, or its backup
  bool changed = false;  // some link was rewritten; text holds the new contents
  std::string text{};
  int relative = 0;      // links made relative to local files
  int complete = 0;      // links made complete URLs
  std::string read_error{};  // "<source>: <reason>\n" when the text could not be read
};

// The documents the registry holds, in the order they were registered,
// those still known by a URL.
std::vector<conversion_task> conversion_tasks();
// Reads the task's document (from the server's text, see server_text_file)
// and rewrites its links in memory.  Writes no file, so documents may be
// rewritten beside one another on several threads.
rewritten_document rewrite_document(const conversion_task &task);
// The messages of one document's conversion: logged as they come, or held
// so that documents converted beside one another are reported in their
// order.
struct conversion_messages {
  bool hold = false;
  std::vector<std::pair<log_options, std::string>> lines{};  // those held
};

// Puts the document's new text in place, through a temporary file beside
// it, and logs it, or returns the messages when hold is set.  With
// backupconverted, the server's text is first kept in the backup (a hard
// link, or a copy) unless it was read from there; the document is replaced
// in one step, so that it is never missing, and one whose backup is
// there but which is itself missing is put back.  A temporary file an
// earlier run left is removed.  Documents may be written beside one another
// on several threads, their messages held.
conversion_messages write_rewritten(const rewritten_document &page, bool hold);
// Logs the held messages of one document's conversion.
void log_conversion(const conversion_messages &messages);

// Converts every task (rewrite_document, then write_rewritten holding the
// messages), perhaps on other threads, and logs their messages in the order
// of the tasks.
using conversion_runner = void (*)(const std::vector<conversion_task> &tasks);
// Rewrites the links of every HTML page and style sheet the registry holds,
// in the order they were registered (by runner, else one after another on
// this thread), and logs how many files were converted and how long it took.
void convert_all_links(conversion_runner runner = nullptr);
// Rewrites the links of file whose conversion is not LINK_KEEP (links in
// document order).  The new contents are written to a temporary file beside
// it, which replaces the file only once complete; a symbolic link or a file
// that is not regular is never converted, and with backupconverted a file
// whose backup fails is left as it was.
void convert_links(const std::string &file, std::vector<urlpos> &links);
// The temporary file that holds file's new text until it takes file's
// place: hidden, in file's directory, ".tuvo-convert-" and 32 hex digits of
// a digest of file's name, the same in every run, so that the one a killed
// run left is found by the next and removed (never a document of the run
// that has the name, and never through a symbolic link).
std::string conversion_temporary_name(const std::string &file);
// Forgets which files this run backed up, as at the start of a run.
void convert_reset();

// The file that holds file's page as its server sent it, to read its links
// from: with convertlinks and backupconverted, the backup of a page this
// run did not write (an earlier run converted it): X.orig, or with
// htmlextension, for X.html, the X.orig of a page whose ".html" was added;
// else file itself.
std::string server_text_file(const std::string &file);

// The name of local file target relative to the directory of local file
// page (both relative to the current directory); target itself when it is
// absolute.
std::string construct_relative(const std::string &page, const std::string &target);
// A local name made fit for an attribute value: "%" and "#" escaped, "?"
// too (a browser would take it for a query) when the htmlextension setting
// is on or the name is a requisite's named for its query
// (requisite_query_name_p), then HTML-quoted.
std::string local_quote_string(const std::string &name);
