#include "tinyproxy_server.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "test_util.h"

namespace tinyproxy_fixture {

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int LAUNCH_ATTEMPTS = 5;
constexpr auto READY_BOUND = std::chrono::seconds(5);
constexpr auto STOP_BOUND = std::chrono::seconds(3);
constexpr auto LOG_BOUND = std::chrono::seconds(2);
constexpr auto POLL_STEP = std::chrono::milliseconds(20);
constexpr const char *PROGRAM = "/usr/bin/tinyproxy";
// What tinyproxy writes before each request line it receives.
constexpr const char *REQUEST_MARK = "): ";

std::string configuration(const std::string &dir, uint16_t port, const options &opts) {
  std::ostringstream c;
  c << "Port " << port << "\n"
    << "Listen 127.0.0.1\n"
       "Timeout 30\n"
       "MaxClients 20\n"
       "Allow 127.0.0.1\n"
       "LogLevel Connect\n"
    << "LogFile \"" << dir << "/proxy.log\"\n"
    << "PidFile \"" << dir << "/proxy.pid\"\n";
  if (!opts.user.empty())
    c << "BasicAuth " << opts.user << " " << opts.password << "\n";
  if (opts.refuse_connect)
    c << "ConnectPort 1\n";
  return c.str();
}

pid_t spawn(const std::string &dir) {
  std::string conf = dir + "/proxy.conf";
  std::string output = dir + "/proxy.out";
  pid_t pid = fork();
  if (pid != 0)
    return pid;
  int null_fd = open("/dev/null", O_RDONLY);
  int out_fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (null_fd < 0 || out_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out_fd, 1) < 0 ||
      dup2(out_fd, 2) < 0)
    _exit(127);
  execl(PROGRAM, "tinyproxy", "-d", "-c", conf.c_str(), static_cast<char *>(nullptr));
  _exit(127);
}

}  // namespace

server::server(options opts) {
  if (access(PROGRAM, X_OK) != 0) {
    failure_ = "tinyproxy is not installed (scripts/install-deps check installs it)";
    return;
  }
  dir_ = make_temp_dir("tinyproxy");
  for (int attempt = 0; attempt < LAUNCH_ATTEMPTS && !started(); ++attempt)
    if (!launch(opts) && failure_.find("Address already in use") == std::string::npos)
      break;
}

server::~server() {
  if (pid_ > 0)
    stop_child(pid_, STOP_BOUND);
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

bool server::launch(const options &opts) {
  port_ = pick_port();
  write_file_text(dir_ + "/proxy.conf", configuration(dir_, port_, opts));
  pid_t pid = spawn(dir_);
  if (pid < 0) {
    failure_ = "cannot fork for tinyproxy";
    return false;
  }
  auto deadline = clock_type::now() + READY_BOUND;
  while (clock_type::now() < deadline) {
    int wstatus = 0;
    if (waitpid(pid, &wstatus, WNOHANG) == pid) {
      failure_ = "tinyproxy stopped at start-up: " + read_file_text(dir_ + "/proxy.out") +
                 read_file_text(dir_ + "/proxy.log");
      return false;
    }
    if (accepts_connections(port_)) {
      pid_ = pid;
      return true;
    }
    std::this_thread::sleep_for(POLL_STEP);
  }
  stop_child(pid, STOP_BOUND);
  failure_ = "tinyproxy did not accept connections within 5 seconds";
  return false;
}

std::string server::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

std::vector<std::string> server::requests(size_t at_least) const {
  auto deadline = clock_type::now() + LOG_BOUND;
  std::vector<std::string> found;
  for (;;) {
    found.clear();
    std::istringstream log(read_file_text(dir_ + "/proxy.log"));
    std::string line;
    while (std::getline(log, line)) {
      size_t mark = line.find(REQUEST_MARK);
      if (line.find("Request (file descriptor") != std::string::npos && mark != std::string::npos)
        found.push_back(line.substr(mark + std::string(REQUEST_MARK).size()));
    }
    if (found.size() >= at_least || clock_type::now() >= deadline)
      return found;
    std::this_thread::sleep_for(POLL_STEP);
  }
}

}  // namespace tinyproxy_fixture
