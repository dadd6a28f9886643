/*
 * Runs a private squid proxy that demands Digest credentials. The constructor checks that the
 * program and its helper exist and writes a password file into a fresh directory. It then launches
 * squid with a configuration rewritten for each picked port. requests() reads back squid's access
 * log, whose custom format is method, URL, status and user, polling until enough lines appear or
 * the bound passes.
 */
#include "squid_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "http/auth.h"
#include "test_util.h"

namespace squid_fixture {

namespace {

using clock_type = std::chrono::steady_clock;

// Squid starts its helpers and reads its error pages before it listens.
constexpr int READY_SECONDS = 15;
// It writes a request to its log when the request ends.
constexpr auto LOG_BOUND = std::chrono::seconds(5);
constexpr auto POLL_STEP = std::chrono::milliseconds(20);
constexpr const char *PROGRAM = "/usr/sbin/squid";
constexpr const char *DIGEST_HELPER = "/usr/lib/squid/digest_file_auth";

// The gen_md5 calls fill a 16-byte digest, and each byte becomes two lowercase hex characters,
// high nibble first, so the result is 32 characters long.
std::string md5_hex(const std::string &text) {
  md5_context context;
  unsigned char digest[16];
  gen_md5_init(context);
  gen_md5_update(reinterpret_cast<const unsigned char *>(text.data()), text.size(), context);
  gen_md5_finish(context, digest);
  std::string hex;
  for (unsigned char b : digest) {
    hex += "0123456789abcdef"[b >> 4];
    hex += "0123456789abcdef"[b & 0xf];
  }
  return hex;
}

// The helper's -c format: user:realm:MD5(user:realm:password).
std::string password_file(const options &opts) {
  // With the defaults this gives "pu:tuvo-test:" followed by the hex MD5 of "pu:tuvo-test:pp",
  // then a newline.
  return opts.user + ":" + opts.realm + ":" + md5_hex(opts.user + ":" + opts.realm + ":" + opts.password) + "\n";
}

std::string configuration(const std::string &dir, uint16_t port, const options &opts) {
  std::ostringstream c;
  // http_port embeds the port, so this text changes with each launch attempt; every file squid
  // writes is kept under dir.
  c << "http_port 127.0.0.1:" << port << "\n"
    << "pid_filename " << dir << "/squid.pid\n"
    << "logformat tuvo %rm %ru %>Hs %un\n"
    << "access_log stdio:" << dir << "/access.log tuvo\n"
    << "cache_log " << dir << "/cache.log\n"
    << "cache_store_log none\n"
    << "coredump_dir " << dir << "\n"
    << "auth_param digest program " << DIGEST_HELPER << " -c " << dir << "/passwd\n"
    << "auth_param digest children 1 startup=1 idle=1\n"
    << "auth_param digest realm " << opts.realm << "\n"
    << "acl known proxy_auth REQUIRED\n"
       "http_access allow known\n"
       "http_access deny all\n"
       "cache deny all\n"
       "cache_mem 1 MB\n"
       // Every origin of the tests is a loopback address: nothing to look up.
       "dns_nameservers 127.0.0.1\n"
       "hosts_file none\n"
       "icp_port 0\n"
       "htcp_port 0\n"
       "pinger_enable off\n"
       "netdb_filename none\n"
       "shutdown_lifetime 0 seconds\n"
       "visible_hostname tuvo-test\n";
  return c.str();
}

}  // namespace

server::server(options opts) {
  if (access(PROGRAM, X_OK) != 0 || access(DIGEST_HELPER, X_OK) != 0) {
    failure_ = "squid is not installed (scripts/install-deps check installs it)";
    return;
  }
  dir_ = make_temp_dir("squid");
  // Started as root, squid works as its own user: it must write its logs here.
  chmod(dir_.c_str(), 0777);
  write_file_text(dir_ + "/passwd", password_file(opts));
  // The password file must be readable once squid drops root, hence publishing after writing it.
  publish_tree(dir_);
  // The true flag makes only a taken port trigger another attempt; any other start-up failure
  // stops with failure_ holding the quoted logs.
  launch(
      [this, &opts](uint16_t port) {
        // Rewritten inside the callback so each retried port gets a matching http_port line, then
        // published again so the new file is readable.
        write_file_text(dir_ + "/squid.conf", configuration(dir_, port, opts));
        publish_tree(dir_);
        return launch_server("squid", {PROGRAM, "-N", "-f", dir_ + "/squid.conf"}, dir_ + "/squid.out", port,
                             READY_SECONDS, {dir_ + "/squid.out", dir_ + "/cache.log"});
      },
      true);
}

std::string server::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

std::vector<std::string> server::requests(size_t at_least) const {
  auto deadline = clock_type::now() + LOG_BOUND;
  std::vector<std::string> found;
  for (;;) {
    // The whole log is reread on each pass, so found is cleared first to avoid counting lines
    // twice; blank lines are skipped.
    found.clear();
    std::istringstream log(read_file_text(dir_ + "/access.log"));
    for (std::string line; std::getline(log, line);)
      if (!line.empty())
        found.push_back(line);
    // With at_least 0 the first pass returns. After the deadline whatever is there is returned,
    // even if it is fewer lines.
    if (found.size() >= at_least || clock_type::now() >= deadline)
      return found;
    std::this_thread::sleep_for(POLL_STEP);
  }
}

}  // namespace squid_fixture
