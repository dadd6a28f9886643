// Outcome of every retrieval-level operation.  Messages are not carried here:
// the layer that detects a problem logs it and passes the code up.
#pragma once

enum status_t {
  RETRIEVAL_OK,  // the one success value, whatever succeeded: a bind, an accept, an
                 // FTP command, a transfer or a whole retrieval
  HOST_FAILED,
  SOCKET_FAILED,
  CONNECT_FAILED,
  CONNECT_REFUSED,
  SSL_CONNECT_FAILED,
  SSL_VERIFY_FAILED,     // the server's certificate was refused; a retry cannot change it
  PROXY_TUNNEL_REFUSED,  // the proxy answered CONNECT with a status other than 2xx
  PORT_LOOKUP_FAILED,
  BIND_FAILED,
  LISTEN_FAILED,
  ACCEPT_FAILED,
  WRITE_FAILED,
  FTP_LOGIN_INCORRECT,
  FTP_LOGIN_REFUSED,
  FTP_PORT_REFUSED,
  FTP_NO_SUCH_FILE,
  FTP_BAD_TYPE,
  FTP_BAD_REPLY,
  FTP_SERVER_ERROR,
  FTP_REST_FAILED,
  FTP_BAD_PASV_REPLY,
  FTP_PASV_REFUSED,
  FTP_TRANSFER_INTERRUPTED,
  HEADER_EOF,
  HEADER_READ_FAILED,
  AUTH_FAILED,
  REDIRECTED,
  RANGE_MISMATCH,
  RESUME_UNSUPPORTED,
  NOTHING_TO_DO,
  FILE_OPEN_FAILED,
  FILE_WRITE_FAILED,
  SSL_CONTEXT_FAILED,
  SSL_CERT_FILE_FAILED,
  SSL_KEY_FILE_FAILED,
  RETRIEVAL_FAILED,
  TRIES_EXHAUSTED,
  URL_BAD,
  PROXY_BAD,
  DEPTH_EXCEEDED,
  PATTERN_FAILED,
  QUOTA_EXCEEDED,
};
