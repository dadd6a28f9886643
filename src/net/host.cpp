#include "net/host.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <time.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/ascii.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/options.h"
#include "core/parse.h"
#include "core/strings.h"
#include "url/url.h"

namespace {

using host_map = hash_table<std::string, address_list_ptr>;

// Host name (lower-cased) to its addresses; made on first use, kept for the
// whole run so that each name reaches the resolver once.  Shared by every
// retrieval (lookups running at once go through one lock); host_cleanup()
// empties it.
std::optional<host_map> host_name_addresses_map;
// The lock of that cache and of the faulty marks of the lists it hands out
// (a list is shared by the retrievals that connect to its host).
std::mutex host_lock;


address_list_ptr single_address(const ip_address &address) {
  auto al = std::make_shared<address_list>();
  al->addresses.push_back(address);
  return al;
}

bool family_allowed(int family) {
  if (opt.ipv4_only)
    return family == AF_INET;
  if (opt.ipv6_only)
    return family == AF_INET6;
  return true;
}

// An address written out: dotted IPv4 (in every form the classic parser
// takes) or textual IPv6.
std::optional<ip_address> numeric_address(const std::string &host) {
  // The dotted-address parser's failure value is all ones, so
  // "255.255.255.255" written out goes to the resolver like a name.
  in_addr_t numeric = inet_addr(host.c_str());
  if (numeric != INADDR_NONE) {
    in_addr address;
    address.s_addr = numeric;
    return ip_address(address);
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1)
    return ip_address(v6);
  return std::nullopt;
}

// Owns a resolver answer.
struct addrinfo_deleter {
  void operator()(addrinfo *ai) const { freeaddrinfo(ai); }
};
using addrinfo_ptr = std::unique_ptr<addrinfo, addrinfo_deleter>;

int hints_family() {
  if (opt.ipv4_only)
    return AF_INET;
  return opt.ipv6_only ? AF_INET6 : AF_UNSPEC;
}

// The addresses of an answer, in its order, each once; null when it has none
// of an allowed family.
address_list_ptr list_from_addrinfo(const addrinfo *ai) {
  auto al = std::make_shared<address_list>();
  for (; ai; ai = ai->ai_next) {
    if (!ai->ai_addr || ai->ai_addrlen > sizeof(sockaddr_storage))
      continue;
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    std::optional<ip_address> address = address_of(ss);
    if (!address || !family_allowed(address->family))
      continue;
    if (std::find(al->addresses.begin(), al->addresses.end(), *address) == al->addresses.end())
      al->addresses.push_back(*address);
  }
  if (al->addresses.empty())
    return nullptr;
  return al;
}

// The resolver's failures in the words of the classic resolver's codes.
int resolver_error_code(int gai_error) {
  switch (gai_error) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      return HOST_NOT_FOUND;
    case EAI_AGAIN:
      return TRY_AGAIN;
    case EAI_FAIL:
      return NO_RECOVERY;
    default:
      return 0;
  }
}

// What resolve() returns when the `dns_timeout` ran out; outside the
// resolver's own codes, which are all negative or zero.
constexpr int LOOKUP_TIMED_OUT = 1;

// A lookup handed to the resolver's own threads.  Its parts must live until
// the resolver is done with them: a lookup that times out and can no longer
// be called back is left to the resolver (a few hundred bytes), never freed
// under its feet, and no thread of ours waits for it at exit.
struct pending_lookup {
  std::string name;
  addrinfo hints{};
  gaicb request{};
};

// getaddrinfo under the `dns_timeout` setting: 0 and *answer (the caller
// frees it), the resolver's error code, or LOOKUP_TIMED_OUT.
int resolve(const std::string &host, addrinfo **answer) {
  addrinfo hints{};
  hints.ai_family = hints_family();
  hints.ai_socktype = SOCK_STREAM;
  if (opt.dns_timeout <= 0)
    return getaddrinfo(host.c_str(), nullptr, &hints, answer);
  auto *lookup = new pending_lookup{host, hints, {}};
  lookup->request.ar_name = lookup->name.c_str();
  lookup->request.ar_request = &lookup->hints;
  gaicb *list[1] = {&lookup->request};
  int error = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
  if (error != 0) {
    delete lookup;
    return error;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(opt.dns_timeout);
  while ((error = gai_error(&lookup->request)) == EAI_INPROGRESS) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      break;
    timespec wait{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
    gai_suspend(list, 1, &wait);
  }
  if (error == EAI_INPROGRESS) {
    int cancel = gai_cancel(&lookup->request);
    if (cancel == EAI_NOTCANCELED)
      return LOOKUP_TIMED_OUT;
    if (cancel == EAI_CANCELED) {
      delete lookup;
      return LOOKUP_TIMED_OUT;
    }
    error = gai_error(&lookup->request);  // it ended just now
  }
  *answer = lookup->request.ar_result;
  delete lookup;
  return error;
}

// The failure text of resolve()'s result; 0 is an answer without a usable
// address.
const char *lookup_error_text(int error) {
  if (error == LOOKUP_TIMED_OUT)
    return "Name lookup timed out";
  return herrmsg(error == 0 ? NO_DATA : resolver_error_code(error));
}

void cache_host_lookup(const std::string &host, const address_list_ptr &al) {
  std::lock_guard<std::mutex> hold(host_lock);
  if (!host_name_addresses_map)
    host_name_addresses_map = make_nocase_string_hash_table<address_list_ptr>(0);
  hash_table_put(*host_name_addresses_map, xstrdup_lower(host), al);
  if (!opt.debug)
    return;
  debug_logprintf("Caching %s =>", host.c_str());
  for (const ip_address &a : al->addresses)
    debug_logprintf(" %s", pretty_print_address(a).c_str());
  debug_logprintf("\n");
}

address_list_ptr cached_host_lookup(const std::string &host) {
  std::lock_guard<std::mutex> hold(host_lock);
  if (!host_name_addresses_map)
    return nullptr;
  address_list_ptr *cached = hash_table_get(*host_name_addresses_map, host);
  if (!cached)
    return nullptr;
  DEBUGP(("Found %s in host_name_addresses_map (%p)\n", host.c_str(), static_cast<void *>(cached->get())));
  return *cached;
}

}  // namespace

ip_address::ip_address(in_addr v4) : family(AF_INET) { std::memcpy(bytes.data(), &v4, sizeof v4); }

ip_address::ip_address(const in6_addr &v6) : family(AF_INET6) {
  std::memcpy(bytes.data(), &v6, sizeof v6);
}

sockaddr_storage socket_address(const ip_address &address, uint16_t port, socklen_t *length) {
  sockaddr_storage ss{};
  if (address.family == AF_INET6) {
    auto *sa = reinterpret_cast<sockaddr_in6 *>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    std::memcpy(&sa->sin6_addr, address.bytes.data(), sizeof sa->sin6_addr);
    *length = sizeof(sockaddr_in6);
    return ss;
  }
  auto *sa = reinterpret_cast<sockaddr_in *>(&ss);
  sa->sin_family = AF_INET;
  sa->sin_port = htons(port);
  std::memcpy(&sa->sin_addr, address.bytes.data(), sizeof sa->sin_addr);
  *length = sizeof(sockaddr_in);
  return ss;
}

std::optional<ip_address> address_of(const sockaddr_storage &ss) {
  if (ss.ss_family == AF_INET)
    return ip_address(reinterpret_cast<const sockaddr_in *>(&ss)->sin_addr);
  if (ss.ss_family == AF_INET6)
    return ip_address(reinterpret_cast<const sockaddr_in6 *>(&ss)->sin6_addr);
  return std::nullopt;
}

address_list_ptr lookup_host(const std::string &host, int silent) {
  if (std::optional<ip_address> numeric = numeric_address(host)) {
    if (family_allowed(numeric->family))
      return single_address(*numeric);
    if (!silent)
      logprintf(LOG_VERBOSE, "%s: not an address of the allowed family.\n", host.c_str());
    return nullptr;
  }

  if (address_list_ptr cached = cached_host_lookup(host))
    return cached;

  if (!silent)
    logprintf(LOG_VERBOSE, "Resolving %s... ", host.c_str());
  addrinfo *answer = nullptr;
  int error = resolve(host, &answer);
  addrinfo_ptr owned(answer);
  address_list_ptr al = error == 0 ? list_from_addrinfo(owned.get()) : nullptr;
  if (!al) {
    if (!silent)
      logprintf(LOG_VERBOSE, "failed: %s.\n", lookup_error_text(error));
    return nullptr;
  }
  if (!silent)
    logprintf(LOG_VERBOSE, "done.\n");
  cache_host_lookup(host, al);
  return al;
}

const char *herrmsg(int error) {
  if (error == HOST_NOT_FOUND || error == TRY_AGAIN || error == NO_RECOVERY || error == NO_DATA)
    return "Host not found";
  return "Unknown error";
}

void address_list_get_bounds(const address_list &al, int *start, int *end) {
  std::lock_guard<std::mutex> hold(host_lock);
  *start = al.faulty;
  *end = static_cast<int>(al.addresses.size());
}

ip_address address_list_copy_one(const address_list &al, int index) {
  // The addresses never change once listed; only the faulty mark moves, and
  // a retrieval running beside this one may move it.
  assert(index >= 0 && index < static_cast<int>(al.addresses.size()));
  return al.addresses[static_cast<size_t>(index)];
}

int address_list_match_all(const address_list &a, const address_list &b) {
  if (&a == &b)
    return 1;
  if (a.addresses.size() != b.addresses.size())
    return 0;
  return a.addresses == b.addresses ? 1 : 0;
}

void address_list_set_faulty(address_list &al, int index) {
  std::lock_guard<std::mutex> hold(host_lock);
  // Another retrieval to the host may have marked the address already.
  if (index != al.faulty)
    return;
  // Once every address has failed, start over with the first.
  if (++al.faulty >= static_cast<int>(al.addresses.size()))
    al.faulty = 0;
}

void address_list_release(address_list_ptr &al) {
  if (!al)
    return;
  long left = al.use_count() - 1;
  DEBUGP(("Releasing %p (new refcount %ld).\n", static_cast<void *>(al.get()), left));
  if (left <= 0)
    DEBUGP(("Deleting unused %p.\n", static_cast<void *>(al.get())));
  al.reset();
}

long address_list_refcount(const address_list_ptr &al) { return al.use_count(); }

std::string pretty_print_address(const ip_address &address) {
  char text[INET6_ADDRSTRLEN];
  inet_ntop(address.family, address.bytes.data(), text, sizeof text);
  return text;
}

int accept_domain(const url &u) {
  assert(!u.host.empty());
  if (!opt.domains.empty() && !sufmatch(opt.domains, u.host))
    return 0;
  if (!opt.excludedomains.empty() && sufmatch(opt.excludedomains, u.host))
    return 0;
  return 1;
}

int sufmatch(const std::vector<std::string> &suffixes, const std::string &text) {
  for (const std::string &suffix : suffixes) {
    if (suffix.size() > text.size())
      continue;
    size_t offset = text.size() - suffix.size();
    size_t i = 0;
    while (i < suffix.size() && c_tolower(suffix[i]) == c_tolower(text[offset + i]))
      ++i;
    if (i == suffix.size())
      return 1;
  }
  return 0;
}

namespace {

// An address block "address/bits", or a lone address (all its bits).
struct address_block {
  ip_address address;
  int bits;
};

// An address in its standard text: dotted quad or IPv6.
std::optional<ip_address> standard_address(const std::string &text) {
  in_addr v4;
  in6_addr v6;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1)
    return ip_address(v4);
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1)
    return ip_address(v6);
  return std::nullopt;
}

std::optional<address_block> parse_address_block(const std::string &entry) {
  size_t slash = entry.find('/');
  std::optional<ip_address> address = standard_address(entry.substr(0, slash));
  if (!address)
    return std::nullopt;
  int width = address->family == AF_INET ? 32 : 128;
  if (slash == std::string::npos)
    return address_block{*address, width};
  std::optional<int64_t> bits = whole_decimal(std::string_view(entry).substr(slash + 1), width);
  if (!bits)
    return std::nullopt;
  return address_block{*address, static_cast<int>(*bits)};
}

bool in_block(const ip_address &address, const address_block &block) {
  if (address.family != block.address.family)
    return false;
  int whole = block.bits / 8, rest = block.bits % 8;
  if (!std::equal(address.bytes.begin(), address.bytes.begin() + whole, block.address.bytes.begin()))
    return false;
  if (rest == 0)
    return true;
  unsigned mask = (0xffu << (8 - rest)) & 0xffu;
  return (address.bytes[size_t(whole)] & mask) == (block.address.bytes[size_t(whole)] & mask);
}

bool no_proxy_entry_matches(const std::string &entry, const std::string &host) {
  if (entry == "*")
    return true;
  if (std::optional<address_block> block = parse_address_block(entry)) {
    // A host written as an address is the one the connection goes to,
    // short dotted forms ("127.1") included.
    std::optional<ip_address> address = standard_address(host);
    if (!address)
      address = numeric_address(host);
    return address && in_block(*address, *block);
  }
  if (entry.empty())
    return false;
  if (entry.front() == '.')
    return sufmatch({entry}, host);
  return c_strcaseeq(host, entry) || sufmatch({"." + entry}, host);
}

}  // namespace

int no_proxy_match(const std::string &host, const std::vector<std::string> &no_proxy) {
  for (const std::string &entry : no_proxy)
    if (no_proxy_entry_matches(entry, host))
      return 0;
  return 1;
}

void host_cleanup() {
  if (!host_name_addresses_map)
    return;
  hash_table_map(*host_name_addresses_map, [](const std::string &, address_list_ptr &al) {
    assert(al.use_count() == 1);
    (void)al;
    return 0;
  });
  hash_table_destroy(*host_name_addresses_map);
  host_name_addresses_map.reset();
}
