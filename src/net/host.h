// Host names to IPv6 and IPv4 address lists, resolved at most once per run
// and kept in a process-wide cache, and the host-suffix matching of the
// domain rules.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct url;

// One IPv4 or IPv6 address.
struct ip_address {
  int family = AF_INET;                   // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{};  // network order; the first 4 for AF_INET

  ip_address() = default;
  // Implicit: wherever an IPv4 address is taken, an in_addr is one.
  ip_address(in_addr v4);
  explicit ip_address(const in6_addr &v6);
  bool operator==(const ip_address &) const = default;
};

// The socket address of address and port (host order); *length receives its size.
sockaddr_storage socket_address(const ip_address &address, uint16_t port, socklen_t *length);
// The address held by a socket address, or none for a family other than
// AF_INET and AF_INET6.
std::optional<ip_address> address_of(const sockaddr_storage &sa);

// The addresses of one host.  Shared: the cache and each holder keep a
// std::shared_ptr, so the reference count is the pointer's use count.
struct address_list {
  // In the resolver's order (the system's preference between IPv6 and
  // IPv4), restricted by the inet4_only and inet6_only settings; never empty.
  std::vector<ip_address> addresses;
  // Index of the first address not yet found faulty; usable ones are
  // [faulty, addresses.size()).  Wraps to 0 once every address failed.
  int faulty = 0;
};

using address_list_ptr = std::shared_ptr<address_list>;

// The address list of host, with a reference for the caller; null when the
// name cannot be resolved or has no address of the family the settings
// allow, or when the lookup took longer than `dns_timeout` seconds (0: as
// long as the resolver takes).  Dotted IPv4 and textual IPv6 addresses are
// parsed without the resolver and never cached; names are cached
// case-insensitively.  Unless silent, logs "Resolving %s... " and the outcome.
address_list_ptr lookup_host(const std::string &host, int silent);

// The fixed message for a resolver error code (h_errno values).
const char *herrmsg(int error);

// The usable index range [*start, *end) of the list.
void address_list_get_bounds(const address_list &al, int *start, int *end);

// The address at index, one of the list (retrievals running at once may
// have marked it faulty since the bounds were read).
ip_address address_list_copy_one(const address_list &al, int index);

// 1 when both lists are the same record or hold the same addresses in the
// same order, else 0.
int address_list_match_all(const address_list &a, const address_list &b);

// Marks the first usable address (index must equal al.faulty) as faulty.
void address_list_set_faulty(address_list &al, int index);

// Gives one reference back (logs the new count) and nulls the pointer.
void address_list_release(address_list_ptr &al);

// The number of holders of the list, the cache included.
long address_list_refcount(const address_list_ptr &al);

// Dotted-quad text of an IPv4 address, the RFC 5952 text of an IPv6 one.
std::string pretty_print_address(const ip_address &address);

// 1 when the URL's host passes the `domains` and `excludedomains` settings.
int accept_domain(const url &u);

// 1 when text ends with any of the suffixes (ASCII case folded, no label
// boundary required), else 0.
int sufmatch(const std::vector<std::string> &suffixes, const std::string &text);

// 1 when host may be reached through a proxy: no entry of the no_proxy list
// matches it.  An entry matches when it is "*"; when it is an address block
// ("10.0.0.0/8", "::1/128") or an address and host is an address inside it;
// when it starts with a dot and host ends with it (".example.com": the
// subdomains); otherwise when host is the entry or one of its subdomains.
// Names compare without regard to ASCII case.
int no_proxy_match(const std::string &host, const std::vector<std::string> &no_proxy);

// Empties the cache; every cached list must be held by the cache alone.
void host_cleanup();
