/*
 * Builds a vsftpd configuration and runs vsftpd with it for tests. The constructor checks that the
 * program exists and that the process runs as root. It then lays out a temporary directory holding
 * an anonymous root and an empty secure directory with the modes vsftpd requires. Finally it hands
 * launch a callback that picks a passive port range, writes the configuration for the given
 * control port and starts vsftpd in the foreground. url() builds ftp URLs on whichever loopback
 * address was chosen.
 */
#include "vsftpd_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "test_util.h"

namespace vsftpd_fixture {

namespace {

namespace fs = std::filesystem;

constexpr int READY_SECONDS = 5;
// Width of the passive range: pasv_max_port is pasv_min + 19.
constexpr uint16_t PASV_PORTS = 20;

}  // namespace

// The first candidate that is executable wins, in the order listed.
std::string vsftpd_program() {
  for (const char *candidate : {"/usr/sbin/vsftpd", "/usr/local/sbin/vsftpd"})
    if (access(candidate, X_OK) == 0)
      return candidate;
  return "";
}

// With ipv6 it listens only on ::1 and leaves out pasv_address, which names an IPv4 address.
// background=NO keeps vsftpd in the foreground, so launch_server watches the server itself. With
// pasv_min 40000 the range is 40000 to 40019.
std::string vsftpd_configuration(const std::string &dir, uint16_t port, uint16_t pasv_min,
                                 bool ipv6) {
  std::ostringstream c;
  c << (ipv6 ? "listen=NO\nlisten_ipv6=YES\nlisten_address6=::1\n"
             : "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\n")
    << "background=NO\n"
       "seccomp_sandbox=NO\n"
    << "listen_port=" << port << "\n"
    << "anonymous_enable=YES\n"
       "local_enable=NO\n"
       "write_enable=NO\n"
       "no_anon_password=YES\n"
    << "anon_root=" << dir << "/root\n"
    << "secure_chroot_dir=" << dir << "/empty\n"
    << "pasv_enable=YES\n"
    << (ipv6 ? "" : "pasv_address=127.0.0.1\n")
    << "pasv_min_port=" << pasv_min << "\n"
    << "pasv_max_port=" << pasv_min + PASV_PORTS - 1 << "\n"
    << "port_enable=YES\n"
       "connect_from_port_20=NO\n"
       "xferlog_enable=NO\n";
  return c.str();
}

server::server(bool ipv6) : ipv6_(ipv6) {
  std::string program = vsftpd_program();
  if (program.empty()) {
    failure_ = "vsftpd is not installed (scripts/install-deps check installs it)";
    return;
  }
  // An effective uid other than 0 stops here with a reason, before any directory is made.
  if (geteuid() != 0) {
    failure_ = "vsftpd needs root to start its sessions";
    return;
  }
  dir_ = make_temp_dir("vsftpd");
  fs::create_directory(dir_ + "/root");
  fs::create_directory(dir_ + "/empty");
  // The sessions run as the ftp user: it must reach the root, and vsftpd
  // insists that its secure directory is not writable.
  chmod(dir_.c_str(), 0755);
  chmod((dir_ + "/root").c_str(), 0755);
  chmod((dir_ + "/empty").c_str(), 0555);
  launch([this](uint16_t port) {
    // Only the first port of the range was seen free; the other nineteen are not checked. Near the
    // top it is moved down so the range still fits: 65530 exceeds 65515 and becomes 65510, giving
    // a maximum of 65529.
    uint16_t pasv_min = pick_port();
    if (pasv_min > 65535 - PASV_PORTS)
      pasv_min = static_cast<uint16_t>(pasv_min - PASV_PORTS);
    write_file_text(dir_ + "/vsftpd.conf", vsftpd_configuration(dir_, port, pasv_min, ipv6_));
    // The program is looked up again because the lambda does not capture program. Only vsftpd.out
    // is quoted on failure, since the transfer log is off. ipv6_ makes the readiness check use
    // ::1.
    return launch_server("vsftpd", {vsftpd_program(), dir_ + "/vsftpd.conf"}, dir_ + "/vsftpd.out", port,
                         READY_SECONDS, {dir_ + "/vsftpd.out"}, ipv6_);
  });
}

std::string server::url(const std::string &path) const {
  return (ipv6_ ? "ftp://[::1]:" : "ftp://127.0.0.1:") + std::to_string(port_) + "/" + path;
}

}  // namespace vsftpd_fixture
