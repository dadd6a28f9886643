/*
 * Implements the FTP control-connection commands declared in the header. Each command builds a CR
 * LF terminated line, rejecting arguments with CR, LF or NUL, writes it to the socket and reads
 * the reply. The reply reader gathers lines until one starts with three digits and a blank, within
 * per-line and per-reply byte limits. Commands then turn the first digit of that last line into a
 * status through one shared classifier; a few parse the line for more (PASV and EPSV addresses,
 * SYST word, PWD directory, SIZE number). Login adds an S/Key step when USER's reply is a
 * challenge.
 */
#include "ftp/ftp-basic.h"

#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "core/ascii.h"
#include "core/log.h"
#include "core/options.h"
#include "core/parse.h"
#include "core/strings.h"
#include "ftp/skey.h"
#include "net/connect.h"
#include "net/headers.h"
#include "net/host.h"

namespace {

// The one-time-password challenges, matched without regard to case.
constexpr std::string_view skey_head[] = {"331 s/key ", "331 opiekey "};

// A reply ends with a line of three digits and a blank; earlier lines of a
// multi-line reply may look like anything else.
bool last_reply_line_p(const std::string &line) {
  // Four bytes at least, so every caller that reads line[0] after a successful read has a byte to
  // read.
  return line.size() >= 4 && c_isdigit(line[0]) && c_isdigit(line[1]) && c_isdigit(line[2]) &&
         line[3] == ' ';
}

void echo_reply_line(const std::string &line) {
  if (opt.serverresponse)
    logprintf(LOG_ALWAYS, "%s\n", escape_controls(line).c_str());
  else
    DEBUGP(("%s\n", line.c_str()));
}

void echo_request(const std::string &request) {
  // With server responses shown, PASS is logged as a fixed text instead of the request, so the
  // password never reaches the log.
  if (opt.serverresponse) {
    // The password must not reach a log that others may read.
    if (request.compare(0, 4, "PASS") == 0)
      logputs(LOG_ALWAYS, "--> PASS Ionhqy Syrtq!\n");
    else
      logprintf(LOG_ALWAYS, "--> %s\n", request.c_str());
  } else {
    DEBUGP(("\n--> %s\n", request.c_str()));
  }
}

// Sends one command and reads its reply.  Its status is RETRIEVAL_OK,
// WRITE_FAILED (also for an argument that must not be sent) or FTP_BAD_REPLY.
ftp_reply exchange(rbuf &rb, std::string_view command, std::optional<std::string_view> argument) {
  std::optional<std::string> request = build_ftp_request(command, argument);
  // errno is set here because no system call failed to set it.
  if (!request) {
    errno = EINVAL;
    return {WRITE_FAILED, {}};
  }
  echo_request(*request);
  if (iwrite(rb.fd, request->data(), request->size()) < 0)
    return {WRITE_FAILED, {}};
  return ftp_response(rb);
}

// The status for a reply whose class digit is `wanted`, `refused` for a 5xx
// reply and `otherwise` for the rest.
status_t classify(const std::string &reply, char wanted, status_t refused, status_t otherwise) {
  // Safe to index because an RETRIEVAL_OK reply has at least four bytes; e.g. wanted '2' and "550
  // No such file" gives refused, "421 Timeout" gives otherwise.
  if (reply[0] == wanted)
    return RETRIEVAL_OK;
  return reply[0] == '5' ? refused : otherwise;
}

// Sends the command and classifies its reply.
ftp_reply simple_command(rbuf &rb, std::string_view command, std::optional<std::string_view> argument,
                         char wanted, status_t refused, status_t otherwise) {
  ftp_reply reply = exchange(rb, command, argument);
  if (reply.status == RETRIEVAL_OK)
    reply.status = classify(reply.line, wanted, refused, otherwise);
  return reply;
}

// The password to send for a USER reply: an S/Key response when the reply is
// a challenge, else the password itself; none when the challenge is bad.
std::optional<std::string> login_secret(const std::string &reply, const std::string &password) {
  // The match ignores case, so "331 S/Key 99 seed" is a challenge as well as "331 s/key 99 seed".
  for (std::string_view head : skey_head) {
    if (!c_startswith_nocase(reply, head))
      continue;
    std::string_view rest = std::string_view(reply).substr(head.size());
    int64_t sequence = 0;
    // No digits at all count as sequence 0; too many steps are refused.
    if (!rest.empty() && c_isdigit(rest[0])) {
      std::optional<int64_t> read = read_decimal(rest, MAX_SKEY_SEQUENCE);
      if (!read)
        return std::nullopt;
      sequence = *read;
    }
    // After the digits, if there are any, exactly one blank must follow; the remainder of the line
    // after it is passed on as the challenge text.
    if (rest.empty() || rest[0] != ' ')
      return std::nullopt;
    return calculate_skey_response(static_cast<int>(sequence), rest.substr(1), password);
  }
  // A 3xx reply that is not a challenge gets the plain password.
  return password;
}

// Reads one number of a PASV reply: digits from pos, wrapping modulo 256.
unsigned char pasv_number(std::string_view line, size_t &pos) {
  unsigned char value = 0;
  // Digits stop at the first non-digit; "300" gives 44 because 300 wraps modulo 256.
  for (; pos < line.size() && c_isdigit(line[pos]); pos++)
    value = static_cast<unsigned char>(value * 10 + (line[pos] - '0'));
  return value;
}

int digit_value(char c) {
  if (c_isdigit(c))
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  // 99 is larger than any base used, so ftp_parse_size stops at the first byte that is not a
  // digit.
  return 99;
}

}  // namespace

std::string_view ftp_reply_head(const ftp_reply &reply) {
  // substr clamps, so a line shorter than the limit comes back whole.
  return std::string_view(reply.line).substr(0, FTP_LAST_RESPLINE_SIZE);
}

ftp_reply ftp_response(rbuf &rb) {
  ftp_reply reply;
  std::string &line = reply.line;
  size_t reply_bytes = 0;
  for (;;) {
    // On a failed read the status stays FTP_BAD_REPLY and line keeps whatever was read.
    if (read_line_capped(rb, line, MAX_FTP_REPLY_LINE) != HEADER_LINE_OK)
      return reply;
    // A server that never ends its reply must not keep us reading.
    reply_bytes += line.size() + 1;
    if (reply_bytes > MAX_FTP_REPLY_BYTES) {
      errno = EMSGSIZE;
      return reply;
    }
    echo_reply_line(line);
    // Only this last line is kept in reply.line, since each read overwrites line.
    if (last_reply_line_p(line))
      break;
  }
  reply.status = RETRIEVAL_OK;
  return reply;
}

std::optional<std::string> build_ftp_request(std::string_view command,
                                             std::optional<std::string_view> argument) {
  std::string request(command);
  if (argument) {
    if (has_line_break_or_nul(*argument))
      return std::nullopt;
    request.append(" ").append(*argument);
  }
  request.append("\r\n");
  return request;
}

status_t ftp_login(rbuf &rb, const std::string &user, const std::string &password) {
  ftp_reply greeting = ftp_response(rb);
  if (greeting.status != RETRIEVAL_OK)
    return greeting.status;
  // Only a 2xx greeting goes on to USER; a 1xx or 4xx one counts as a server error as well.
  if (greeting.line[0] != '2')
    return FTP_SERVER_ERROR;

  ftp_reply reply = exchange(rb, "USER", user);
  if (reply.status != RETRIEVAL_OK)
    return reply.status;
  // A 2xx reply to USER means no password is wanted.
  if (reply.line[0] == '2')
    return RETRIEVAL_OK;
  if (reply.line[0] != '3')
    return FTP_LOGIN_REFUSED;

  std::optional<std::string> secret = login_secret(reply.line, password);
  if (!secret)
    return FTP_LOGIN_REFUSED;
  reply = exchange(rb, "PASS", *secret);
  if (reply.status != RETRIEVAL_OK)
    return reply.status;
  return reply.line[0] == '2' ? RETRIEVAL_OK : FTP_LOGIN_INCORRECT;
}

status_t ftp_port(rbuf &rb, unique_fd &listener) {
  std::optional<ip_address> local = conaddr(rb.fd);
  if (!local || local->family != AF_INET)
    return BIND_FAILED;
  uint16_t port = 0;
  status_t bound = bindport(AF_INET, listener, &port);
  if (bound != RETRIEVAL_OK)
    return bound;
  const unsigned char *a = local->bytes.data();
  char argument[64];
  // The port is split into its high and low bytes; port 5001 sends "a,b,c,d,19,137".
  snprintf(argument, sizeof argument, "%d,%d,%d,%d,%d,%d", a[0], a[1], a[2], a[3], port / 256, port % 256);
  return simple_command(rb, "PORT", argument, '2', FTP_PORT_REFUSED, FTP_PORT_REFUSED).status;
}

status_t ftp_eprt(rbuf &rb, unique_fd &listener) {
  std::optional<ip_address> local = conaddr(rb.fd);
  if (!local)
    return BIND_FAILED;
  uint16_t port = 0;
  status_t bound = bindport(local->family, listener, &port);
  if (bound != RETRIEVAL_OK)
    return bound;
  std::string argument = local->family == AF_INET6 ? "|2|" : "|1|";
  argument += pretty_print_address(*local);
  argument += "|" + std::to_string(port) + "|";
  return simple_command(rb, "EPRT", argument, '2', FTP_PORT_REFUSED, FTP_PORT_REFUSED).status;
}

bool ftp_parse_epsv(std::string_view line, uint16_t &port) {
  size_t open = line.find('(');
  // At least "(", three delimiters, one digit and a fourth delimiter must follow; the closing
  // parenthesis is checked below.
  if (open == std::string_view::npos || line.size() - open < 6)
    return false;
  // "(<d><d><d><port><d>)": the delimiter is any printable character but a
  // digit, so that it cannot be mistaken for part of the port.
  char d = line[open + 1];
  if (d < 33 || d > 126 || c_isdigit(d) || line[open + 2] != d || line[open + 3] != d)
    return false;
  size_t digits = open + 4;
  size_t end = line.find(d, digits);
  // Example: "229 Extended Passive (|||6446|)" has d '|', digits "6446" and ')' after the closing
  // delimiter, so port is 6446.
  if (end == std::string_view::npos || end + 1 >= line.size() || line[end + 1] != ')')
    return false;
  std::optional<int64_t> value = whole_decimal(line.substr(digits, end - digits), 65535);
  // Port 0 is refused along with anything above 65535.
  if (!value || *value == 0)
    return false;
  port = static_cast<uint16_t>(*value);
  return true;
}

status_t ftp_epsv(rbuf &rb, uint16_t &port) {
  ftp_reply reply = exchange(rb, "EPSV", std::nullopt);
  if (reply.status != RETRIEVAL_OK)
    return reply.status;
  if (reply.line[0] != '2')
    return FTP_PASV_REFUSED;
  return ftp_parse_epsv(reply.line, port) ? RETRIEVAL_OK : FTP_BAD_PASV_REPLY;
}

bool ftp_parse_pasv(std::string_view line, unsigned char addr[6]) {
  // The search starts after "227 " so the reply code is not read as the first number.
  size_t pos = 4;
  while (pos < line.size() && !c_isdigit(line[pos]))
    ++pos;
  if (pos >= line.size())
    return false;
  for (int i = 0; i < 6; i++) {
    addr[i] = pasv_number(line, pos);
    // Text after the sixth number is not checked; "227 Entering (192,168,1,2,19,137)" gives port
    // 19*256+137 = 5001.
    if (i == 5)
      break;
    if (pos >= line.size() || line[pos] != ',')
      return false;
    ++pos;
  }
  return true;
}

status_t ftp_pasv(rbuf &rb, unsigned char addr[6]) {
  ftp_reply reply = exchange(rb, "PASV", std::nullopt);
  if (reply.status != RETRIEVAL_OK)
    return reply.status;
  if (reply.line[0] != '2')
    return FTP_PASV_REFUSED;
  return ftp_parse_pasv(reply.line, addr) ? RETRIEVAL_OK : FTP_BAD_PASV_REPLY;
}

status_t ftp_type(rbuf &rb, char type) {
  // The NUL ends the array so it converts to a one-character argument.
  char argument[2] = {type, '\0'};
  return simple_command(rb, "TYPE", argument, '2', FTP_BAD_TYPE, FTP_BAD_TYPE).status;
}

status_t ftp_cwd(rbuf &rb, const std::string &directory) {
  return simple_command(rb, "CWD", directory, '2', FTP_NO_SUCH_FILE, FTP_BAD_REPLY).status;
}

status_t ftp_rest(rbuf &rb, int64_t offset) {
  // A 350 reply, class '3', is the success for REST, since it waits for the next transfer command.
  return simple_command(rb, "REST", std::to_string(offset), '3', FTP_REST_FAILED, FTP_REST_FAILED).status;
}

ftp_reply ftp_retr(rbuf &rb, const std::string &file) {
  // Class '1' is the preliminary reply that comes before the data; the whole reply goes back so
  // the caller can read the size from its line.
  return simple_command(rb, "RETR", file, '1', FTP_NO_SUCH_FILE, FTP_BAD_REPLY);
}

ftp_reply ftp_list(rbuf &rb, const std::optional<std::string> &file) {
  std::optional<std::string_view> argument;
  if (file)
    argument = *file;
  return simple_command(rb, "LIST", argument, '1', FTP_NO_SUCH_FILE, FTP_BAD_REPLY);
}

status_t ftp_syst(rbuf &rb, system_type &system) {
  ftp_reply reply = exchange(rb, "SYST", std::nullopt);
  if (reply.status != RETRIEVAL_OK)
    return reply.status;
  // Replies other than 5xx, 4xx included, are read for the system word.
  if (reply.line[0] == '5')
    return FTP_SERVER_ERROR;
  static constexpr struct {
    std::string_view word;
    system_type system;
  } systems[] = {{"VMS", SYSTEM_VMS}, {"UNIX", SYSTEM_UNIX}, {"WINDOWS_NT", SYSTEM_WINNT}, {"MACOS", SYSTEM_MACOS}};
  std::string_view rest(reply.line);
  size_t first_blank = rest.find(' ');
  std::string_view word;
  if (first_blank != std::string_view::npos) {
    rest.remove_prefix(first_blank);
    // find_first_not_of gives npos when only blanks follow; the min turns that into an empty rest
    // instead of throwing.
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    // "215 UNIX Type: L8" gives "UNIX"; a line without a blank leaves word empty, which matches
    // nothing and yields SYSTEM_OTHER.
    word = rest.substr(0, rest.find(' '));
  }
  system = SYSTEM_OTHER;
  for (const auto &known : systems)
    if (c_strcaseeq(word, known.word))
      system = known.system;
  return RETRIEVAL_OK;
}

status_t ftp_pwd(rbuf &rb, std::optional<std::string> &directory) {
  ftp_reply reply = exchange(rb, "PWD", std::nullopt);
  if (reply.status != RETRIEVAL_OK)
    return reply.status;
  if (reply.line[0] == '5')
    return FTP_SERVER_ERROR;
  const std::string &line = reply.line;
  size_t open = line.find('"');
  // An opening quote without a closing one counts as no quotes, so the directory falls back to
  // "/".
  size_t close = open == std::string::npos ? open : line.find('"', open + 1);
  if (close == std::string::npos)
    directory.emplace(1, '/');
  else
    directory.emplace(line, open + 1, close - open - 1);
  return RETRIEVAL_OK;
}

int64_t ftp_parse_size(std::string_view line) {
  size_t pos = 4;
  while (pos < line.size() && c_isspace(line[pos]))
    ++pos;
  // A minus sign gives 0 at once, matching "negative" in the header.
  if (pos < line.size() && (line[pos] == '+' || line[pos] == '-')) {
    if (line[pos] == '-')
      return 0;
    ++pos;
  }
  int base = 10;
  // "0x" counts as hex only when a hex digit follows; "213 0x1F" gives 31.
  if (pos + 1 < line.size() && line[pos] == '0' && (line[pos + 1] == 'x' || line[pos + 1] == 'X') &&
      pos + 2 < line.size() && c_isxdigit(line[pos + 2])) {
    base = 16;
    pos += 2;
  } else if (pos < line.size() && line[pos] == '0') {
    // The leading 0 stays to be read as a digit, so "213 017" gives 15 and "213 08" stops at 8 and
    // gives 0.
    base = 8;
  }
  int64_t size = 0;
  for (; pos < line.size() && digit_value(line[pos]) < base; pos++) {
    int digit = digit_value(line[pos]);
    // Checked before the multiply so size*base+digit never passes INT64_MAX; an overflowing number
    // gives 0, not a truncated value.
    if (size > (INT64_MAX - digit) / base)
      return 0;
    size = size * base + digit;
  }
  return size;
}

ftp_reply ftp_size(rbuf &rb, const std::string &file, int64_t &size) {
  size = 0;
  ftp_reply reply = exchange(rb, "SIZE", file);
  // A 4xx reply is still parsed; only 5xx and failed exchanges leave size at 0.
  if (reply.status == RETRIEVAL_OK && reply.line[0] != '5')
    size = ftp_parse_size(reply.line);
  return reply;
}

char ftp_process_type(const std::optional<std::string> &params) {
  // The size must exceed five so a type letter follows "type="; "type=" alone gives 'I'.
  if (params && params->size() > 5 && c_startswith_nocase(*params, "type="))
    return c_toupper((*params)[5]);
  return 'I';
}
