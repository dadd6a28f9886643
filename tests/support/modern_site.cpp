/*
 * Finds the fixture site under the source directory fixed at build time, and edits fixture text by
 * one checked replacement that fails the test when the text is absent.
 */
#include "modern_site.h"

#include <gtest/gtest.h>

namespace modern_site {

std::string source_dir() { return std::string(TUVO_SOURCE_DIR) + "/tests/modern_site"; }

std::string replace_once(const std::string &text, const std::string &from, const std::string &to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "\"" << from << "\" is not in the fixture";
  if (at == std::string::npos)
    return text;
  return text.substr(0, at) + to + text.substr(at + from.size());
}

}  // namespace modern_site
