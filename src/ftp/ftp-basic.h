// The FTP control connection: one function per command that sends the
// command line, reads the reply and turns its class into a status, and the
// reply reader with the limits that keep a hostile server in check.
//
// Every function takes the control connection as a read buffer carrying the
// connected socket.  A failed write gives WRITE_FAILED, a failed or
// oversized reply FTP_BAD_REPLY.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/status.h"
#include "core/unique_fd.h"
#include "net/rbuf.h"

// Server systems, learned by SYST.
enum system_type {
  SYSTEM_UNIX = 0,
  SYSTEM_VMS = 1,
  SYSTEM_WINNT = 2,
  SYSTEM_MACOS = 3,
  SYSTEM_OTHER = 4,
};

// Longest reply line, its line ending counted; a longer one is a bad reply.
// Real servers send lines of a few dozen bytes, paths included.
constexpr size_t MAX_FTP_REPLY_LINE = 4096;
// Most bytes of one (multi-line) reply; a server that never ends its reply
// is cut off here instead of being read forever.
constexpr size_t MAX_FTP_REPLY_BYTES = 64 * 1024;
// The byte count of a reply is looked for in this many bytes of its last line.
constexpr size_t FTP_LAST_RESPLINE_SIZE = 127;
// Highest S/Key sequence number answered: each step is one MD5, and a server
// asking for billions of them would hang the login.
constexpr int MAX_SKEY_SEQUENCE = 9999;

// One reply of the server as its reader or a command returns it.
struct ftp_reply {
  status_t status = FTP_BAD_REPLY;  // RETRIEVAL_OK, or the failure (of reading, or the command's)
  std::string line;                 // the last line without its line ending; what was read on failure
};

// The first FTP_LAST_RESPLINE_SIZE bytes of the reply's last line: where a
// byte count is looked for.
std::string_view ftp_reply_head(const ftp_reply &reply);

// Reads one reply (all lines of a multi-line one).  Its status is
// RETRIEVAL_OK, or FTP_BAD_REPLY at end of stream, on a read error or past
// MAX_FTP_REPLY_LINE / MAX_FTP_REPLY_BYTES.
ftp_reply ftp_response(rbuf &rb);

// The command line "COMMAND[ ARG]\r\n", or none when the argument holds CR,
// LF or NUL (such a text would smuggle a second command).
std::optional<std::string> build_ftp_request(std::string_view command,
                                             std::optional<std::string_view> argument);

// Reads the greeting, sends USER and, unless the server is content, PASS (an
// S/Key response when challenged).  RETRIEVAL_OK, FTP_SERVER_ERROR (greeting),
// FTP_LOGIN_REFUSED, FTP_LOGIN_INCORRECT, WRITE_FAILED or FTP_BAD_REPLY.
status_t ftp_login(rbuf &rb, const std::string &user, const std::string &password);

// Opens the listening socket of an active data connection into listener and
// announces it with PORT; BIND_FAILED when the control connection is not
// IPv4.  RETRIEVAL_OK, FTP_PORT_REFUSED, BIND_FAILED, or bindport's failure.
status_t ftp_port(rbuf &rb, unique_fd &listener);

// Over an IPv6 (or any) control connection: opens the listening socket in
// the connection's family into listener and announces it with EPRT
// (RFC 2428).  Results as ftp_port.
status_t ftp_eprt(rbuf &rb, unique_fd &listener);

// Sends EPSV and stores the port of the reply.  RETRIEVAL_OK, FTP_PASV_REFUSED
// or FTP_BAD_PASV_REPLY.
status_t ftp_epsv(rbuf &rb, uint16_t &port);
// The port of an EPSV reply line, "(|||port|)" with any printable non-digit
// delimiter; false when it is not there or not in 1..65535.
bool ftp_parse_epsv(std::string_view line, uint16_t &port);

// Sends PASV and stores the four address bytes and the port's two bytes of
// the reply in addr.  RETRIEVAL_OK, FTP_PASV_REFUSED or FTP_BAD_PASV_REPLY.
status_t ftp_pasv(rbuf &rb, unsigned char addr[6]);
// The six numbers of a PASV reply line (from its fifth byte on), each
// wrapping modulo 256; false when they are not there.
bool ftp_parse_pasv(std::string_view line, unsigned char addr[6]);

// TYPE with the type character: RETRIEVAL_OK or FTP_BAD_TYPE.
status_t ftp_type(rbuf &rb, char type);
// CWD: RETRIEVAL_OK, FTP_NO_SUCH_FILE on a 5xx reply.
status_t ftp_cwd(rbuf &rb, const std::string &directory);
// REST with the offset: RETRIEVAL_OK on a 3xx reply, else FTP_REST_FAILED.
status_t ftp_rest(rbuf &rb, int64_t offset);
// RETR: RETRIEVAL_OK on a 1xx reply, FTP_NO_SUCH_FILE on a 5xx one; the
// reply's line announces the size.
ftp_reply ftp_retr(rbuf &rb, const std::string &file);
// LIST, bare when file is none: as ftp_retr.
ftp_reply ftp_list(rbuf &rb, const std::optional<std::string> &file);
// SYST into system (SYSTEM_OTHER for an unknown or missing word): RETRIEVAL_OK,
// or FTP_SERVER_ERROR on a 5xx reply (system left alone).
status_t ftp_syst(rbuf &rb, system_type &system);
// PWD into directory: the text between the first pair of double quotes, or
// "/" when the reply has none.  RETRIEVAL_OK, or FTP_SERVER_ERROR on a 5xx reply.
status_t ftp_pwd(rbuf &rb, std::optional<std::string> &directory);
// SIZE into size: the number of the reply, 0 when refused or unreadable.
// The reply's status is RETRIEVAL_OK unless writing or reading failed (size
// 0 then too); its line tells whether the file is there.
ftp_reply ftp_size(rbuf &rb, const std::string &file, int64_t &size);
// The size a SIZE reply line gives from its fifth byte on (decimal, "0x" hex
// or "0" octal, blanks first); 0 when there is none, it is negative or it
// does not fit in 64 bits.
int64_t ftp_parse_size(std::string_view line);

// The transfer type a URL's parameters ask for ("type=a" gives 'A'); 'I'
// when they ask for none.
char ftp_process_type(const std::optional<std::string> &params);
