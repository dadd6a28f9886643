// The HTTP retrieval loop: the attempts of one URL, with retries,
// time-stamping and resumption around the exchange.
#pragma once

#include <optional>
#include <string>

#include "core/status.h"

struct url;
struct link_check;

// Retrieves one HTTP or HTTPS URL (through proxy when given), with retries,
// time-stamping and resumption.  newloc receives the last Location seen;
// local_file (when given) supplies the local name or, when empty, receives
// url_filename's; referer is sent as Referer; dt receives the
// document_flags_bits; settings_credentials says whether the httpuser and
// httppasswd settings may be sent (u is on the host the user named).  Returns
// RETRIEVAL_OK, REDIRECTED, RETRIEVAL_FAILED, TRIES_EXHAUSTED or a fatal
// status of gethttp.  With check, the URL is a link checked under --spider:
// asked with HEAD (with GET when the server refuses HEAD, or when its body
// is to be kept), no local file is named or written, a kept body goes to
// the check's page stream, and the check learns why the retrieval failed.
status_t http_loop(const url &u, std::optional<std::string> &newloc, std::string *local_file,
                   const std::optional<std::string> &referer, int &dt, const url *proxy,
                   bool settings_credentials = true, link_check *check = nullptr);
