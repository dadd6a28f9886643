// One HTTP/1.0 exchange: the request, the response head, the redirection
// and resume decisions, and the body into the local file or the output
// document.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/document.h"
#include "core/local_file.h"
#include "core/status.h"
#include "net/transfer.h"

struct url;

// What one exchange learned, shared by every attempt of a retrieval.  Owned
// by the retrieval loop; the loop sets restart_at, no_truncate, referer,
// local_file and output_start before each exchange.
struct http_response_info {
  int64_t received = 0;    // document bytes present locally after the exchange; of a
                           // decoded body, the coded bytes that arrived
  int64_t decoded = -1;    // bytes a decoded body wrote to the file; -1 when not decoded
  bool coding_broken = false;  // the coded body failed its coding's check: what it wrote may be
                               // wrong, unlike a body that merely stopped early
  int64_t expected = -1;   // total announced length (resume included); -1 unknown
  int64_t restart_at = 0;  // offset to resume from, 0 for a full transfer; zeroed when the range is ignored
  copy_result read_result = copy_result::not_read;  // how the body copy ended; ended when there was no body
  std::optional<std::string> new_location;   // first Location value
  std::optional<std::string> last_modified;  // first Last-Modified value
  std::optional<std::string> retry_after;    // first Retry-After value
  std::optional<std::string> status_text;    // reason phrase or "(no description)",
                                             // "Malformed status line", "No data received"
  int status_code = -1;    // HTTP status, -1 when the status line was not parsed
  int64_t elapsed = 0;     // ms spent copying the body
  int no_truncate = 0;     // the local file continued in place is non-empty under -c: never start over
  std::optional<std::string> referer;        // sent as Referer
  std::string *local_file = nullptr;         // the loop's local name; may grow ".html"
  int64_t output_start = 0;  // offset in a named output document where this retrieval began
  bool backups_rotated = false;  // numbered backups were already rotated in this retrieval
  bool settings_credentials = true;  // the httpuser/httppasswd settings may go to this host
  bool continue_only = false;  // the destination cannot be rewound: only a piece starting at restart_at will do
  std::optional<std::string> disposition_name;  // the name Content-Disposition gave, before
                                                // the unique-name rule; none until one did
  // A link check: no local file (local_file is none); a body is read only
  // when the check keeps it, into its page stream, and any other body's
  // connection is let go.  None for a download.
  const link_check *check = nullptr;
  std::shared_ptr<const name_claim> claim;  // the hold on a name decided from a response
                                            // (Content-Disposition, ".html"), kept until the
                                            // record goes; none while the name is the loop's
};

// One HTTP/1.0 exchange for u (through proxy when given): request, head,
// redirection and resume decisions, and the body into *hs.local_file or the
// output document.  dt holds the document_flags_bits.  Returns
// RETRIEVAL_OK, REDIRECTED, NOTHING_TO_DO, RESUME_UNSUPPORTED, RETRIEVAL_FAILED
// (a body coded more often than MAX_CONTENT_CODINGS),
// RANGE_MISMATCH, FILE_OPEN_FAILED, FILE_WRITE_FAILED, SSL_CONTEXT_FAILED,
// HOST_FAILED, CONNECT_REFUSED, CONNECT_FAILED, SSL_CONNECT_FAILED,
// SSL_VERIFY_FAILED, PROXY_TUNNEL_REFUSED,
// WRITE_FAILED, HEADER_EOF, HEADER_READ_FAILED or AUTH_FAILED.
// A complete body is put in place under *hs.local_file; a cut one stays in
// its part file.
status_t gethttp(const url &u, http_response_info &hs, int &dt, const url *proxy);

// Whether the body the exchange copied is the whole document: all of its
// announced length, or the end of data without a length (or past it when
// longer bodies are kept), and a coding that decoded to its end.
bool transfer_complete(const http_response_info &hs);
