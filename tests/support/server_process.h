// What the launchers of the real servers (Apache, vsftpd, nginx, tinyproxy)
// share: a directory of their own, the server child started in it, the port
// it listens on and, when it does not run, why.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "test_util.h"

class server_process {
 public:
  server_process(const server_process &) = delete;
  server_process &operator=(const server_process &) = delete;

  // Whether the server runs and accepts connections; failure() says why not.
  bool started() const { return pid_ > 0; }
  const std::string &failure() const { return failure_; }
  uint16_t port() const { return port_; }

 protected:
  server_process() = default;
  // Stops the server (SIGTERM, then SIGKILL) and removes its directory.
  ~server_process();

  // Starts the server with start(port) on a freshly picked port_, up to
  // five times until it runs; with `only_when_port_taken` it gives up at
  // once on a failure other than "Address already in use".
  void launch(const std::function<launched(uint16_t port)> &start, bool only_when_port_taken = false);

  // Makes everything under root readable by the server's other users.
  static void publish_tree(const std::string &root);

  std::string dir_;
  std::string failure_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};
