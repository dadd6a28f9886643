// The built program against Python's http.server speaking HTTP/1.1: it
// answers an HTTP/1.0 keep-alive request with an HTTP/1.1 response and a
// Content-Length, and then keeps the connection open without saying so.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "run_program.h"
#include "test_util.h"

namespace {

// python3 -m http.server on 127.0.0.1, serving root, for the life of the record.
class python_server {
 public:
  explicit python_server(const std::string &root) {
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt)
      launch(root, pick_port());
  }
  ~python_server() {
    if (pid_ > 0)
      stop_child(pid_, std::chrono::seconds(5));
  }
  python_server(const python_server &) = delete;
  python_server &operator=(const python_server &) = delete;

  bool started() const { return pid_ > 0; }
  uint16_t port() const { return port_; }

 private:
  void launch(const std::string &root, uint16_t port) {
    launched child = launch_server("python3",
                                   {"python3", "-m", "http.server", "--protocol", "HTTP/1.1", "--bind",
                                    "127.0.0.1", "--directory", root, std::to_string(port)},
                                   "/dev/null", port, 10, {});
    pid_ = child.pid;
    port_ = port;
  }

  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

TEST(PythonHttpServer, Http11ResponseEndsAtItsLength) {
  std::string root = make_temp_dir("python-root");
  std::string work = make_temp_dir("python-work");
  const std::string body(100000, 'p');
  write_file_text(root + "/file.bin", body);
  {
    python_server srv(root);
    if (!srv.started())
      GTEST_SKIP() << "python3 -m http.server could not be started";
    std::string target = "http://127.0.0.1:" + std::to_string(srv.port()) + "/file.bin";
    // A read that waited for the end of the connection would last the whole
    // time-out; the bound on the run is well below it.
    auto start = std::chrono::steady_clock::now();
    program_result r = run_program(TUVO_BINARY, "tuvo", {"-T", "30", "-t", "1", target},
                                   {"HOME=" + work}, work, 60);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file_text(work + "/file.bin"), body);
    EXPECT_LT(took, std::chrono::seconds(10)) << r.err;
  }
  std::filesystem::remove_all(root);
  std::filesystem::remove_all(work);
}

}  // namespace
