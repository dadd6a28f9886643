#include "http/http.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "core/ascii.h"
#include "core/files.h"
#include "core/local_file.h"
#include "core/log.h"
#include "core/netrc.h"
#include "core/options.h"
#include "core/outcome.h"
#include "core/strings.h"
#include "core/run_state.h"
#include "http/auth.h"
#include "http/cookies.h"
#include "http/hsts.h"
#include "http/http-head.h"
#include "http/persistent.h"
#include "http/tunnel.h"
#include "net/headers.h"
#include "net/attempts.h"
#include "net/decompress.h"
#include "net/host.h"
#include "net/rbuf.h"
#include "net/transfer.h"
#include "url/url.h"

namespace {

// Created by the first HTTPS exchange and kept for the run: one context
// shared by every HTTPS connection (OpenSSL lets threads share it).
ssl_ctx_ptr ssl_ctx;

// Serialises the first HTTPS exchanges of retrievals running at once, so
// that one of them creates ssl_ctx.
std::mutex ssl_ctx_lock;

std::string server_key(const url &u) { return u.host + ":" + std::to_string(u.port); }

bool digest_server_p(const url &u) {
  std::lock_guard<std::mutex> hold(current_run_lock);
  return current_run.digest_servers.contains(server_key(u));
}

void remember_digest_server(const url &u) {
  std::lock_guard<std::mutex> hold(current_run_lock);
  current_run.digest_servers.insert(server_key(u));
}

// Most WWW-Authenticate lines of one response looked at: a server offers a
// scheme or an algorithm per line, a handful at most.
constexpr size_t MAX_AUTH_CHALLENGES = 8;

// The state of one exchange, shared by the head and the outcome halves.
struct exchange {
  const url &u;                // the document's URL
  const url *proxy;            // the proxy, or null
  const url &conn_url;         // where the connection goes: the proxy or u
  http_response_info &hs;
  int &dt;
  bool inhibit_keep_alive;     // no reuse offered or accepted (setting off, or a proxy)
  std::optional<std::string> auth_challenge{};  // the challenge the next request answers
  std::vector<std::string> auth_challenges{};   // the WWW-Authenticate values of this response
  std::vector<std::string> proxy_challenges{};  // the Proxy-Authenticate values of this response
  std::optional<std::string> proxy_challenge{}; // the proxy's Digest challenge the next request answers
  bool proxy_answer_sent = false;  // the last request answered it and was not yet let through
  bool auth_tried = false;     // the answer to the challenge was sent
  bool stale_answered = false; // a stale nonce was answered again with the new one
  bool reused = false;         // the connection came from the kept-alive slot
  http_connection conn{};
  rbuf rb{};
  std::optional<std::string> content_type{};
  std::optional<std::string> content_encoding{};  // first Content-Encoding value
  std::optional<std::string> disposition{};       // first Content-Disposition value
  bool asked_compression = false;  // the request offered compressed codings
  int64_t content_length = -1;
  int64_t body_length = -1;        // Content-Length as sent: the body's bytes on the wire
  int64_t range_start = -1;
  int64_t unsatisfied_length = -1;  // the document's length a 416 gave ("bytes */N")
  int keep_alive_header = 0;
  int connection_keep_alive = 0;
  int connection_close = 0;    // the server said "Connection: close"
  bool version_1_1 = false;    // the response is HTTP/1.1 or later
  bool keep_alive = false;     // keep the connection after a complete body
  bool sts_seen = false;       // a Strict-Transport-Security header was met in this response
  std::string all_headers{};   // with saveheaders: every head line plus "\n"
};

std::optional<status_t> setup_ssl_context() {
  std::lock_guard<std::mutex> hold(ssl_ctx_lock);
  if (ssl_ctx)
    return std::nullopt;
  switch (init_ssl(ssl_ctx)) {
    case SSL_CERT_FILE_FAILED:
      logprintf(LOG_NOTQUIET, "Failed to load certificates from %s\n",
                opt.sslcertfile.value_or("").c_str());
      ssl_printerrors();
      logputs(LOG_NOTQUIET, "Trying without the specified certificate\n");
      break;
    case SSL_KEY_FILE_FAILED:
      logprintf(LOG_NOTQUIET, "Failed to get certificate key from %s\n",
                ssl_key_file().c_str());
      ssl_printerrors();
      logputs(LOG_NOTQUIET, "Trying without the specified certificate\n");
      break;
    case SSL_CONTEXT_FAILED:
      logputs(LOG_NOTQUIET, "Failed to set up an SSL context\n");
      ssl_printerrors();
      return SSL_CONTEXT_FAILED;
    default:
      break;
  }
  return std::nullopt;
}

void reset_attempt(exchange &ex) {
  close_and_forget(ex.conn);
  ex.reused = false;
  ex.keep_alive = false;
  ex.keep_alive_header = 0;
  ex.connection_keep_alive = 0;
  ex.connection_close = 0;
  ex.version_1_1 = false;
  ex.sts_seen = false;
  ex.content_type.reset();
  ex.content_encoding.reset();
  ex.disposition.reset();
  ex.asked_compression = false;
  ex.content_length = -1;
  ex.body_length = -1;
  ex.range_start = -1;
  ex.unsatisfied_length = -1;
  ex.all_headers.clear();
  ex.auth_challenges.clear();
  ex.proxy_challenges.clear();
  ex.hs.received = 0;
  ex.hs.decoded = -1;
  ex.hs.coding_broken = false;
  ex.hs.expected = -1;
  ex.hs.read_result = copy_result::not_read;
  ex.hs.new_location.reset();
  ex.hs.last_modified.reset();
  ex.hs.retry_after.reset();
  ex.hs.status_text.reset();
  ex.hs.status_code = -1;
}

// An https URL through a proxy travels in a CONNECT tunnel: the proxy only
// relays bytes and never sees the request.
bool tunnelled(const exchange &ex) { return ex.proxy && ex.u.scheme == SCHEME_HTTPS; }

std::string user_agent() {
  return opt.useragent ? *opt.useragent : std::string("Tuvo/") + TUVO_VERSION;
}

// The challenge to answer: the Digest one of the strongest algorithm we
// can answer, else the first, as a server lists its preference first.
const std::string &pick_challenge(const std::vector<std::string> &challenges) {
  const std::string *best = &challenges.front();
  int best_strength = 0;
  for (const std::string &c : challenges) {
    int strength = digest_strength(c);
    if (strength > best_strength) {
      best = &c;
      best_strength = strength;
    }
  }
  return *best;
}

struct credentials {
  std::string user, passwd;
};

// The proxy's credentials: the settings' when both are set, else those of
// the proxy URL; none without both halves.
std::optional<credentials> proxy_credentials(const url &proxy) {
  if (opt.proxyuser && opt.proxypasswd)
    return credentials{*opt.proxyuser, *opt.proxypasswd};
  std::optional<std::string> user = decoded_credential(proxy.user);
  std::optional<std::string> passwd = decoded_credential(proxy.passwd);
  if (!user || !passwd)
    return std::nullopt;
  return credentials{*user, *passwd};
}

// The Basic Proxy-Authorization line that goes with every first request.
std::optional<std::string> proxy_authorization_line(const url &proxy) {
  std::optional<credentials> c = proxy_credentials(proxy);
  if (!c)
    return std::nullopt;
  return basic_authentication_encode(c->user, c->passwd, "Proxy-Authorization");
}

// The strongest Digest challenge among those of a 407 when there are
// credentials to answer it with, or none: credentials go only where the
// proxy asked for them, and in the scheme it asked for.
std::optional<std::string> proxy_digest_challenge(const url &proxy, const std::vector<std::string> &challenges) {
  if (challenges.empty() || !proxy_credentials(proxy))
    return std::nullopt;
  const std::string &best = pick_challenge(challenges);
  if (digest_strength(best) == 0)
    return std::nullopt;
  return best;
}

// The Proxy-Authorization line answering the challenge for a request of
// method and target; none when it cannot be made.
std::optional<std::string> proxy_digest_line(const url &proxy, const std::string &challenge,
                                             const char *method, const std::string &target) {
  std::optional<credentials> c = proxy_credentials(proxy);
  if (!c)
    return std::nullopt;
  return proxy_digest_authentication_encode(challenge, c->user.c_str(), c->passwd.c_str(), method,
                                            target.c_str());
}

status_t write_failed(exchange &ex) {
  int saved_errno = errno;
  logprintf(LOG_VERBOSE, "Failed writing HTTP request: %s.\n", std::strerror(saved_errno));
  close_and_forget(ex.conn);
  errno = saved_errno;
  return WRITE_FAILED;
}

status_t head_failed(exchange &ex, status_t status, int saved_errno) {
  logputs(LOG_VERBOSE, "\n");
  if (status == HEADER_READ_FAILED)
    logprintf(LOG_NOTQUIET, "Read error (%s) in headers.\n", std::strerror(saved_errno));
  else
    logputs(LOG_NOTQUIET, "End of file while parsing headers.\n");
  close_and_forget(ex.conn);
  errno = saved_errno;
  return status;
}

// Sends CONNECT with the given authorization and reads the proxy's answer;
// none when the request could not be written (errno says why).
std::optional<tunnel_reply> request_tunnel(exchange &ex, const std::optional<std::string> &authorization) {
  std::string request = compose_connect_request(ex.u.host, ex.u.port, user_agent(), authorization);
  DEBUGP(("---request begin---\n%s---request end---\n", request.c_str()));
  if (iwrite(ex.conn.fd.get(), request.data(), request.size()) <= 0)
    return std::nullopt;
  logputs(LOG_VERBOSE, "Proxy tunnel requested, awaiting response... ");
  rbuf rb;
  rbuf_initialize(rb, ex.conn.fd.get());
  return read_connect_reply(rb);
}

// A new connection to target.
std::optional<status_t> connect_to(exchange &ex, const url &target) {
  address_list_ptr addresses = lookup_host(target.host, 0);
  if (!addresses)
    return HOST_FAILED;
  set_connection_host_name(target.host.c_str());
  int fd = connect_to_many(*addresses, uint16_t(target.port), 0);
  int saved_errno = errno;
  set_connection_host_name(nullptr);
  address_list_release(addresses);
  if (fd < 0)
    return saved_errno == ECONNREFUSED ? CONNECT_REFUSED : CONNECT_FAILED;
  ex.conn.fd = unique_fd(fd);
  return std::nullopt;
}

// The Digest answer to a 407 that made a Digest challenge; none for any
// other refusal, which stands.
std::optional<std::string> tunnel_answer(const exchange &ex, const tunnel_reply &reply) {
  if (reply.result != tunnel_result::REFUSED || reply.status_code != 407)
    return std::nullopt;
  std::optional<std::string> challenge = proxy_digest_challenge(*ex.proxy, reply.challenges);
  if (!challenge)
    return std::nullopt;
  std::string authority = ex.u.host + ":" + std::to_string(ex.u.port);
  return proxy_digest_line(*ex.proxy, *challenge, "CONNECT", authority);
}

// Asks the proxy for a tunnel to the URL's host and port, once more on a
// new connection when it asks for a Digest answer.  A refusal ends the
// retrieval with the proxy's status line; an answer that is no answer is a
// network error like any other, worth another try.
std::optional<status_t> open_tunnel(exchange &ex) {
  std::optional<tunnel_reply> reply = request_tunnel(ex, proxy_authorization_line(*ex.proxy));
  if (!reply)
    return write_failed(ex);
  if (std::optional<std::string> answer = tunnel_answer(ex, *reply)) {
    logprintf(LOG_VERBOSE, "%s\n", escape_controls(reply->status_line).c_str());
    close_and_forget(ex.conn);
    if (auto failed = connect_to(ex, ex.conn_url))
      return failed;
    reply = request_tunnel(ex, answer);
    if (!reply)
      return write_failed(ex);
  }
  int saved_errno = errno;
  switch (reply->result) {
    case tunnel_result::OPEN:
      logprintf(LOG_VERBOSE, "%s\n", escape_controls(reply->status_line).c_str());
      return std::nullopt;
    case tunnel_result::REFUSED: {
      // The proxy's status says whose the refusal is: its credentials (407)
      // or its rules.
      std::string_view reason;
      int code = parse_http_status_line(reply->status_line, reason);
      if (code >= 0)
        this_retrieval().http_status = code;
      logputs(LOG_VERBOSE, "\n");
      logprintf(LOG_NOTQUIET, "Proxy refused the tunnel to %s:%d: %s\n", ex.u.host.c_str(), ex.u.port,
                escape_controls(reply->status_line).c_str());
      close_and_forget(ex.conn);
      return PROXY_TUNNEL_REFUSED;
    }
    case tunnel_result::CLOSED:
      return head_failed(ex, HEADER_EOF, saved_errno);
    case tunnel_result::READ_FAILED:
      return head_failed(ex, HEADER_READ_FAILED, saved_errno);
    case tunnel_result::MALFORMED:
      break;
  }
  return head_failed(ex, HEADER_READ_FAILED, EPROTO);
}

// The TLS handshake with host over the connection.  A certificate that fails
// ends the retrieval unless checking is off, and then it is named in a
// warning.
std::optional<status_t> start_tls(exchange &ex, const std::string &host) {
  int failed = connect_ssl(ex.conn.ssl, ssl_ctx.get(), ex.conn.fd.get(), host);
  std::optional<std::string> problem = certificate_problem(ex.conn.ssl.get());
  if (problem && opt.check_certificate) {
    logputs(LOG_VERBOSE, "\n");
    logprintf(LOG_NOTQUIET,
              "ERROR: cannot trust the certificate of %s: %s. To connect anyway, use "
              "--no-check-certificate.\n",
              host.c_str(), problem->c_str());
    ssl_printerrors();
    close_and_forget(ex.conn);
    return SSL_VERIFY_FAILED;
  }
  if (failed) {
    logputs(LOG_VERBOSE, "\n");
    logputs(LOG_NOTQUIET, "Unable to establish SSL connection.\n");
    ssl_printerrors();
    close_and_forget(ex.conn);
    return SSL_CONNECT_FAILED;
  }
  if (problem)
    logprintf(LOG_NOTQUIET, "WARNING: connecting to %s although its certificate is not trusted: %s.\n",
              host.c_str(), problem->c_str());
  return std::nullopt;
}

std::optional<status_t> open_connection(exchange &ex) {
  const url &target = ex.conn_url;
  bool want_ssl = target.scheme == SCHEME_HTTPS;
  std::optional<http_connection> kept;
  if (!ex.inhibit_keep_alive)
    kept = persistent_take(target.host, uint16_t(target.port), want_ssl);
  if (kept) {
    logprintf(LOG_VERBOSE, "Reusing connection to %s:%hu.\n", target.host.c_str(),
              static_cast<unsigned short>(target.port));
    ex.conn = std::move(*kept);
    ex.reused = true;
    DEBUGP(("Reusing fd %d.\n", ex.conn.fd.get()));
    return std::nullopt;
  }
  if (auto failed = connect_to(ex, target))
    return failed;
  if (tunnelled(ex)) {
    if (auto failed = open_tunnel(ex))
      return failed;
    return start_tls(ex, ex.u.host);
  }
  if (want_ssl)
    return start_tls(ex, target.host);
  return std::nullopt;
}

std::string build_request(const exchange &ex) {
  const url &u = ex.u;
  const char *method = (ex.dt & DOC_HEAD_ONLY) ? "HEAD" : "GET";
  std::string full_path = url_full_path(u);
  http_request_parts parts;
  parts.head_only = ex.dt & DOC_HEAD_ONLY;
  // Inside a tunnel the origin itself reads the request: the origin form.
  parts.target = ex.proxy && !tunnelled(ex) ? u.url : full_path;
  parts.user_agent = user_agent();
  parts.host = url_host_text(u.host);
  parts.port = u.port;
  parts.default_port = scheme_default_port(u.scheme);
  parts.keep_alive = !ex.inhibit_keep_alive;
  parts.referer = ex.hs.referer;
  if (opt.cookies)
    parts.cookie_line = build_cookies_request(u.host, u.port, u.path, u.scheme == SCHEME_HTTPS);

  std::optional<std::string> user = decoded_credential(u.user), passwd = decoded_credential(u.passwd);
  search_netrc(u.host, user, passwd, 0);
  // The settings' credentials were given for the host the user named; a
  // redirection elsewhere must not hand them to another server.
  if (!user && ex.hs.settings_credentials)
    user = opt.httpuser;
  if (!passwd && ex.hs.settings_credentials)
    passwd = opt.httppasswd;
  if (user && passwd) {
    if (ex.auth_challenge)
      parts.authorization_line = create_authorization_line(
          *ex.auth_challenge, user->c_str(), passwd->c_str(), method, full_path.c_str());
    else if (!digest_server_p(u))
      parts.authorization_line = basic_authentication_encode(*user, *passwd, "Authorization");
  }
  if (ex.proxy && !tunnelled(ex))
    parts.proxy_authorization_line = ex.proxy_challenge
                                         ? proxy_digest_line(*ex.proxy, *ex.proxy_challenge, method, u.url)
                                         : proxy_authorization_line(*ex.proxy);
  parts.restart_at = ex.hs.restart_at;
  parts.no_cache = ex.dt & DOC_NO_CACHE;
  parts.accept_encoding = ex.asked_compression;
  parts.user_header = opt.user_header;
  return compose_http_request(parts);
}

// A coded body can only be decoded from its first byte, and its coded length
// says nothing about the local file: continued transfers and the HEAD of a
// time-stamp comparison ask for the document as it is.
bool wants_compression(const exchange &ex) {
  return opt.compression && !(ex.dt & DOC_HEAD_ONLY) && ex.hs.restart_at == 0 && !opt.alwaysrest;
}

std::optional<status_t> send_request(exchange &ex) {
  ex.asked_compression = wants_compression(ex);
  std::string request = build_request(ex);
  DEBUGP(("---request begin---\n%s---request end---\n", request.c_str()));
  ssize_t written = ex.conn.ssl ? ssl_iwrite(ex.conn.ssl.get(), request.data(), request.size())
                                : iwrite(ex.conn.fd.get(), request.data(), request.size());
  if (written <= 0)
    return write_failed(ex);
  logprintf(LOG_VERBOSE, "%s request sent, awaiting response... ", ex.proxy ? "Proxy" : "HTTP");
  return std::nullopt;
}

int content_type_processor(const char *value, void *closure) {
  return http_process_type(value, *static_cast<std::optional<std::string> *>(closure));
}
int accept_ranges_processor(const char *value, void *closure) {
  return http_process_none(value, *static_cast<int *>(closure));
}
int content_range_processor(const char *value, void *closure) {
  return http_process_range(value, *static_cast<http_content_range *>(closure));
}
int unsatisfied_range_processor(const char *value, void *closure) {
  return http_process_unsatisfied_range(value, *static_cast<int64_t *>(closure));
}
int connection_processor(const char *value, void *closure) {
  return http_process_connection(value, *static_cast<int *>(closure));
}
int connection_close_processor(const char *value, void *closure) {
  return http_process_connection_close(value, *static_cast<int *>(closure));
}
int set_cookie_processor(const char *value, void *closure) {
  return set_cookie_header_cb(value, *static_cast<const url *>(closure));
}

// Only a connection whose certificate was checked and passed can speak for
// the host: a policy over anything else could be an attacker's.
bool verified_tls_p(const exchange &ex) {
  return current_run.hsts && ex.conn.ssl && opt.check_certificate && !certificate_problem(ex.conn.ssl.get());
}

// Remembers the policy of the first Strict-Transport-Security header of a
// response received over verified TLS; a header whose value breaks the
// grammar is ignored.
void note_sts(exchange &ex, const std::string &line) {
  std::optional<std::string> value;
  if (!current_run.hsts || ex.sts_seen || !header_process(line, "Strict-Transport-Security", header_strdup, &value))
    return;
  ex.sts_seen = true;
  std::optional<sts_policy> policy = value ? parse_sts_header(*value) : std::nullopt;
  if (!policy || !verified_tls_p(ex))
    return;
  DEBUGP(("HSTS policy of %s: max-age=%lld%s.\n", ex.u.host.c_str(), static_cast<long long>(policy->max_age),
          policy->include_subdomains ? ", includeSubDomains" : ""));
  hsts_note(*current_run.hsts, ex.u.host, *policy, static_cast<int64_t>(std::time(nullptr)));
}

// Offers one header line to the processors; the first that takes it wins,
// and a repeated header of the first-wins kind is ignored.
void process_header(exchange &ex, const std::string &line) {
  int64_t number;
  if (ex.content_length == -1 && !opt.ignorelength &&
      header_process(line, "Content-Length", header_extract_number, &number)) {
    ex.content_length = number;
    ex.body_length = number;
    return;
  }
  if (!ex.content_type && header_process(line, "Content-Type", content_type_processor, &ex.content_type))
    return;
  if (header_process(line, "Content-Encoding", header_append_list, &ex.content_encoding))
    return;
  if (opt.content_disposition && !ex.disposition &&
      header_process(line, "Content-Disposition", header_strdup, &ex.disposition))
    return;
  if (!ex.hs.new_location && header_process(line, "Location", header_strdup, &ex.hs.new_location))
    return;
  if (!ex.hs.last_modified &&
      header_process(line, "Last-Modified", header_strdup, &ex.hs.last_modified))
    return;
  if (!ex.hs.retry_after && header_process(line, "Retry-After", header_strdup, &ex.hs.retry_after))
    return;
  if (opt.cookies &&
      header_process(line, "Set-Cookie", set_cookie_processor, const_cast<url *>(&ex.u)))
    return;
  note_sts(ex, line);
  std::optional<std::string> challenge;
  if (ex.proxy && ex.proxy_challenges.size() < MAX_AUTH_CHALLENGES &&
      header_process(line, "Proxy-Authenticate", header_strdup, &challenge)) {
    ex.proxy_challenges.push_back(std::move(*challenge));
    return;
  }
  if (ex.auth_challenges.size() < MAX_AUTH_CHALLENGES &&
      header_process(line, "WWW-Authenticate", header_strdup, &challenge)) {
    ex.auth_challenges.push_back(std::move(*challenge));
    return;
  }
  int none = 0;
  if ((ex.dt & DOC_ACCEPT_RANGES) &&
      header_process(line, "Accept-Ranges", accept_ranges_processor, &none)) {
    if (none)
      ex.dt &= ~DOC_ACCEPT_RANGES;
    return;
  }
  http_content_range range;
  if (ex.range_start == -1 && header_process(line, "Content-Range", content_range_processor, &range)) {
    ex.range_start = range.first_byte;
    return;
  }
  if (ex.unsatisfied_length == -1 &&
      header_process(line, "Content-Range", unsatisfied_range_processor, &ex.unsatisfied_length))
    return;
  header_process(line, "Connection", connection_close_processor, &ex.connection_close);
  if (ex.inhibit_keep_alive)
    return;
  if (!ex.keep_alive_header && header_process(line, "Keep-Alive", header_exists, &ex.keep_alive_header))
    return;
  if (!ex.connection_keep_alive)
    header_process(line, "Connection", connection_processor, &ex.connection_keep_alive);
}

// header_get reports the end of stream it meets while looking past a
// complete line for a continuation just as one inside a line, but only the
// latter cuts the head short: a server may close right after its last header
// line.  The look-ahead leaves last_read alone, so a last block read that was
// not empty tells the complete line apart.
bool line_cut_short(const rbuf &rb, const std::string &line) {
  return !line.empty() && rb.last_read == 0;
}

// The end of a head.  One that the end of stream closed instead of its blank
// line is taken as complete, for servers that close right after their last
// header line; but not for a document of unknown length: a 2xx answer cut
// there, before its Content-Length, would be stored empty and reported as
// saved.  (With a length, the body's own count tells a cut.)
std::optional<status_t> head_complete(exchange &ex, bool by_end_of_stream) {
  if (by_end_of_stream && ex.hs.status_code / 100 == 2 && ex.content_length == -1)
    return head_failed(ex, HEADER_EOF, 0);
  return std::nullopt;
}

// Reads the status line and the headers.  An end of stream before the first
// byte on a reused connection means the server dropped the idle connection
// just as it was taken: that is a retryable end of file, not an answer.
std::optional<status_t> read_head(exchange &ex) {
  http_response_info &hs = ex.hs;
  ex.dt &= ~DOC_RETRIEVED;
  rbuf_initialize(ex.rb, ex.conn.fd.get());
  ex.rb.ssl = ex.conn.ssl.get();
  if (opt.cookies)
    cookies_new_response();
  std::string line;
  for (int n = 1;; ++n) {
    int result = header_get(ex.rb, line, n == 1 ? HEADER_LINE_NO_CONTINUATION : 0);
    bool ended = result == HEADER_LINE_EOF;
    if (ended && (line_cut_short(ex.rb, line) || (n == 1 && ex.reused)))
      return head_failed(ex, HEADER_EOF, errno);
    if (result == HEADER_LINE_ERROR)
      return head_failed(ex, HEADER_READ_FAILED, errno);
    if (opt.saveheaders) {
      ex.all_headers += line;
      ex.all_headers += '\n';
    }
    if (n == 1) {
      std::string_view reason;
      hs.status_code = parse_http_status_line(line, reason);
      if (hs.status_code == -1) {
        hs.status_text = line.empty() ? "No data received" : "Malformed status line";
        return std::nullopt;
      }
      // The reason goes into messages as it is: a server must not reach the
      // user's terminal with escape sequences.
      hs.status_text = reason.empty() ? std::string("(no description)") : escape_controls(reason);
      ex.version_1_1 = http_version_1_1_or_later(line);
      if (!opt.debug) {
        if (opt.serverresponse)
          logprintf(LOG_VERBOSE, "\n%2d %s", n, escape_controls(line).c_str());
        else
          logprintf(LOG_VERBOSE, "%2d %s", hs.status_code, hs.status_text->c_str());
      }
      continue;
    }
    if (line.empty())
      return head_complete(ex, ended);
    if (opt.serverresponse)
      logprintf(LOG_VERBOSE, "\n%2d %s", n, escape_controls(line).c_str());
    process_header(ex, line);
    if (ended)
      return head_complete(ex, true);
  }
}

// Answers a 401: repeats the attempt once with a Digest answer (once more
// when the server says only the nonce had gone stale); Basic credentials
// went with the first request already.
std::optional<status_t> handle_challenge(exchange &ex) {
  ex.content_type.reset();
  ex.hs.new_location.reset();
  ex.hs.last_modified.reset();
  ex.hs.status_text.reset();
  close_and_forget(ex.conn);
  ex.auth_challenge = pick_challenge(ex.auth_challenges);
  const std::string &challenge = *ex.auth_challenge;
  if (c_startswith_nocase(challenge, "Digest"))
    remember_digest_server(ex.u);
  bool basic = c_startswith_nocase(challenge, "Basic") &&
               (challenge.size() == 5 || c_isspace(challenge[5]));
  if (ex.auth_tried && !ex.stale_answered && digest_stale(challenge)) {
    ex.stale_answered = true;
    return std::nullopt;
  }
  if (ex.auth_tried || basic) {
    logputs(LOG_NOTQUIET, "Authorization failed.\n");
    ex.auth_challenge.reset();
    return AUTH_FAILED;
  }
  if (!known_authentication_scheme_p(challenge)) {
    ex.auth_challenge.reset();
    logputs(LOG_NOTQUIET, "Unknown authentication scheme.\n");
    return AUTH_FAILED;
  }
  ex.auth_tried = true;
  return std::nullopt;
}

// Answers a plain proxied request's 407 when the proxy asked for Digest: the
// request is made again on a new connection.  A 407 to the answer itself is
// the retrieval's answer; one to a later request (the origin's challenge
// answered) may be answered again.
bool answer_proxy_challenge(exchange &ex) {
  if (!ex.proxy || tunnelled(ex) || ex.proxy_answer_sent)
    return false;
  ex.proxy_challenge = proxy_digest_challenge(*ex.proxy, ex.proxy_challenges);
  if (!ex.proxy_challenge)
    return false;
  ex.proxy_answer_sent = true;
  close_and_forget(ex.conn);
  return true;
}

bool is_directory(const std::string &name) {
  struct stat st;
  return stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Appends ".html" to the local name of an HTML document whose name does not
// end in ".htm" or ".html" (any case), at most once per retrieval.
bool add_html_extension(exchange &ex) {
  std::string &name = *ex.hs.local_file;
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) {
    std::string_view suffix = std::string_view(name).substr(dot);
    if (c_strcaseeq(suffix, ".htm") || c_strcaseeq(suffix, ".html"))
      return false;
  }
  name += ".html";
  ex.dt |= DOC_ADDED_HTML_EXTENSION;
  return true;
}

// Claims the name the response decided before a byte goes to it, letting go
// of the one claimed before: a name that is kept waits for another job
// writing it (then to be judged by what that job left), a numbered one is
// chosen among the names no other job holds.
void claim_new_name(http_response_info &hs, bool keeps_name) {
  std::string &name = *hs.local_file;
  hs.claim.reset();
  hs.claim = std::make_shared<const name_claim>(
      name, keeps_name ? name_claim::mode::wait_yielding : name_claim::mode::first_free);
  name = hs.claim->name();
}

// The grown name is a different file: the no-clobber, numbered-name and -c
// decisions made for the old name are made again for it.  Returns a status
// to end with, or none; sets repeat when the request sent does not fit the
// new name (its Range was counted from another file) and must be made again.
std::optional<status_t> redecide_for_new_name(exchange &ex, bool &repeat) {
  http_response_info &hs = ex.hs;
  std::string &name = *hs.local_file;
  bool keeps_name = opt.noclobber || opt.alwaysrest || opt.timestamping || opt.dirstruct;
  claim_new_name(hs, keeps_name);
  if (opt.noclobber && file_exists_p(name)) {
    logprintf(LOG_VERBOSE, "File `%s' already there, will not retrieve.\n", name.c_str());
    hs.read_result = copy_result::ended;
    close_and_forget(ex.conn);
    return NOTHING_TO_DO;
  }
  if (keeps_name && is_directory(name))
    claim_new_name(hs, false);
  int64_t wanted = opt.alwaysrest ? regular_file_size(write_target(name)) : 0;
  if (wanted != hs.restart_at) {
    hs.restart_at = wanted;
    bool in_place = current_run.output_document || write_target(name) == name;
    hs.no_truncate = opt.alwaysrest && wanted != 0 && in_place;
    close_and_forget(ex.conn);
    repeat = true;
  }
  return std::nullopt;
}

status_t already_retrieved(exchange &ex, int64_t length) {
  logputs(LOG_VERBOSE, "\n    The file is already fully retrieved; nothing to do.\n\n");
  // A run stopped between the last byte and the rename left the whole
  // document under its part name.
  if (ex.hs.local_file && !current_run.output_document)
    put_document_in_place(*ex.hs.local_file);
  ex.hs.received = length;
  ex.hs.read_result = copy_result::ended;
  close_and_forget(ex.conn);
  return NOTHING_TO_DO;
}

// The remote document is shorter than the local copy: it changed since the
// copy was made, and neither continuing nor starting over is right.
status_t sizes_disagree(exchange &ex, int64_t remote) {
  logprintf(LOG_NOTQUIET,
            "\nThe sizes do not match (local %lld, remote %lld) -- the remote file changed; "
            "keeping `%s'.\n\n",
            static_cast<long long>(ex.hs.restart_at), static_cast<long long>(remote),
            ex.hs.local_file ? ex.hs.local_file->c_str() : "");
  close_and_forget(ex.conn);
  return RESUME_UNSUPPORTED;
}

// The whole document instead of the piece asked for, or a refused range of
// unknown extent: starting over is all that is left, unless the local bytes
// must not be lost.
std::optional<status_t> start_over(exchange &ex) {
  http_response_info &hs = ex.hs;
  if (hs.continue_only) {
    logprintf(LOG_NOTQUIET,
              "\nThe server does not continue at byte %lld, and `%s' cannot be rewound.\n\n",
              static_cast<long long>(hs.restart_at), opt.outputdocument.value_or("-").c_str());
    close_and_forget(ex.conn);
    return RESUME_UNSUPPORTED;
  }
  if (opt.alwaysrest && hs.no_truncate) {
    logprintf(LOG_NOTQUIET,
              "\nContinued download failed on this file, which conflicts with `-c'.\n"
              "Refusing to truncate existing file `%s'.\n\n",
              hs.local_file->c_str());
    close_and_forget(ex.conn);
    return RESUME_UNSUPPORTED;
  }
  hs.restart_at = 0;
  return std::nullopt;
}

// A refused range judged by the document length the refusal gives: only a
// local copy of exactly that length is whole.  The error page's own length
// says nothing about the document.
std::optional<status_t> check_refused_range(exchange &ex) {
  http_response_info &hs = ex.hs;
  if (hs.restart_at > 0 && ex.unsatisfied_length != -1) {
    if (ex.unsatisfied_length == hs.restart_at)
      return already_retrieved(ex, hs.restart_at);
    if (ex.unsatisfied_length < hs.restart_at)
      return sizes_disagree(ex, ex.unsatisfied_length);
  }
  return start_over(ex);
}

// A whole document sent for a resume request.
std::optional<status_t> check_whole_document(exchange &ex) {
  http_response_info &hs = ex.hs;
  if (opt.alwaysrest && hs.restart_at > 0 && ex.content_length != -1) {
    if (hs.restart_at == ex.content_length)
      return already_retrieved(ex, ex.content_length);
    if (hs.restart_at > ex.content_length)
      return sizes_disagree(ex, ex.content_length);
  }
  return start_over(ex);
}

// Whether the response's range fits the resume request.  A 206 is a piece
// of the document: without a Content-Range that starts where the request
// asked, nobody can tell where it belongs.
std::optional<status_t> check_resume(exchange &ex) {
  http_response_info &hs = ex.hs;
  if (hs.status_code == 416)
    return check_refused_range(ex);
  if (ex.range_start == -1 && hs.status_code != 206)
    return check_whole_document(ex);
  if (ex.range_start != hs.restart_at) {
    close_and_forget(ex.conn);
    return RANGE_MISMATCH;
  }
  return std::nullopt;
}

void report_length(const exchange &ex) {
  if (opt.verbose <= 0 || !(ex.dt & DOC_RETRIEVED) || opt.serverresponse)
    return;
  logputs(LOG_VERBOSE, "Length: ");
  if (ex.content_length != -1) {
    logputs(LOG_VERBOSE, legible(ex.content_length).c_str());
    if (ex.range_start != -1)
      logprintf(LOG_VERBOSE, " (%s to go)", legible(ex.content_length - ex.range_start).c_str());
  } else {
    logputs(LOG_VERBOSE, opt.ignorelength ? "ignored" : "unspecified");
  }
  if (ex.content_type)
    logprintf(LOG_VERBOSE, " [%s]\n", escape_controls(*ex.content_type).c_str());
  else
    logputs(LOG_VERBOSE, "\n");
}

// A link check's page stream, emptied: every attempt keeps the whole body
// anew.  Returns an empty stream with errno when it cannot be emptied.
local_stream empty_page_stream(FILE *page) {
  std::fflush(page);
  if (ftruncate(fileno(page), 0) != 0)
    return local_stream();
  std::rewind(page);
  return local_stream::borrowing(page);
}

// Opens the destination of the body: the local file, or the output document.
// Returns an empty stream with errno on failure.
local_stream open_destination(exchange &ex) {
  http_response_info &hs = ex.hs;
  if (hs.check)
    return empty_page_stream(hs.check->page);
  if (current_run.output_document) {
    if (hs.restart_at == 0)
      restart_output_document(current_run.output_document, hs.output_start);
    return local_stream::borrowing(current_run.output_document);
  }
  const std::string &name = *hs.local_file;
  if (mkalldirs(name) != 0)
    return local_stream();
  return open_local_stream(write_target(name), hs.restart_at != 0);
}

// A body longer than this is not read only to keep its connection: opening
// a new connection costs less than receiving it.
constexpr int64_t MAX_SKIPPED_BODY = 64 * 1024;

// Whether the answer carries no body whatever its headers say.
bool bodiless_answer(const exchange &ex) {
  int status = ex.hs.status_code;
  return (ex.dt & DOC_HEAD_ONLY) || status / 100 == 1 || status == 204 || status == 304;
}

// Ends the use of a connection whose body nobody wants (a HEAD, a redirection,
// an error page): a kept-alive one is read past its short body and kept for
// the next exchange, so that a run of such answers does not open a
// connection each; any other is closed.
void release_unwanted_body(exchange &ex) {
  bool reusable = ex.keep_alive &&
                  (bodiless_answer(ex) ||
                   (ex.body_length <= MAX_SKIPPED_BODY &&
                    skip_body(ex.conn.fd.get(), ex.rb, ex.body_length)));
  if (reusable)
    register_persistent(ex.conn_url.host, uint16_t(ex.conn_url.port), std::move(ex.conn));
  else
    close_and_forget(ex.conn);
}

// Sorts the status into redirection and document, and notes whether the
// document is HTML.  Returns REDIRECTED when the response points elsewhere.
std::optional<status_t> classify_response(exchange &ex) {
  http_response_info &hs = ex.hs;
  int status = hs.status_code;
  if (status >= 200 && status < 300)
    ex.dt |= DOC_RETRIEVED;
  if (status == 300 || status == 301 || status == 302) {
    if (status == 300 && !hs.new_location) {
      ex.dt |= DOC_RETRIEVED;
    } else {
      logprintf(LOG_VERBOSE, "Location: %s%s\n",
                hs.new_location ? escape_controls(*hs.new_location).c_str() : "unspecified",
                hs.new_location ? " [following]" : "");
      release_unwanted_body(ex);
      return REDIRECTED;
    }
  }
  if (ex.content_type && c_startswith_nocase(*ex.content_type, "text/html"))
    ex.dt |= DOC_HTML;
  else
    ex.dt &= ~DOC_HTML;
  bool css = ex.content_type ? c_startswith_nocase(*ex.content_type, "text/css") : ex.u.file.ends_with(".css");
  if (css)
    ex.dt |= DOC_CSS;
  else
    ex.dt &= ~DOC_CSS;
  return std::nullopt;
}

// A resumed body's length counts from the start of the document.
void settle_expected_length(exchange &ex) {
  http_response_info &hs = ex.hs;
  if (hs.restart_at != 0 && ex.range_start != -1) {
    if (ex.content_length == -1)
      ex.range_start = -1;
    else if (ex.content_length > std::numeric_limits<int64_t>::max() - ex.range_start)
      ex.content_length = -1;
    else
      ex.content_length += ex.range_start;
  }
  hs.expected = ex.content_length;
}

// The decoder the body needs: only for codings the request offered.  A
// coding nobody asked for, or one the decoder does not read, is stored as it
// came.
body_decoder decoder_for_body(const exchange &ex, const std::vector<content_coding> &codings) {
  if (std::find(codings.begin(), codings.end(), content_coding::unknown) != codings.end()) {
    logprintf(LOG_VERBOSE, "Unknown Content-Encoding `%s', stored as received.\n",
              escape_controls(*ex.content_encoding).c_str());
    return nullptr;
  }
  return decoder_new(codings);
}

// The codings of the body, in the order applied; none, after saying so, for
// a body coded more often than anyone decodes.
std::optional<std::vector<content_coding>> body_codings(const exchange &ex) {
  if (!ex.asked_compression || !ex.content_encoding)
    return std::vector<content_coding>{};
  std::optional<std::vector<content_coding>> codings = parse_content_codings(*ex.content_encoding);
  if (!codings) {
    logprintf(LOG_NOTQUIET, "Content-Encoding lists more than %zu codings; refusing the body.\n",
              MAX_CONTENT_CODINGS);
    note_failure(failure_class::protocol, "Content-Encoding lists too many codings");
  }
  return codings;
}

// A body complete by its length, or by the end of data without one, goes
// from its part file to its name; a cut one stays a part file.
status_t put_complete_body_in_place(http_response_info &hs) {
  // A link check writes no local file.
  if (!hs.local_file || !transfer_complete(hs))
    return RETRIEVAL_OK;
  // One rotation per retrieval, however many of its tries end whole.
  bool rotate = !hs.backups_rotated;
  hs.backups_rotated = true;
  return put_document_in_place(*hs.local_file, rotate) == 0 ? RETRIEVAL_OK : FILE_WRITE_FAILED;
}

// Copies the body into its destination and keeps the connection when it
// ended at a message boundary.
status_t write_body(exchange &ex) {
  http_response_info &hs = ex.hs;
  std::optional<std::vector<content_coding>> codings = body_codings(ex);
  if (!codings) {
    close_and_forget(ex.conn);
    return RETRIEVAL_FAILED;
  }
  body_decoder decoder = decoder_for_body(ex, *codings);
  body_decoding decoding{decoder.get()};
  local_stream out = open_destination(ex);
  if (!out) {
    int saved_errno = errno;
    logprintf(LOG_NOTQUIET, "%s: %s\n", hs.local_file ? hs.local_file->c_str() : "temporary page file",
              std::strerror(saved_errno));
    close_and_forget(ex.conn);
    errno = saved_errno;
    return FILE_OPEN_FAILED;
  }
  if (opt.saveheaders && !hs.check)
    fwrite(ex.all_headers.data(), 1, ex.all_headers.size(), out.get());
  // Bytes past the announced length are not the document's, whatever the
  // version and whether or not the connection is kept.
  bool ends_at_length = hs.expected != -1;
  hs.read_result = get_contents(ex.conn.fd.get(), out.get(), &hs.received, hs.restart_at,
                                hs.expected == -1 ? 0 : hs.expected, &ex.rb, ends_at_length,
                                &hs.elapsed, decoder ? &decoding : nullptr);
  int saved_errno = errno;
  if (decoder) {
    hs.decoded = decoding.written;
    hs.coding_broken = decoding.failed;
  }
  if (out.finish() != 0) {
    saved_errno = errno;
    hs.read_result = copy_result::write_failed;
  }
  if (ex.keep_alive && copy_clean_p(hs.read_result) && hs.received == hs.expected)
    register_persistent(ex.conn_url.host, uint16_t(ex.conn_url.port), std::move(ex.conn));
  else
    close_and_forget(ex.conn);
  if (hs.read_result == copy_result::write_failed) {
    errno = saved_errno;
    return FILE_WRITE_FAILED;
  }
  status_t placed = put_complete_body_in_place(hs);
  if (placed == RETRIEVAL_OK)
    errno = saved_errno;
  return placed;
}

// Whether the body is wanted at all: a link check keeps only the pages
// whose links it reads.
bool body_kept(const exchange &ex) {
  return !ex.hs.check || link_check_keeps(*ex.hs.check, ex.dt);
}

// Names the local file after the Content-Disposition of a document, once per
// name offered: a later attempt that is offered the same name keeps the one
// already decided (which the unique-name rule may have changed).
std::optional<status_t> take_offered_name(exchange &ex, bool &repeat) {
  http_response_info &hs = ex.hs;
  if (!ex.disposition || hs.status_code / 100 != 2 || current_run.output_document || !hs.local_file)
    return std::nullopt;
  std::optional<std::string> offered = parse_content_disposition(*ex.disposition);
  std::optional<std::string> name = offered ? offered_filename(ex.u, *offered) : std::nullopt;
  if (!name || name == hs.disposition_name)
    return std::nullopt;
  hs.disposition_name = name;
  if (*name == *hs.local_file)
    return std::nullopt;
  *hs.local_file = *name;
  return redecide_for_new_name(ex, repeat);
}

// What the response means once its head is read: redirection, resume
// decisions, and the body into the destination.
status_t finish_exchange(exchange &ex, bool &repeat) {
  http_response_info &hs = ex.hs;
  if (auto redirected = classify_response(ex))
    return *redirected;
  if (auto done = take_offered_name(ex, repeat))
    return *done;
  if (repeat)
    return RETRIEVAL_OK;
  bool writes_body = (ex.dt & DOC_RETRIEVED) && !(ex.dt & DOC_HEAD_ONLY) && body_kept(ex);
  if (opt.htmlextension && hs.local_file && (ex.dt & DOC_HTML) && !(ex.dt & DOC_ADDED_HTML_EXTENSION) &&
      add_html_extension(ex) && writes_body && !current_run.output_document) {
    if (auto done = redecide_for_new_name(ex, repeat))
      return *done;
    if (repeat)
      return RETRIEVAL_OK;
  }
  // Only a document or a refused range says anything about the local copy;
  // an error page's length must not be taken for the document's.
  int status = hs.status_code;
  if ((status >= 200 && status < 300) || status == 416)
    if (auto done = check_resume(ex))
      return *done;
  settle_expected_length(ex);
  report_length(ex);
  if (writes_body)
    return write_body(ex);
  hs.received = 0;
  hs.read_result = copy_result::ended;
  release_unwanted_body(ex);
  return RETRIEVAL_OK;
}

}  // namespace

bool transfer_complete(const http_response_info &hs) {
  if (hs.read_result == copy_result::not_decoded)
    return false;
  return hs.received == hs.expected ||
         (hs.read_result == copy_result::ended &&
          (hs.expected == -1 || (hs.received >= hs.expected && !opt.killlonger)));
}

status_t gethttp(const url &u, http_response_info &hs, int &dt, const url *proxy) {
  const url &conn_url = proxy ? *proxy : u;
  // Only HTTPS needs the context: a failure to make it must not stop plain HTTP.
  if (u.scheme == SCHEME_HTTPS || conn_url.scheme == SCHEME_HTTPS)
    if (auto failed = setup_ssl_context())
      return *failed;
  assert((dt & DOC_HEAD_ONLY) || hs.check || (hs.local_file && !hs.local_file->empty()));

  exchange ex{u, proxy, conn_url, hs, dt, !opt.httpkeepalive || proxy != nullptr};
  for (;;) {
    reset_attempt(ex);
    if (auto failed = open_connection(ex))
      return *failed;
    if (auto failed = send_request(ex))
      return *failed;
    if (auto failed = read_head(ex))
      return *failed;
    logputs(LOG_VERBOSE, "\n");
    if (ex.content_length != -1 && (ex.keep_alive_header || ex.connection_keep_alive)) {
      assert(!ex.inhibit_keep_alive);
      ex.keep_alive = true;
    }
    if (hs.status_code == 407 && answer_proxy_challenge(ex))
      continue;
    ex.proxy_answer_sent = false;
    if (hs.status_code == 401 && !ex.auth_challenges.empty()) {
      if (auto failed = handle_challenge(ex))
        return *failed;
      continue;
    }
    ex.auth_challenge.reset();
    bool repeat = false;
    status_t result = finish_exchange(ex, repeat);
    if (!repeat)
      return result;
  }
}
