// Robots exclusion: the rules a site's robots.txt gives this program, kept per
// scheme, host and port for the whole run, and the test of a URL path
// against them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "url/url.h"

// The agent token by which a robots file addresses this program.
inline constexpr std::string_view ROBOTS_AGENT = "tuvo";
// Longest robots line read; a longer one is ignored as malformed.
inline constexpr std::size_t MAX_ROBOTS_LINE = 4096;
// Most rules kept for one site, counted separately for the records naming
// this program and those naming "*"; later rules are ignored.
inline constexpr std::size_t MAX_ROBOTS_RULES = 4096;

// One Allow or Disallow line that applies to this program.
struct robot_rule {
  std::string path;     // the rule's path without one leading "/"; empty matches every path
  int allowed = 0;      // 1 for Allow or an empty Disallow, 0 for Disallow
  int exact_agent = 0;  // 1 when the record named this program rather than "*"
};

// The parsed rules of one site, in file order.
struct robot_specs {
  std::vector<robot_rule> rules;  // rules.size() is the rule count
};

// The rules of a robots file's text; an empty text gives no rules.
robot_specs res_parse(std::string_view text);
// The rules of a local robots file, or none (logged) when it cannot be read.
std::optional<robot_specs> res_parse_from_file(const std::string &file);
// 1 when the escaped URL path (without its leading "/") may be retrieved;
// absent rules allow everything.
int res_match_path(const robot_specs *specs, std::string_view path);

// Records the rules (or their absence) of scheme://host:port for the rest of
// the run, replacing an earlier value; host is compared ignoring ASCII case.
// The http and https servers of one host each have their own robots.txt.
void res_register_specs(scheme_t scheme, const std::string &host, int port, std::optional<robot_specs> specs);
// The registered rules of scheme://host:port; null when none were registered
// or they were registered as absent.  The pointer stays valid until the next
// registration.
const robot_specs *res_get_specs(scheme_t scheme, const std::string &host, int port);
// Forgets every registered site's rules, as at the start of a run.
void res_reset();
