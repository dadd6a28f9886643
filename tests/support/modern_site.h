// The fixture site of today's markup (tests/modern_site), shared by the
// mirror test and the browser test.
#pragma once

#include <string>

namespace modern_site {

// Where the fixture's files are in the source tree.
std::string source_dir();

// text with the first occurrence of from replaced by to; fails the test
// when there is none, so that an expectation never silently stops applying.
std::string replace_once(const std::string &text, const std::string &from, const std::string &to);

}  // namespace modern_site
