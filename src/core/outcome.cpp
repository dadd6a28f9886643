/*
 * Gives each failing status a failure class and a reason text from one table, ranks the classes by
 * severity, and keeps one outcome per thread for the retrieval it is running. note_failed_attempt
 * looks a status up and appends the system error where the row asks for it. It then moves a
 * malformed head to the protocol class and an answered proxy tunnel to its HTTP status's class,
 * and records the result through note_failure. A status missing from the table gives class none
 * and an empty reason.
 */
#include "core/outcome.h"

#include <cerrno>
#include <cstring>

namespace {

// One table row: the class a status counts under and the text that reports it.
struct status_row {
  status_t status;
  failure_class cls;
  const char *reason;
  bool with_errno;  // the system error says more than the reason alone
};

// Every status a retrieval may end with; RETRIEVAL_OK and the statuses of
// successful steps are not failures.
constexpr status_row status_rows[] = {
    {HOST_FAILED, failure_class::network, "Host not found", false},
    {SOCKET_FAILED, failure_class::network, "Cannot open a socket", true},
    {CONNECT_FAILED, failure_class::network, "Cannot connect", true},
    {CONNECT_REFUSED, failure_class::network, "Connection refused", false},
    {SSL_CONNECT_FAILED, failure_class::tls, "TLS handshake failed", false},
    {SSL_VERIFY_FAILED, failure_class::tls, "Certificate not trusted", false},
    {PROXY_TUNNEL_REFUSED, failure_class::server, "Proxy refused the tunnel", false},
    {PORT_LOOKUP_FAILED, failure_class::network, "Cannot read the data port", true},
    {BIND_FAILED, failure_class::network, "Cannot bind the data socket", true},
    {LISTEN_FAILED, failure_class::network, "Cannot listen for the data connection", true},
    {ACCEPT_FAILED, failure_class::network, "No data connection", true},
    {WRITE_FAILED, failure_class::network, "Write to the server failed", true},
    {FTP_LOGIN_INCORRECT, failure_class::auth, "Login incorrect", false},
    {FTP_LOGIN_REFUSED, failure_class::auth, "Login refused", false},
    {FTP_PORT_REFUSED, failure_class::server, "PORT refused", false},
    {FTP_NO_SUCH_FILE, failure_class::server, "No such file or directory", false},
    {FTP_BAD_TYPE, failure_class::server, "TYPE refused", false},
    {FTP_BAD_REPLY, failure_class::protocol, "Bad FTP reply", false},
    {FTP_SERVER_ERROR, failure_class::server, "FTP server error", false},
    {FTP_REST_FAILED, failure_class::server, "REST refused", false},
    {FTP_BAD_PASV_REPLY, failure_class::protocol, "Bad PASV reply", false},
    {FTP_PASV_REFUSED, failure_class::server, "PASV refused", false},
    {FTP_TRANSFER_INTERRUPTED, failure_class::network, "Data transfer interrupted", false},
    {HEADER_EOF, failure_class::network, "Connection closed in the response head", false},
    {HEADER_READ_FAILED, failure_class::network, "Read error in the response head", true},
    {AUTH_FAILED, failure_class::auth, "Authorization failed", false},
    {REDIRECTED, failure_class::protocol, "Bad redirection target", false},
    {RANGE_MISMATCH, failure_class::protocol, "Range does not match the request", false},
    {RESUME_UNSUPPORTED, failure_class::generic, "Cannot continue the download", false},
    {FILE_OPEN_FAILED, failure_class::local_file, "Cannot write the local file", true},
    {FILE_WRITE_FAILED, failure_class::local_file, "Cannot write the local file", true},
    {SSL_CONTEXT_FAILED, failure_class::tls, "Cannot set up TLS", false},
    {SSL_CERT_FILE_FAILED, failure_class::tls, "Cannot load the client certificate", false},
    {SSL_KEY_FILE_FAILED, failure_class::tls, "Cannot load the client key", false},
    {RETRIEVAL_FAILED, failure_class::generic, "Retrieval failed", false},
    {TRIES_EXHAUSTED, failure_class::generic, "Giving up after the last try", false},
    {URL_BAD, failure_class::generic, "Bad URL", false},
    {PROXY_BAD, failure_class::generic, "Bad proxy URL", false},
    {DEPTH_EXCEEDED, failure_class::generic, "Recursion depth exceeded", false},
    {PATTERN_FAILED, failure_class::generic, "Bad file name pattern", false},
    {QUOTA_EXCEEDED, failure_class::generic, "Download quota exceeded", false},
};

// Linear scan in table order, so only the first row for a status is ever found; statuses absent
// from the table, RETRIEVAL_OK among them, give null.
const status_row *find_status(status_t s) {
  for (const status_row &row : status_rows)
    if (row.status == s)
      return &row;
  return nullptr;
}

// Higher is more severe; indexed by the class's value.
constexpr int severity[FAILURE_CLASSES] = {
    0,  // none
    1,  // generic
    8,  // usage
    7,  // local_file
    4,  // network
    6,  // tls
    5,  // auth
    3,  // protocol
    2,  // server
};

}  // namespace

// Compares by rank, not by enum order: more_severe(tls, auth) is 6 > 5, true, while
// more_severe(server, generic) is 2 > 1, also true; equal classes give false. The class's value
// must stay below FAILURE_CLASSES to index the table.
bool more_severe(failure_class a, failure_class b) {
  return severity[static_cast<int>(a)] > severity[static_cast<int>(b)];
}

failure_class status_class(status_t s) {
  const status_row *row = find_status(s);
  return row ? row->cls : failure_class::none;
}

// Only 401 and 407 count as auth; a code under 100 is no HTTP status and so a protocol fault;
// everything else, 403 or 502 alike, is the server's.
failure_class http_status_class(int code) {
  if (code == 401 || code == 407)
    return failure_class::auth;
  if (code < 100)
    return failure_class::protocol;
  return failure_class::server;
}

// Returns an empty string rather than null for an unlisted status, so the result can be printed as
// it is.
const char *status_reason(status_t s) {
  const status_row *row = find_status(s);
  return row ? row->reason : "";
}

// thread_local: each thread running retrievals has its own record, which lives as long as the
// thread and is only changed through the functions here.
retrieval_outcome &this_retrieval() {
  thread_local retrieval_outcome outcome;
  return outcome;
}

// Example: CONNECT_FAILED with saved_errno 0 records just "Cannot connect"; with a nonzero errno,
// the system's text follows in parentheses. A status not in the table leaves the earlier outcome
// untouched.
void note_failed_attempt(status_t status, int saved_errno) {
  // The layer that fails an exchange with the generic status notes the
  // failure's class itself, where it knows it.
  if (status == RETRIEVAL_FAILED && this_retrieval().failure != failure_class::none)
    return;
  const status_row *row = find_status(status);
  if (!row)
    return;
  std::string reason = row->reason;
  if (row->with_errno && saved_errno != 0)
    reason = reason + " (" + std::strerror(saved_errno) + ")";
  // A head past its size caps, or a proxy's reply that is no reply, fails
  // its read with these: the server broke the protocol, the network did not.
  bool malformed_head = status == HEADER_READ_FAILED && (saved_errno == EMSGSIZE || saved_errno == EPROTO);
  failure_class cls = malformed_head ? failure_class::protocol : row->cls;
  const std::optional<int> &answered = this_retrieval().http_status;
  // A tunnel refused after the proxy answered takes its class from that answer: 407 makes it auth,
  // 503 server; with no answer it stays in the table's server class.
  if (status == PROXY_TUNNEL_REFUSED && answered)
    cls = http_status_class(*answered);
  note_failure(cls, std::move(reason));
}

// Replaces any earlier failure outright, the last one noted wins, and clears reported so the new
// failure is reported again.
void note_failure(failure_class c, std::string reason) {
  retrieval_outcome &outcome = this_retrieval();
  outcome.failure = c;
  outcome.reason = std::move(reason);
  outcome.reported = false;
}
