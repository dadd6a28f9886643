// The links a --spider recursion checks: each is checked once per run,
// whatever number of pages link to it, and the run ends with the report of
// the broken ones and of the pages that link to them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "core/document.h"
#include "core/status.h"

// The pages remembered per link; the others are only counted.
constexpr size_t MAX_REFERRERS = 5;

// Whether this run checks links instead of downloading: --spider with a
// recursion (-r, -p, -m).
bool checking_links();

// Notes that the page referrer links to url_text; none for a URL the user
// named.  A page naming one link twice counts once.
void note_link(const std::string &url_text, const std::optional<std::string> &referrer);
// Whether url_text was checked earlier in the run.
bool link_checked(const std::string &url_text);
// Records the check of url_text: failure is why it is broken, none when it
// answered.
void note_link_checked(const std::string &url_text, std::optional<std::string> failure);
// Why a check that ended with status (not RETRIEVAL_OK) failed, in a few
// words: the HTTP status and reason, or the failure of the connection.
std::string check_failure_text(status_t status, const link_check &check);
// Writes the report of the broken links at not-quiet level: a header line,
// then each broken URL (password hidden), why, and the pages linking to it.
// Returns how many there were.  Nothing when no link was met.
size_t report_broken_links();
