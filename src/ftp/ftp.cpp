#include "ftp/ftp.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/ascii.h"
#include "core/files.h"
#include "core/local_file.h"
#include "core/log.h"
#include "core/netrc.h"
#include "core/options.h"
#include "core/parse.h"
#include "core/progress.h"
#include "core/strings.h"
#include "core/run_state.h"
#include "ftp/ftp-ls.h"
#include "net/attempts.h"
#include "net/connect.h"
#include "net/host.h"
#include "net/transfer.h"
#include "url/url.h"

namespace {

long long ll(int64_t value) { return static_cast<long long>(value); }

// What one exchange knows besides the connection record.
struct exchange {
  const url &u;
  const ftp_request &req;
  ftp_connection &con;
  int64_t len;            // the known size, then the bytes of the local file
  int64_t restval;        // the request's offset; 0 once REST is refused
  std::string user;
  std::string password;
  unique_fd listener;     // the listening socket of active mode, until the server connects
  unique_fd data;         // the data connection once open
  bool passive = false;   // the data connection was opened by PASV
  int64_t expected = 0;   // the size the RETR or LIST reply announced
  int64_t judged = 0;     // the size the transfer is judged by
  int64_t download_time = 0;
};

bool listing(const exchange &ex) { return ex.req.action == ftp_action::list; }

// A step of the "==> ..." trail, shown in verbose mode unless the server's
// own replies are echoed instead.
void trail(const char *format, ...) TUVO_PRINTF(1, 2);
void trail(const char *format, ...) {
  if (opt.serverresponse)
    return;
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int size = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  logputs(LOG_VERBOSE, text.c_str());
}

void close_data_ports(exchange &ex) {
  ex.data.reset();
  ex.listener.reset();
}

// The two standard failure endings: the control connection and the data
// ports (when set up) are closed.
status_t standard_ending(exchange &ex, status_t status) {
  assert(status == FTP_BAD_REPLY || status == WRITE_FAILED);
  logputs(LOG_VERBOSE, "\n");
  logputs(LOG_NOTQUIET, status == FTP_BAD_REPLY ? "Error in server response, closing control connection.\n"
                                                : "Write failed, closing control connection.\n");
  ftp_close_control(ex.con);
  close_data_ports(ex);
  return status;
}

bool standard_failure_p(status_t status) { return status == FTP_BAD_REPLY || status == WRITE_FAILED; }

// Refuses a text that would end the command it goes into and start another
// (a name decoded from "%0D%0A", a directory from a hostile PWD reply).
bool unsafe_command_text(const exchange &ex, std::string_view text) {
  if (!has_line_break_or_nul(text))
    return false;
  logprintf(LOG_NOTQUIET, "%s: a name holds CR, LF or NUL; it is not sent to the server.\n",
            url_string(ex.u, true).c_str());
  return true;
}

void find_credentials(exchange &ex) {
  std::optional<std::string> user = decoded_credential(ex.u.user), password = decoded_credential(ex.u.passwd);
  search_netrc(ex.u.host, user, password, 1);
  ex.user = user ? *user : opt.login.value_or("");
  ex.password = password ? *password : opt.passwd.value_or("");
}

// The address of the server's end of the control connection.
std::optional<ip_address> control_peer(const ftp_connection &con) {
  return peer_address(con.control_fd.get());
}

// PASV and PORT can name only IPv4 addresses: over IPv6 the data connection
// is set up with their extended forms.
bool extended_data_commands(const ftp_connection &con) {
  std::optional<ip_address> peer = control_peer(con);
  return peer && peer->family == AF_INET6;
}

std::optional<status_t> connect_control(exchange &ex) {
  address_list_ptr al = lookup_host(ex.u.host, 0);
  if (!al)
    return HOST_FAILED;
  set_connection_host_name(ex.u.host.c_str());
  int sock = connect_to_many(*al, static_cast<uint16_t>(ex.u.port), 0);
  int saved_errno = errno;
  set_connection_host_name(nullptr);
  address_list_release(al);
  if (sock < 0)
    return saved_errno == ECONNREFUSED ? CONNECT_REFUSED : CONNECT_FAILED;
  ex.con.control_fd.reset(sock);
  rbuf_initialize(ex.con.control, sock);
  rbuf_discard(ex.con.control);
  return std::nullopt;
}

std::optional<status_t> log_in(exchange &ex) {
  logprintf(LOG_VERBOSE, "Logging in as %s ... ", ex.user.c_str());
  if (opt.serverresponse)
    logputs(LOG_ALWAYS, "\n");
  status_t status = ftp_login(ex.con.control, ex.user, ex.password);
  if (standard_failure_p(status))
    return standard_ending(ex, status);
  const char *failure = nullptr;
  switch (status) {
    case FTP_LOGIN_INCORRECT: failure = "Login incorrect.\n"; break;
    case FTP_LOGIN_REFUSED: failure = "The server refuses login.\n"; break;
    case FTP_SERVER_ERROR: failure = "Error in server greeting.\n"; break;
    default: break;
  }
  if (failure) {
    logputs(LOG_VERBOSE, "\n");
    logputs(LOG_NOTQUIET, failure);
    ftp_close_control(ex.con);
    return status;
  }
  trail("Logged in!\n");
  return std::nullopt;
}

// A VMS server names its directory "DEVICE:[A.B]"; the rest of the exchange
// works with "/A/B".
void convert_vms_initial_directory(std::string &directory) {
  size_t open = directory.find('[');
  size_t close = open == std::string::npos ? open : directory.find(']', open + 1);
  if (close == std::string::npos) {
    DEBUGP(("Initial VMS directory not in the form [...]!\n"));
    return;
  }
  DEBUGP(("Preprocessing the initial VMS directory\n"));
  DEBUGP(("  old = '%s'\n", directory.c_str()));
  std::string converted = "/";
  converted.append(directory, open + 1, close - open - 1);
  for (size_t i = 1; i < converted.size(); i++)
    if (converted[i] == '.')
      converted[i] = '/';
  directory = converted;
  DEBUGP(("  new = '%s'\n\n", directory.c_str()));
}

std::optional<status_t> learn_server(exchange &ex) {
  trail("==> SYST ... ");
  status_t status = ftp_syst(ex.con.control, ex.con.server_system);
  if (standard_failure_p(status))
    return standard_ending(ex, status);
  if (status == FTP_SERVER_ERROR) {
    logputs(LOG_VERBOSE, "\n");
    logputs(LOG_NOTQUIET, "Server error, can't determine system type.\n");
  } else {
    trail("done.    ");
  }
  trail("==> PWD ... ");
  status = ftp_pwd(ex.con.control, ex.con.initial_directory);
  if (standard_failure_p(status))
    return standard_ending(ex, status);
  if (status == FTP_SERVER_ERROR)
    ex.con.initial_directory.emplace(1, '/');
  if (ex.con.server_system == SYSTEM_VMS)
    convert_vms_initial_directory(*ex.con.initial_directory);
  trail("done.\n");
  return std::nullopt;
}

std::optional<status_t> set_type(exchange &ex) {
  char type = ftp_process_type(ex.u.params);
  trail("==> TYPE %c ... ", type);
  status_t status = ftp_type(ex.con.control, type);
  if (standard_failure_p(status))
    return standard_ending(ex, status);
  if (status == FTP_BAD_TYPE) {
    logputs(LOG_VERBOSE, "\n");
    logprintf(LOG_NOTQUIET, "Unknown type `%c', closing control connection.\n", type);
    ftp_close_control(ex.con);
    return FTP_BAD_TYPE;
  }
  trail("done.  ");
  return std::nullopt;
}

std::optional<status_t> login(exchange &ex) {
  if (auto failed = connect_control(ex))
    return failed;
  if (auto failed = log_in(ex))
    return failed;
  if (auto failed = learn_server(ex))
    return failed;
  return set_type(ex);
}

// The URL's directory as the server must see it: absolute, in VMS syntax for
// a VMS server.
std::string server_directory(const exchange &ex) {
  std::string directory = ex.u.dir;
  DEBUGP(("changing working directory\n"));
  if (directory[0] != '/') {
    std::string initial = ex.con.initial_directory.value_or("/");
    std::string absolute = initial;
    if (initial.size() != 1)
      absolute += '/';
    absolute += directory;
    DEBUGP(("Prepended initial PWD to relative path:\n"));
    DEBUGP(("  old: '%s'\n  new: '%s'\n", directory.c_str(), absolute.c_str()));
    directory = absolute;
  }
  // A VMS directory that was not in bracket form stays relative; it is sent
  // as it is, since only an absolute path converts.
  if (ex.con.server_system == SYSTEM_VMS && !directory.empty() && directory[0] == '/') {
    std::string vms = directory;
    vms[0] = '[';
    for (size_t i = 1; i < vms.size(); i++)
      if (vms[i] == '/')
        vms[i] = '.';
    vms += ']';
    DEBUGP(("Changed file name to VMS syntax:\n"));
    DEBUGP(("  Unix: '%s'\n  VMS: '%s'\n", directory.c_str(), vms.c_str()));
    directory = vms;
  }
  return directory;
}

std::optional<status_t> change_directory(exchange &ex) {
  if (ex.con.in_directory) {
    logputs(LOG_VERBOSE, "==> CWD not required.\n");
    return std::nullopt;
  }
  if (ex.u.dir.empty()) {
    logputs(LOG_VERBOSE, "==> CWD not needed.\n");
    ex.con.in_directory = true;
    return std::nullopt;
  }
  std::string directory = server_directory(ex);
  if (unsafe_command_text(ex, directory)) {
    ftp_close_control(ex.con);
    return FTP_NO_SUCH_FILE;
  }
  trail("==> CWD %s ... ", directory.c_str());
  status_t status = ftp_cwd(ex.con.control, directory);
  if (standard_failure_p(status))
    return standard_ending(ex, status);
  if (status == FTP_NO_SUCH_FILE) {
    logputs(LOG_VERBOSE, "\n");
    logprintf(LOG_NOTQUIET, "No such directory `%s'.\n\n", ex.u.dir.c_str());
    ftp_close_control(ex.con);
    return FTP_NO_SUCH_FILE;
  }
  trail("done.\n");
  ex.con.in_directory = true;
  return std::nullopt;
}

// The spider's check of a file: SIZE answered with 2xx says it is there,
// and nothing is transferred.
status_t check_exists(exchange &ex) {
  trail("==> SIZE %s ... ", ex.u.file.c_str());
  ftp_reply reply = ftp_size(ex.con.control, ex.u.file, ex.len);
  if (standard_failure_p(reply.status))
    return standard_ending(ex, reply.status);
  if (reply.line.empty() || reply.line[0] != '2') {
    logputs(LOG_VERBOSE, "\n");
    logprintf(LOG_NOTQUIET, "No such file `%s'.\n\n", ex.u.file.c_str());
    return FTP_NO_SUCH_FILE;
  }
  trail("done.\n");
  return RETRIEVAL_OK;
}

std::optional<status_t> ask_size(exchange &ex) {
  if (listing(ex) || ex.restval == 0 || ex.len != 0)
    return std::nullopt;
  if (opt.verbose > 0)
    trail("==> SIZE %s ... ", ex.u.file.c_str());
  status_t status = ftp_size(ex.con.control, ex.u.file, ex.len).status;
  if (standard_failure_p(status))
    return standard_ending(ex, status);
  trail("done.\n");
  return std::nullopt;
}

// The passive command's reply: its status, the port it names, and the
// address (PASV only; EPSV names none: the control peer is meant).
struct passive_reply {
  status_t status;
  uint16_t port = 0;
  std::optional<ip_address> announced{};
};

passive_reply ask_passive(exchange &ex, bool extended) {
  passive_reply reply{RETRIEVAL_OK};
  if (extended) {
    reply.status = ftp_epsv(ex.con.control, reply.port);
    return reply;
  }
  unsigned char pasv[6] = {};
  reply.status = ftp_pasv(ex.con.control, pasv);
  in_addr announced;
  std::memcpy(&announced.s_addr, pasv, 4);
  reply.announced = ip_address(announced);
  reply.port = static_cast<uint16_t>(pasv[4] * 256 + pasv[5]);
  return reply;
}

// PASV (EPSV over IPv6) and the connection to the port it names.  The
// connection always goes to the control connection's peer: the address in
// the reply could aim us at any third host.  None when the data connection
// is open or PORT (EPRT) is to be tried; else the status to end with.
std::optional<status_t> open_passive(exchange &ex) {
  bool extended = extended_data_commands(ex.con);
  const char *command = extended ? "EPSV" : "PASV";
  trail("==> %s ... ", command);
  passive_reply reply = ask_passive(ex, extended);
  status_t status = reply.status;
  if (standard_failure_p(status))
    return standard_ending(ex, status);
  if (status != RETRIEVAL_OK) {
    logputs(LOG_VERBOSE, "\n");
    logprintf(LOG_NOTQUIET, status == FTP_BAD_PASV_REPLY ? "Cannot parse %s response.\n"
                                                         : "Cannot initiate %s transfer.\n",
              command);
    return std::nullopt;
  }
  uint16_t port = reply.port;
  std::optional<ip_address> peer = control_peer(ex.con);
  int sock = -1;
  if (peer) {
    if (reply.announced && !(*peer == *reply.announced))
      DEBUGP(("PASV names %s, not the server; connecting to %s instead.\n",
              pretty_print_address(*reply.announced).c_str(), pretty_print_address(*peer).c_str()));
    sock = connect_to_one(*peer, port, 1);
  }
  if (sock < 0) {
    int saved_errno = peer ? errno : ENOTCONN;
    ftp_close_control(ex.con);
    logprintf(LOG_VERBOSE, "couldn't connect to %s:%hu: %s\n",
              peer ? pretty_print_address(*peer).c_str() : "the server", port, strerror(saved_errno));
    return saved_errno == ECONNREFUSED ? CONNECT_REFUSED : CONNECT_FAILED;
  }
  ex.data.reset(sock);
  ex.passive = true;
  trail("done.    ");
  return std::nullopt;
}

std::optional<status_t> open_active(exchange &ex) {
  bool extended = extended_data_commands(ex.con);
  trail(extended ? "==> EPRT ... " : "==> PORT ... ");
  status_t status = extended ? ftp_eprt(ex.con.control, ex.listener) : ftp_port(ex.con.control, ex.listener);
  int saved_errno = errno;
  if (standard_failure_p(status))
    return standard_ending(ex, status);
  switch (status) {
    case RETRIEVAL_OK:
      trail("done.    ");
      return std::nullopt;
    case SOCKET_FAILED:
      logputs(LOG_VERBOSE, "\n");
      logprintf(LOG_NOTQUIET, "socket: %s\n", strerror(saved_errno));
      ftp_close_control(ex.con);
      close_data_ports(ex);
      return status;
    case FTP_PORT_REFUSED:
      logputs(LOG_VERBOSE, "\n");
      logputs(LOG_NOTQUIET, extended ? "Invalid EPRT.\n" : "Invalid PORT.\n");
      ftp_close_control(ex.con);
      close_data_ports(ex);
      return status;
    default:
      // PORT_LOOKUP_FAILED, BIND_FAILED, LISTEN_FAILED: the control
      // connection is still good.
      logputs(LOG_VERBOSE, "\n");
      logprintf(LOG_NOTQUIET, "Bind error (%s).\n", strerror(saved_errno));
      close_data_ports(ex);
      return status;
  }
}

std::optional<status_t> open_data_connection(exchange &ex) {
  if (opt.passiveftp > 0)
    if (auto failed = open_passive(ex))
      return failed;
  if (ex.passive)
    return std::nullopt;
  return open_active(ex);
}

std::optional<status_t> ask_restart(exchange &ex) {
  if (ex.restval == 0 || listing(ex))
    return std::nullopt;
  trail("==> REST %lld ... ", ll(ex.restval));
  status_t status = ftp_rest(ex.con.control, ex.restval);
  if (standard_failure_p(status))
    return standard_ending(ex, status);
  if (status == RETRIEVAL_OK) {
    trail("done.    ");
    return std::nullopt;
  }
  // With -c the local bytes are kept, and an output that cannot be rewound
  // already holds them: starting over would truncate or repeat them.
  if (opt.alwaysrest || ex.req.continue_only) {
    if (output_document_unrewindable())
      logprintf(LOG_NOTQUIET, "\nThe server does not continue at byte %lld, and `%s' cannot be rewound.\n",
                ll(ex.restval), opt.outputdocument.value_or("-").c_str());
    else
      logprintf(LOG_NOTQUIET, "\nREST failed; will not truncate `%s'.\n", ex.req.target.c_str());
    ftp_close_control(ex.con);
    close_data_ports(ex);
    return RESUME_UNSUPPORTED;
  }
  logputs(LOG_VERBOSE, "\nREST failed, starting from scratch.\n");
  ex.restval = 0;
  return std::nullopt;
}

std::optional<status_t> request_transfer(exchange &ex) {
  bool list = listing(ex);
  ftp_reply reply;
  if (list) {
    trail("==> LIST ... ");
    reply = ftp_list(ex.con.control, std::nullopt);
  } else {
    if (opt.verbose > 0 && ex.restval)
      trail("\n");
    if (opt.verbose > 0)
      trail("==> RETR %s ... ", ex.u.file.c_str());
    reply = ftp_retr(ex.con.control, ex.u.file);
  }
  if (standard_failure_p(reply.status))
    return standard_ending(ex, reply.status);
  if (reply.status == FTP_NO_SUCH_FILE) {
    logputs(LOG_VERBOSE, "\n");
    if (list)
      logprintf(LOG_NOTQUIET, "No such file or directory `%s'.\n\n", ".");
    else
      logprintf(LOG_NOTQUIET, "No such file `%s'.\n\n", ex.u.file.c_str());
    close_data_ports(ex);
    return FTP_NO_SUCH_FILE;
  }
  trail("done.\n");
  ex.expected = ftp_expected_bytes(ftp_reply_head(reply));
  return std::nullopt;
}

// Active mode: the server connects to us, and only the server may.
std::optional<status_t> accept_data(exchange &ex) {
  if (ex.passive)
    return std::nullopt;
  int sock = -1;
  if (acceptport(ex.listener, &sock) != RETRIEVAL_OK) {
    logprintf(LOG_NOTQUIET, "accept: %s\n", strerror(errno));
    return ACCEPT_FAILED;
  }
  ex.data.reset(sock);
  std::optional<ip_address> from = peer_address(sock);
  std::optional<ip_address> peer = control_peer(ex.con);
  if (!from || !peer || !(*from == *peer)) {
    logprintf(LOG_NOTQUIET, "accept: the data connection from %s is not the server's; refused.\n",
              from ? pretty_print_address(*from).c_str() : "an unknown address");
    close_data_ports(ex);
    return ACCEPT_FAILED;
  }
  return std::nullopt;
}

// The destination of the data: the target file, opened through the guarded
// path, or the output document.
std::optional<status_t> open_destination(exchange &ex, local_stream &out) {
  const std::string &target = ex.req.target;
  if (current_run.output_document && !listing(ex)) {
    if (ex.restval == 0)
      restart_output_document(current_run.output_document, ex.req.output_start);
    out = local_stream::borrowing(current_run.output_document);
    return std::nullopt;
  }
  // A listing is fetched afresh every time and is never continued.
  const std::string written = listing(ex) ? target : write_target(target);
  // A file left read-only by an earlier run must still take the new bytes;
  // one that is not there yet is created with the default mode.
  set_local_file_mode(written, 0600);
  out = open_local_stream(written, ex.restval != 0);
  if (out)
    return std::nullopt;
  logprintf(LOG_NOTQUIET, "%s: %s\n", target.c_str(), strerror(errno));
  ftp_close_control(ex.con);
  close_data_ports(ex);
  return FILE_OPEN_FAILED;
}

// The size a transfer is judged by: what the server announced as it began,
// else the size known before (a listing's, or SIZE's).  Files change between
// LIST and RETR (logs rotate, uploads are replaced), so the listing is the
// older word.
int64_t judged_size(const exchange &ex) { return ex.expected ? ex.expected : ex.len; }

void report_length(const exchange &ex) {
  int64_t size = judged_size(ex);
  if (size == 0)
    return;
  logprintf(LOG_VERBOSE, "Length: %s", legible(size).c_str());
  if (ex.restval)
    logprintf(LOG_VERBOSE, " [%s to go]", legible(size - ex.restval).c_str());
  logputs(LOG_VERBOSE, ex.len ? "\n" : " (unauthoritative)\n");
}

void echo_listing(const std::string &file) {
  FILE *listing = fopen(file.c_str(), "r");
  if (!listing) {
    logprintf(LOG_ALWAYS, "%s: %s\n", file.c_str(), strerror(errno));
    return;
  }
  while (std::optional<std::string> line = read_whole_line(listing, MAX_LISTING_LINE + 2)) {
    // An overlong line is no entry: the parser skips it too.
    if (line->empty())
      continue;
    // The line's own end is shown as sent; only what comes before it could
    // steer the terminal.
    size_t end = line->ends_with("\r\n") ? 2 : line->ends_with('\n') ? 1 : 0;
    std::string text = escape_controls(std::string_view(*line).substr(0, line->size() - end));
    logprintf(LOG_ALWAYS, "%s%s", text.c_str(), end == 2 ? "\r\n" : "\n");
  }
  fclose(listing);
}

// Whether a binary file transfer ended before the size the server gave.  A
// data connection that is cut looks like one that ended; a server that had
// already handed every byte to its kernel even answers 226, so only the
// count tells.  ASCII transfers may change the size and are not judged.
bool ended_short(const exchange &ex) {
  return !listing(ex) && ex.expected > 0 && ex.len < ex.expected &&
         ftp_process_type(ex.u.params) == 'I';
}

status_t transfer(exchange &ex) {
  local_stream out;
  if (auto failed = open_destination(ex, out))
    return *failed;
  report_length(ex);
  ex.expected = judged_size(ex);
  ex.judged = ex.expected;

  copy_result result = get_contents(ex.data.get(), out.get(), &ex.len, ex.restval, ex.expected, nullptr, 0,
                                    &ex.download_time);
  int saved_errno = errno;
  std::string tms = time_str(nullptr);
  std::string rate = retr_rate(ex.len - ex.restval, ex.download_time, 0);
  close_data_ports(ex);
  if (out.finish() != 0 && result != copy_result::write_failed) {
    saved_errno = errno;
    result = copy_result::write_failed;
  }
  if (result == copy_result::write_failed) {
    logprintf(LOG_NOTQUIET, "%s: %s, closing control connection.\n", ex.req.target.c_str(), strerror(saved_errno));
    ftp_close_control(ex.con);
    return FILE_WRITE_FAILED;
  }
  if (result == copy_result::read_failed) {
    logprintf(LOG_NOTQUIET, "%s (%s) - Data connection: %s; ", tms.c_str(), rate.c_str(), strerror(saved_errno));
    if (opt.serverresponse)
      logputs(LOG_ALWAYS, "\n");
  }

  ftp_reply reply = ftp_response(ex.con.control);
  rbuf_discard(ex.con.control);
  if (reply.status != RETRIEVAL_OK || reply.line[0] != '2') {
    if (result != copy_result::read_failed)
      logprintf(LOG_NOTQUIET, "%s (%s) - ", tms.c_str(), rate.c_str());
    if (reply.status != RETRIEVAL_OK) {
      logputs(LOG_NOTQUIET, "Control connection closed.\n");
      ftp_close_control(ex.con);
    } else {
      logputs(LOG_NOTQUIET, "Data transfer aborted.\n");
    }
    return FTP_TRANSFER_INTERRUPTED;
  }
  if (result == copy_result::read_failed)
    return FTP_TRANSFER_INTERRUPTED;
  if (ended_short(ex)) {
    logprintf(LOG_NOTQUIET, "%s (%s) - Data connection closed at byte %lld of %lld.\n", tms.c_str(),
              rate.c_str(), static_cast<long long>(ex.len), static_cast<long long>(ex.expected));
    return FTP_TRANSFER_INTERRUPTED;
  }

  if (opt.serverresponse && listing(ex))
    echo_listing(ex.req.target);
  return RETRIEVAL_OK;
}

status_t run_exchange(exchange &ex) {
  for (std::string_view text : {std::string_view(ex.user), std::string_view(ex.password),
                                std::string_view(ex.u.dir), std::string_view(ex.u.file)})
    if (unsafe_command_text(ex, text))
      return FTP_NO_SUCH_FILE;
  if (!rbuf_initialized_p(ex.con.control))
    if (auto failed = login(ex))
      return *failed;
  if (auto failed = change_directory(ex))
    return *failed;
  if (opt.spider && !listing(ex))
    return check_exists(ex);
  if (auto failed = ask_size(ex))
    return *failed;
  if (auto failed = open_data_connection(ex))
    return *failed;
  if (auto failed = ask_restart(ex))
    return *failed;
  if (auto failed = request_transfer(ex))
    return *failed;
  if (ex.len && ex.restval && ex.expected && ex.expected == ex.len - ex.restval) {
    DEBUGP(("Lying FTP server found, adjusting.\n"));
    ex.expected = ex.len;
  }
  if (auto failed = accept_data(ex))
    return *failed;
  return transfer(ex);
}

}  // namespace

void ftp_close_control(ftp_connection &con) {
  con.control_fd.reset();
  rbuf_uninitialize(con.control);
  con.in_directory = false;
}

ftp_result getftp(const url &u, const ftp_request &request, ftp_connection &con) {
  assert(!request.target.empty());
  exchange ex{u, request, con, request.known_size, request.restart_at, {}, {}, {}, {}};
  find_credentials(ex);
  status_t status = run_exchange(ex);
  return {status, ex.len, ex.judged, ex.download_time};
}

int64_t ftp_expected_bytes(std::string_view text) {
  size_t pos = 0;
  for (;;) {
    pos = text.find('(', pos);
    if (pos == std::string_view::npos)
      return 0;
    ++pos;
    while (pos < text.size() && c_isspace(text[pos]))
      ++pos;
    std::string_view rest = text.substr(pos);
    size_t digits = 0;
    while (digits < rest.size() && c_isdigit(rest[digits]))
      ++digits;
    if (digits == 0)
      continue;
    std::optional<int64_t> count = read_decimal(rest, INT64_MAX);
    pos += digits;
    while (pos < text.size() && c_isspace(text[pos]))
      ++pos;
    if (c_startswith_nocase(text.substr(pos), "byte"))
      return count.value_or(0);
  }
}
