// Link conversion: rewriting the links of downloaded pages so that the local
// copy can be browsed, each link pointing at the local file of its target or
// at the target's complete URL.
#pragma once

#include <string>
#include <vector>

#include "html/html-url.h"

// Rewrites the links of every HTML page and style sheet the registry holds,
// in the order they were registered, and logs how many files were converted
// and how long it took.
void convert_all_links();
// Rewrites the links of file whose conversion is not LINK_KEEP (links in
// document order).  The new contents are written to a temporary file beside
// it, which replaces the file only once complete; a symbolic link or a file
// that is not regular is never converted, and with backupconverted a file
// whose backup fails is left as it was.
void convert_links(const std::string &file, std::vector<urlpos> &links);
// Forgets which files this run backed up, as at the start of a run.
void convert_reset();

// The file that holds file's page as its server sent it, to read its links
// from: with convertlinks and backupconverted, the ".orig" backup of a page
// this run did not write (an earlier run converted it); else file itself.
std::string server_text_file(const std::string &file);

// The name of local file target relative to the directory of local file
// page (both relative to the current directory); target itself when it is
// absolute.
std::string construct_relative(const std::string &page, const std::string &target);
// A local name made fit for an attribute value: "%" and "#" escaped, "?"
// too when the htmlextension setting is on (a browser would take it for a
// query), then HTML-quoted.
std::string local_quote_string(const std::string &name);
