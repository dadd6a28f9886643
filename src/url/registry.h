// The download registry: which URL went to which local file, which files
// hold HTML pages or style sheets, and how each file was written, for the
// whole run.
#pragma once

#include <optional>
#include <string>
#include <vector>

// How a local file was written.
enum downloaded_file_t {
  DL_NOT_RECORDED = 0,      // no kind recorded for the file
  DL_NORMAL = 1,            // written under the name the URL gave
  DL_HTML_SUFFIX_ADDED = 2, // written with ".html" appended
  DL_CHECK = 3,             // query only: give the recorded kind
};

// The documents whose links are read and converted.
enum class document_kind {
  HTML,  // an HTML page
  CSS,   // a style sheet
};

// One file registered as HTML or CSS.
struct registered_document {
  std::string file;    // the local file
  document_kind kind;  // what it holds
};

// Records that the document of url was saved in file.
void register_download(const std::string &url, const std::string &file);
// Records that from redirected to to; nothing when to was never registered.
void register_redirection(const std::string &from, const std::string &to);
// Records that file holds HTML, unless a kind is recorded for it already.
void register_html(const std::string &url, const std::string &file);
// Records that file holds a style sheet, unless a kind is recorded for it already.
void register_css(const std::string &url, const std::string &file);
// Forgets the URLs of a file that was deleted.
void register_delete_file(const std::string &file);
// With DL_CHECK, the recorded kind of file; otherwise records kind unless one
// is recorded already, and gives the earlier kind (DL_NOT_RECORDED if none).
downloaded_file_t downloaded_file(downloaded_file_t kind, const std::string &file);

// The local file holding url's document, or none.
std::optional<std::string> registered_file_of_url(const std::string &url);
// The URL whose document file holds, or none.
std::optional<std::string> registered_url_of_file(const std::string &file);
// 1 when file was registered as HTML.
int registered_html_p(const std::string &file);
// 1 when file was registered as a style sheet.
int registered_css_p(const std::string &file);
// The files registered as HTML or CSS, in the order of their first registration.
std::vector<registered_document> downloaded_documents();
// Forgets everything registered, as at the start of a run.
void registry_reset();
