#include "apache_server.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <thread>

#include "test_util.h"

namespace apache_fixture {
namespace {

namespace fs = std::filesystem;

constexpr int LAUNCH_ATTEMPTS = 5;
constexpr auto READY_BOUND = std::chrono::seconds(5);
constexpr auto STOP_BOUND = std::chrono::seconds(3);
constexpr const char *MODULES = "/usr/lib/apache2/modules";
constexpr const char *REALM = "private";

std::string md5_hex(const std::string &text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += "0123456789abcdef"[digest[i] >> 4];
    hex += "0123456789abcdef"[digest[i] & 0xf];
  }
  return hex;
}

std::string configuration(const std::string &dir, uint16_t port) {
  std::ostringstream c;
  c << "ServerRoot " << dir << "\n"
    << "ServerName 127.0.0.1\n"
    << "Listen 127.0.0.1:" << port << "\n"
    << "PidFile " << dir << "/httpd.pid\n"
    << "ErrorLog " << dir << "/error.log\n"
    << "DefaultRuntimeDir " << dir << "\n";
  for (const char *module : {"mpm_event", "authz_core", "authn_core", "authn_file", "authz_user", "auth_digest"})
    c << "LoadModule " << module << "_module " << MODULES << "/mod_" << module << ".so\n";
  if (geteuid() == 0)
    c << "User www-data\nGroup www-data\n";
  c << "DocumentRoot " << dir << "/root\n"
    << "<Directory " << dir << "/root>\n"
    << "  AuthType Digest\n"
    << "  AuthName \"" << REALM << "\"\n"
    << "  AuthDigestProvider file\n"
    << "  AuthUserFile " << dir << "/digest.pw\n"
    << "  Require valid-user\n"
    << "</Directory>\n";
  return c.str();
}

pid_t spawn(const std::string &program, const std::string &dir) {
  std::string conf = dir + "/httpd.conf";
  std::string output = dir + "/httpd.out";
  pid_t pid = fork();
  if (pid != 0)
    return pid;
  int null_fd = open("/dev/null", O_RDONLY);
  int out_fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (null_fd < 0 || out_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(out_fd, 2) < 0)
    _exit(127);
  execl(program.c_str(), "apache2", "-f", conf.c_str(), "-DFOREGROUND", static_cast<char *>(nullptr));
  _exit(127);
}

}  // namespace

std::string apache_program() {
  if (access("/usr/sbin/apache2", X_OK) == 0 && access((std::string(MODULES) + "/mod_auth_digest.so").c_str(), R_OK) == 0)
    return "/usr/sbin/apache2";
  return "";
}

server::server(const std::string &user, const std::string &password) {
  if (apache_program().empty()) {
    failure_ = "apache2 with mod_auth_digest is not installed (scripts/install-deps check installs it)";
    return;
  }
  dir_ = make_temp_dir("apache");
  fs::create_directory(dir_ + "/root");
  write_file_text(dir_ + "/digest.pw", user + ":" + REALM + ":" + md5_hex(user + ":" + REALM + ":" + password) + "\n");
  // The workers run as www-data: they must reach the root and the password file.
  chmod(dir_.c_str(), 0755);
  chmod((dir_ + "/root").c_str(), 0755);
  chmod((dir_ + "/digest.pw").c_str(), 0644);
  for (int attempt = 0; attempt < LAUNCH_ATTEMPTS && !started(); ++attempt)
    launch();
}

server::~server() {
  if (pid_ > 0)
    stop_child(pid_, STOP_BOUND);
  if (!dir_.empty()) {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
}

void server::publish() const {
  for (const auto &entry : fs::recursive_directory_iterator(root()))
    chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
}

bool server::launch() {
  port_ = pick_port();
  write_file_text(dir_ + "/httpd.conf", configuration(dir_, port_));
  pid_t pid = spawn(apache_program(), dir_);
  if (pid < 0) {
    failure_ = "cannot fork for apache2";
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + READY_BOUND;
  while (std::chrono::steady_clock::now() < deadline) {
    int wstatus = 0;
    if (waitpid(pid, &wstatus, WNOHANG) == pid) {
      failure_ = "apache2 stopped at start-up: " + read_file_text(dir_ + "/httpd.out") +
                 read_file_text(dir_ + "/error.log");
      return false;
    }
    if (accepts_connections(port_)) {
      pid_ = pid;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  reap_within(pid, STOP_BOUND);
  failure_ = "apache2 did not accept connections within 5 seconds: " + read_file_text(dir_ + "/error.log");
  return false;
}

std::string server::url(const std::string &path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

}  // namespace apache_fixture
