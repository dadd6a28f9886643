/*
 * Unit tests of host lookup and host matching. They cover numeric and IPv6 literals, the IPv4/IPv6
 * family settings, the cache of resolved names with its reference counts, the rotating faulty mark
 * of an address list, list comparison, resolver error texts, suffix and domain matching, and
 * no_proxy entries. Several tests write the global settings through writable_settings() and set
 * them back before returning. Tests that fill the name cache end with host_cleanup(). Both steps
 * keep the shared state from leaking into the tests that run after them.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/settings.h"
#include "core/options.h"
#include "net/host.h"
#include "url/url.h"

namespace {

// at() throws on an empty list instead of reading past it, so a lookup that returned no addresses
// fails the test cleanly.
std::string first_address(const address_list_ptr &al) {
  return pretty_print_address(al->addresses.at(0));
}

// Builds an address list by hand from dotted quads, keeping the given order, for the list
// operations that need no lookup at all.
address_list list_of(std::initializer_list<const char *> dotted) {
  address_list al;
  for (const char *d : dotted) {
    in_addr a;
    // inet_pton takes only the strict four-part decimal form, unlike lookup_host, which the first
    // test shows taking short, hex and octal forms.
    inet_pton(AF_INET, d, &a);
    al.addresses.push_back(a);
  }
  return al;
}

}  // namespace

// Every numeric form, the short, hex and octal ones included, must give exactly one address. Two
// lookups of one text must give two separate lists, each held only by its caller (refcount 1),
// because numeric texts never enter the cache.
TEST(Host, DottedAddressesNeedNoResolverAndAreNotCached) {
  struct row {
    const char *text;
    const char *address;
  } rows[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"127.1", "127.0.0.1"},
      {"0x7f.0.0.1", "127.0.0.1"},
      {"0177.0.0.01", "127.0.0.1"},
      {"10.20.30.40", "10.20.30.40"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.text);
    address_list_ptr a = lookup_host(r.text, 0);
    address_list_ptr b = lookup_host(r.text, 0);
    ASSERT_TRUE(a && b);
    // Different pointers show that the second lookup did not share the first one's list.
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(a->addresses.size(), 1u);
    EXPECT_EQ(first_address(a), r.address);
    EXPECT_EQ(address_list_refcount(a), 1);
    // Release clears the caller's pointer, as the next check shows; b is released as well, so no
    // list outlives its row.
    address_list_release(a);
    EXPECT_FALSE(a);
    address_list_release(b);
  }
}

// IPv6 literals come back in canonical lower-case short form, and a mapped IPv4 address keeps its
// dotted tail. ipv4_only refuses an IPv6 literal and ipv6_only an IPv4 one, and lookup then
// returns null.
TEST(Host, LiteralsOfEachFamilyAndTheFamilySettings) {
  struct row {
    const char *text;
    int ipv4_only, ipv6_only;
    const char *address;  // none: refused
  } rows[] = {
      {"::1", 0, 0, "::1"},
      {"2001:DB8:0:0:0:0:0:1", 0, 0, "2001:db8::1"},
      {"::ffff:127.0.0.1", 0, 0, "::ffff:127.0.0.1"},
      {"::1", 0, 1, "::1"},
      {"::1", 1, 0, nullptr},
      {"127.0.0.1", 1, 0, "127.0.0.1"},
      {"127.0.0.1", 0, 1, nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.text) + " -4=" + std::to_string(r.ipv4_only) + " -6=" + std::to_string(r.ipv6_only));
    writable_settings().ipv4_only = r.ipv4_only;
    writable_settings().ipv6_only = r.ipv6_only;
    address_list_ptr a = lookup_host(r.text, 1);
    // A null expected address marks a refused row, where only the null result is checked.
    if (!r.address) {
      EXPECT_FALSE(a);
      continue;
    }
    ASSERT_TRUE(a);
    EXPECT_EQ(a->addresses.size(), 1u);
    EXPECT_EQ(first_address(a), r.address);
  }
  // Both flags go back to 0, so later tests see both families allowed.
  writable_settings().ipv4_only = 0;
  writable_settings().ipv6_only = 0;
}

// localhost has at least 127.0.0.1 here; -6 leaves only IPv6 addresses, if any.
TEST(Host, FamilySettingFiltersResolvedNames) {
  writable_settings().ipv6_only = 1;
  address_list_ptr v6 = lookup_host("localhost", 1);
  // A null result is accepted here; any list that does come back is checked entry by entry.
  if (v6) {
    for (const ip_address &a : v6->addresses)
      EXPECT_EQ(a.family, AF_INET6);
  }
  address_list_release(v6);
  // Emptying the cache between the two lookups makes the IPv4-only lookup resolve again instead of
  // reusing the list filtered for IPv6.
  host_cleanup();
  writable_settings().ipv6_only = 0;
  writable_settings().ipv4_only = 1;
  address_list_ptr v4 = lookup_host("localhost", 1);
  // Unlike the IPv6 case, a result is required, since localhost has 127.0.0.1.
  ASSERT_TRUE(v4);
  for (const ip_address &a : v4->addresses) {
    EXPECT_EQ(a.family, AF_INET);
  }
  address_list_release(v4);
  host_cleanup();
  writable_settings().ipv4_only = 0;
}

// Names are cached under a case-insensitive key: a second lookup in other letter case returns the
// very same list and adds one reference to it.
TEST(Host, NameIsResolvedOnceAndSharedWhateverTheCase) {
  address_list_ptr first = lookup_host("localhost", 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first_address(first), "127.0.0.1");
  // The cache holds one reference, the caller the other.
  EXPECT_EQ(address_list_refcount(first), 2);
  address_list_ptr again = lookup_host("LocalHost", 0);
  EXPECT_EQ(again.get(), first.get());
  EXPECT_EQ(address_list_refcount(first), 3);
  address_list_release(again);
  EXPECT_EQ(address_list_refcount(first), 2);
  // After the caller's release only the cache's reference remains; host_cleanup drops it, so the
  // next lookup resolves afresh and again starts at two references.
  address_list_release(first);
  host_cleanup();
  address_list_ptr fresh = lookup_host("localhost", 1);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(address_list_refcount(fresh), 2);
  address_list_release(fresh);
  host_cleanup();
}

// Bounds start at the faulty mark. Each set_faulty at that start moves the mark one on and wraps
// after the last address: 0 to 1, 1 to 2, then 2 back to 0.
TEST(Host, FaultyMarkAdvancesAndWraps) {
  address_list al = list_of({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
  int expected[] = {1, 2, 0};
  for (int step = 0; step < 3; step++) {
    SCOPED_TRACE(step);
    int start, end;
    address_list_get_bounds(al, &start, &end);
    EXPECT_EQ(end, 3);
    EXPECT_EQ(pretty_print_address(address_list_copy_one(al, start)),
              "10.0.0." + std::to_string(start + 1));
    address_list_set_faulty(al, start);
    EXPECT_EQ(al.faulty, expected[step]);
  }
}

// Matching needs the same length and the same order; a list always matches itself.
TEST(Host, MatchAllNeedsSameAddressesInSameOrder) {
  address_list a = list_of({"10.0.0.1", "10.0.0.2"});
  struct row {
    const char *name;
    address_list other;
    int expected;
  } rows[] = {
      {"equal", list_of({"10.0.0.1", "10.0.0.2"}), 1},
      {"reordered", list_of({"10.0.0.2", "10.0.0.1"}), 0},
      {"shorter", list_of({"10.0.0.1"}), 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(address_list_match_all(a, r.other), r.expected);
  }
  EXPECT_EQ(address_list_match_all(a, a), 1);
}

// Codes 1 through 4 share one text; any other code, zero included, gets the generic one.
TEST(Host, ResolverErrorTexts) {
  struct row {
    int code;
    const char *text;
  } rows[] = {{1, "Host not found"}, {2, "Host not found"}, {3, "Host not found"},
              {4, "Host not found"}, {0, "Unknown error"},  {99, "Unknown error"}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.code);
    EXPECT_STREQ(herrmsg(r.code), r.text);
  }
}

// Matching is a case-insensitive suffix test with no label boundary, so bads.example matches
// s.example. A suffix longer than the text fails, an empty suffix matches any text, and an empty
// list matches nothing.
TEST(Host, SufmatchTable) {
  struct row {
    std::vector<std::string> suffixes;
    const char *text;
    int expected;
  } rows[] = {
      {{"s.example"}, "s.example", 1},
      {{"s.example"}, "A.S.EXAMPLE", 1},
      {{"s.example"}, "bads.example", 1},
      {{"s.example"}, "s.exampl", 0},
      {{"s.example"}, "example", 0},
      {{""}, "anything", 1},
      {{"longer.than.text"}, "text", 0},
      {{"no.match", "other.org"}, "www.other.org", 1},
      {{}, "www.other.org", 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(sufmatch(r.suffixes, r.text), r.expected);
  }
}

// An empty domain list accepts every host. A non-empty one requires the host to match one of its
// domains and none of the excluded ones. Exclusions alone reject only the hosts they match.
TEST(Host, AcceptDomainTable) {
  struct row {
    std::vector<std::string> domains;
    std::vector<std::string> exclude;
    const char *host;
    int expected;
  } rows[] = {
      {{}, {}, "anything.test", 1},
      {{"example"}, {"bad.example"}, "a.bad.example", 0},
      {{"example"}, {"bad.example"}, "good.example", 1},
      {{"example"}, {"bad.example"}, "other.test", 0},
      {{}, {"bad.example"}, "other.test", 1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.host);
    // The settings are global, so each row overwrites both lists and the test clears them when it
    // ends.
    writable_settings().domains = r.domains;
    writable_settings().excludedomains = r.exclude;
    url u;
    u.host = r.host;
    EXPECT_EQ(accept_domain(u), r.expected);
  }
  writable_settings().domains.clear();
  writable_settings().excludedomains.clear();
}

TEST(Host, NoProxyEntries) {
  struct row {
    const char *name;
    std::vector<std::string> no_proxy;
    const char *host;
    int proxy_allowed;
  } rows[] = {
      {"no list", {}, "example.com", 1},
      {"a star excludes every host", {"*"}, "anything.test", 0},
      {"a star among others", {"other.test", "*"}, "example.com", 0},
      {"the domain itself", {"example.com"}, "example.com", 0},
      {"a subdomain of a plain entry", {"example.com"}, "www.example.com", 0},
      {"letter case is ignored", {"Example.COM"}, "WWW.example.com", 0},
      {"no label boundary, no match", {"example.com"}, "badexample.com", 1},
      {"a parent domain is not excluded", {"www.example.com"}, "example.com", 1},
      {"a leading dot: subdomains", {".example.com"}, "a.b.example.com", 0},
      {"a leading dot: not the domain itself", {".example.com"}, "example.com", 1},
      {"a leading dot: no boundary, no match", {".example.com"}, "badexample.com", 1},
      {"an IPv4 block holds the address", {"10.0.0.0/8"}, "10.20.30.40", 0},
      {"an IPv4 block leaves others out", {"10.0.0.0/8"}, "11.0.0.1", 1},
      {"a block with a partial byte", {"192.168.4.0/22"}, "192.168.7.255", 0},
      {"just past a partial byte", {"192.168.4.0/22"}, "192.168.8.0", 1},
      {"a /0 block holds every IPv4 address", {"0.0.0.0/0"}, "203.0.113.9", 0},
      {"a lone address is its own block", {"127.0.0.1"}, "127.0.0.1", 0},
      {"a short dotted host is its address", {"127.0.0.0/8"}, "127.1", 0},
      {"the all-ones address", {"255.255.255.255"}, "255.255.255.255", 0},
      {"an IPv6 block", {"::1/128"}, "::1", 0},
      {"an IPv6 prefix", {"2001:db8::/32"}, "2001:db8:ffff::1", 0},
      {"an IPv6 block leaves others out", {"2001:db8::/32"}, "2001:db9::1", 1},
      {"a block never matches a name", {"10.0.0.0/8"}, "10.example.com", 1},
      {"the families do not mix", {"0.0.0.0/0"}, "::1", 1},
      {"a bad prefix length is no block", {"10.0.0.0/33"}, "10.0.0.1", 1},
      {"an empty entry matches nothing", {""}, "example.com", 1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(no_proxy_match(r.host, r.no_proxy), r.proxy_allowed);
  }
}
