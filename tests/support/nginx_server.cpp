/*
 * Starts a private nginx for tests from a configuration generated in a temporary directory, then
 * reads back its access log. The constructor finds the binary and creates the root, scratch and
 * temp directories. For HTTPS it places a certificate made by a test authority. It then gives
 * launch a callback that writes nginx.conf for the port it receives and starts nginx through
 * launch_server. The log format joins fields with '|' and parse_request splits them back in that
 * order, so the two must change together.
 */
#include "nginx_server.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "test_util.h"

namespace nginx_fixture {

namespace {

constexpr int READY_SECONDS = 5;
constexpr auto LOG_BOUND = std::chrono::seconds(2);

std::string nginx_configuration(const std::string &dir, uint16_t port, uint16_t redirect_port, const options &opts) {
  std::ostringstream c;
  // Written only when running as root, so nginx keeps root's identity rather than changing to
  // another user.
  if (geteuid() == 0)
    c << "user root;\n";
  // One foreground process without a master keeps nginx under the fixture's control. The pid, logs
  // and temp paths all sit inside dir, so nothing is written outside it.
  c << "daemon off;\n"
       "master_process off;\n"
       "worker_processes 1;\n"
    << "pid " << dir << "/nginx.pid;\n"
    << "error_log " << dir << "/error.log info;\n"
    << "events { worker_connections 64; }\n"
       "http {\n"
       "  types { text/html html; text/plain txt; text/css css; image/png png; image/svg+xml svg;\n"
       "          font/woff2 woff2; video/webm webm; audio/wav wav; text/vtt vtt; }\n"
       "  default_type application/octet-stream;\n"
       "  log_format fields '$connection|$request_method|$uri|$status|$body_bytes_sent|$http_range|$https|$args|$http_proxy_authorization|$host|$server_port';\n"
    << "  access_log " << dir << "/access.log fields;\n"
    << "  client_body_temp_path " << dir << "/temp/body;\n"
    << "  proxy_temp_path " << dir << "/temp/proxy;\n"
    << "  fastcgi_temp_path " << dir << "/temp/fastcgi;\n"
    << "  uwsgi_temp_path " << dir << "/temp/uwsgi;\n"
    << "  scgi_temp_path " << dir << "/temp/scgi;\n"
    << (opts.gzip ? "  gzip on;\n  gzip_http_version 1.0;\n  gzip_min_length 1;\n  gzip_types text/plain;\n" : "")
    << "  sendfile on;\n"
       "  keepalive_timeout 60s;\n"
       "  keepalive_requests 10000;\n"
       "  server {\n"
    << "    listen " << (opts.ipv6 ? "[::1]:" : "127.0.0.1:") << port << (opts.https ? " ssl" : "") << ";\n"
    << "    server_name localhost;\n"
    << "    root " << dir << "/root;\n";
  if (opts.https) {
    c << "    ssl_certificate " << dir << "/server.crt;\n"
      << "    ssl_certificate_key " << dir << "/server.key;\n";
    // optional_no_ca asks for a client certificate without requiring it to verify, and
    // /client-certificate echoes the verify result and subject.
    if (opts.ask_client_certificate)
      c << "    ssl_verify_client optional_no_ca;\n";
  }
  // Each value becomes its own header, sent with always so error responses carry it too.
  for (const std::string &value : opts.sts_headers)
    c << "    add_header Strict-Transport-Security '" << value << "' always;\n";
  c << "    location = /redirect { return 301 " << (opts.https ? "https" : "http")
    << "://127.0.0.1:" << port << "/redirect-target.txt; }\n"
    << "    location = /client-certificate {\n"
       "      default_type text/plain;\n"
       "      return 200 \"$ssl_client_verify $ssl_client_s_dn\\n\";\n"
       "    }\n"
       "  }\n";
  // A second, plain listener that redirects to the HTTPS port with the same host and URI.
  if (redirect_port != 0)
    c << "  server {\n"
      << "    listen 127.0.0.1:" << redirect_port << ";\n"
      << "    return 301 https://$host:" << port << "$request_uri;\n"
      << "  }\n";
  c << "}\n";
  return c.str();
}

request parse_request(const std::string &line) {
  std::vector<std::string> fields;
  size_t start = 0;
  // "7|GET|/x|200|5|-|" gives seven fields, the last empty, because the text after the final bar
  // is always kept.
  for (size_t bar; (bar = line.find('|', start)) != std::string::npos; start = bar + 1)
    fields.push_back(line.substr(start, bar - start));
  fields.push_back(line.substr(start));
  request r;
  // A line with fewer than seven fields, such as a partly written one, gives a default request.
  if (fields.size() < 7)
    return r;
  r.connection = std::stol(fields[0]);
  r.method = fields[1];
  r.uri = fields[2];
  r.status = std::stoi(fields[3]);
  r.body_bytes = std::stoll(fields[4]);
  r.range = fields[5];
  r.https = fields[6] == "on";
  if (fields.size() > 7)
    r.query = fields[7] == "-" ? "" : fields[7];
  if (fields.size() > 8)
    r.proxy_authorization = fields[8];
  // Host and port are taken only when all eleven fields are there.
  if (fields.size() > 10) {
    r.host = fields[9];
    r.port = static_cast<uint16_t>(std::stoi(fields[10]));
  }
  return r;
}

}  // namespace

std::string nginx_program() {
  // The first executable candidate wins; an empty string means none was found.
  for (const char *candidate : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"})
    if (access(candidate, X_OK) == 0)
      return candidate;
  return "";
}

server::server(options opts) : https_(opts.https), ipv6_(opts.ipv6) {
  std::string program = nginx_program();
  if (program.empty()) {
    // With failure_ set, no directories are made and nothing is launched.
    failure_ = "nginx is not installed (scripts/install-deps check installs nginx-light)";
    return;
  }
  dir_ = make_temp_dir("nginx");
  for (const char *sub : {"/root", "/scratch", "/temp"})
    std::filesystem::create_directory(dir_ + sub);
  if (opts.https) {
    std::filesystem::create_directory(dir_ + "/ca");
    test_certificates::authority ca(dir_ + "/ca");
    test_certificates::files served = ca.server_certificate(opts.certificate, "server");
    std::filesystem::rename(served.certificate, dir_ + "/server.crt");
    std::filesystem::rename(served.key, dir_ + "/server.key");
  }
  launch(
      [this, &opts](uint16_t port) {
        // Only HTTPS with plain_redirect gets the plain listener; 0 leaves it out of the
        // configuration.
        redirect_port_ = opts.https && opts.plain_redirect ? pick_port() : 0;
        write_file_text(dir_ + "/nginx.conf", nginx_configuration(dir_, port, redirect_port_, opts));
        // Removed first so that the error log launch_server is given holds only this start's
        // messages.
        std::filesystem::remove(dir_ + "/error.log");
        return launch_server(
            "nginx", {nginx_program(), "-p", dir_ + "/", "-c", dir_ + "/nginx.conf", "-e", dir_ + "/error.log"},
            dir_ + "/nginx.out", port, READY_SECONDS, {dir_ + "/error.log", dir_ + "/nginx.out"}, opts.ipv6);
      },
      true);
}

std::string server::url(const std::string &path) const {
  return std::string(https_ ? "https" : "http") + (ipv6_ ? "://[::1]:" : "://127.0.0.1:") +
         std::to_string(port_) + "/" +
         path;
}

std::vector<std::string> server::trust_args() const {
  if (!https_)
    return {};
  return {"--ca-certificate=" + ca_certificate()};
}

std::vector<request> server::requests(size_t at_least) const {
  std::vector<request> found;
  wait_until(
      [&] {
        // The whole file is read again on each poll, so earlier results are dropped.
        found.clear();
        std::istringstream log(read_file_text(dir_ + "/access.log"));
        std::string line;
        while (std::getline(log, line))
          found.push_back(parse_request(line));
        return found.size() >= at_least;
      },
      LOG_BOUND);
  // After LOG_BOUND this may hold fewer than at_least entries.
  return found;
}

std::string serve_apache_manual(const server &srv) {
  if (!srv.started())
    return srv.failure();
  // The empty string returned on success stands apart from every reason string returned on
  // failure.
  if (!std::filesystem::exists(apache_manual + "/index.html"))
    return "the Apache httpd manual (apache2-doc) is not installed";
  // The symlink serves the installed manual under /doc without copying it.
  std::filesystem::create_directory_symlink(apache_manual, srv.root() + "/doc");
  return "";
}

}  // namespace nginx_fixture
