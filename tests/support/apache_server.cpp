/*
 * Starts a private Apache httpd. The constructor prepares a temporary directory holding a document
 * root and a Digest password file. It then gives launch a callback that writes httpd.conf for the
 * port it receives and starts apache2 in the foreground. Without the binary or mod_auth_digest,
 * only failure_ is set.
 */
#include "apache_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "test_util.h"

namespace apache_fixture {
namespace {

namespace fs = std::filesystem;

constexpr int READY_SECONDS = 5;
constexpr const char *MODULES = "/usr/lib/apache2/modules";
constexpr const char *REALM = "private";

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
  // Only root can switch workers to another user, so User and Group appear only under effective
  // uid 0.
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

}  // namespace

std::string apache_program() {
  // Both the binary and the digest module must be present, or "" is returned.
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
  // Line format of the file provider: user:realm:MD5(user:realm:password); for "u", "pw" that is
  // "u:private:" plus md5_hex("u:private:pw").
  write_file_text(dir_ + "/digest.pw", user + ":" + REALM + ":" + md5_hex(user + ":" + REALM + ":" + password) + "\n");
  // The workers run as www-data: they must reach the root and the password file.
  chmod(dir_.c_str(), 0755);
  chmod((dir_ + "/root").c_str(), 0755);
  chmod((dir_ + "/digest.pw").c_str(), 0644);
  launch([this](uint16_t port) {
    write_file_text(dir_ + "/httpd.conf", configuration(dir_, port));
    return launch_server("apache2", {apache_program(), "-f", dir_ + "/httpd.conf", "-DFOREGROUND"},
                         dir_ + "/httpd.out", port, READY_SECONDS, {dir_ + "/httpd.out", dir_ + "/error.log"});
  });
}

std::string server::url(const std::string &path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

}  // namespace apache_fixture
