#include "html/convert.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/ascii.h"
#include "core/files.h"
#include "core/local_file.h"
#include "core/log.h"
#include "core/options.h"
#include "core/process.h"
#include "core/strings.h"
#include "url/registry.h"
#include "url/url.h"

namespace {

// Files backed up by this run: a second conversion must not overwrite the
// backup with already converted text.  Conversion runs once, at the end of
// the run, from convert_all_links or a test; it owns the set, and
// convert_reset() empties it.
std::unique_ptr<string_set> converted_files;
// Documents are converted beside one another with several jobs.
std::mutex converted_files_lock;

void note(conversion_messages &messages, log_options level, std::string text) {
  if (messages.hold)
    messages.lines.emplace_back(level, std::move(text));
  else
    logputs(level, text.c_str());
}

// The fragment of an old link value: from the first "#" that does not follow
// "&" (which would be a character reference such as &#38;) to its end.
std::string_view find_fragment(std::string_view value) {
  for (size_t i = 0; i < value.size(); ++i)
    if (value[i] == '#' && (i == 0 || value[i - 1] != '&'))
      return value.substr(i);
  return {};
}

// Appends the new attribute value: text in the old value's quotes (double
// quotes for an unquoted value), with the old value's fragment kept.
void replace_attr(std::string &out, std::string_view old_value, std::string_view text) {
  char quote = '"';
  if (old_value.size() >= 2 && (old_value.front() == '"' || old_value.front() == '\'')) {
    quote = old_value.front();
    old_value = old_value.substr(1, old_value.size() - 2);
  }
  out += quote;
  out += text;
  out += find_fragment(old_value);
  out += quote;
}

struct conversion_counts {
  int relative = 0;
  int complete = 0;
};

// A page being rewritten: the old bytes, the new ones so far, and how far
// the links have taken the copy.
struct rewriter {
  const std::string &file;    // the page, for relative names and messages
  std::string_view old;       // its contents
  std::string out{};          // the converted contents so far
  size_t position = 0;        // the old bytes before it are handled
  bool stopped = false;       // a link out of order ended the walk
  bool changed = false;       // some link was rewritten
  conversion_counts counts{};
};

// The replacement text of one attribute link, counted.
std::string replacement_text(const std::string &file, const urlpos &link, conversion_counts &counts) {
  switch (link.conversion) {
    case LINK_TO_RELATIVE: {
      std::string relative = local_quote_string(construct_relative(file, link.local_file.value_or("")));
      DEBUGP(("TO_RELATIVE: %s to %s at position %lld in %s.\n", link.link_url.url.c_str(), relative.c_str(),
              static_cast<long long>(link.offset), file.c_str()));
      ++counts.relative;
      return relative;
    }
    case LINK_TO_COMPLETE: {
      DEBUGP(("TO_COMPLETE: <something> to %s at position %lld in %s.\n", link.link_url.url.c_str(),
              static_cast<long long>(link.offset), file.c_str()));
      ++counts.complete;
      return html_quote_string(link.link_url.url);
    }
    default:
      return std::string();
  }
}

// text with the bytes that would end or split a URL written inside a
// srcset list or a CSS url() (whitespace, quotes, parentheses, commas,
// backslashes) percent-escaped; with local_name, also those a browser would
// read as a query, a fragment or an escape in a file name.
std::string escape_embedded_reference(std::string_view text, bool local_name) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    bool escape = c_isspace(c) || c == '"' || c == '\'' || c == '(' || c == ')' || c == ',' || c == '\\' ||
                  (local_name && (c == '?' || c == '#' || c == '%'));
    if (!escape) {
      out += c;
      continue;
    }
    static constexpr char hex[] = "0123456789ABCDEF";
    out += '%';
    out += hex[static_cast<unsigned char>(c) >> 4];
    out += hex[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

// The replacement text of a link inside a srcset list or CSS, counted: the
// bytes in place of the old URL alone, since its quotes and descriptors
// stay where they are.
std::string embedded_replacement_text(const std::string &file, const urlpos &link, conversion_counts &counts) {
  std::string text;
  if (link.conversion == LINK_TO_RELATIVE) {
    text = escape_embedded_reference(construct_relative(file, link.local_file.value_or("")), true);
    DEBUGP(("TO_RELATIVE: %s to %s at position %lld in %s.\n", link.link_url.url.c_str(), text.c_str(),
            static_cast<long long>(link.offset), file.c_str()));
    ++counts.relative;
  } else {
    text = escape_embedded_reference(link.link_url.url, false);
    DEBUGP(("TO_COMPLETE: <something> to %s at position %lld in %s.\n", link.link_url.url.c_str(),
            static_cast<long long>(link.offset), file.c_str()));
    ++counts.complete;
  }
  if (link.form == LINK_FORM_SRCSET || link.form == LINK_FORM_CSS_IN_HTML)
    return html_quote_string(text);
  return text;
}

// Copies the old bytes up to the link and writes its new text; a link
// before the copy's position or past the end stops the walk.
void rewrite_link(rewriter &w, const urlpos &link) {
  if (w.stopped)
    return;
  if (link.offset < int64_t(w.position) || link.length < 0 || link.offset >= int64_t(w.old.size()) ||
      link.length > int64_t(w.old.size()) - link.offset) {
    DEBUGP(("Something strange is going on.  Please investigate."));
    w.stopped = true;
    return;
  }
  if (link.conversion == LINK_KEEP) {
    DEBUGP(("Skipping %s at position %lld.\n", link.link_url.url.c_str(), static_cast<long long>(link.offset)));
    return;
  }
  size_t offset = size_t(link.offset);
  std::string_view old_value = w.old.substr(offset, size_t(link.length));
  w.out.append(w.old, w.position, offset - w.position);
  if (link.form == LINK_FORM_ATTRIBUTE) {
    std::string text = replacement_text(w.file, link, w.counts);
    if (link.is_refresh)
      text = std::to_string(link.refresh_seconds) + "; URL=" + text;
    replace_attr(w.out, old_value, text);
  } else {
    w.out += embedded_replacement_text(w.file, link, w.counts);
    w.out += find_fragment(old_value);
  }
  w.position = offset + size_t(link.length);
  w.changed = true;
}

std::string backup_name(const std::string &file, downloaded_file_t kind) {
  // This is the name the time-stamp check looks for when ".html" was added.
  if (kind == DL_HTML_SUFFIX_ADDED && file.size() >= 4)
    return file.substr(0, file.size() - 4) + "orig";
  return file + ".orig";
}

// What became of a page's previous contents.
enum class backup_outcome { NOT_MADE, MADE, FAILED };

// Creates the temporary file of name, first removing one an earlier run
// left there (unlink does not follow a symbolic link).  A document of this
// run that carries the name is not a leftover: then there is none (EEXIST).
unique_fd create_temporary(const std::string &name) {
  unique_fd out = create_local_file(name);
  if (out || errno != EEXIST)
    return out;
  if (downloaded_file(DL_CHECK, name) != DL_NOT_RECORDED || registered_url_of_file(name)) {
    errno = EEXIST;
    return out;
  }
  if (unlink(name.c_str()) != 0 && errno != ENOENT)
    return out;
  return create_local_file(name);
}

// Writes contents to the temporary file of `file` with the given mode and,
// when times is given, those times; its name, or none (errno set) when it
// could not be written whole.
std::optional<std::string> write_temporary(const std::string &file, std::string_view contents, mode_t mode,
                                           const struct timespec *times = nullptr) {
  std::string name = conversion_temporary_name(file);
  unique_fd out = create_temporary(name);
  if (!out)
    return std::nullopt;
  bool ok = fchmod(out.get(), mode) == 0;
  for (size_t done = 0; ok && done < contents.size();) {
    ssize_t written = write(out.get(), contents.data() + done, contents.size() - done);
    if (written < 0 && errno == EINTR)
      continue;
    ok = written > 0;
    done += ok ? size_t(written) : 0;
  }
  ok = ok && (!times || futimens(out.get(), times) == 0);
  int saved_errno = errno;
  // A full disk may only show when the file is closed.
  if (close(out.release()) != 0 && ok) {
    ok = false;
    saved_errno = errno;
  }
  if (ok)
    return name;
  unlink(name.c_str());
  errno = saved_errno;
  return std::nullopt;
}

// Gives copy the contents, mode and times of source (whose status is st),
// replacing whatever copy was: a hard link, or where the file system has
// none, a full copy put in place by rename.  0, or -1 with errno.
int duplicate_file(const std::string &source, const struct stat &st, const std::string &copy) {
  if (unlink(copy.c_str()) != 0 && errno != ENOENT)
    return -1;
  if (link(source.c_str(), copy.c_str()) == 0)
    return 0;
  if (errno != EPERM && errno != EMLINK && errno != ENOTSUP && errno != EXDEV)
    return -1;
  std::optional<file_contents> contents = read_file(source);
  if (!contents)
    return -1;
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  std::optional<std::string> temporary = write_temporary(
      copy, std::string_view(contents->data ? contents->data : "", size_t(contents->content_size)),
      st.st_mode & 07777, times);
  if (!temporary)
    return -1;
  if (rename(temporary->c_str(), copy.c_str()) == 0)
    return 0;
  int saved_errno = errno;
  unlink(temporary->c_str());
  errno = saved_errno;
  return -1;
}

// Keeps the file's text (the server's) under its backup name, unless this
// run already backed it up (the file then holds converted text) or
// downloaded a file of that name (noted); FAILED is noted.  The file stays
// where it is: whenever a run is stopped, the page is on the disk.
backup_outcome write_backup_file(const std::string &file, const struct stat &st, const std::string &backup,
                                 conversion_messages &messages) {
  std::lock_guard<std::mutex> hold(converted_files_lock);
  if (!converted_files)
    converted_files = std::make_unique<string_set>(make_string_set(0));
  if (string_set_contains(*converted_files, file))
    return backup_outcome::NOT_MADE;
  // A document of this run may carry the backup's name: it is not ours to
  // replace, so the page goes without a backup.
  if (downloaded_file(DL_CHECK, backup) != DL_NOT_RECORDED) {
    note(messages, LOG_NOTQUIET, "Cannot back up " + file + " as " + backup + ": a file of this run has that name\n");
    return backup_outcome::NOT_MADE;
  }
  if (duplicate_file(file, st, backup) != 0) {
    note(messages, LOG_NOTQUIET, "Cannot back up " + file + " as " + backup + ": " + strerror(errno) + "\n");
    return backup_outcome::FAILED;
  }
  string_set_add(*converted_files, file);
  return backup_outcome::MADE;
}

void cannot_convert(const std::string &file, const char *reason, conversion_messages &messages) {
  note(messages, LOG_NOTQUIET, "Cannot convert links in " + file + ": " + reason + "\n");
}

bool has_conversion(const std::vector<urlpos> &links) {
  for (const urlpos &link : links)
    if (link.conversion != LINK_KEEP)
      return true;
  return false;
}

// Chooses what conversion does with one link of a page.
void decide_conversion(urlpos &link) {
  if (link.is_base) {
    link.conversion = LINK_NULLIFY_BASE;
    return;
  }
  if (std::optional<std::string> local = registered_file_of_url(link.link_url.url)) {
    DEBUGP(("will convert url %s to local %s\n", link.link_url.url.c_str(), local->c_str()));
    link.conversion = LINK_TO_RELATIVE;
    link.local_file = std::move(local);
    return;
  }
  // A target that was not downloaded is reached on its server; a link that
  // already names its scheme and host does so as it is.
  link.conversion = link.is_complete ? LINK_KEEP : LINK_TO_COMPLETE;
  link.local_file.reset();
  DEBUGP(("will convert url %s to complete\n", link.link_url.url.c_str()));
}

// The file's status when it is a regular file; otherwise noted and none.
// Never through a symbolic link: what it points to is not ours to rewrite.
std::optional<struct stat> regular_file(const std::string &file, conversion_messages &messages) {
  struct stat st;
  if (lstat(file.c_str(), &st) != 0) {
    cannot_convert(file, strerror(errno), messages);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    cannot_convert(file, "Not a regular file", messages);
    return std::nullopt;
  }
  return st;
}

// Puts the converted text in the file's place at once, as rename does.  A
// file this run saved is swapped with the text and its old text removed:
// replacing an existing file by rename makes ext4 (auto_da_alloc) start
// writing the new text to the disk there and then, which took about a
// quarter of the time of converting a mirror.  Such a file was written by
// this run, like all the others, without waiting for the disk; a file from
// before the run keeps the protection rename gives it against a crash that
// would leave it empty.  0, or -1 with errno.
int put_in_place(const std::string &temporary, const std::string &file, bool saved_by_this_run) {
  if (saved_by_this_run &&
      renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, file.c_str(), RENAME_EXCHANGE) == 0) {
    unlink(temporary.c_str());
    return 0;
  }
  // No such file to swap with, or a file system that cannot swap.
  return rename(temporary.c_str(), file.c_str());
}

// Puts the converted contents in place of file (whose status is st), by way
// of a temporary file; backed_up says the server's text is in the backup
// already, else one is made first when backupconverted asks for it.
void replace_with_converted(const std::string &file, const struct stat &st, const std::string &converted,
                            bool backed_up, const conversion_counts &counts, conversion_messages &messages) {
  std::optional<std::string> temporary = write_temporary(file, converted, st.st_mode & 07777);
  if (!temporary) {
    cannot_convert(file, strerror(errno), messages);
    return;
  }
  downloaded_file_t kind = downloaded_file(DL_CHECK, file);
  // A page from before the run that has no backup yet still holds the
  // server's text: an earlier run was stopped before converting it.
  if (opt.backupconverted && !backed_up &&
      write_backup_file(file, st, backup_name(file, kind), messages) == backup_outcome::FAILED) {
    unlink(temporary->c_str());
    return;
  }
  if (put_in_place(*temporary, file, kind != DL_NOT_RECORDED) != 0) {
    cannot_convert(file, strerror(errno), messages);
    unlink(temporary->c_str());
    return;
  }
  note(messages, LOG_VERBOSE, std::to_string(counts.relative) + "-" + std::to_string(counts.complete) + "\n");
}

std::string_view text_of(const file_contents &contents) {
  return std::string_view(contents.data ? contents.data : "", size_t(contents.content_size));
}

// The status of a page whose text was read from its backup, when the page
// itself is missing: a run stopped between moving the page to its backup
// and putting the converted text in its place (as conversion once did)
// left only the backup.  None otherwise.
std::optional<struct stat> missing_page_backup(const rewritten_document &page) {
  struct stat st;
  if (page.source == page.file || lstat(page.file.c_str(), &st) == 0 || errno != ENOENT)
    return std::nullopt;
  if (lstat(page.source.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  return st;
}

// The status the page's new text takes: the page's own, or its backup's
// when the page is missing (the new text then restores it).
std::optional<struct stat> page_status(const rewritten_document &page, conversion_messages &messages) {
  if (std::optional<struct stat> backup = missing_page_backup(page))
    return backup;
  return regular_file(page.file, messages);
}

// Puts a missing page with nothing to convert back from its backup.
void restore_from_backup(const rewritten_document &page, conversion_messages &messages) {
  std::optional<struct stat> backup = missing_page_backup(page);
  if (backup && duplicate_file(page.source, *backup, page.file) != 0)
    cannot_convert(page.file, strerror(errno), messages);
}

// Each link as the scan finds it: decided, then written into the new page.
void decide_and_rewrite(urlpos &link, void *closure) {
  decide_conversion(link);
  rewrite_link(*static_cast<rewriter *>(closure), link);
}

}  // namespace

void convert_links(const std::string &file, std::vector<urlpos> &links) {
  logprintf(LOG_VERBOSE, "Converting %s... ", file.c_str());
  if (!has_conversion(links)) {
    logputs(LOG_VERBOSE, "nothing to do.\n");
    return;
  }
  conversion_messages messages;
  std::optional<struct stat> st = regular_file(file, messages);
  if (!st)
    return;
  std::optional<file_contents> contents = read_file(file);
  if (!contents) {
    cannot_convert(file, strerror(errno), messages);
    return;
  }
  rewriter w{file, text_of(*contents)};
  w.out.reserve(w.old.size() + w.old.size() / 8);
  for (const urlpos &link : links)
    rewrite_link(w, link);
  w.out.append(w.old, w.position);
  contents.reset();
  replace_with_converted(file, *st, w.out, server_text_file(file) != file, w.counts, messages);
}

std::string conversion_temporary_name(const std::string &file) {
  // A digest keeps the name short: the document's name plus a suffix could
  // pass the longest name the file system takes.
  size_t slash = file.rfind('/') + 1;
  text_digest digest = string_set_key(std::string_view(file).substr(slash));
  char hex[33];
  snprintf(hex, sizeof hex, "%016llx%016llx", static_cast<unsigned long long>(digest.high),
           static_cast<unsigned long long>(digest.low));
  return file.substr(0, slash) + ".tuvo-convert-" + hex;
}

void convert_reset() {
  std::lock_guard<std::mutex> hold(converted_files_lock);
  converted_files.reset();
}

std::string server_text_file(const std::string &file) {
  if (!opt.convertlinks || !opt.backupconverted || downloaded_file(DL_CHECK, file) != DL_NOT_RECORDED)
    return file;
  std::vector<std::string> backups = {backup_name(file, DL_NORMAL)};
  // The page may be one whose ".html" an earlier run added: its backup
  // does not carry that suffix.
  if (opt.htmlextension && std::string_view(file).ends_with(".html"))
    backups.push_back(backup_name(file, DL_HTML_SUFFIX_ADDED));
  for (const std::string &backup : backups) {
    struct stat st;
    if (lstat(backup.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      return backup;
  }
  return file;
}

// The text and the links come from the server's text: the file itself, or
// the backup that holds it.  The links are rewritten as they are scanned,
// so that no list of them is ever held.
rewritten_document rewrite_document(const conversion_task &task) {
  DEBUGP(("Scanning %s (from %s)\n", task.file.c_str(), task.url.c_str()));
  std::string source = server_text_file(task.file);
  std::optional<file_contents> contents = read_file(source);
  rewritten_document page{task.file, source};
  // Noted with the document's other messages, so that with several jobs it
  // stays beside its "Converting" line.
  if (!contents)
    page.read_error = source + ": " + strerror(errno) + "\n";
  rewriter w{task.file, contents ? text_of(*contents) : std::string_view()};
  if (contents) {
    w.out.reserve(w.old.size() + w.old.size() / 8);
    if (task.kind == document_kind::CSS)
      map_urls_css(w.old, source, task.url, decide_and_rewrite, &w);
    else
      map_urls_html(w.old, source, task.url, nullptr, decide_and_rewrite, &w);
  }
  if (!w.changed)
    return page;
  w.out.append(w.old, w.position);
  page.changed = true;
  page.text = std::move(w.out);
  page.relative = w.counts.relative;
  page.complete = w.counts.complete;
  return page;
}

conversion_messages write_rewritten(const rewritten_document &page, bool hold) {
  conversion_messages messages{hold};
  if (!page.read_error.empty())
    note(messages, LOG_NOTQUIET, page.read_error);
  note(messages, LOG_VERBOSE, "Converting " + page.file + "... ");
  if (!page.changed) {
    note(messages, LOG_VERBOSE, "nothing to do.\n");
    restore_from_backup(page, messages);
    return messages;
  }
  std::optional<struct stat> st = page_status(page, messages);
  if (st)
    replace_with_converted(page.file, *st, page.text, page.source != page.file,
                           conversion_counts{page.relative, page.complete}, messages);
  return messages;
}

void log_conversion(const conversion_messages &messages) {
  for (const auto &[level, text] : messages.lines)
    logputs(level, text.c_str());
}

namespace {

// The conversion of a registered document; none (in the debug log) when it
// is no longer known by a URL.
std::optional<conversion_task> task_of(const registered_document &doc) {
  std::optional<std::string> url = registered_url_of_file(doc.file);
  if (!url) {
    DEBUGP(("Apparently %s has been removed.\n", doc.file.c_str()));
    return std::nullopt;
  }
  return conversion_task{doc.file, std::move(*url), doc.kind};
}

}  // namespace

std::vector<conversion_task> conversion_tasks() {
  std::vector<conversion_task> tasks;
  for (const registered_document &doc : downloaded_documents())
    if (std::optional<conversion_task> task = task_of(doc))
      tasks.push_back(std::move(*task));
  return tasks;
}

void convert_all_links(conversion_runner runner) {
  wtimer timer = wtimer_new();
  int file_count = 0;
  if (runner) {
    std::vector<conversion_task> tasks = conversion_tasks();
    file_count = int(tasks.size());
    runner(tasks);
  } else {
    // One document after another, each looked up in its turn, so that the
    // debug log reads as it always did.
    for (const registered_document &doc : downloaded_documents()) {
      std::optional<conversion_task> task = task_of(doc);
      if (!task)
        continue;
      ++file_count;
      write_rewritten(rewrite_document(*task), false);
    }
  }
  logprintf(LOG_VERBOSE, "Converted %d files in %.2f seconds.\n", file_count, wtimer_elapsed(timer) / 1000.0);
}

std::string construct_relative(const std::string &page, const std::string &target) {
  if (!target.empty() && target.front() == '/')
    return target;
  assert((page.empty() || page.front() != '/') && "a relative target is never linked from an absolute page");
  size_t common = 0, i = 0;
  while (i < page.size() && i < target.size() && page[i] == target[i]) {
    if (page[i] == '/')
      common = i + 1;
    ++i;
  }
  std::string relative;
  for (; i < page.size(); ++i)
    if (page[i] == '/')
      relative += "../";
  relative.append(target, common);
  return relative;
}

std::string local_quote_string(const std::string &name) {
  // A browser reads "#" as the start of a fragment and "%" as the start of
  // an escape, so a name holding either would open another file.
  bool question = opt.htmlextension || requisite_query_name_p(name);
  if (name.find_first_of(question ? "%#?" : "%#") == std::string::npos)
    return html_quote_string(name);
  std::string escaped;
  escaped.reserve(name.size() + 6);
  for (char c : name) {
    if (c == '%')
      escaped += "%25";
    else if (c == '#')
      escaped += "%23";
    else if (c == '?' && question)
      escaped += "%3F";
    else
      escaped += c;
  }
  return html_quote_string(escaped);
}
