// Interoperability with a real FTP server: a private vsftpd on 127.0.0.1
// serves a large file that the program must fetch byte for byte, in passive
// and active mode, continued from the middle with -c, and refuses what is
// not there.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "run_program.h"
#include "test_util.h"
#include "vsftpd_server.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t LARGE_SIZE = 24 * 1024 * 1024 + 123;

std::string random_bytes(size_t size) {
  std::mt19937_64 generator(42);
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i += 8) {
    uint64_t word = generator();
    for (size_t j = 0; j < 8 && i + j < size; j++)
      bytes[i + j] = static_cast<char>(word >> (8 * j));
  }
  return bytes;
}

class VsftpdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { large_ = new std::string(random_bytes(LARGE_SIZE)); }
  static void TearDownTestSuite() { delete large_; }

  void SetUp() override {
    if (ipv6_ && !has_ipv6_loopback())
      GTEST_SKIP() << "this machine has no IPv6 loopback (::1): the IPv6 tests are skipped";
    srv_ = std::make_unique<vsftpd_fixture::server>(ipv6_);
    if (!srv_->started())
      GTEST_SKIP() << srv_->failure();
    fs::create_directories(srv_->root() + "/pub/data");
    write_file_text(srv_->root() + "/pub/data/large.bin", *large_);
    srv_->publish();
    dir_ = make_temp_dir("vsftpd-client");
  }
  void TearDown() override {
    if (!dir_.empty())
      fs::remove_all(dir_);
  }

  program_result run(std::vector<std::string> args) {
    return run_program(TUVO_BINARY, "tuvo", args, {"HOME=" + dir_}, dir_, 120);
  }

  // One way of opening the data connection: the options that select it and
  // the command the log must show for it.
  struct mode_row {
    const char *name;
    std::vector<std::string> options;
    const char *data_command;
  };

  // Fetches the large file to large.bin with the mode's options, checks the
  // status, the data command and the bytes, and removes the copy again.
  program_result fetch_large(const mode_row &mode) {
    std::vector<std::string> args = mode.options;
    for (const char *a : {"-t", "1", "-O", "large.bin"})
      args.push_back(a);
    args.push_back(srv_->url("pub/data/large.bin"));
    program_result res = run(args);
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_NE(res.err.find(mode.data_command), std::string::npos) << res.err;
    EXPECT_EQ(fs::file_size(dir_ + "/large.bin"), LARGE_SIZE);
    EXPECT_TRUE(read_file_text(dir_ + "/large.bin") == *large_) << "the bytes differ";
    fs::remove(dir_ + "/large.bin");
    return res;
  }

  // Leaves the first `have` bytes of the large file in place and continues
  // it with -c in passive mode: the REST offset and the whole file result.
  program_result continue_large_from(size_t have) {
    write_file_text(dir_ + "/large.bin", large_->substr(0, have));
    program_result res = run({"--passive-ftp", "-c", "-t", "1", srv_->url("pub/data/large.bin")});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_NE(res.err.find("==> REST " + std::to_string(have) + " ... done."), std::string::npos)
        << res.err;
    EXPECT_TRUE(read_file_text(dir_ + "/large.bin") == *large_) << "the bytes differ";
    return res;
  }

  static std::string *large_;
  bool ipv6_ = false;  // the server listens on [::1] instead of 127.0.0.1
  std::unique_ptr<vsftpd_fixture::server> srv_;
  std::string dir_;
};

std::string *VsftpdTest::large_ = nullptr;

TEST_F(VsftpdTest, LargeFileByteForByteInBothModes) {
  const mode_row rows[] = {
      {"passive", {"--passive-ftp"}, "==> PASV ... done."},
      {"active", {}, "==> PORT ... done."},
  };
  for (const mode_row &r : rows) {
    SCOPED_TRACE(r.name);
    program_result res = fetch_large(r);
    EXPECT_NE(res.err.find("==> CWD /pub/data ... done."), std::string::npos) << res.err;
  }
}

TEST_F(VsftpdTest, ContinuesFromTheMiddleWithRest) {
  program_result r = continue_large_from(LARGE_SIZE / 2 + 7);
  EXPECT_NE(r.err.find("to go]\n"), std::string::npos) << r.err;
}

TEST_F(VsftpdTest, MissingFileAndDirectoryAreRefusedWithoutRetrying) {
  struct row {
    const char *path;
    const char *message;
  };
  const row rows[] = {
      {"pub/data/none.bin", "No such file `none.bin'.\n"},
      {"nowhere/large.bin", "No such directory `nowhere'.\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.path);
    program_result res = run({"--passive-ftp", "-t", "5", srv_->url(r.path)});
    EXPECT_EQ(res.status, 8);
    EXPECT_NE(res.err.find(r.message), std::string::npos) << res.err;
    EXPECT_EQ(res.err.find("Retrying."), std::string::npos) << res.err;
  }
}

// Over IPv6 the data connection is set up with EPSV and EPRT.
class VsftpdIpv6Test : public VsftpdTest {
 protected:
  VsftpdIpv6Test() { ipv6_ = true; }
};

TEST_F(VsftpdIpv6Test, LargeFileByteForByteWithEpsvAndEprt) {
  const mode_row rows[] = {
      {"passive", {"--passive-ftp"}, "==> EPSV ... done."},
      {"active", {}, "==> EPRT ... done."},
  };
  for (const mode_row &r : rows) {
    SCOPED_TRACE(r.name);
    program_result res = fetch_large(r);
    EXPECT_EQ(res.err.find("PASV"), std::string::npos) << res.err;
    EXPECT_EQ(res.err.find("PORT"), std::string::npos) << res.err;
  }
}

TEST_F(VsftpdIpv6Test, ContinuesFromTheMiddleWithRest) {
  program_result r = continue_large_from(LARGE_SIZE / 3);
  EXPECT_NE(r.err.find("==> EPSV ... done."), std::string::npos) << r.err;
}

}  // namespace
