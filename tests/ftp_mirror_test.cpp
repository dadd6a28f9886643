// Interoperability of the recursive FTP retrieval: a private vsftpd serves a
// tree of a few hundred files and directories that `-r` must mirror byte
// for byte, with the listing's times and modes applied.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <memory>
#include <string>

#include "run_program.h"
#include "test_util.h"
#include "vsftpd_server.h"

namespace {

namespace fs = std::filesystem;

// 3 February 2001, 00:00 UTC: older than six months, so vsftpd lists the
// year and no time, in GMT.
constexpr time_t TREE_TIME = 981158400;

constexpr int TOP_DIRS = 6;
constexpr int SUB_DIRS = 5;
constexpr int FILES_PER_DIR = 10;

// Content that differs per file and in length.
std::string content_of(const std::string &name, int n) {
  std::string text;
  for (int i = 0; i <= n * 37 % 500; i++)
    text += name + ":" + std::to_string(i) + "\n";
  return text;
}

// Writes the tree under root: TOP_DIRS directories of SUB_DIRS directories,
// each directory with FILES_PER_DIR files; returns the relative file names.
std::vector<std::string> make_tree(const std::string &root) {
  std::vector<std::string> files;
  int n = 0;
  for (int t = 0; t < TOP_DIRS; t++) {
    for (int s = 0; s <= SUB_DIRS; s++) {
      std::string dir = "d" + std::to_string(t) + (s == SUB_DIRS ? "" : "/s" + std::to_string(s));
      fs::create_directories(root + "/" + dir);
      for (int f = 0; f < FILES_PER_DIR; f++) {
        std::string name = dir + "/file " + std::to_string(f) + ".txt";
        write_file_text(root + "/" + name, content_of(name, n++));
        files.push_back(name);
      }
    }
  }
  return files;
}

class FtpMirrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = std::make_unique<vsftpd_fixture::server>();
    if (!srv_->started())
      GTEST_SKIP() << srv_->failure();
    files_ = make_tree(srv_->root());
    srv_->publish();
    for (const std::string &name : files_) {
      std::string path = srv_->root() + "/" + name;
      chmod(path.c_str(), 0604);
      struct utimbuf times = {TREE_TIME, TREE_TIME};
      utime(path.c_str(), &times);
    }
    dir_ = make_temp_dir("ftp-mirror");
  }
  void TearDown() override {
    if (!dir_.empty())
      fs::remove_all(dir_);
  }

  std::unique_ptr<vsftpd_fixture::server> srv_;
  std::vector<std::string> files_;
  std::string dir_;
};

}  // namespace

TEST_F(FtpMirrorTest, RecursiveRetrievalMirrorsTheTree) {
  program_result r = run_program(TUVO_BINARY, "tuvo",
                                 {"-r", "-l", "inf", "-nH", "-nv", "--passive-ftp", srv_->url("")},
                                 {"HOME=" + dir_, "TZ=UTC"}, dir_, 120);
  ASSERT_EQ(r.status, 0) << r.err.substr(0, 4000);
  ASSERT_EQ(files_.size(), static_cast<size_t>(TOP_DIRS * (SUB_DIRS + 1) * FILES_PER_DIR));
  for (const std::string &name : files_) {
    std::string local = dir_ + "/" + name;
    ASSERT_EQ(read_file_text(local), read_file_text(srv_->root() + "/" + name)) << name;
    struct stat st;
    ASSERT_EQ(stat(local.c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mtime, TREE_TIME) << name;
    EXPECT_EQ(st.st_mode & 07777, 0604u) << name;
  }
  EXPECT_FALSE(fs::exists(dir_ + "/.listing"));
  EXPECT_FALSE(fs::exists(dir_ + "/d0/.listing"));
}
