// Digest interoperability: a private Apache httpd with mod_auth_digest,
// which refuses the oldest form of the answer, hands over a protected file
// to the right password only.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "apache_server.h"
#include "run_program.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

TEST(ApacheDigest, ProtectedFileNeedsTheRightPassword) {
  apache_fixture::server srv("mufasa", "Circle of Life");
  if (!srv.started())
    GTEST_SKIP() << srv.failure();
  write_file_text(srv.root() + "/secret.txt", "behind digest\n");
  srv.publish();
  std::string dir = make_temp_dir("apache-client");
  struct row {
    const char *name;
    const char *password;
    int status;
  };
  const row rows[] = {{"right password", "Circle of Life", 0}, {"wrong password", "circle of life", 6}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove(dir + "/secret.txt");
    program_result res = run_program(TUVO_BINARY, "tuvo",
                                     {"-t", "1", "--http-user=mufasa", std::string("--http-passwd=") + r.password,
                                      srv.url("secret.txt")},
                                     {"HOME=" + dir}, dir, 60);
    EXPECT_EQ(res.status, r.status) << res.err;
    if (r.status == 0) {
      EXPECT_EQ(read_file_text(dir + "/secret.txt"), "behind digest\n");
    } else {
      EXPECT_NE(res.err.find("Authorization failed.\n"), std::string::npos) << res.err;
      EXPECT_FALSE(fs::exists(dir + "/secret.txt"));
    }
  }
  fs::remove_all(dir);
}

}  // namespace
