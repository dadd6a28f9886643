// The one path by which retrieved documents, listings, indexes and converted
// pages reach the disk.  Names are split at the download directory
// (`dirprefix`): the directory the user chose is trusted, links in it or
// above it included, but below it nothing is ever created, opened, renamed
// or stamped through a symbolic link, and no ".." component may climb out.
// A name outside the download directory trusts its own directory instead.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "core/unique_fd.h"

// Opens name for writing (append: at its end, else emptied), first making
// its missing directories.  A symbolic link at the name itself is removed
// when starting afresh and refused (ELOOP) when appending, since an offset
// counted from somebody else's file must not be continued.  Returns the
// descriptor (the caller's), or an empty one with errno: ELOOP for a link
// below the download directory, EINVAL for a ".." component.
unique_fd open_local_file(const std::string &name, bool append);

// Creates name for writing, as open_local_file does, but only when nothing
// has that name yet (not even a dangling symbolic link): EEXIST otherwise.
unique_fd create_local_file(const std::string &name);

// The stream a document is written to: a local file it owns, or the output
// document it only borrows (that one stays open for the whole run).
class local_stream {
 public:
  local_stream() = default;
  // Holds stream and closes it when finished or destroyed.
  static local_stream owning(FILE *stream);
  // Holds stream without ever closing it.
  static local_stream borrowing(FILE *stream);

  // The stream, or null when none is held; ownership stays here.
  FILE *get() const { return stream_; }
  explicit operator bool() const { return stream_ != nullptr; }
  // Closes an owned stream, flushes a borrowed one, and lets go of it.
  // 0, or EOF with errno when a write failed (now or earlier).
  int finish();

 private:
  std::unique_ptr<FILE, int (*)(FILE *)> owned_{nullptr, std::fclose};
  FILE *stream_ = nullptr;
};

// open_local_file as a stdio stream ("ab" when appending, else "wb").
// Returns an empty stream with errno on failure.
local_stream open_local_stream(const std::string &name, bool append);

// Makes dir and every missing directory on the way under the same guard; a
// directory that already exists is fine.  0, or -1 with errno.
int make_local_directories(const std::string &dir);

// Makes the directories leading to file under the same guard; a plain file
// standing where the last directory is needed is replaced by it.  0, or -1
// with errno; failures other than a refused link are logged ("%s: %s\n").
int mkalldirs(const std::string &file);

// Creates name as a symbolic link to target, replacing a file or link of
// that name (never a directory).  The link itself may point anywhere: every
// later write checks it again.  0, or -1 with errno.
int create_local_symlink(const std::string &name, const std::string &target);

// The hidden name beside name under which its document is written until it
// is whole (".BASE.tuvo-part" in name's directory), so that a run killed
// midway leaves name as it was.  A part file is never taken for a document.
std::string part_file_name(const std::string &name);

// Whether name is written through its part file: when nothing has that
// name or a regular file does.  Anything else (a device, a pipe, a
// directory) is opened as it is, and never replaced by a rename.
bool written_through_part(const std::string &name);

// Renames the part file of name onto name in one step, never through a
// symbolic link below the download directory.  0, or -1 with errno.
int put_part_in_place(const std::string &name);

// Removes name (a file, or a link itself, never what it points to), never
// through a symbolic link below the download directory.  0, or -1 with errno.
int remove_local_file(const std::string &name);

// Removes name when it is a symbolic link, looking only below the download
// directory without following links there.  0 when there is no such link
// or it was removed; the unlink result otherwise (logged).
int remove_link(const std::string &name);

// Sets the access and modification time of file, never through a symbolic
// link; failures are logged ("utime(%s): %s").
void touch(const std::string &file, time_t tm);

// Sets the time of the open output document (it is the user's own name, so
// no link check applies); nothing for one that is not a regular file.
void touch_output_document(time_t tm);

// Sets the permission bits of name, never through a symbolic link.  0, or
// -1 with errno (ELOOP, or the system's refusal for a link at the name).
int set_local_file_mode(const std::string &name, mode_t mode);

// The name itself when nothing has that name (not even a dangling symbolic
// link), else the first free of name.1, name.2, ...
std::string unique_name(const std::string &name);

// Creates the first free of name, name.1, name.2, ... with O_EXCL|O_NOFOLLOW
// (never through a symbolic link); stores the chosen name and returns the open
// descriptor (caller closes it), or -1 with errno set.
int unique_create(const std::string &name, std::string &chosen);

// Holds a local name while a retrieval writes it, with several jobs: two
// workers never write one file at once, and a worker choosing a numbered
// name steps past the names others hold as past files that exist, so that
// every file holds one document whichever rule named it.  A thread may claim
// a name it holds again.
class name_claim {
 public:
  enum class mode {
    wait,           // waits until no other thread holds the name
    wait_yielding,  // waits the same, but first gives up every other name this thread
                    // holds: two retrievals that each want the other's name would
                    // otherwise wait for ever
    first_free,     // claims the first of name, name.1, ... that no other thread holds
                    // and nothing on the disk has; never waits
  };
  explicit name_claim(std::string name, mode how = mode::wait);
  ~name_claim();
  name_claim(const name_claim &) = delete;
  name_claim &operator=(const name_claim &) = delete;

  // The name held: with first_free, the one chosen.
  const std::string &name() const { return name_; }

 private:
  void claim_first_free(const std::string &base);

  std::string name_;
  unsigned long holding_ = 0;  // which holding of the name this is: one given up (wait_yielding)
                               // and taken again by the thread is another, not released twice
};
