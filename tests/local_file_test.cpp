#include "app/settings.h"
#include "core/local_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/options.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

// A download directory reached through two links the user made (root/up ->
// root, root/up/dl -> root/real), a directory outside it with a file worth
// protecting, and links planted below the download directory pointing out.
class LocalFile : public ::testing::Test {
 protected:
  void SetUp() override {
    writable_settings() = options{};
    root = make_temp_dir("local-file");
    fs::create_directories(root + "/outside/sub");
    write_file_text(root + "/outside/victim", "keep");
    fs::create_directories(root + "/real/host");
    write_file_text(root + "/real/host/plain", "old");
    fs::create_directory_symlink(".", root + "/up");
    fs::create_directory_symlink("real", root + "/dl");
    fs::create_directory_symlink("../outside", root + "/real/linkdir");
    fs::create_symlink("../../outside/victim", root + "/real/host/final-link");
    writable_settings().dirprefix = root + "/up/dl";
  }
  void TearDown() override { fs::remove_all(root); }

  std::string in_prefix(const std::string &name) const { return *opt.dirprefix + "/" + name; }
  // Nothing was added to, removed from or changed outside the download directory.
  void expect_outside_untouched() const {
    std::set<std::string> names;
    for (const auto &entry : fs::recursive_directory_iterator(root + "/outside"))
      names.insert(entry.path().lexically_relative(root + "/outside").string());
    EXPECT_EQ(names, (std::set<std::string>{"sub", "victim"}));
    EXPECT_EQ(read_file_text(root + "/outside/victim"), "keep");
  }

  std::string root;
};

}  // namespace

TEST_F(LocalFile, WritesNeverLeaveTheDownloadDirectory) {
  struct row {
    const char *name;
    std::string local;       // below the download directory
    bool append;
    int expected_errno;      // 0: the file opens
    std::string content;     // what the name holds afterwards when it opened
  } rows[] = {
      {"missing directories are made", "host/a/b/doc", false, 0, "new"},
      {"append continues a plain file", "host/plain", true, 0, "oldnew"},
      {"fresh write empties a plain file", "host/plain", false, 0, "new"},
      {"link at a directory component", "linkdir/doc", false, ELOOP, ""},
      {"link at a deeper directory component", "linkdir/sub/doc", false, ELOOP, ""},
      {"link at the final name is replaced afresh", "host/final-link", false, 0, "new"},
      {"link at the final name refused when appending", "host/final-link", true, ELOOP, ""},
      {"dot-dot climbing out", "host/../../outside/doc", false, EINVAL, ""},
      {"dot-dot through a made directory", "host/new/../../../outside/sub/doc", false, EINVAL, ""},
      {"dot-dot as the final name", "host/..", false, EINVAL, ""},
      {"the download directory itself", "", false, EISDIR, ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    std::string name = r.local.empty() ? *opt.dirprefix : in_prefix(r.local);
    errno = 0;
    unique_fd fd = open_local_file(name, r.append);
    if (r.expected_errno) {
      EXPECT_FALSE(fd);
      EXPECT_EQ(errno, r.expected_errno);
    } else {
      ASSERT_TRUE(fd);
      ASSERT_EQ(write(fd.get(), "new", 3), 3);
      fd.reset();
      struct stat st;
      ASSERT_EQ(lstat((root + "/real/" + r.local).c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(read_file_text(root + "/real/" + r.local), r.content);
    }
    if (r.expected_errno == EINVAL) {
      EXPECT_FALSE(fs::exists(root + "/real/host/new")) << "a climbing name makes nothing";
    }
    expect_outside_untouched();
  }
}

// What link conversion's temporary files rely on when jobs convert pages of
// one directory at once: a name that exists in any form is never reused.
TEST_F(LocalFile, CreationIsExclusiveAndKeepsTheGuard) {
  struct row {
    const char *name;
    std::string local;
    int expected_errno;  // 0: created
  } rows[] = {
      {"missing directories are made", "host/a/b/new", 0},
      {"a plain file is left alone", "host/plain", EEXIST},
      {"a link at the final name is left alone", "host/final-link", EEXIST},
      {"link at a directory component", "linkdir/doc", ELOOP},
      {"dot-dot climbing out", "host/../../outside/doc", EINVAL},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    errno = 0;
    unique_fd fd = create_local_file(in_prefix(r.local));
    EXPECT_EQ(bool(fd), r.expected_errno == 0);
    if (r.expected_errno) {
      EXPECT_EQ(errno, r.expected_errno);
    }
  }
  EXPECT_EQ(read_file_text(root + "/real/host/plain"), "old");
  EXPECT_TRUE(fs::is_symlink(root + "/real/host/final-link"));
  EXPECT_FALSE(create_local_file(in_prefix("host/a/b/new")));
  EXPECT_EQ(errno, EEXIST) << "the second creation of one name fails";
  expect_outside_untouched();
}

// Several jobs make the directories of their documents at the same time: a
// directory another job has just made must be entered, not taken for a
// file in the way (that failed a document now and then with "Is a
// directory").
TEST_F(LocalFile, DirectoriesMadeByJobsAtOnce) {
  const int jobs = 8, rounds = 60;
  for (int round = 0; round < rounds; ++round) {
    std::string top = "host/r" + std::to_string(round);
    std::vector<int> failures(jobs, 0);
    std::vector<std::thread> threads;
    for (int job = 0; job < jobs; ++job)
      threads.emplace_back([&, job] {
        errno = 0;
        unique_fd fd = open_local_file(in_prefix(top + "/a/b/c/d/doc" + std::to_string(job)), false);
        failures[size_t(job)] = fd ? 0 : errno;
      });
    for (std::thread &thread : threads)
      thread.join();
    for (int job = 0; job < jobs; ++job)
      ASSERT_EQ(failures[size_t(job)], 0) << "round " << round << ", job " << job << ": "
                                          << std::strerror(failures[size_t(job)]);
  }
  expect_outside_untouched();
}

TEST_F(LocalFile, DirectoriesLinksTimesAndModesKeepTheGuard) {
  EXPECT_EQ(make_local_directories(in_prefix("host/x/y")), 0);
  EXPECT_TRUE(fs::is_directory(root + "/real/host/x/y"));
  EXPECT_EQ(make_local_directories(*opt.dirprefix), 0);
  EXPECT_EQ(make_local_directories(in_prefix("linkdir/x")), -1);
  EXPECT_EQ(errno, ELOOP);

  // A link made from a listing may point anywhere, but nothing writes through it.
  EXPECT_EQ(create_local_symlink(in_prefix("host/plain"), "../../outside/victim"), 0);
  EXPECT_TRUE(fs::is_symlink(root + "/real/host/plain"));
  EXPECT_FALSE(open_local_file(in_prefix("host/plain"), true));
  EXPECT_EQ(create_local_symlink(in_prefix("linkdir/l"), "x"), -1);

  struct stat before, after;
  ASSERT_EQ(stat((root + "/outside/victim").c_str(), &before), 0);
  touch(in_prefix("host/final-link"), 1000000000);
  touch(in_prefix("linkdir/victim"), 1000000000);
  EXPECT_EQ(set_local_file_mode(in_prefix("host/final-link"), 0600), -1);
  EXPECT_EQ(set_local_file_mode(in_prefix("linkdir/victim"), 0600), -1);
  ASSERT_EQ(stat((root + "/outside/victim").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtime, before.st_mtime);
  EXPECT_EQ(after.st_mode, before.st_mode);

  fs::create_symlink("victim", root + "/outside/sub/link");
  EXPECT_EQ(remove_link(in_prefix("linkdir/sub/link")), 0);
  EXPECT_TRUE(fs::is_symlink(root + "/outside/sub/link"));
  fs::remove(root + "/outside/sub/link");

  EXPECT_EQ(remove_local_file(in_prefix("linkdir/victim")), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(remove_local_file(in_prefix("host/final-link")), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/real/host/final-link")));
  EXPECT_EQ(remove_local_file(in_prefix("host/final-link")), -1);
  EXPECT_EQ(errno, ENOENT);

  write_file_text(root + "/real/host/stamped", "");
  touch(in_prefix("host/stamped"), 1000000000);
  EXPECT_EQ(set_local_file_mode(in_prefix("host/stamped"), 0640), 0);
  ASSERT_EQ(stat((root + "/real/host/stamped").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtime, 1000000000);
  EXPECT_EQ(after.st_mode & 0777, 0640u);
  expect_outside_untouched();
}

// Without a download directory the names lie in the working directory,
// which is used as it is rather than opened: the guard holds the same.
TEST_F(LocalFile, NamesInTheWorkingDirectoryKeepTheGuard) {
  writable_settings().dirprefix.reset();
  std::string saved = fs::current_path().string();
  ASSERT_EQ(chdir((root + "/real/host").c_str()), 0);
  struct row {
    const char *name;
    bool append;
    int expected_errno;
    std::string content;
  } rows[] = {
      {"plain", true, 0, "oldnew"},
      {"fresh", false, 0, "new"},
      {"final-link", true, ELOOP, ""},
      {"final-link", false, 0, "new"},
      {"../linkdir/doc", false, EINVAL, ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.name) + (r.append ? " appended" : " afresh"));
    errno = 0;
    unique_fd fd = open_local_file(r.name, r.append);
    if (r.expected_errno) {
      EXPECT_FALSE(fd);
      EXPECT_EQ(errno, r.expected_errno);
      continue;
    }
    ASSERT_TRUE(fd);
    ASSERT_EQ(write(fd.get(), "new", 3), 3);
    fd.reset();
    EXPECT_FALSE(fs::is_symlink(r.name));
    EXPECT_EQ(read_file_text(r.name), r.content);
  }
  fs::create_symlink("../../outside/victim", root + "/real/host/link-again");
  touch("link-again", 1000000000);
  touch("fresh", 1000000000);
  struct stat st;
  ASSERT_EQ(stat("fresh", &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);
  ASSERT_EQ(stat((root + "/outside/victim").c_str(), &st), 0);
  EXPECT_NE(st.st_mtime, 1000000000);
  ASSERT_EQ(chdir(saved.c_str()), 0);
  expect_outside_untouched();
}

TEST_F(LocalFile, StreamsReportWriteErrorsWhenFinished) {
  struct row {
    const char *name;
    const char *path;
    bool owned;
    int expected;
  } rows[] = {
      {"owned file", "/dev/null", true, 0},
      {"owned file on a full device", "/dev/full", true, EOF},
      {"borrowed stream on a full device", "/dev/full", false, EOF},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    FILE *file = std::fopen(r.path, "w");
    ASSERT_NE(file, nullptr);
    local_stream out = r.owned ? local_stream::owning(file) : local_stream::borrowing(file);
    std::fputs("bytes", out.get());
    EXPECT_EQ(out.finish(), r.expected);
    EXPECT_FALSE(out);
    if (!r.owned)
      std::fclose(file);  // still ours: a second close would be caught by the sanitizer build
  }
  local_stream opened = open_local_stream(in_prefix("host/s"), false);
  ASSERT_TRUE(opened);
  std::fputs("text", opened.get());
  EXPECT_EQ(opened.finish(), 0);
  EXPECT_EQ(read_file_text(root + "/real/host/s"), "text");
  EXPECT_FALSE(open_local_stream(in_prefix("linkdir/s"), false));
}

// A fresh directory for the naming and directory helpers, outside any
// download directory (the name's own directory is trusted).
class Scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    writable_settings() = options{};
    dir = make_temp_dir("local-names");
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string path(const std::string &name) const { return dir + "/" + name; }
  void write(const std::string &name, const std::string &bytes) const { write_file_text(path(name), bytes); }
  std::string dir;
};

using Files = Scratch;

TEST_F(Files, UniqueNameNumbering) {
  EXPECT_EQ(unique_name(path("x")), path("x"));
  write("x", "");
  EXPECT_EQ(unique_name(path("x")), path("x.1"));
  write("x.1", "");
  EXPECT_EQ(unique_name(path("x")), path("x.2"));
  write("x.3", "");
  EXPECT_EQ(unique_name(path("x")), path("x.2"));
  // A dangling link is a taken name: writing there would follow it.
  ASSERT_EQ(symlink("/nonexistent/target", path("y").c_str()), 0);
  EXPECT_EQ(unique_name(path("y")), path("y.1"));
  EXPECT_EQ(file_exists_p(path("x")), 1);
  EXPECT_EQ(file_exists_p(path("y")), 0);
}

TEST_F(Files, UniqueCreateNeverFollowsAPlantedLink) {
  std::string victim = path("victim");
  ASSERT_EQ(symlink(victim.c_str(), path("tuvo-log").c_str()), 0);
  write("tuvo-log.1", "keep");
  std::string chosen;
  int fd = unique_create(path("tuvo-log"), chosen);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(chosen, path("tuvo-log.2"));
  EXPECT_FALSE(fs::exists(victim));
  EXPECT_EQ(read_file_text(path("tuvo-log.1")), "keep");
}

TEST_F(Files, Mkalldirs) {
  EXPECT_EQ(mkalldirs("no-slash-here"), 0);
  EXPECT_FALSE(fs::exists("no-slash-here"));

  EXPECT_EQ(mkalldirs(path("a/b/c/file")), 0);
  EXPECT_TRUE(fs::is_directory(path("a/b/c")));
  EXPECT_FALSE(fs::exists(path("a/b/c/file")));
  EXPECT_EQ(mkalldirs(path("a/b/c/file")), 0);

  // A plain file where a directory is needed is replaced by the directory.
  write("p", "plain");
  EXPECT_EQ(mkalldirs(path("p/q")), 0);
  EXPECT_TRUE(fs::is_directory(path("p")));

  // Below a plain file nothing can be made.
  write("f", "plain");
  EXPECT_EQ(mkalldirs(path("f/x/y")), -1);
  EXPECT_EQ(read_file_text(path("f")), "plain");
}

namespace {

// Runs each body on a thread of its own and waits for all of them, at most
// the bound; false when one is still waiting (its thread is then left).
bool all_finish(std::vector<std::function<void()>> bodies, std::chrono::seconds bound) {
  auto done = std::make_shared<std::atomic<size_t>>(0);
  for (std::function<void()> &body : bodies)
    std::thread([body, done] {
      body();
      ++*done;
    }).detach();
  return wait_until([&] { return *done == bodies.size(); }, bound);
}

}  // namespace

// A numbered name steps past the names other threads hold as past files;
// a thread's own claims do not stand in its way.
TEST_F(LocalFile, FirstFreeNameStepsPastOtherThreadsClaims) {
  std::string x = in_prefix("x"), y = in_prefix("y");
  ASSERT_EQ(make_local_directories(*opt.dirprefix), 0);
  write_file_text(x + ".1", "there before\n");
  std::atomic<bool> held = false, release = false;
  std::thread other([&] {
    name_claim claim(x);
    held = true;
    wait_until([&] { return release.load(); }, std::chrono::seconds(10));
  });
  ASSERT_TRUE(wait_until([&] { return held.load(); }, std::chrono::seconds(10)));
  name_claim own(y);
  struct row {
    const char *name;
    std::string asked, chosen;
  };
  const std::vector<row> rows = {
      {"held by another thread, then a file", x, x + ".2"},
      {"held by this thread", y, y},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    name_claim claim(r.asked, name_claim::mode::first_free);
    EXPECT_EQ(claim.name(), r.chosen);
  }
  release = true;
  other.join();
}

// A claim waits for the thread holding the name; two threads that each hold
// one name and want the other's both get through when they yield.
TEST_F(LocalFile, ClaimsWaitWithoutDeadlock) {
  std::string a = in_prefix("a"), b = in_prefix("b");
  // Shared, not borrowed: threads that never finish outlive the test.
  auto holding = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> a_waited = false;
  auto swap = [holding](const std::string &mine, const std::string &theirs) {
    return [holding, mine, theirs] {
      name_claim first(mine);
      ++*holding;
      wait_until([&] { return holding->load() == 2; }, std::chrono::seconds(10));
      name_claim second(theirs, name_claim::mode::wait_yielding);
    };
  };
  EXPECT_TRUE(all_finish({swap(a, b), swap(b, a)}, std::chrono::seconds(10))) << "the two claims wait for ever";

  std::atomic<bool> release = false;
  std::atomic<bool> held = false;
  std::thread holder([&] {
    name_claim claim(a);
    held = true;
    wait_until([&] { return release.load(); }, std::chrono::seconds(10));
  });
  ASSERT_TRUE(wait_until([&] { return held.load(); }, std::chrono::seconds(10)));
  std::thread waiter([&] {
    name_claim claim(a);
    a_waited = release.load();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release = true;
  holder.join();
  waiter.join();
  EXPECT_TRUE(a_waited) << "the name was taken while another thread held it";
}
