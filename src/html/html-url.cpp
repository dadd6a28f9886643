#include "html/html-url.h"

#include <cerrno>
#include <climits>
#include <iterator>
#include <utility>
#include <cstring>
#include <string_view>

#include "core/ascii.h"
#include "core/files.h"
#include "core/log.h"
#include "core/strings.h"
#include "html/html-parse.h"

namespace {

// Where the links of one document are collected.
struct collect_context {
  const char *doc_text;                       // offsets are measured from here
  std::optional<std::string> doc_base;        // resolved href of the last base tag seen
  const std::optional<std::string> &parent_base;  // the document's URL, else the base setting
  const std::string &document_file;           // names the document in messages
  int no_follow = 0;                          // set by a robots meta tag
  std::vector<urlpos> list;                   // the links so far
};

using tag_handler = void (*)(int tagid, const html_tag &tag, collect_context &ctx);

void tag_find_urls(int tagid, const html_tag &tag, collect_context &ctx);
void tag_handle_base(int tagid, const html_tag &tag, collect_context &ctx);
void tag_handle_link(int tagid, const html_tag &tag, collect_context &ctx);
void tag_handle_meta(int tagid, const html_tag &tag, collect_context &ctx);

// The tags that carry links, sorted by name; the index is the tag's id.
enum {
  TAG_A, TAG_APPLET, TAG_AREA, TAG_BASE, TAG_BGSOUND, TAG_BODY, TAG_EMBED, TAG_FIG, TAG_FRAME,
  TAG_IFRAME, TAG_IMG, TAG_INPUT, TAG_LAYER, TAG_LINK, TAG_META, TAG_OVERLAY, TAG_SCRIPT,
  TAG_TABLE, TAG_TD, TAG_TH,
};
constexpr struct {
  std::string_view name;
  tag_handler handler;
} known_tags[] = {
    {"a", tag_find_urls},       {"applet", tag_find_urls},  {"area", tag_find_urls},
    {"base", tag_handle_base},  {"bgsound", tag_find_urls}, {"body", tag_find_urls},
    {"embed", tag_find_urls},   {"fig", tag_find_urls},     {"frame", tag_find_urls},
    {"iframe", tag_find_urls},  {"img", tag_find_urls},     {"input", tag_find_urls},
    {"layer", tag_find_urls},   {"link", tag_handle_link},  {"meta", tag_handle_meta},
    {"overlay", tag_find_urls}, {"script", tag_find_urls},  {"table", tag_find_urls},
    {"td", tag_find_urls},      {"th", tag_find_urls},
};

// The URL-bearing attributes of the tags tag_find_urls handles, by tag id;
// followed is 1 for a page to follow, 0 for a resource of the page itself.
constexpr struct {
  int tagid;
  std::string_view attr_name;
  int followed;
} tag_url_attributes[] = {
    {TAG_A, "href", 1},          {TAG_APPLET, "code", 0},  {TAG_AREA, "href", 1},
    {TAG_BGSOUND, "src", 0},     {TAG_BODY, "background", 0}, {TAG_EMBED, "href", 1},
    {TAG_EMBED, "src", 0},       {TAG_FIG, "src", 0},      {TAG_FRAME, "src", 0},
    {TAG_IFRAME, "src", 0},      {TAG_IMG, "href", 0},     {TAG_IMG, "lowsrc", 0},
    {TAG_IMG, "src", 0},         {TAG_INPUT, "src", 0},    {TAG_LAYER, "src", 0},
    {TAG_OVERLAY, "src", 0},     {TAG_SCRIPT, "src", 0},   {TAG_TABLE, "background", 0},
    {TAG_TD, "background", 0},   {TAG_TH, "background", 0},
};

// What the special handlers read besides the URL-bearing attributes.
constexpr std::string_view additional_attributes[] = {"rel", "http-equiv", "name", "content"};

bool named_in(const std::vector<std::string> &names, std::string_view name) {
  for (const std::string &entry : names)
    if (c_strcaseeq(entry, name))
      return true;
  return false;
}

// The tags to report: every known tag but those of ignoretags and, when
// followtags is in force, those it does not name.
std::vector<std::string> interesting_tags() {
  std::vector<std::string> tags;
  for (const auto &known : known_tags) {
    if (named_in(opt.ignoretags, known.name))
      continue;
    if (!opt.followtags.empty() && !named_in(opt.followtags, known.name))
      continue;
    tags.emplace_back(known.name);
  }
  return tags;
}

// rel, http-equiv, name, content, then each distinct URL-bearing attribute.
const std::vector<std::string> &interesting_attributes() {
  static const std::vector<std::string> attributes = [] {
    std::vector<std::string> names(std::begin(additional_attributes), std::end(additional_attributes));
    for (const auto &row : tag_url_attributes)
      if (!named_in(names, row.attr_name))
        names.emplace_back(row.attr_name);
    return names;
  }();
  return attributes;
}

// Index of the first attribute called name, or -1.
int find_attr(const html_tag &tag, std::string_view name) {
  for (int i = 0; i < tag.attr_count; i++)
    if (c_strcaseeq(tag.attrs[i].name, name))
      return i;
  return -1;
}

// Resolves and parses link_text, the value of attribute attrind of tag, and
// appends it; returns the new entry (valid until the next append) or null
// when the link cannot be resolved or parsed.
urlpos *append_one_url(std::string_view link_text, int is_inline, const html_tag &tag, int attrind,
                       collect_context &ctx) {
  const char *file = ctx.document_file.c_str();
  // A decoded "&#10;" must never put a line break into a request.
  if (link_text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    DEBUGP(("%s: link with a control character dropped.\n", file));
    return nullptr;
  }
  std::string link(link_text);
  bool has_scheme = url_has_scheme(link);
  const std::optional<std::string> &base = ctx.doc_base ? ctx.doc_base : ctx.parent_base;
  std::optional<url> parsed;
  if (!base) {
    DEBUGP(("%s: no base, merge will use \"%s\".\n", file, link.c_str()));
    if (!has_scheme) {
      logprintf(LOG_NOTQUIET, "%s: Cannot resolve incomplete link %s.\n", file, link.c_str());
      return nullptr;
    }
    parsed = url_parse(link);
    if (!parsed) {
      DEBUGP(("%s: link \"%s\" doesn't parse.\n", file, link.c_str()));
      return nullptr;
    }
  } else {
    std::string merged = uri_merge(*base, link);
    DEBUGP(("%s: merge(\"%s\", \"%s\") -> %s\n", file, base->c_str(), link.c_str(), merged.c_str()));
    parsed = url_parse(merged);
    if (!parsed) {
      DEBUGP(("%s: merged link \"%s\" doesn't parse.\n", file, merged.c_str()));
      return nullptr;
    }
  }
  DEBUGP(("appending \"%s\" to urlpos.\n", parsed->url.c_str()));
  const html_attr &attr = tag.attrs[attrind];
  urlpos &entry = ctx.list.emplace_back();
  entry.link_url = std::move(*parsed);
  entry.offset = attr.value_raw_begin - ctx.doc_text;
  entry.length = attr.value_raw_size;
  entry.is_inline = is_inline;
  entry.is_complete = has_scheme ? 1 : 0;
  entry.is_relative = !has_scheme && !link.starts_with('/') ? 1 : 0;
  return &entry;
}

void tag_find_urls(int tagid, const html_tag &tag, collect_context &ctx) {
  for (int i = 0; i < tag.attr_count; i++)
    for (const auto &row : tag_url_attributes)
      if (row.tagid == tagid && c_strcaseeq(tag.attrs[i].name, row.attr_name))
        append_one_url(tag.attrs[i].value, !row.followed, tag, i, ctx);
}

void tag_handle_base(int, const html_tag &tag, collect_context &ctx) {
  int href = find_attr(tag, "href");
  if (href < 0)
    return;
  std::string_view link = tag.attrs[href].value;
  if (urlpos *entry = append_one_url(link, 0, tag, href, ctx)) {
    entry->is_base = 1;
    entry->ignore_on_download = 1;
  }
  ctx.doc_base = ctx.parent_base ? uri_merge(*ctx.parent_base, link) : std::string(link);
}

void tag_handle_link(int, const html_tag &tag, collect_context &ctx) {
  int href = find_attr(tag, "href");
  if (href < 0)
    return;
  int rel = find_attr(tag, "rel");
  bool is_inline = rel >= 0 && (c_strcaseeq(tag.attrs[rel].value, "stylesheet") ||
                                c_strcaseeq(tag.attrs[rel].value, "shortcut icon"));
  append_one_url(tag.attrs[href].value, is_inline ? 1 : 0, tag, href, ctx);
}

// The seconds and the link of a refresh content "N; URL=link"; none when
// the content has another form or the seconds do not fit an int.
std::optional<std::pair<int, std::string_view>> parse_refresh(std::string_view content) {
  size_t i = 0;
  int seconds = 0;
  for (; i < content.size() && c_isdigit(content[i]); i++) {
    int d = content[i] - '0';
    if (seconds > (INT_MAX - d) / 10)
      return std::nullopt;
    seconds = seconds * 10 + d;
  }
  if (i == content.size() || content[i] != ';')
    return std::nullopt;
  for (++i; i < content.size() && c_isspace(content[i]);)
    i++;
  if (!c_startswith_nocase(content.substr(i), "url="))
    return std::nullopt;
  for (i += 4; i < content.size() && c_isspace(content[i]);)
    i++;
  return std::make_pair(seconds, content.substr(i));
}

// 1 when a robots content forbids following: "none", or a comma-separated
// part that is exactly "nofollow".
int robots_no_follow(std::string_view content) {
  if (c_strcaseeq(content, "none"))
    return 1;
  while (true) {
    size_t comma = content.find(',');
    if (c_strcaseeq(content.substr(0, comma), "nofollow"))
      return 1;
    if (comma == std::string_view::npos)
      return 0;
    content.remove_prefix(comma + 1);
  }
}

void tag_handle_meta(int, const html_tag &tag, collect_context &ctx) {
  int equiv = find_attr(tag, "http-equiv");
  if (equiv >= 0 && c_strcaseeq(tag.attrs[equiv].value, "refresh")) {
    int content = find_attr(tag, "content");
    if (content < 0)
      return;
    auto refresh = parse_refresh(tag.attrs[content].value);
    if (!refresh)
      return;
    if (urlpos *entry = append_one_url(refresh->second, 0, tag, content, ctx)) {
      entry->is_refresh = 1;
      entry->refresh_seconds = refresh->first;
    }
    return;
  }
  int name = find_attr(tag, "name");
  if (name < 0 || !c_strcaseeq(tag.attrs[name].value, "robots"))
    return;
  int content = find_attr(tag, "content");
  if (content >= 0 && robots_no_follow(tag.attrs[content].value))
    ctx.no_follow = 1;
}

void collect_tag(const html_tag &tag, void *closure) {
  collect_context &ctx = *static_cast<collect_context *>(closure);
  for (size_t id = 0; id < std::size(known_tags); id++) {
    if (known_tags[id].name == tag.name) {
      known_tags[id].handler(static_cast<int>(id), tag, ctx);
      return;
    }
  }
}

}  // namespace

std::vector<urlpos> get_urls_html_text(std::string_view text, const std::string &document_file,
                                       const std::optional<std::string> &url, int *no_follow) {
  const std::optional<std::string> &parent_base = url ? url : opt.base;
  collect_context ctx{text.data(), std::nullopt, parent_base, document_file, 0, {}};
  std::vector<std::string> tags = interesting_tags();
  map_html_tags(text.data(), text.size(), &tags, &interesting_attributes(), collect_tag, &ctx);
  DEBUGP(("no-follow in %s: %d\n", document_file.c_str(), ctx.no_follow));
  if (no_follow)
    *no_follow = ctx.no_follow;
  return std::move(ctx.list);
}

std::optional<std::vector<urlpos>> get_urls_html(const std::string &file,
                                                 const std::optional<std::string> &url,
                                                 int *no_follow) {
  std::optional<file_contents> contents = read_file(file);
  if (!contents) {
    logprintf(LOG_NOTQUIET, "%s: %s\n", file.c_str(), strerror(errno));
    return std::nullopt;
  }
  DEBUGP(("Loaded %s (size %lld).\n", file.c_str(), static_cast<long long>(contents->content_size)));
  std::string_view text(contents->data ? contents->data : "", static_cast<size_t>(contents->content_size));
  return get_urls_html_text(text, file, url, no_follow);
}

std::optional<url_list> open_url_list(const std::string &file) {
  std::optional<file_contents> contents = read_file(file);
  if (!contents) {
    logprintf(LOG_NOTQUIET, "%s: %s\n", file.c_str(), strerror(errno));
    return std::nullopt;
  }
  DEBUGP(("Loaded %s (size %lld).\n", file.c_str(), static_cast<long long>(contents->content_size)));
  return url_list{file, std::move(*contents), 0};
}

std::optional<url> next_listed_url(url_list &list) {
  std::string_view text(list.contents.data ? list.contents.data : "",
                        static_cast<size_t>(list.contents.content_size));
  while (list.next < text.size()) {
    size_t end = text.find('\n', list.next);
    std::string_view line = text.substr(list.next, end == std::string_view::npos ? end : end - list.next);
    list.next = end == std::string_view::npos ? text.size() : end + 1;
    while (!line.empty() && c_isspace(line.front()))
      line.remove_prefix(1);
    while (!line.empty() && c_isspace(line.back()))
      line.remove_suffix(1);
    if (line.empty())
      continue;
    std::string link = opt.base ? uri_merge(*opt.base, line) : std::string(line);
    int error = 0;
    std::optional<url> parsed = url_parse(link, &error);
    if (parsed)
      return parsed;
    logprintf(LOG_NOTQUIET, "%s: Invalid URL %s: %s\n", list.file.c_str(), link.c_str(), url_error(error));
  }
  return std::nullopt;
}
