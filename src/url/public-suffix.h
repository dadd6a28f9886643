// The public suffix list: the domains under which unrelated parties register
// names ("com", "co.uk", "github.io", "blogspot.com"), so that nothing set
// for one of them may reach all the names below it.  The list is the
// system's copy, read once.
#pragma once

#include <string>

// True when domain (any case, an optional leading and an optional final dot
// ignored) is a public suffix; a name under no listed suffix counts as one
// when it has a single label.  False for every domain when no list could be
// read.
bool public_suffix_p(const std::string &domain);
