#include "html/html-url.h"

#include <algorithm>
#include <array>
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
#include "html/css-scan.h"
#include "html/entities.h"
#include "html/html-parse.h"
#include "html/srcset.h"

namespace {

// Where one decoded character reference lies: its text in an attribute's
// raw value and its bytes in the decoded value.
struct reference_span {
  size_t raw_begin, raw_end;
  size_t decoded_begin, decoded_end;
};

// An attribute value with its character references decoded, and where each
// came from: a link found in the decoded text is rewritten in the raw one.
struct decoded_value {
  std::string text;
  std::vector<reference_span> references;  // in order; bytes between them are copied one for one
};

// Where the links of one document are collected.
struct collect_context {
  const char *doc_text;                       // offsets are measured from here
  std::optional<std::string> doc_base;        // resolved href of the last base tag seen
  const std::optional<std::string> &parent_base;  // the document's URL, else the base setting
  const std::string &document_file;           // names the document in messages
  urlpos_callback callback;                   // receives each link
  void *closure;                              // the callback's
  int no_follow = 0;                          // set by a robots meta tag
  size_t count = 0;                           // links handed on so far
  const char *style_start = nullptr;          // just after an open <style> tag, else null
  decoded_value attribute{};                  // scratch for a srcset or style attribute's value
  merge_base base_parts{};                    // the base in force, when there is one
  std::string merged{};                       // scratch for a link resolved against the base
  urlpos link{};                              // the link being handed on, its strings' storage
                                              // kept from one link to the next
};

using tag_handler = void (*)(int tagid, const html_tag &tag, collect_context &ctx);

void tag_find_urls(int tagid, const html_tag &tag, collect_context &ctx);
void tag_handle_base(int tagid, const html_tag &tag, collect_context &ctx);
void tag_handle_link(int tagid, const html_tag &tag, collect_context &ctx);
void tag_handle_meta(int tagid, const html_tag &tag, collect_context &ctx);
void tag_handle_style(int tagid, const html_tag &tag, collect_context &ctx);

// The tags that carry links, sorted by name; the index is the tag's id.
enum {
  TAG_A, TAG_APPLET, TAG_AREA, TAG_AUDIO, TAG_BASE, TAG_BGSOUND, TAG_BODY, TAG_EMBED, TAG_FIG,
  TAG_FRAME, TAG_IFRAME, TAG_IMG, TAG_INPUT, TAG_LAYER, TAG_LINK, TAG_META, TAG_OBJECT, TAG_OVERLAY,
  TAG_SCRIPT, TAG_SOURCE, TAG_STYLE, TAG_TABLE, TAG_TD, TAG_TH, TAG_TRACK, TAG_VIDEO,
};
constexpr struct {
  std::string_view name;
  tag_handler handler;
} known_tags[] = {
    {"a", tag_find_urls},       {"applet", tag_find_urls},  {"area", tag_find_urls},
    {"audio", tag_find_urls},   {"base", tag_handle_base},  {"bgsound", tag_find_urls},
    {"body", tag_find_urls},    {"embed", tag_find_urls},   {"fig", tag_find_urls},
    {"frame", tag_find_urls},   {"iframe", tag_find_urls},  {"img", tag_find_urls},
    {"input", tag_find_urls},   {"layer", tag_find_urls},   {"link", tag_handle_link},
    {"meta", tag_handle_meta},  {"object", tag_find_urls},  {"overlay", tag_find_urls},
    {"script", tag_find_urls},  {"source", tag_find_urls},  {"style", tag_handle_style},
    {"table", tag_find_urls},   {"td", tag_find_urls},      {"th", tag_find_urls},
    {"track", tag_find_urls},   {"video", tag_find_urls},
};

// For each byte, the first row of known_tags whose name starts with it, or
// the table's size.
constexpr std::array<unsigned char, 256> make_first_rows() {
  std::array<unsigned char, 256> rows{};
  rows.fill(static_cast<unsigned char>(std::size(known_tags)));
  for (size_t i = std::size(known_tags); i-- > 0;)
    rows[static_cast<unsigned char>(known_tags[i].name[0])] = static_cast<unsigned char>(i);
  return rows;
}
constexpr std::array<unsigned char, 256> first_rows = make_first_rows();

// The id of the tag called name, or -1.  Most tags are none of these: their
// first letter turns nearly all away before any comparison of whole names.
int known_tag_id(std::string_view name) {
  if (name.empty())
    return -1;
  for (size_t i = first_rows[static_cast<unsigned char>(name[0])];
       i < std::size(known_tags) && known_tags[i].name[0] == name[0]; i++)
    if (known_tags[i].name == name)
      return static_cast<int>(i);
  return -1;
}

// The URL-bearing attributes of the tags tag_find_urls handles, by tag id;
// followed is 1 for a page to follow, 0 for a resource of the page itself
// (an iframe, like a frame, is a resource whose own resources are fetched
// with it); srcset marks a list of candidates rather than one URL.
constexpr struct {
  int tagid;
  std::string_view attr_name;
  int followed;
  bool srcset;
} tag_url_attributes[] = {
    {TAG_A, "href", 1, false},         {TAG_APPLET, "code", 0, false},  {TAG_AREA, "href", 1, false},
    {TAG_AUDIO, "src", 0, false},      {TAG_BGSOUND, "src", 0, false},  {TAG_BODY, "background", 0, false},
    {TAG_EMBED, "href", 1, false},     {TAG_EMBED, "src", 0, false},    {TAG_FIG, "src", 0, false},
    {TAG_FRAME, "src", 0, false},      {TAG_IFRAME, "src", 0, false},   {TAG_IMG, "href", 0, false},
    {TAG_IMG, "lowsrc", 0, false},     {TAG_IMG, "src", 0, false},      {TAG_IMG, "srcset", 0, true},
    {TAG_INPUT, "src", 0, false},      {TAG_LAYER, "src", 0, false},    {TAG_OBJECT, "data", 0, false},
    {TAG_OVERLAY, "src", 0, false},    {TAG_SCRIPT, "src", 0, false},   {TAG_SOURCE, "src", 0, false},
    {TAG_SOURCE, "srcset", 0, true},   {TAG_TABLE, "background", 0, false}, {TAG_TD, "background", 0, false},
    {TAG_TH, "background", 0, false},  {TAG_TRACK, "src", 0, false},    {TAG_VIDEO, "poster", 0, false},
    {TAG_VIDEO, "src", 0, false},
};

// For each tag id, its first row in tag_url_attributes (sorted by tag id);
// the entry after the last id closes the table.
constexpr std::array<unsigned char, std::size(known_tags) + 1> make_url_attribute_rows() {
  std::array<unsigned char, std::size(known_tags) + 1> rows{};
  size_t row = 0;
  for (size_t id = 0; id <= std::size(known_tags); id++) {
    while (row < std::size(tag_url_attributes) && static_cast<size_t>(tag_url_attributes[row].tagid) < id)
      row++;
    rows[id] = static_cast<unsigned char>(row);
  }
  return rows;
}
constexpr std::array<unsigned char, std::size(known_tags) + 1> url_attribute_rows = make_url_attribute_rows();

// What the special handlers read besides the URL-bearing attributes.
constexpr std::string_view additional_attributes[] = {"rel", "http-equiv", "name", "content", "style"};

// The rel keywords of a link element that name a resource of the page.
constexpr std::string_view inline_rel_keywords[] = {"stylesheet", "icon",          "apple-touch-icon",
                                                    "preload",    "modulepreload", "manifest"};

bool named_in(const std::vector<std::string> &names, std::string_view name) {
  for (const std::string &entry : names)
    if (c_strcaseeq(entry, name))
      return true;
  return false;
}

// Whether the links of a tag are wanted: not named by ignoretags and, when
// followtags is in force, named by it.
bool tag_wanted(std::string_view name) {
  if (opt.ignoretags.empty() && opt.followtags.empty())
    return true;
  if (named_in(opt.ignoretags, name))
    return false;
  return opt.followtags.empty() || named_in(opt.followtags, name);
}

// The tags for the scanner to report: all of them (a style attribute may
// stand on any), or those of followtags when it is in force.
std::optional<std::vector<std::string>> reported_tags() {
  if (opt.followtags.empty())
    return std::nullopt;
  return opt.followtags;
}

// rel, http-equiv, name, content, style, then each distinct URL-bearing attribute.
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

// Index of the first attribute called name (in lower case, as the scanner
// reports names), or -1.
int find_attr(const html_tag &tag, std::string_view name) {
  for (int i = 0; i < tag.attr_count; i++)
    if (tag.attrs[i].name == name)
      return i;
  return -1;
}


// The link, resolved and parsed, with its place in the document, in the
// context's record; null when it cannot be resolved or parsed.
urlpos *make_link(std::string_view link_text, int is_inline, int64_t offset, int64_t length, link_form form,
                  collect_context &ctx) {
  const char *file = ctx.document_file.c_str();
  // Past the limit, a link costs no resolving and no parsing.
  if (ctx.count >= MAX_PAGE_LINKS) {
    if (ctx.count++ == MAX_PAGE_LINKS)
      logprintf(LOG_NOTQUIET, "%s: more than %zu links; the rest are skipped.\n", file, MAX_PAGE_LINKS);
    return nullptr;
  }
  // Merging drops the line breaks a "&#10;" decodes to, as browsers do; a
  // NUL ("&#0;") is no part of any address worth a request.
  if (std::memchr(link_text.data(), '\0', link_text.size())) {
    DEBUGP(("%s: link with a control character dropped.\n", file));
    return nullptr;
  }
  // The link is read where it stands: a copy is made only for messages.
  std::string_view link = link_text;
  auto shown = [link] { return std::string(link); };
  // Its kind is told by its first bytes as a browser reads them, past the
  // spaces and control bytes before it.
  std::string_view start = link;
  while (!start.empty() && static_cast<unsigned char>(start.front()) <= ' ')
    start.remove_prefix(1);
  bool has_scheme = url_has_scheme(start);
  const std::optional<std::string> &base = ctx.doc_base ? ctx.doc_base : ctx.parent_base;
  if (!base) {
    DEBUGP(("%s: no base, merge will use \"%s\".\n", file, shown().c_str()));
    if (!has_scheme) {
      logprintf(LOG_NOTQUIET, "%s: Cannot resolve incomplete link %s.\n", file, shown().c_str());
      return nullptr;
    }
  }
  // Without a base, merging still cleans the complete link as a browser would.
  uri_merge_into(ctx.merged, base ? ctx.base_parts : merge_base{}, link);
  if (base)
    DEBUGP(("%s: merge(\"%s\", \"%s\") -> %s\n", file, base->c_str(), shown().c_str(), ctx.merged.c_str()));
  url &parsed = ctx.link.link_url;
  if (!url_parse_into(ctx.merged, parsed)) {
    if (base)
      DEBUGP(("%s: merged link \"%s\" doesn't parse.\n", file, ctx.merged.c_str()));
    else
      DEBUGP(("%s: link \"%s\" doesn't parse.\n", file, shown().c_str()));
    return nullptr;
  }
  DEBUGP(("appending \"%s\" to urlpos.\n", parsed.url.c_str()));
  urlpos &entry = ctx.link;
  entry.local_file.reset();
  entry.ignore_on_download = 0;
  entry.is_base = 0;
  entry.is_refresh = 0;
  entry.refresh_seconds = 0;
  entry.conversion = LINK_KEEP;
  entry.form = form;
  entry.offset = offset;
  entry.length = length;
  entry.is_inline = is_inline;
  // Complete when it names scheme and host itself: "http:x" is relative to
  // the page that holds it, wherever that page is read.
  entry.is_complete = has_scheme && url_scheme(start) != SCHEME_INVALID ? 1 : 0;
  entry.is_relative = !has_scheme && !start.starts_with('/') && !start.starts_with('\\') ? 1 : 0;
  return &entry;
}

// Hands the link on and counts it.
void emit(urlpos &link, collect_context &ctx) {
  ++ctx.count;
  ctx.callback(link, ctx.closure);
}

// The value of an attribute as an entry covering its whole raw range.
urlpos *attribute_link(std::string_view link_text, int is_inline, const html_attr &attr,
                                     collect_context &ctx) {
  return make_link(link_text, is_inline, attr.value_raw_begin - ctx.doc_text, attr.value_raw_size,
                   LINK_FORM_ATTRIBUTE, ctx);
}

void append_attribute_link(std::string_view link_text, int is_inline, const html_attr &attr,
                           collect_context &ctx) {
  if (urlpos *link = attribute_link(link_text, is_inline, attr, ctx))
    emit(*link, ctx);
}

// The bytes of an attribute value in the document, without its quotes.
std::string_view raw_value(const html_attr &attr) {
  std::string_view raw(attr.value_raw_begin, static_cast<size_t>(attr.value_raw_size));
  if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front())
    return raw.substr(1, raw.size() - 2);
  return raw;
}

// What a srcset or CSS scan reads: an attribute value is read with its
// character references decoded, as a browser reads it, so that
// url(&quot;a.png&quot;) names a.png; a <style> element's text has none.
struct inner_scan {
  collect_context &ctx;
  const char *base;              // where the raw text starts in the document
  std::string_view text;         // what is scanned: the raw text, or its decoding
  const decoded_value *decoded;  // that decoding; null when text is the raw text
  link_form form;                // of every link found
};

// Decodes the references of raw into value, noting where each lies.
void decode_value(std::string_view raw, decoded_value &value) {
  value.text.clear();
  value.references.clear();
  const char *p = raw.data();
  const char *end = p + raw.size();
  while (p < end) {
    const char *amp = static_cast<const char *>(std::memchr(p, '&', static_cast<size_t>(end - p)));
    if (!amp) {
      value.text.append(p, static_cast<size_t>(end - p));
      break;
    }
    value.text.append(p, static_cast<size_t>(amp - p));
    size_t decoded_begin = value.text.size();
    p = decode_attribute_reference(value.text, amp, end);
    // An "&" that starts no reference stays as it is, one byte for one.
    if (p - amp > 1)
      value.references.push_back({static_cast<size_t>(amp - raw.data()), static_cast<size_t>(p - raw.data()),
                                  decoded_begin, value.text.size()});
  }
}

// The scan of raw, an attribute value when form is not LINK_FORM_CSS.
inner_scan start_scan(std::string_view raw, link_form form, collect_context &ctx) {
  inner_scan scan{ctx, raw.data(), raw, nullptr, form};
  if (form == LINK_FORM_CSS || raw.find('&') == std::string_view::npos)
    return scan;
  decode_value(raw, ctx.attribute);
  scan.text = ctx.attribute.text;
  scan.decoded = &ctx.attribute;
  return scan;
}

// The last reference whose bytes start at or before the decoded offset at,
// or null.
const reference_span *reference_from(const decoded_value &value, size_t at) {
  auto after = std::upper_bound(value.references.begin(), value.references.end(), at,
                                [](size_t x, const reference_span &r) { return x < r.decoded_begin; });
  return after == value.references.begin() ? nullptr : &*(after - 1);
}

// Where the decoded text from offset at on starts in the raw value: a start
// inside a reference's bytes takes in the whole reference, so that
// rewriting the range never leaves part of one behind.
size_t raw_begin_of(const decoded_value &value, size_t at) {
  const reference_span *r = reference_from(value, at);
  if (!r)
    return at;
  return at < r->decoded_end ? r->raw_begin : at - r->decoded_end + r->raw_end;
}

// Where the decoded text up to offset at (its last byte at at - 1) ends in
// the raw value; likewise.
size_t raw_end_of(const decoded_value &value, size_t at) {
  const reference_span *r = at > 0 ? reference_from(value, at - 1) : nullptr;
  if (!r)
    return at;
  return at <= r->decoded_end ? r->raw_end : at - r->decoded_end + r->raw_end;
}

// Appends the inline link text, found at [offset, offset + length) of the
// scanned text, with the range of the raw text it came from.
void append_inner_link(const inner_scan &scan, std::string_view text, size_t offset, size_t length) {
  if (text.empty())
    return;
  size_t begin = offset;
  size_t end = offset + length;
  if (scan.decoded) {
    begin = raw_begin_of(*scan.decoded, begin);
    end = raw_end_of(*scan.decoded, end);
  }
  collect_context &ctx = scan.ctx;
  if (urlpos *link = make_link(text, 1, scan.base + begin - ctx.doc_text, static_cast<int64_t>(end - begin),
                               scan.form, ctx))
    emit(*link, ctx);
}

void srcset_candidate_found(const srcset_candidate &candidate, void *closure) {
  const inner_scan &scan = *static_cast<const inner_scan *>(closure);
  append_inner_link(scan, scan.text.substr(candidate.offset, candidate.length), candidate.offset, candidate.length);
}

void css_link_found(const css_link &link, void *closure) {
  append_inner_link(*static_cast<const inner_scan *>(closure), link.text, link.offset, link.length);
}

void scan_css(std::string_view css, bool in_attribute, collect_context &ctx) {
  inner_scan scan = start_scan(css, in_attribute ? LINK_FORM_CSS_IN_HTML : LINK_FORM_CSS, ctx);
  map_css_links(scan.text, css_link_found, &scan);
}

void tag_find_urls(int tagid, const html_tag &tag, collect_context &ctx) {
  for (int i = 0; i < tag.attr_count; i++) {
    // In document order with the others, so that the links stay in order.
    if (tag.attrs[i].name == "style")
      scan_css(raw_value(tag.attrs[i]), true, ctx);
    for (size_t r = url_attribute_rows[tagid]; r < url_attribute_rows[tagid + 1]; r++) {
      const auto &row = tag_url_attributes[r];
      if (tag.attrs[i].name != row.attr_name)
        continue;
      if (!row.srcset) {
        append_attribute_link(tag.attrs[i].value, !row.followed, tag.attrs[i], ctx);
        continue;
      }
      inner_scan scan = start_scan(raw_value(tag.attrs[i]), LINK_FORM_SRCSET, ctx);
      map_srcset_candidates(scan.text, srcset_candidate_found, &scan);
    }
  }
}

void tag_handle_base(int, const html_tag &tag, collect_context &ctx) {
  int href = find_attr(tag, "href");
  if (href < 0)
    return;
  std::string_view link = tag.attrs[href].value;
  if (urlpos *entry = attribute_link(link, 0, tag.attrs[href], ctx)) {
    entry->is_base = 1;
    entry->ignore_on_download = 1;
    emit(*entry, ctx);
  }
  ctx.doc_base = ctx.parent_base ? uri_merge(*ctx.parent_base, link) : std::string(link);
  ctx.base_parts = uri_merge_base(*ctx.doc_base);
}

// Whether a rel value, a list of keywords, names a resource of the page.
bool inline_rel(std::string_view rel) {
  while (!rel.empty()) {
    size_t start = 0;
    while (start < rel.size() && c_isspace(rel[start]))
      ++start;
    size_t end = start;
    while (end < rel.size() && !c_isspace(rel[end]))
      ++end;
    for (std::string_view keyword : inline_rel_keywords)
      if (end > start && c_strcaseeq(rel.substr(start, end - start), keyword))
        return true;
    rel.remove_prefix(end);
  }
  return false;
}

void tag_handle_link(int, const html_tag &tag, collect_context &ctx) {
  int href = find_attr(tag, "href");
  if (href < 0)
    return;
  int rel = find_attr(tag, "rel");
  bool is_inline = rel >= 0 && inline_rel(tag.attrs[rel].value);
  append_attribute_link(tag.attrs[href].value, is_inline ? 1 : 0, tag.attrs[href], ctx);
}

// A <style> element's contents run from its start tag to the next end tag
// of style.
void tag_handle_style(int, const html_tag &tag, collect_context &ctx) {
  if (!tag.is_end_tag) {
    ctx.style_start = tag.tag_end;
    return;
  }
  if (!ctx.style_start)
    return;
  scan_css(std::string_view(ctx.style_start, static_cast<size_t>(tag.tag_begin - ctx.style_start)), false, ctx);
  ctx.style_start = nullptr;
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
    if (urlpos *entry = attribute_link(refresh->second, 0, tag.attrs[content], ctx)) {
      entry->is_refresh = 1;
      entry->refresh_seconds = refresh->first;
      emit(*entry, ctx);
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

// The index of the attribute a special handler takes its link from (href,
// or content for meta), or attr_count.
int handler_link_attribute(const html_tag &tag) {
  for (int i = 0; i < tag.attr_count; i++)
    if (tag.attrs[i].name == "href" || tag.attrs[i].name == "content")
      return i;
  return tag.attr_count;
}

void collect_tag(const html_tag &tag, void *closure) {
  collect_context &ctx = *static_cast<collect_context *>(closure);
  // The contents of a style element are text, not tags.
  if (ctx.style_start && !(tag.is_end_tag && tag.name == "style"))
    return;
  // Most tags carry no attribute the handlers read; of those only a style
  // element's tags still count.
  if (tag.attr_count == 0 && tag.name != "style")
    return;
  if (!tag_wanted(tag.name))
    return;
  int id = known_tag_id(tag.name);
  bool is_known = id >= 0;
  if (is_known && known_tags[id].handler == tag_find_urls) {
    tag_find_urls(id, tag, ctx);
    return;
  }
  // A style attribute's links come before or after the handler's one link,
  // as they stand in the tag.
  int style = find_attr(tag, "style");
  bool style_first = style >= 0 && style < handler_link_attribute(tag);
  if (style_first)
    scan_css(raw_value(tag.attrs[style]), true, ctx);
  if (is_known)
    known_tags[id].handler(id, tag, ctx);
  if (style >= 0 && !style_first)
    scan_css(raw_value(tag.attrs[style]), true, ctx);
}

void robots_meta_found(const html_tag &tag, void *closure) {
  int name = find_attr(tag, "name");
  if (name < 0 || !c_strcaseeq(tag.attrs[name].value, "robots"))
    return;
  int content = find_attr(tag, "content");
  if (content >= 0 && robots_no_follow(tag.attrs[content].value))
    *static_cast<int *>(closure) = 1;
}

void push_link(urlpos &link, void *closure) { static_cast<std::vector<urlpos> *>(closure)->push_back(std::move(link)); }

}  // namespace

void map_urls_html(std::string_view text, const std::string &document_file, const std::optional<std::string> &url,
                   int *no_follow, urlpos_callback callback, void *closure) {
  const std::optional<std::string> &parent_base = url ? url : opt.base;
  collect_context ctx{text.data(), std::nullopt, parent_base, document_file, callback, closure};
  if (parent_base)
    ctx.base_parts = uri_merge_base(*parent_base);
  std::optional<std::vector<std::string>> tags = reported_tags();
  map_html_tags(text.data(), text.size(), tags ? &*tags : nullptr, &interesting_attributes(), collect_tag, &ctx);
  DEBUGP(("no-follow in %s: %d\n", document_file.c_str(), ctx.no_follow));
  if (no_follow)
    *no_follow = ctx.no_follow;
}

void map_urls_css(std::string_view text, const std::string &document_file, const std::optional<std::string> &url,
                  urlpos_callback callback, void *closure) {
  const std::optional<std::string> &parent_base = url ? url : opt.base;
  collect_context ctx{text.data(), std::nullopt, parent_base, document_file, callback, closure};
  if (parent_base)
    ctx.base_parts = uri_merge_base(*parent_base);
  scan_css(text, false, ctx);
}

int robots_meta_no_follow(std::string_view text) {
  static const std::vector<std::string> tags = {"meta"}, attributes = {"name", "content"};
  if (!tag_wanted("meta"))
    return 0;
  int no_follow = 0;
  map_html_tags(text.data(), text.size(), &tags, &attributes, robots_meta_found, &no_follow);
  return no_follow;
}

std::vector<urlpos> get_urls_html_text(std::string_view text, const std::string &document_file,
                                       const std::optional<std::string> &url, int *no_follow) {
  std::vector<urlpos> list;
  map_urls_html(text, document_file, url, no_follow, push_link, &list);
  return list;
}

std::vector<urlpos> get_urls_css_text(std::string_view text, const std::string &document_file,
                                      const std::optional<std::string> &url) {
  std::vector<urlpos> list;
  map_urls_css(text, document_file, url, push_link, &list);
  return list;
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
    // A list kept by hand carries notes: "#" cannot start a URL, so a line
    // that begins with it is one.
    if (line.empty() || line.front() == '#')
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
