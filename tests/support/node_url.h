// A second resolver to hold tuvo's against: Node's WHATWG URL, the parser
// browsers share, in one child process that answers a line per question.
// Both answers are brought to one form that keeps what must agree: scheme,
// host, port, and the decoded path and query.  The escaping of the texts
// and the fragment (which tuvo drops) are left out.
//
// Header-only, so that a fuzz target can use it without the test library.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "url/url.h"

// Reads lines of JSON [base, link]; answers each with "-" when the link does
// not resolve, else scheme, host, port, decoded path in hex and "-" or "q"
// and the decoded query in hex, separated by tabs.
inline constexpr const char *NODE_URL_SCRIPT = R"js(
const ports = {'http:': 80, 'https:': 443, 'ftp:': 21};
function decodedHex(s) {
  const out = [];
  for (let i = 0; i < s.length; i++) {
    if (s[i] === '%' && /^[0-9a-fA-F]{2}$/.test(s.substr(i + 1, 2))) {
      out.push(parseInt(s.substr(i + 1, 2), 16));
      i += 2;
    } else {
      out.push(s.charCodeAt(i) & 255);
    }
  }
  return Buffer.from(out).toString('hex');
}
function answer(line) {
  const [base, link] = JSON.parse(line);
  let u;
  try { u = new URL(link, base); } catch (e) { return '-'; }
  const href = u.href.split('#')[0];
  const q = href.indexOf('?');
  const port = u.port === '' ? (ports[u.protocol] ?? -1) : Number(u.port);
  return [u.protocol.slice(0, -1), u.hostname.replace(/^\[|\]$/g, ''), port, decodedHex(u.pathname),
          q < 0 ? '-' : 'q' + decodedHex(href.slice(q + 1))].join('\t');
}
require('readline').createInterface({input: process.stdin}).on('line', line => {
  process.stdout.write(answer(line) + '\n');
});
)js";

// What a resolver made of a (base, link) pair, in the compared form:
// "-" when refused, else "scheme host port path ?query" with bytes outside
// the printable ASCII range as \xNN (the query part absent when the query
// is absent or empty).
using resolution = std::string;

namespace node_url_detail {

inline void append_shown(std::string &out, std::string_view bytes) {
  static const char digits[] = "0123456789ABCDEF";
  for (unsigned char c : bytes) {
    if (c > ' ' && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
}

// An IPv6 address in one spelling, so that [::1] and [0::1] compare equal.
inline std::string canonical_host(const std::string &host) {
  in6_addr address;
  char text[INET6_ADDRSTRLEN];
  if (host.find(':') == std::string::npos || inet_pton(AF_INET6, host.c_str(), &address) != 1 ||
      !inet_ntop(AF_INET6, &address, text, sizeof text))
    return host;
  return text;
}

inline resolution shown(std::string_view scheme, const std::string &host, int port, std::string_view path,
                        const std::optional<std::string> &query) {
  std::string out(scheme);
  out += ' ';
  append_shown(out, canonical_host(host));
  out += ' ' + std::to_string(port) + ' ';
  append_shown(out, path);
  // An empty query counts as none: Node 20 drops a base's empty query
  // under a link that is a fragment alone, where the standard keeps it.
  if (query && !query->empty()) {
    out += " ?";
    append_shown(out, *query);
  }
  return out;
}

inline std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2)
    return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    if (std::sscanf(std::string(hex.substr(i, 2)).c_str(), "%2x", &value) != 1)
      return std::nullopt;
    out += static_cast<char>(value);
  }
  return out;
}

inline void append_json_string(std::string &out, std::string_view text) {
  static const char digits[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < ' ' || c == 0x7F) {
      out += "\\u00";
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace node_url_detail

// tuvo's resolution: the link merged onto the base, then parsed.
inline resolution tuvo_resolution(std::string_view base, std::string_view link) {
  std::optional<url> u = url_parse(uri_merge(base, link));
  if (!u)
    return "-";
  std::string path = "/" + u->path;
  if (u->params)
    path += ";" + *u->params;
  decode_string(path);
  std::optional<std::string> query = u->query;
  if (query)
    decode_string(*query);
  static const char *const names[] = {"http", "https", "ftp"};
  return node_url_detail::shown(names[u->scheme], u->host, u->port, path, query);
}

// Node's answer line in the same form; none when the line is garbled.
inline std::optional<resolution> node_resolution(std::string_view line) {
  if (line == "-")
    return "-";
  std::string_view fields[5];
  for (std::string_view &field : fields) {
    size_t tab = line.find('\t');
    field = line.substr(0, tab);
    line = tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
  }
  std::optional<std::string> path = node_url_detail::from_hex(fields[3]);
  std::optional<std::string> query;
  if (fields[4] != "-") {
    query = node_url_detail::from_hex(fields[4].substr(std::min<size_t>(1, fields[4].size())));
    if (!query)
      return std::nullopt;
  }
  if (!path || fields[2].empty())
    return std::nullopt;
  return node_url_detail::shown(fields[0], std::string(fields[1]), std::atoi(std::string(fields[2]).c_str()),
                                *path, query);
}

// The program that runs Node here ("node", else Debian's older "nodejs"),
// found on PATH; none when neither is installed.
inline std::optional<std::string> node_program() {
  const char *path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  for (const char *name : {"node", "nodejs"}) {
    for (std::string_view rest = dirs; !rest.empty();) {
      size_t colon = rest.find(':');
      std::string candidate = std::string(rest.substr(0, colon)) + "/" + name;
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      if (access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
  }
  return std::nullopt;
}

// One Node process running NODE_URL_SCRIPT, asked one pair at a time.
class node_url_child {
 public:
  // Starts Node; started() tells whether it runs.
  node_url_child() {
    std::optional<std::string> program = node_program();
    int to_child[2];
    int from_child[2];
    if (!program || pipe2(to_child, O_CLOEXEC) != 0)
      return;
    if (pipe2(from_child, O_CLOEXEC) != 0) {
      close(to_child[0]);
      close(to_child[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      execl(program->c_str(), program->c_str(), "-e", NODE_URL_SCRIPT, static_cast<char *>(nullptr));
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    to_ = to_child[1];
    from_ = from_child[0];
    if (pid_ < 0) {
      close(to_);
      close(from_);
      to_ = from_ = -1;
    }
    // A child that died must not kill the asker with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
  }
  ~node_url_child() {
    if (pid_ <= 0)
      return;
    close(to_);
    close(from_);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  node_url_child(const node_url_child &) = delete;
  node_url_child &operator=(const node_url_child &) = delete;

  bool started() const { return pid_ > 0; }

  // Node's resolution of the pair; none when Node does not answer within
  // the time limit or answers garbage.
  std::optional<resolution> resolve(std::string_view base, std::string_view link) {
    std::string question = "[";
    node_url_detail::append_json_string(question, base);
    question += ',';
    node_url_detail::append_json_string(question, link);
    question += "]\n";
    if (!write_all(question))
      return std::nullopt;
    std::optional<std::string> line = read_line();
    return line ? node_resolution(*line) : std::nullopt;
  }

 private:
  static constexpr std::chrono::seconds ANSWER_TIMEOUT{10};

  // A fuzzer's timer interrupts calls often: EINTR is no failure.
  bool write_all(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = write(to_, text.data(), text.size());
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  std::optional<std::string> read_line() {
    auto deadline = std::chrono::steady_clock::now() + ANSWER_TIMEOUT;
    for (;;) {
      size_t newline = pending_.find('\n');
      if (newline != std::string::npos) {
        std::string line = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      int ready = poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR)
        continue;
      if (ready != 1)
        return std::nullopt;
      char buffer[4096];
      ssize_t n = read(from_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return std::nullopt;
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int to_ = -1;    // Node's stdin
  int from_ = -1;  // Node's stdout
  std::string pending_;  // read past the last answer taken
};
