// HTTP Strict Transport Security (RFC 6797): the Strict-Transport-Security
// header, the run's store of the hosts that asked for HTTPS only, the
// upgrade of http URLs to them, and the file that keeps the store between
// runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

struct url;

// Bounds on the file, which anything may have written: a longer line is a
// damaged one (a host name is at most 253 bytes), and no more than
// MAX_HSTS_FILE bytes are read or written.
constexpr size_t MAX_HSTS_LINE = 512;
constexpr size_t MAX_HSTS_FILE = 4 * 1024 * 1024;
// A longer max-age is taken as this one (about a hundred years), so that
// adding it to a time never overflows.
constexpr int64_t MAX_HSTS_AGE = int64_t(100) * 366 * 86400;

// What one Strict-Transport-Security value asks for.
struct sts_policy {
  int64_t max_age = 0;              // seconds, at most MAX_HSTS_AGE; 0: forget the host
  bool include_subdomains = false;  // the policy covers every subdomain too
};

// One known host's policy.
struct hsts_entry {
  int64_t set_at = 0;               // when it was received, seconds since the epoch
  int64_t max_age = 0;              // seconds from set_at; 0 in a change: the host is forgotten
  bool include_subdomains = false;
};

// The run's store.  The driver owns it (current_run.hsts points to it while
// the run lasts); retrievals running at once reach it through the functions
// below, which take its lock around the maps alone.
struct hsts_store {
  std::mutex lock;
  std::map<std::string, hsts_entry> known;    // by host name: what the run goes by
  std::map<std::string, hsts_entry> changes;  // by host name: what this run received, for the file
};

// The policy of a header value, or none when the header must be ignored: a
// directive repeated, max-age missing or not a number, bytes outside the
// grammar.  Names are case-insensitive, values may be quoted, unknown
// directives are skipped.
std::optional<sts_policy> parse_sts_header(std::string_view value);

// True when host is an IPv4 or IPv6 address: such hosts are never remembered.
bool hsts_address_host_p(std::string_view host);

// Records the policy host sent at now (an address host is ignored).
void hsts_note(hsts_store &store, const std::string &host, const sts_policy &policy, int64_t now);

// True when an http URL to host must go over HTTPS at now: host is known, or
// a superdomain known with includeSubDomains, and the entry has not expired.
bool hsts_known_host_p(hsts_store &store, const std::string &host, int64_t now);

// Turns an http URL of a known host into its https form (port 80 becomes
// 443, another port stays); true when it did.
bool hsts_upgrade(hsts_store &store, url &u, int64_t now);

// What reading a file gave.
struct hsts_file_contents {
  std::map<std::string, hsts_entry> entries;  // the valid, unexpired lines
  int damaged = 0;                            // lines skipped as damaged
};

// The entries of a file's text at now: one "host include-subdomains set-at
// max-age" line each (fields separated by tabs or spaces, "#" starts a
// comment line).  Damaged lines are skipped and counted, expired ones dropped.
hsts_file_contents parse_hsts_file(std::string_view text, int64_t now);

// Loads the file into the store (nothing when it does not exist); damaged
// lines and a file over MAX_HSTS_FILE (read up to the bound) are warned about.
void hsts_load(hsts_store &store, const std::string &file, int64_t now);

// When this run received a policy, merges its changes into the file as it is
// now on the disk (the newer of two entries for a host wins) under an
// advisory lock, and replaces the file through a temporary file beside it
// (mode 0600; behind a symbolic link, the file it leads to).  A failure is a
// warning; the file is then left as it was.
void hsts_save(hsts_store &store, const std::string &file, int64_t now);
