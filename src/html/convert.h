// Link conversion: rewriting the links of downloaded pages so that the local
// copy can be browsed, each link pointing at the local file of its target or
// at the target's complete URL.
#pragma once

#include <string>

// The name of local file target relative to the directory of local file
// page (both relative to the current directory); target itself when it is
// absolute.
std::string construct_relative(const std::string &page, const std::string &target);
// A local name made fit for an attribute value: "?" escaped when the
// htmlextension setting is on (a browser would take it for a query), then
// HTML-quoted.
std::string local_quote_string(const std::string &name);
