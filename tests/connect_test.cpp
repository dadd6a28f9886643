/*
 * Tests the connection layer against loopback sockets: single and multi-address connects, their
 * log lines and errno, and the address list's faulty mark. Also covers reads and writes under
 * time-outs, signals and high descriptors, and the listening sockets made by bindport and
 * acceptport. Peers are a scripted server, ports that refuse, and listeners that never accept.
 * Every test shares the global settings. SetUp resets them, and tests that log call log_init
 * themselves, raise verbose and lower it again at the end.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "app/settings.h"
#include "core/log.h"
#include "core/options.h"
#include "net/connect.h"
#include "net/host.h"
#include "script_server.h"
#include "test_util.h"

namespace {

// Turns a dotted IPv4 literal into the in_addr that address lists and connect_to_one take; only
// literals written in this file are passed.
in_addr ipv4(const char *dotted) {
  in_addr a;
  inet_pton(AF_INET, dotted, &a);
  return a;
}

// A port on 127.0.0.1 that refuses connections: bound, never listening,
// and held for the fixture's lifetime so nobody else takes it.
struct refusing_port {
  unique_fd fd{socket(AF_INET, SOCK_STREAM, 0)};
  uint16_t port = 0;
  refusing_port() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = ipv4("127.0.0.1");
    socklen_t len = sizeof sa;
    // Port 0 lets the kernel choose a free port, which getsockname reads back; listen is never
    // called, so connects to it are refused.
    bind(fd.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    getsockname(fd.get(), reinterpret_cast<sockaddr *>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
};

// The address lists' first entry: a loopback address nothing listens on,
// since the scripted server binds 127.0.0.1 alone.
const char *const REFUSING_ADDRESS = "127.0.0.2";

class Connect : public ::testing::Test {
 protected:
  void SetUp() override {
    // With SIGPIPE ignored, a write to a peer that has closed returns an error instead of ending
    // the test process.
    signal(SIGPIPE, SIG_IGN);
    // These settings carry over between tests, so each test starts from the same values and sets
    // its own after SetUp.
    writable_settings().timeout = 900;
    writable_settings().connect_timeout = 0;
    writable_settings().verbose = 0;
    writable_settings().bindaddress.reset();
  }
};

// Keeps the given order, which matters because connect_to_many works through the entries starting
// at the faulty mark.
address_list list_of(std::initializer_list<const char *> dotted) {
  address_list al;
  for (const char *d : dotted)
    al.addresses.push_back(ipv4(d));
  return al;
}

}  // namespace

TEST_F(Connect, RefusedConnectionFailsAtOnceWithErrno) {
  refusing_port refused;
  errno = 0;
  EXPECT_EQ(connect_to_one(ipv4("127.0.0.1"), refused.port, 0), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
}

TEST_F(Connect, ConnectionMessagesNameTheHostUnlessItIsTheAddress) {
  std::string dir = make_temp_dir("connect-log");
  std::string log = dir + "/log";
  log_init(log.c_str(), 0);
  writable_settings().verbose = 1;
  script_server srv(script::script_list(2));
  struct row {
    const char *host;
    std::string expected;
  } rows[] = {
      {"localhost", "Connecting to localhost[127.0.0.1]:" + std::to_string(srv.port()) +
                        "... connected.\n"},
      {"127.0.0.1", "Connecting to 127.0.0.1:" + std::to_string(srv.port()) + "... connected.\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.host);
    // The log file is shared by both rows, so only the text written after this offset is compared.
    size_t before = read_file_text(log).size();
    address_list al = list_of({"127.0.0.1"});
    set_connection_host_name(r.host);
    unique_fd sock(connect_to_many(al, srv.port(), 0));
    // Clearing the name keeps it out of the next row's message and out of later tests.
    set_connection_host_name(nullptr);
    EXPECT_TRUE(sock);
    logflush();
    EXPECT_EQ(read_file_text(log).substr(before), r.expected);
  }
  writable_settings().verbose = 0;
}

TEST_F(Connect, AddressListMovesOnAndRemembersTheFaultyMark) {
  script_server srv(script::script_list(2));
  address_list al = list_of({REFUSING_ADDRESS, "127.0.0.1", "127.0.0.1"});
  unique_fd first(connect_to_many(al, srv.port(), 1));
  EXPECT_TRUE(first);
  EXPECT_EQ(al.faulty, 1);
  unique_fd second(connect_to_many(al, srv.port(), 1));
  EXPECT_TRUE(second);
  EXPECT_EQ(al.faulty, 1);
  // Closing both sockets before wait lets the server's scripts end.
  first.reset();
  second.reset();
  EXPECT_TRUE(srv.wait());
  EXPECT_EQ(srv.accepted(), 2);
}

// Each of the three entries fails once, errno is left as ECONNREFUSED, and the mark wraps from the
// last entry back to 0.
TEST_F(Connect, EveryAddressFailingTriesEachOnceAndWrapsTheMark) {
  refusing_port refused;
  address_list al = list_of({REFUSING_ADDRESS, "127.0.0.1", REFUSING_ADDRESS});
  errno = 0;
  EXPECT_EQ(connect_to_many(al, refused.port, 1), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_EQ(al.faulty, 0);
}

// Hosts that drop packets are listeners whose backlog is full; all
// listeners of a row share one port, the first one's.
TEST_F(Connect, ConnectTimeOutsAndTheFallbackBetweenFamilies) {
  // A refused endpoint gets no listener, so a connect to it on the shared port is refused.
  enum kind { dead, live, refused };
  struct endpoint {
    const char *address;
    kind what;
  };
  struct row {
    const char *name;
    std::vector<endpoint> endpoints;
    double connect_timeout;
    bool connects;
    // The bounds on the elapsed time of connect_to_many; faulty_after is the mark it must leave
    // behind.
    double least_seconds, most_seconds;
    int faulty_after;
    const char *log;  // "P" stands for the port
  };
  // For example, with five dead addresses and a 0.3 s connect time-out, three time-outs take about
  // 0.9 s, inside 0.85 to 1.6. They leave the mark at 3, and no log is compared.
  const std::vector<row> rows = {
      {"dead IPv6, live IPv4: the fallback starts after 250 ms", {{"::1", dead}, {"127.0.0.3", live}}, 10, true, 0.2,
       1.5, 1, "Connecting to [::1]:P... no answer yet.\nConnecting to 127.0.0.3:P... connected.\n"},
      {"dead IPv4, live IPv6", {{"127.0.0.2", dead}, {"::1", live}}, 10, true, 0.2, 1.5, 1,
       "Connecting to 127.0.0.2:P... no answer yet.\nConnecting to [::1]:P... connected.\n"},
      {"refused IPv6: the other family starts at once", {{"::1", refused}, {"127.0.0.3", live}}, 10, true, 0, 0.2, 1,
       "Connecting to [::1]:P... failed: Connection refused.\nConnecting to 127.0.0.3:P... connected.\n"},
      {"one family: a time-out moves on to the next address", {{"127.0.0.2", dead}, {"127.0.0.3", live}}, 0.5, true,
       0.45, 2, 1, "Connecting to 127.0.0.2:P... failed: Connection timed out.\nConnecting to 127.0.0.3:P... connected.\n"},
      {"every address dead", {{"127.0.0.2", dead}, {"::1", dead}}, 0.5, false, 0.45, 2, 0,
       "Connecting to 127.0.0.2:P... failed: Connection timed out.\nConnecting to [::1]:P... failed: Connection timed out.\n"},
      {"five dead addresses: three time-outs for the host",
       {{"127.0.0.2", dead}, {"127.0.0.2", dead}, {"127.0.0.2", dead}, {"127.0.0.2", dead}, {"127.0.0.2", dead}},
       0.3, false, 0.85, 1.6, 3, nullptr},
  };
  std::string dir = make_temp_dir("connect-race");
  std::string log = dir + "/log";
  log_init(log.c_str(), 0);
  writable_settings().verbose = 1;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    bool needs_ipv6 = std::any_of(r.endpoints.begin(), r.endpoints.end(),
                                  [](const endpoint &e) { return std::strchr(e.address, ':'); });
    // Rows that name an IPv6 address are skipped when the host has no IPv6 loopback.
    if (needs_ipv6 && !has_ipv6_loopback())
      continue;
    std::vector<std::unique_ptr<unaccepting_listener>> listeners;
    std::set<std::string> listening;
    address_list al;
    uint16_t port = 0;
    for (const endpoint &e : r.endpoints) {
      // An address listed twice gets one listener. The first listener is created with port 0 and
      // picks a port, and every later one is created on that port.
      if (e.what != refused && listening.insert(e.address).second) {
        listeners.push_back(std::make_unique<unaccepting_listener>(e.address, port, e.what == dead));
        ASSERT_TRUE(listeners.back()->ok);
        port = listeners.back()->port;
      }
      ip_address address;
      if (std::strchr(e.address, ':')) {
        in6_addr v6;
        inet_pton(AF_INET6, e.address, &v6);
        address = ip_address(v6);
      } else {
        address = ipv4(e.address);
      }
      al.addresses.push_back(address);
    }
    // Every row needs at least one listener, or there is no port to connect to.
    ASSERT_NE(port, 0);
    writable_settings().connect_timeout = r.connect_timeout;
    size_t before = read_file_text(log).size();
    auto start = std::chrono::steady_clock::now();
    errno = 0;
    unique_fd sock(connect_to_many(al, port, 0));
    // errno is saved at once, before the clock and the checks can change it.
    int error = errno;
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(static_cast<bool>(sock), r.connects);
    if (!r.connects) {
      EXPECT_EQ(error, ETIMEDOUT);
    }
    EXPECT_GE(took.count(), r.least_seconds);
    EXPECT_LE(took.count(), r.most_seconds);
    EXPECT_EQ(al.faulty, r.faulty_after);
    logflush();
    if (r.log) {
      std::string expected = r.log;
      // Each "P" after a colon becomes the port: with port 40000, "[::1]:P..." reads
      // "[::1]:40000...".
      for (size_t at; (at = expected.find(":P")) != std::string::npos;)
        expected.replace(at + 1, 1, std::to_string(port));
      EXPECT_EQ(read_file_text(log).substr(before), expected);
    }
  }
  writable_settings().verbose = 0;
}

TEST_F(Connect, StalledReadFailsWithTimeout) {
  script_server srv(script::script_list(1));
  unique_fd sock(connect_to_one(ipv4("127.0.0.1"), srv.port(), 1));
  ASSERT_TRUE(sock);
  // The timeout is lowered only after the connect, so iread waits about one second and then
  // returns -1 with ETIMEDOUT.
  writable_settings().timeout = 1;
  char buf[16];
  errno = 0;
  EXPECT_EQ(iread(sock.get(), buf, sizeof buf), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
}

TEST_F(Connect, ReadsWritesAndEndOfStream) {
  script_server srv({{script::expect_head(), script::send_bytes("pong"), script::close_conn()}});
  unique_fd sock(connect_to_one(ipv4("127.0.0.1"), srv.port(), 1));
  ASSERT_TRUE(sock);
  writable_settings().timeout = 5;
  // A zero-length write returns 0 without sending anything.
  EXPECT_EQ(iwrite(sock.get(), "x", 0), 0);
  std::string request = "ping\r\n\r\n";
  EXPECT_GT(iwrite(sock.get(), request.data(), request.size()), 0);
  std::string got;
  char buf[16];
  ssize_t n;
  while ((n = iread(sock.get(), buf, sizeof buf)) > 0)
    got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(n, 0);
  EXPECT_EQ(got, "pong");
  // Once iread has returned 0 at end of stream, test_socket_open reports the socket as no longer
  // open.
  EXPECT_EQ(test_socket_open(sock.get()), 0);
  ASSERT_TRUE(srv.wait());
  EXPECT_EQ(srv.heads().at(0).bytes, request);
}

TEST_F(Connect, IdleConnectionTestsOpenAndClosedOneDoesNot) {
  script_server srv({{script::expect_head(), script::close_conn()}});
  unique_fd sock(connect_to_one(ipv4("127.0.0.1"), srv.port(), 1));
  ASSERT_TRUE(sock);
  // An idle connection whose peer has not closed reports 1.
  EXPECT_EQ(test_socket_open(sock.get()), 1);
  // The blank line completes the head the server expects, and after that the server closes.
  ASSERT_GT(iwrite(sock.get(), "\r\n\r\n", 4), 0);
  ASSERT_TRUE(srv.wait());
  char c;
  EXPECT_EQ(iread(sock.get(), &c, 1), 0);
  EXPECT_EQ(test_socket_open(sock.get()), 0);
}

TEST_F(Connect, DescriptorsAbove1023AreWaitedOnSafely) {
  rlimit lim;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  // The soft limit is raised to 1600 only when the hard limit allows it; otherwise the test is
  // skipped.
  if (lim.rlim_cur < 1600 && lim.rlim_max >= 1600) {
    lim.rlim_cur = 1600;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur < 1600)
    GTEST_SKIP() << "descriptor limit too low";
  script_server srv({{script::send_bytes("high")}});
  unique_fd low(connect_to_one(ipv4("127.0.0.1"), srv.port(), 1));
  ASSERT_TRUE(low);
  // Descriptor 1500 lies past the 1024 that a plain fd_set holds on glibc, so select_fd and iread
  // must handle such a descriptor.
  ASSERT_EQ(dup2(low.get(), 1500), 1500);
  unique_fd high(1500);
  low.reset();
  writable_settings().timeout = 5;
  EXPECT_EQ(select_fd(high.get(), 5, 0), 1);
  char buf[8];
  EXPECT_EQ(iread(high.get(), buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "high");
  EXPECT_EQ(test_socket_open(high.get()), 1);
}

TEST_F(Connect, BindportAcceptsTheDataConnection) {
  uint16_t port = 0;
  unique_fd listener;
  // bindport stores the listening socket in listener and writes the chosen port through the
  // pointer.
  ASSERT_EQ(bindport(AF_INET, listener, &port), RETRIEVAL_OK);
  EXPECT_NE(port, 0);
  unique_fd client(connect_to_one(ipv4("127.0.0.1"), port, 1));
  ASSERT_TRUE(client);
  writable_settings().timeout = 5;
  int data = -1;
  ASSERT_EQ(acceptport(listener, &data), RETRIEVAL_OK);
  unique_fd accepted(data);
  // conaddr gives the client's local address, which for a loopback connect is 127.0.0.1.
  std::optional<ip_address> local = conaddr(client.get());
  ASSERT_TRUE(local);
  EXPECT_EQ(pretty_print_address(*local), "127.0.0.1");
  accepted.reset();
  listener.reset();
  // Once the listener is closed, its port refuses connections.
  EXPECT_EQ(connect_to_one(ipv4("127.0.0.1"), port, 1), -1);
}

TEST_F(Connect, ListeningSocketIsClosedWhenNoConnectionCame) {
  for (int attempt = 0; attempt < 3; attempt++) {
    SCOPED_TRACE(attempt);
    uint16_t port = 0;
    unique_fd listener;
    ASSERT_EQ(bindport(AF_INET, listener, &port), RETRIEVAL_OK);
    // With timeout 0 and no client, acceptport gives up at once.
    writable_settings().timeout = 0;
    int data = -7;
    EXPECT_EQ(acceptport(listener, &data), ACCEPT_FAILED);
    // The -7 sentinel shows that a failed accept leaves the data descriptor untouched.
    EXPECT_EQ(data, -7);
    // The failure also closes the listener, which the refused connect below confirms.
    EXPECT_FALSE(listener);
    errno = 0;
    EXPECT_EQ(connect_to_one(ipv4("127.0.0.1"), port, 1), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
  }
}

TEST_F(Connect, BindportClosesAnEarlierListeningSocket) {
  uint16_t first = 0, second = 0;
  unique_fd listener;
  // Calling bindport again with the same holder closes the first socket, so only the second port
  // accepts.
  ASSERT_EQ(bindport(AF_INET, listener, &first), RETRIEVAL_OK);
  ASSERT_EQ(bindport(AF_INET, listener, &second), RETRIEVAL_OK);
  errno = 0;
  EXPECT_EQ(connect_to_one(ipv4("127.0.0.1"), first, 1), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  unique_fd client(connect_to_one(ipv4("127.0.0.1"), second, 1));
  EXPECT_TRUE(client);
}

TEST_F(Connect, BindaddressLimitsTheListeningSocket) {
  sockaddr_in bind_to{};
  bind_to.sin_family = AF_INET;
  bind_to.sin_addr = ipv4("127.0.0.1");
  writable_settings().bindaddress = bind_to;
  uint16_t port = 0;
  unique_fd listener;
  ASSERT_EQ(bindport(AF_INET, listener, &port), RETRIEVAL_OK);
  errno = 0;
  EXPECT_EQ(connect_to_one(ipv4(REFUSING_ADDRESS), port, 1), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  unique_fd client(connect_to_one(ipv4("127.0.0.1"), port, 1));
  EXPECT_TRUE(client);
}

TEST_F(Connect, ScriptedEndingsReachTheReader) {
  struct row {
    const char *name;
    std::vector<script::step> steps;
    std::string data;
    ssize_t last;
    int error;
  } rows[] = {
      {"cut after six bytes", {script::cut("HTTP/1.0 200 OK\r\n", 6)}, "HTTP/1", 0, 0},
      {"close", {script::send_bytes("all"), script::close_conn()}, "all", 0, 0},
      {"reset", {script::pause_ms(50), script::reset_conn()}, "", -1, ECONNRESET},
  };
  // The rows end the stream in three ways: a cut after six bytes gives "HTTP/1" and then 0, a
  // close gives "all" and then 0, and a reset gives -1 with ECONNRESET.
  writable_settings().timeout = 5;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    script_server srv({r.steps});
    unique_fd sock(connect_to_one(ipv4("127.0.0.1"), srv.port(), 1));
    ASSERT_TRUE(sock);
    // Unread bytes at the server make its close a reset.
    if (r.error) {
      ASSERT_GT(iwrite(sock.get(), "unread", 6), 0);
    }
    std::string got;
    char buf[64];
    ssize_t n;
    int reads = 0;
    errno = 0;
    // The count of 100 reads bounds the loop in case a row never reaches end of stream.
    while ((n = iread(sock.get(), buf, sizeof buf)) > 0 && ++reads < 100)
      got.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(got, r.data);
    EXPECT_EQ(n, r.last);
    if (r.error) {
      EXPECT_EQ(errno, r.error);
    }
  }
}

TEST_F(Connect, LargeWriteIsCompletedByFurtherWrites) {
  script_server srv({{script::expect_head(), script::close_conn()}});
  unique_fd sock(connect_to_one(ipv4("127.0.0.1"), srv.port(), 1));
  ASSERT_TRUE(sock);
  // At over one megabyte the blob exceeds what a single socket send takes, so iwrite must keep
  // writing until every byte is out; the server records it byte for byte.
  std::string blob(1 << 20, 'b');
  blob += "\r\n\r\n";
  writable_settings().timeout = 10;
  EXPECT_GT(iwrite(sock.get(), blob.data(), blob.size()), 0);
  ASSERT_TRUE(srv.wait());
  EXPECT_EQ(srv.heads().at(0).bytes, blob);
}

namespace {
void ignore_signal(int) {}
}  // namespace

TEST_F(Connect, ReadWaitResumesAfterSignals) {
  script_server srv({{script::pause_ms(300), script::send_bytes("late")}});
  unique_fd sock(connect_to_one(ipv4("127.0.0.1"), srv.port(), 1));
  ASSERT_TRUE(sock);
  struct sigaction sa {};
  sa.sa_handler = ignore_signal;  // no SA_RESTART: waits see EINTR
  struct sigaction old {};
  sigaction(SIGALRM, &sa, &old);
  // SIGALRM fires every 20 ms and the data comes after 300 ms, so iread is interrupted about
  // fifteen times and must resume its wait each time.
  itimerval every{{0, 20000}, {0, 20000}};
  setitimer(ITIMER_REAL, &every, nullptr);
  writable_settings().timeout = 10;
  char buf[8];
  ssize_t n = iread(sock.get(), buf, sizeof buf);
  // The timer and the old handler are restored before the ASSERT, which could return early and
  // leave the timer running.
  itimerval stop{};
  setitimer(ITIMER_REAL, &stop, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  ASSERT_EQ(n, 4);
  EXPECT_EQ(std::string(buf, 4), "late");
}
