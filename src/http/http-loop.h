// The HTTP retrieval loop: the attempts of one URL, with retries,
// time-stamping and resumption around the exchange.
#pragma once

#include <optional>
#include <string>

#include "core/status.h"

struct url;

// Retrieves one HTTP or HTTPS URL (through proxy when given), with retries,
// time-stamping and resumption.  newloc receives the last Location seen;
// local_file (when given) supplies the local name or, when empty, receives
// url_filename's; referer is sent as Referer; dt receives the
// document_flags_bits.  Returns RETRIEVAL_OK, REDIRECTED, RETRIEVAL_FAILED,
// TRIES_EXHAUSTED or a fatal status of gethttp.
status_t http_loop(const url &u, std::optional<std::string> &newloc, std::string *local_file,
                   const std::optional<std::string> &referer, int &dt, const url *proxy);
