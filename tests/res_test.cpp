/*
 * Tests the robots.txt support. res_parse turns the text into a robot_specs whose rules keep a
 * path without its leading slash and an allowed flag. res_match_path decides a path, also given
 * without its leading slash, against those rules. A registry keyed by scheme, host and port stores
 * the parsed specs for each site. The table rows cover how records are chosen between "*" and the
 * token "tuvo", how percent escapes compare and how malformed lines are skipped. Other cases check
 * the bounds on line length and rule count, replacement and removal in the registry, reset, and an
 * unreadable file.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/options.h"
#include "html/res.h"

namespace {

// One robots.txt text, one path and the expected decision.
struct MatchRow {
  const char *name;
  const char *robots;
  const char *path;
  // 1 when the path may be fetched, 0 when it is refused.
  int allowed;
};

// Matching compares characters as a plain prefix, not whole path segments: "/private" refuses
// "privateer.html". Escapes in a rule compare as decoded bytes, except %2F, which matches only an
// escaped slash. Rules apply in file order, and the first match decides. A record naming "tuvo",
// in any letter case, replaces the "*" record entirely, but "tuvo/1.0" is not that token. Text
// with no applicable rule allows everything.
TEST(RobotsTest, RulesDecideLikeTheSiteMeantThem) {
  const MatchRow rows[] = {
      {"prefix of a directory", "User-agent: *\nDisallow: /private\n", "private/a.html", 0},
      {"plain character prefix", "User-agent: *\nDisallow: /private\n", "privateer.html", 0},
      {"rule longer than the path", "User-agent: *\nDisallow: /private/\n", "private", 1},
      {"root refuses all", "User-agent: *\nDisallow: /\n", "anything", 0},
      {"root refuses the empty path", "User-agent: *\nDisallow: /\n", "", 0},
      {"empty disallow allows all", "User-agent: *\nDisallow:\n", "anything", 1},
      {"escape in rule matches decoded path", "User-agent: *\nDisallow: /a%7Eb\n", "a%7Eb", 0},
      {"escape in rule matches plain byte", "User-agent: *\nDisallow: /a%7eb\n", "a~b", 0},
      {"escaped slash only matches itself", "User-agent: *\nDisallow: /a%2Fb\n", "a/b", 1},
      {"escaped slash matches escaped slash", "User-agent: *\nDisallow: /a%2Fb\n", "a%2Fb", 0},
      {"lone percent compared as is", "User-agent: *\nDisallow: /a%\n", "a%", 0},
      {"first matching rule wins", "User-agent: *\nAllow: /a/b\nDisallow: /a\n", "a/b/c", 1},
      {"first rule refuses before a later allow", "User-agent: *\nDisallow: /a\nAllow: /a/b\n", "a/b", 0},
      {"own record replaces the star record", "User-agent: *\nDisallow: /a\n\nUser-agent: tuvo\nDisallow: /b\n",
       "a", 1},
      {"own record refuses its paths", "User-agent: *\nDisallow: /a\n\nUser-agent: tuvo\nDisallow: /b\n", "b", 0},
      {"own token ignoring case", "User-agent: TUVO\nDisallow: /b\n", "b", 0},
      {"token with a version does not match", "User-agent: tuvo/1.0\nDisallow: /b\n", "b", 1},
      {"second agent line of a record applies", "User-agent: foo\nUser-agent: tuvo\nDisallow: /x\n", "x", 0},
      {"agent line after rules starts a record", "User-agent: *\nDisallow: /x\nUser-agent: foo\nDisallow: /y\n",
       "y", 1},
      {"other agent's record ignored", "User-agent: foo\nDisallow: /\n", "a", 1},
      {"rules before any agent line ignored", "Disallow: /\nUser-agent: *\nDisallow: /z\n", "a", 1},
      {"comment after whitespace is not the path", "User-agent: *\nDisallow: /c #/\n", "cx", 0},
      {"hash inside a path is the path", "User-agent: *\nDisallow: /a#b\n", "a", 1},
      {"field names ignore case", "USER-AGENT: *\nDISALLOW: /d\n", "d", 0},
      {"line without colon is malformed", "User-agent: *\nDisallow /\n", "a", 1},
      {"CRLF line ends", "User-agent: *\r\nDisallow: /e\r\n", "e", 0},
      {"last line without line feed", "User-agent: *\nDisallow: /f", "f", 0},
      {"spaces around the colon", "User-agent :  *\nDisallow  : /g\n", "g", 0},
      {"indented lines", "  User-agent: *\n\tDisallow: /h\n", "h", 0},
      {"unknown fields skipped", "User-agent: *\nCrawl-delay: 10\nDisallow: /i\n", "i", 0},
      {"own record without rules allows all", "User-agent: *\nDisallow: /\nUser-agent: tuvo\n", "a", 1},
      {"empty text", "", "a", 1},
  };
  for (const MatchRow &row : rows) {
    SCOPED_TRACE(row.name);
    // Each row is parsed afresh, so no rule carries over from one row to the next.
    robot_specs specs = res_parse(row.robots);
    EXPECT_EQ(res_match_path(&specs, row.path), row.allowed);
  }
}

TEST(RobotsTest, RulesKeepTheirPathAndFlags) {
  // The space inside "/p q" is kept. "//two" loses only its first slash. The empty Disallow
  // becomes an allowing rule with an empty path, which is why it refuses nothing.
  robot_specs specs = res_parse("User-agent: *\nAllow: /p q\nDisallow: //two\nDisallow:\n");
  ASSERT_EQ(specs.rules.size(), 3u);
  EXPECT_EQ(specs.rules[0].path, "p q");
  EXPECT_EQ(specs.rules[0].allowed, 1);
  EXPECT_EQ(specs.rules[1].path, "/two");
  EXPECT_EQ(specs.rules[1].allowed, 0);
  EXPECT_EQ(specs.rules[2].path, "");
  EXPECT_EQ(specs.rules[2].allowed, 1);
  // 0 because the rules came from the "*" record rather than one naming the program.
  EXPECT_EQ(specs.rules[0].exact_agent, 0);
}

// Without any specs, as for a site that has no robots.txt entry, every path is allowed.
TEST(RobotsTest, AbsentRulesAllowEverything) { EXPECT_EQ(res_match_path(nullptr, "a"), 1); }

TEST(RobotsTest, HostileFilesAreBounded) {
  // "Disallow: /" plus MAX_ROBOTS_LINE letters is longer than MAX_ROBOTS_LINE, so the whole line
  // is dropped rather than cut short.
  std::string long_rule = "User-agent: *\nDisallow: /" + std::string(MAX_ROBOTS_LINE, 'a') + "\n";
  EXPECT_TRUE(res_parse(long_rule).rules.empty()) << "an over-long line is ignored";

  std::string many = "User-agent: *\n";
  for (size_t i = 0; i < MAX_ROBOTS_RULES + 10; ++i)
    many += "Disallow: /r" + std::to_string(i) + "\n";
  many += "User-agent: tuvo\nDisallow: /own\n";
  // Only the "*" record with MAX_ROBOTS_RULES + 10 rules, of which MAX_ROBOTS_RULES are kept.
  std::string star_only = many.substr(0, many.find("User-agent: tuvo"));
  EXPECT_EQ(res_parse(star_only).rules.size(), MAX_ROBOTS_RULES);
  // With a "tuvo" record after the full "*" record, that record's single rule is what remains,
  // stored without its slash.
  robot_specs specs = res_parse(many);
  ASSERT_EQ(specs.rules.size(), 1u) << "a full star record does not crowd out the program's own rules";
  EXPECT_EQ(specs.rules[0].path, "own");
}

// Host names compare without regard to case, while scheme and port each select a different entry.
TEST(RobotsTest, RegistryKeysIgnoreHostCaseAndKeepSchemesAndPorts) {
  EXPECT_EQ(res_get_specs(SCHEME_HTTP, "srv", 80), nullptr);
  res_register_specs(SCHEME_HTTP, "SRV", 80, res_parse("User-agent: *\nDisallow: /x\n"));
  const robot_specs *specs = res_get_specs(SCHEME_HTTP, "srv", 80);
  ASSERT_NE(specs, nullptr);
  EXPECT_EQ(res_match_path(specs, "x"), 0);
  EXPECT_EQ(res_get_specs(SCHEME_HTTP, "srv", 8080), nullptr);
  EXPECT_EQ(res_get_specs(SCHEME_HTTPS, "srv", 80), nullptr) << "https on the same port has its own robots.txt";

  res_register_specs(SCHEME_HTTPS, "srv", 80, res_parse("User-agent: *\nDisallow: /y\n"));
  EXPECT_EQ(res_match_path(res_get_specs(SCHEME_HTTP, "srv", 80), "y"), 1) << "http keeps its own rules";
  EXPECT_EQ(res_match_path(res_get_specs(SCHEME_HTTPS, "srv", 80), "y"), 0);

  // Registering parsed empty text leaves an entry with no rules, which is distinct from no entry
  // at all.
  res_register_specs(SCHEME_HTTP, "srv", 80, res_parse(""));
  specs = res_get_specs(SCHEME_HTTP, "Srv", 80);
  ASSERT_NE(specs, nullptr);
  EXPECT_TRUE(specs->rules.empty()) << "a later registration replaces the rules";

  // Registering std::nullopt removes the site's entry.
  res_register_specs(SCHEME_HTTP, "srv", 80, std::nullopt);
  EXPECT_EQ(res_get_specs(SCHEME_HTTP, "srv", 80), nullptr);
  // Clears the sites registered here so that later cases start from an empty table.
  res_reset();
}

TEST(RobotsTest, ResetForgetsEverySite) {
  res_register_specs(SCHEME_HTTP, "a", 80, res_parse("User-agent: *\nDisallow: /x\n"));
  res_register_specs(SCHEME_FTP, "b", 21, res_parse(""));
  res_reset();
  EXPECT_EQ(res_get_specs(SCHEME_HTTP, "a", 80), nullptr);
  EXPECT_EQ(res_get_specs(SCHEME_FTP, "b", 21), nullptr);
  res_register_specs(SCHEME_HTTP, "a", 80, res_parse("User-agent: *\nDisallow: /y\n"));
  ASSERT_NE(res_get_specs(SCHEME_HTTP, "a", 80), nullptr) << "the table comes back on its next use";
  EXPECT_EQ(res_match_path(res_get_specs(SCHEME_HTTP, "a", 80), "y"), 0);
  res_reset();
}

// A path that cannot be opened gives an empty result instead of a rule set.
TEST(RobotsTest, UnreadableFileGivesNone) {
  EXPECT_FALSE(res_parse_from_file("/nonexistent/robots.txt"));
}

}  // namespace
