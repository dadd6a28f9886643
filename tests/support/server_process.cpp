/*
 * Gives the launchers of real servers a shared lifetime. launch() picks a new port and calls the
 * caller's start function until a child pid is recorded, trying at most five times. The destructor
 * stops that child and then deletes the working directory.
 */
#include "server_process.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

namespace {

constexpr int LAUNCH_ATTEMPTS = 5;
constexpr auto STOP_BOUND = std::chrono::seconds(3);

}  // namespace

server_process::~server_process() {
  if (pid_ > 0)
    stop_child(pid_, STOP_BOUND);
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

void server_process::launch(const std::function<launched(uint16_t port)> &start, bool only_when_port_taken) {
  for (int attempt = 0; attempt < LAUNCH_ATTEMPTS && !started(); ++attempt) {
    port_ = pick_port();
    launched child = start(port_);
    pid_ = child.pid;
    failure_ = child.failure;
    // When asked, a failure whose text does not mention a taken port ends the retries, since a new
    // port cannot help it.
    if (!started() && only_when_port_taken && failure_.find("Address already in use") == std::string::npos)
      break;
  }
}

void server_process::publish_tree(const std::string &root) {
  for (const auto &entry : std::filesystem::recursive_directory_iterator(root))
    chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
}
