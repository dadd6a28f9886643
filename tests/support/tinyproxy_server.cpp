/*
 * Runs a private tinyproxy for tests. The constructor checks that the program is executable, makes
 * a temporary directory, and hands launch a callback that writes a configuration for the port it
 * is given and starts the proxy with it. The configuration puts the log and pid files in that
 * directory, so requests() can later read the log back and pull out each request line. It polls
 * until enough lines appear or its bound passes. A missing program sets failure_ before any
 * directory is made.
 */
#include "tinyproxy_server.h"

#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "test_util.h"

namespace tinyproxy_fixture {

namespace {

using clock_type = std::chrono::steady_clock;

// How long launch_server waits for the proxy to accept connections on its port before reaping it
// and reporting the failure.
constexpr int READY_SECONDS = 5;
constexpr auto LOG_BOUND = std::chrono::seconds(2);
constexpr auto POLL_STEP = std::chrono::milliseconds(20);
constexpr const char *PROGRAM = "/usr/bin/tinyproxy";
// What tinyproxy writes before each request line it receives.
constexpr const char *REQUEST_MARK = "): ";

// Only a non-empty user adds a BasicAuth line; the password is written as given, even when empty.
// ConnectPort 1 allows CONNECT only to port 1.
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

}  // namespace

server::server(options opts) {
  if (access(PROGRAM, X_OK) != 0) {
    failure_ = "tinyproxy is not installed (scripts/install-deps check installs it)";
    return;
  }
  dir_ = make_temp_dir("tinyproxy");
  // The configuration is written inside the callback, so the Port line always names the port
  // launch passes in. opts is captured by reference and read while launch runs in this
  // constructor.
  launch(
      [this, &opts](uint16_t port) {
        write_file_text(dir_ + "/proxy.conf", configuration(dir_, port, opts));
        // -d keeps tinyproxy in the foreground, so the pid launch_server holds is the proxy
        // itself. Both its output and its log are quoted when it does not come up.
        return launch_server("tinyproxy", {PROGRAM, "-d", "-c", dir_ + "/proxy.conf"}, dir_ + "/proxy.out",
                             port, READY_SECONDS, {dir_ + "/proxy.out", dir_ + "/proxy.log"});
      },
      true);
}

std::string server::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

// Each pass rereads the whole log and rebuilds found from scratch, so no line is counted twice.
// With at_least 0 it returns after the first read. At the deadline it returns whatever it has,
// even if that is fewer lines.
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
