#include "html/res.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/ascii.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/log.h"

namespace {

// What the lines read so far say about the record being read.
struct parse_state {
  int applies = 0;            // the current record concerns this program
  int exact = 0;              // the current record named this program itself
  int rules_since_agent = 0;  // Allow and Disallow lines since the last User-agent line
  int found_exact = 0;        // some record named this program
  std::vector<robot_rule> exact_rules;  // rules of records naming this program
  std::vector<robot_rule> star_rules;   // rules of records naming "*"
};

// One line split into its field name and value; none when malformed.
struct robots_field {
  std::string_view name;
  std::string_view value;
};

bool field_name_char(char c) { return c_isalnum(c) || c == '-'; }

// The line without a comment and without surrounding whitespace.  A "#" starts
// a comment only at the start or after whitespace, so /a#b stays a path.
std::string_view line_content(std::string_view line) {
  while (!line.empty() && c_isspace(line.front()))
    line.remove_prefix(1);
  for (size_t i = 0; i < line.size(); ++i)
    if (line[i] == '#' && (i == 0 || c_isspace(line[i - 1]))) {
      line = line.substr(0, i);
      break;
    }
  while (!line.empty() && c_isspace(line.back()))
    line.remove_suffix(1);
  return line;
}

std::optional<robots_field> split_field(std::string_view content) {
  size_t i = 0;
  while (i < content.size() && field_name_char(content[i]))
    ++i;
  if (i == 0)
    return std::nullopt;
  robots_field field;
  field.name = content.substr(0, i);
  while (i < content.size() && c_isspace(content[i]))
    ++i;
  if (i == content.size() || content[i] != ':')
    return std::nullopt;
  ++i;
  while (i < content.size() && c_isspace(content[i]))
    ++i;
  field.value = content.substr(i);
  return field;
}

void user_agent_line(parse_state &st, std::string_view value) {
  // Several User-agent lines in a row share one record: once it applies, the
  // following ones cannot take it away.
  if (st.rules_since_agent != 0 || !st.applies) {
    if (value == "*") {
      st.applies = 1;
      st.exact = 0;
    } else if (c_strcaseeq(value, ROBOTS_AGENT)) {
      st.applies = 1;
      st.exact = 1;
    } else {
      st.applies = 0;
      st.exact = 0;
    }
  }
  if (st.exact)
    st.found_exact = 1;
  st.rules_since_agent = 0;
}

void rule_line(parse_state &st, std::string_view value, int allowed) {
  ++st.rules_since_agent;
  if (!st.applies)
    return;
  std::vector<robot_rule> &rules = st.exact ? st.exact_rules : st.star_rules;
  if (rules.size() >= MAX_ROBOTS_RULES)
    return;
  if (!value.empty() && value.front() == '/')
    value.remove_prefix(1);
  rules.push_back(robot_rule{std::string(value), allowed, st.exact});
}

void parse_line(parse_state &st, std::string_view line, int line_number) {
  if (line.size() > MAX_ROBOTS_LINE) {
    DEBUGP(("Ignoring malformed line %d", line_number));
    return;
  }
  std::string_view content = line_content(line);
  if (content.empty())
    return;
  std::optional<robots_field> field = split_field(content);
  if (!field) {
    DEBUGP(("Ignoring malformed line %d", line_number));
    return;
  }
  if (c_strcaseeq(field->name, "user-agent"))
    user_agent_line(st, field->value);
  else if (c_strcaseeq(field->name, "allow"))
    rule_line(st, field->value, 1);
  else if (c_strcaseeq(field->name, "disallow"))
    rule_line(st, field->value, field->value.empty() ? 1 : 0);
  else
    DEBUGP(("Ignoring unknown field at line %d", line_number));
}

int hex_value(char c) {
  if (c_isdigit(c))
    return c - '0';
  return c_tolower(c) - 'a' + 10;
}

// The byte at text[i], an escape standing for a byte other than "/" decoded;
// `width` receives the number of characters it took.
char decoded_char(std::string_view text, size_t i, size_t &width) {
  width = 1;
  if (text[i] != '%' || i + 2 >= text.size() || !c_isxdigit(text[i + 1]) || !c_isxdigit(text[i + 2]))
    return text[i];
  char c = static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
  // An escaped slash is not a directory separator: it only matches itself.
  if (c == '/')
    return text[i];
  width = 3;
  return c;
}

// True when the rule path is a prefix of the URL path, escapes decoded.
bool rule_matches(std::string_view rule, std::string_view path) {
  size_t i = 0, j = 0;
  while (i < rule.size()) {
    if (j >= path.size())
      return false;
    size_t rule_width = 0, path_width = 0;
    if (decoded_char(rule, i, rule_width) != decoded_char(path, j, path_width))
      return false;
    i += rule_width;
    j += path_width;
  }
  return true;
}

using specs_table = hash_table<std::string, std::optional<robot_specs>>;
// The robots rules of each scheme, host and port met in the run, read once
// per server.
// Shared by every retrieval of a recursion through res_register_specs and
// res_get_specs; res_reset() empties it.
std::unique_ptr<specs_table> registered_specs;

// No host holds a "/", so the scheme's number before one cannot run into it.
std::string specs_key(scheme_t scheme, const std::string &host, int port) {
  return std::to_string(static_cast<int>(scheme)) + "/" + host + ":" + std::to_string(port);
}

}  // namespace

robot_specs res_parse(std::string_view text) {
  parse_state st;
  int line_number = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    parse_line(st, line, ++line_number);
  }
  robot_specs specs;
  specs.rules = std::move(st.found_exact ? st.exact_rules : st.star_rules);
  specs.rules.shrink_to_fit();
  return specs;
}

std::optional<robot_specs> res_parse_from_file(const std::string &file) {
  std::optional<file_contents> contents = read_file(file);
  if (!contents) {
    logprintf(LOG_NOTQUIET, "Cannot open %s: %s", file.c_str(), strerror(errno));
    return std::nullopt;
  }
  return res_parse(std::string_view(contents->data ? contents->data : "",
                                    static_cast<size_t>(contents->content_size)));
}

int res_match_path(const robot_specs *specs, std::string_view path) {
  if (!specs)
    return 1;
  for (const robot_rule &rule : specs->rules) {
    if (!rule_matches(rule.path, path))
      continue;
    DEBUGP(("%s path %.*s because of rule `%s'.\n", rule.allowed ? "Allowing" : "Rejecting",
            static_cast<int>(path.size()), path.data(), rule.path.c_str()));
    return rule.allowed;
  }
  return 1;
}

void res_register_specs(scheme_t scheme, const std::string &host, int port, std::optional<robot_specs> specs) {
  if (!registered_specs)
    registered_specs = std::make_unique<specs_table>(make_nocase_string_hash_table<std::optional<robot_specs>>(0));
  std::string key = specs_key(scheme, host, port);
  if (std::optional<robot_specs> *old = hash_table_get(*registered_specs, key)) {
    *old = std::move(specs);
    return;
  }
  hash_table_put(*registered_specs, std::move(key), std::move(specs));
}

const robot_specs *res_get_specs(scheme_t scheme, const std::string &host, int port) {
  if (!registered_specs)
    return nullptr;
  const std::optional<robot_specs> *specs = hash_table_get(*registered_specs, specs_key(scheme, host, port));
  return specs && *specs ? &**specs : nullptr;
}

void res_reset() { registered_specs.reset(); }
