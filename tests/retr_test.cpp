/*
 * Tests the retrieval helpers. get_contents copies a response body from a descriptor into a FILE
 * stream or a descriptor. It first drains whatever its rbuf already holds, counts from a starting
 * length and, on request, stops at an expected total. The other tests cover the bandwidth
 * limiter's lag arithmetic, rate formatting, the download quota, and the waits between retrievals
 * and after busy answers. RetrTest copies the global options in SetUp and writes them back in
 * TearDown, so cases may change settings through writable_settings(). Copies are driven by socket
 * pairs, by a forked or threaded writer for large bodies, and by a loopback TCP connection reset
 * by its server.
 */
#include "app/settings.h"
#include "core/run_state.h"
#include "net/transfer.h"
#include "app/retr.h"
#include "core/progress.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/options.h"
#include "net/rbuf.h"
#include "test_util.h"

namespace {

// Lets counts and lengths go past 32 bits, as in the 5 GiB rows below.
constexpr int64_t GiB = int64_t{1} << 30;

// A connected socket pair: the test writes the "server" side, the code under
// test reads the other one.  Everything written fits in the socket buffer,
// so no thread is needed.
struct socket_pair {
  // Both descriptors stay -1 when socketpair fails, and each test asserts on reader before using
  // the pair.
  int reader = -1;
  int writer = -1;
  socket_pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      reader = fds[0];
      writer = fds[1];
    }
  }
  ~socket_pair() {
    if (reader >= 0)
      ::close(reader);
    // Goes through close_writer so that a writer already closed by a test is not closed a second
    // time.
    close_writer();
  }
  void send(const std::string &bytes) const {
    // A single write; an ASSERT inside a void helper only leaves the helper, so the calling test
    // goes on after a short write.
    ASSERT_EQ(::write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void close_writer() {
    if (writer >= 0)
      ::close(writer);
    // Marking the writer closed makes the method safe to repeat; once it is closed, the reader
    // sees end of file after the sent bytes.
    writer = -1;
  }
  // What is still unread on the reading side, without waiting.
  std::string unread() const {
    std::string rest;
    char buf[4096];
    ssize_t n;
    // MSG_DONTWAIT makes recv fail with EAGAIN instead of blocking once nothing is queued, and it
    // returns 0 once the writer is closed; either way the loop ends.
    while ((n = ::recv(reader, buf, sizeof buf, MSG_DONTWAIT)) > 0)
      rest.append(buf, static_cast<size_t>(n));
    return rest;
  }
};

// Puts BYTES in the read buffer as if they had been read past a response head.
void preload(rbuf &rb, int fd, const std::string &bytes) {
  // get_contents uses this buffer only when its fd is the descriptor being copied, which the
  // "another connection" row relies on.
  rb.fd = fd;
  rb.ssl = nullptr;
  // BYTES must fit in rb.data; the largest preload in this file is 2000 bytes.
  std::memcpy(rb.data, bytes.data(), bytes.size());
  rb.cursor = 0;
  rb.remaining = bytes.size();
}

std::string contents_of(FILE *stream) {
  std::string text;
  // get_contents leaves the stream at its end, so it is rewound before reading back.
  std::rewind(stream);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, stream)) > 0)
    text.append(buf, n);
  return text;
}

class RetrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copies opt so that TearDown can restore every setting a case changes.
    saved = opt;
    // Keeps the progress display off except in the test that turns it on.
    writable_settings().verbose = 0;
    writable_settings().timeout = 5;  // a copy that wrongly waits for more fails instead of hanging
    // 0 disables the rate limiter except in the test that sets a rate.
    writable_settings().limitrate = 0;
  }
  void TearDown() override { writable_settings() = saved; }
  options saved;
};

struct copy_case {
  const char *name;
  std::string buffered;   // bytes the read buffer holds after the head
  bool buffer_is_ours;    // the read buffer belongs to the descriptor copied
  std::string wire;       // bytes on the connection
  bool closed;            // the server closes after sending
  // The length already present before this copy; len counts on from it.
  int64_t restval;
  // The announced total length, or -1 when none is known.
  int64_t expected;
  // Nonzero makes expected a stopping point; zero leaves it for display only.
  int use_expected;
  std::string file;       // what must reach the file
  copy_result result;
  std::string left_unread;   // must still be on the connection afterwards
  size_t left_in_buffer;     // bytes the read buffer must still hold
};

// In the third row the six buffered bytes alone reach the expected 6. Nothing is read from the
// connection, "XYZ" stays in the buffer (3 bytes) and the result is ended. In the fourth row, 100
// already present plus 5 read reaches 105, and "after" stays unread. In the fifth row, restval
// equals expected (7), so nothing is copied at all.
TEST_F(RetrTest, GetContentsCopiesBufferedBytesFirstAndStopsAtTheExpectedLength) {
  const std::vector<copy_case> cases = {
      {"buffered head bytes come first", "HELLO", true, " WORLD", true, 0, -1, 0, "HELLO WORLD", copy_result::ended, "", 0},
      {"expected length stops a kept-alive read", "abc", true, "defghEXTRA", false, 0, 8, 1, "abcdefgh", copy_result::reached_length,
       "EXTRA", 0},
      {"buffered bytes past the expected length stay out of the file", "abcdefXYZ", true, "more", false, 0, 6,
       1, "abcdef", copy_result::ended, "more", 3},
      {"resumed body counts from the starting length", "", true, "12345after", false, 100, 105, 1, "12345", copy_result::reached_length,
       "after", 0},
      {"nothing to read when the expected length is reached at once", "", true, "next", false, 7, 7, 1, "", copy_result::ended,
       "next", 0},
      {"without the flag the announced length is only shown", "ab", true, "cdef", true, 0, 3, 0, "abcdef", copy_result::ended,
       "", 0},
      {"a read buffer of another connection is left alone", "zzz", false, "body", true, 0, -1, 0, "body", copy_result::ended,
       "", 3},
      {"counts above 4 GiB", "xy", true, "z", false, 5 * GiB, 5 * GiB + 3, 1, "xyz", copy_result::reached_length, "", 0},
  };
  for (const copy_case &c : cases) {
    SCOPED_TRACE(c.name);
    socket_pair pair;
    ASSERT_GE(pair.reader, 0);
    pair.send(c.wire);
    // Rows that leave the connection open depend on the expected length to stop; a copy that read
    // on would fail after the 5-second timeout instead of returning.
    if (c.closed)
      pair.close_writer();
    rbuf rb;
    // reader + 1000 is a descriptor number other than the one copied, so the buffered "zzz" must
    // neither be written nor consumed.
    preload(rb, c.buffer_is_ours ? pair.reader : pair.reader + 1000, c.buffered);
    FILE *out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    // Both start at -1 so the checks show get_contents set them.
    int64_t len = -1, elapsed = -1;
    copy_result result = get_contents(pair.reader, out, &len, c.restval, c.expected, &rb, c.use_expected, &elapsed);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(contents_of(out), c.file);
    // len is restval plus the bytes written, e.g. 5 GiB + 3 in the last row.
    EXPECT_EQ(len, c.restval + static_cast<int64_t>(c.file.size()));
    EXPECT_GE(elapsed, 0);
    EXPECT_EQ(pair.unread(), c.left_unread);
    EXPECT_EQ(rb.remaining, c.left_in_buffer);
    std::fclose(out);
  }
}

TEST_F(RetrTest, GetContentsWritesToADescriptorAndWithoutAReadBuffer) {
  socket_pair pair;
  // Three full copy buffers plus 123 bytes make the copy refill several times and end on a partial
  // read. The varied byte pattern makes a lost or reordered chunk show.
  std::string body(3 * COPY_BUFFER_SIZE + 123, '\0');
  for (size_t i = 0; i < body.size(); i++)
    body[i] = static_cast<char>(i * 7 + i / 251);
  // A body larger than the socket buffer needs a writer running alongside.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child only writes and leaves with _exit, so it does not run the parent's exit handlers or
  // flush the stdio buffers it inherited.
  if (child == 0) {
    ::close(pair.reader);
    size_t sent = 0;
    while (sent < body.size()) {
      ssize_t n = ::write(pair.writer, body.data() + sent, body.size() - sent);
      if (n <= 0)
        ::_exit(1);
      sent += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  // The parent drops its copy of the writing end, so the reader reaches end of file once the child
  // exits.
  pair.close_writer();
  FILE *out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  int64_t len = 0;
  // Writes to the tmpfile's descriptor directly, with no read buffer and no elapsed-time output.
  copy_result result =
      get_contents(pair.reader, ::fileno(out), &len, 0, static_cast<int64_t>(body.size()), nullptr, 1, nullptr);
  EXPECT_EQ(result, copy_result::reached_length);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(len, static_cast<int64_t>(body.size()));
  EXPECT_TRUE(contents_of(out) == body);
  std::fclose(out);
}

TEST_F(RetrTest, GetContentsReachesEveryKindOfOutput) {
  // A plain socket goes to the output through a pipe; outputs that refuse
  // that (files opened for appending) are written by hand, the same bytes.
  std::string body;
  // 100000 bytes is more than the socket buffer holds, so a thread writes while get_contents
  // reads.
  for (int i = 0; i < 100000; i++)
    body += static_cast<char>('a' + i % 23);
  std::string dir = make_temp_dir("outputs");
  std::string path = dir + "/out";
  struct row {
    const char *name;
    int flags;
    std::string before;
  };
  const row rows[] = {
      {"fresh file", O_WRONLY | O_CREAT | O_TRUNC, ""},
      {"appending to a partial file", O_WRONLY | O_CREAT | O_APPEND, "partial:"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Both rows start the file from "before"; the appending row keeps its 8 bytes "partial:" ahead
    // of the copied body.
    write_file_text(path, r.before);
    int out = ::open(path.c_str(), r.flags, 0600);
    ASSERT_GE(out, 0);
    socket_pair pair;
    std::thread writer([&] {
      pair.send(body);
      pair.close_writer();
    });
    int64_t len = 0;
    // No expected length, so the copy runs to the end of file given by close_writer; restval 8
    // only offsets len.
    EXPECT_EQ(get_contents(pair.reader, out, &len, 8, -1, nullptr, 0, nullptr), copy_result::ended);
    writer.join();
    ::close(out);
    EXPECT_EQ(len, 8 + static_cast<int64_t>(body.size()));
    EXPECT_TRUE(read_file_text(path) == r.before + body);
  }
  std::filesystem::remove_all(dir);
}

// A connected TCP pair on 127.0.0.1 whose server side resets the connection.
int reset_connection() {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port is left at 0, so bind picks a free port, which getsockname then reads back for
  // connect.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr *>(&address), size) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) != 0)
    return -1;
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
    return -1;
  int server = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  // Lingering on with a zero timeout makes close send a reset instead of a normal shutdown, so the
  // client's next read fails with ECONNRESET.
  linger abort_on_close{1, 0};
  ::setsockopt(server, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  ::close(server);
  return client;
}

// Writes to /dev/full fail with ENOSPC, which gives the write error. The reset connection gives
// the read error.
TEST_F(RetrTest, GetContentsReportsWriteAndReadErrors) {
  {
    SCOPED_TRACE("a stream that cannot be written gives -2");
    socket_pair pair;
    pair.send("data");
    pair.close_writer();
    FILE *full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    int64_t len = 0;
    EXPECT_EQ(get_contents(pair.reader, full, &len, 0, -1, nullptr, 0, nullptr), copy_result::write_failed);
    // Bytes that could not be written are not counted.
    EXPECT_EQ(len, 0);
    std::fclose(full);
  }
  {
    SCOPED_TRACE("buffered bytes that cannot be written give -2 before any read");
    socket_pair pair;
    pair.send("unread");
    int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    rbuf rb;
    preload(rb, pair.reader, "head leftovers");
    int64_t len = 0;
    EXPECT_EQ(get_contents(pair.reader, full, &len, 0, -1, &rb, 0, nullptr), copy_result::write_failed);
    // The buffered bytes fail to write first, so nothing is read from the connection.
    EXPECT_EQ(pair.unread(), "unread");
    ::close(full);
  }
  {
    SCOPED_TRACE("a reset connection gives -1 with its errno, after the bytes that came");
    int fd = reset_connection();
    ASSERT_GE(fd, 0);
    rbuf rb;
    preload(rb, fd, "early");
    FILE *out = std::tmpfile();
    int64_t len = 0;
    // 10 already present plus the 5 buffered bytes of "early" gives 15. Those bytes reach the file
    // before the read fails, and errno is left as the read set it.
    EXPECT_EQ(get_contents(fd, out, &len, 10, 100, &rb, 1, nullptr), copy_result::read_failed);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_EQ(len, 15);
    EXPECT_EQ(contents_of(out), "early");
    std::fclose(out);
    ::close(fd);
  }
}

TEST_F(RetrTest, GetContentsDrivesTheProgressDisplayWithHugeCounts) {
  // Turns the progress display on, so its counting is exercised with lengths above 4 GiB.
  writable_settings().verbose = 1;
  socket_pair pair;
  pair.send(std::string(3000, 'x'));
  pair.close_writer();
  rbuf rb;
  preload(rb, pair.reader, std::string(2000, 'y'));
  FILE *out = std::tmpfile();
  int64_t len = 0;
  // 2000 buffered plus 3000 read, added to 3 GiB + 5, makes 3 GiB + 5005. The flag is 0, so the 6
  // GiB total does not stop the copy, and the result is ended.
  EXPECT_EQ(get_contents(pair.reader, out, &len, 3 * GiB + 5, 6 * GiB, &rb, 0, nullptr), copy_result::ended);
  EXPECT_EQ(len, 3 * GiB + 5005);
  std::fclose(out);
}

TEST_F(RetrTest, GetContentsUnderARateLimitStillCopiesEverything) {
  writable_settings().limitrate = 100 * 1024;
  socket_pair pair;
  std::string body(50 * 1024, 'r');
  pair.send(body);
  pair.close_writer();
  FILE *out = std::tmpfile();
  int64_t len = 0, elapsed = 0;
  EXPECT_EQ(get_contents(pair.reader, out, &len, 0, -1, nullptr, 0, &elapsed), copy_result::ended);
  EXPECT_EQ(contents_of(out), body);
  // 50 KiB at 100 KiB/s is half a second; at most 200 ms of lag stays unslept.
  EXPECT_GE(elapsed, 250);
  std::fclose(out);
}

// One read reported to the limiter and the carried account expected after it.
struct limiter_step {
  int64_t bytes;
  // How long the read took, in milliseconds; a negative value stands for a clock that went back.
  int64_t delta_ms;
  int64_t sleep_ms;         // what the limiter asks for
  int64_t chunk_bytes;      // the account afterwards
  int64_t chunk_time;
};

struct limiter_case {
  const char *name;
  int64_t rate;
  std::vector<limiter_step> steps;
};

// At 10240 bytes/s, 1024 bytes are worth 100 ms. After three such reads, 3072 bytes took 20 ms
// against 300 ms due, a lag of 280 ms, so the limiter sleeps 280 and clears the account. Lags
// under 200 ms are carried forward. A read slower than its share clears the account. At 20 MiB/s,
// 4194304 + 16384 bytes are worth 200.78 ms, which gives a 200 ms sleep.
TEST(Limiter, SleepsOnlyForLagsOf200MsAndCarriesShorterOnes) {
  const std::vector<limiter_case> cases = {
      {"a fast read sleeps its whole lag", 10240, {{8192, 0, 800, 0, 0}}},
      {"short lags accumulate until they are worth a sleep",
       10240,
       {{1024, 0, 0, 1024, 0}, {1024, 10, 0, 2048, 10}, {1024, 10, 280, 0, 0}}},
      {"a late read resets the account", 10240, {{1024, 50, 0, 1024, 50}, {1024, 500, 0, 0, 0}}},
      {"exactly on time sleeps nothing", 1000, {{1000, 1000, 0, 0, 0}}},
      {"a clock going back counts as no time", 1000, {{100, -50, 0, 100, 0}}},
      {"huge counts neither overflow nor go negative", 1, {{INT64_MAX / 2, 0, 1000000000000000, 0, 0}}},
      {"no limit never sleeps", 0, {{1 << 20, 0, 0, 0, 0}}},
      // 8 KiB at 20 MiB/s is worth 0.39 ms: the reads of a fast link must
      // add up to a sleep, not each count as on time.
      {"sub-millisecond reads at a high rate add up",
       20 << 20,
       {{8192, 0, 0, 8192, 0}, {8192, 0, 0, 16384, 0}, {4194304, 0, 200, 0, 0}}},
      {"a high rate on time over whole milliseconds sleeps nothing", 100 << 20, {{104857600, 1000, 0, 0, 0}}},
  };
  for (const limiter_case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh account for each case, so carried lag never crosses between cases.
    limit_data data;
    for (const limiter_step &step : c.steps) {
      EXPECT_EQ(limit_bandwidth_lag(data, step.bytes, step.delta_ms, c.rate), step.sleep_ms);
      EXPECT_EQ(data.chunk_bytes, step.chunk_bytes);
      EXPECT_EQ(data.chunk_time, step.chunk_time);
    }
  }
}

// units runs 0 to 3 for B, KB, MB and GB in steps of 1024, stopping at GB. For example, 2 bytes in
// -1000 ms are clamped to 1 ms, which gives 2000 B/s, or 2000 / 1024 = 1.95 KB/s. INT64_MAX bytes
// in 1 ms is about 2^33 × 1000 GB/s, printed in full. pad widens the number to seven characters.
TEST(Rates, CalcRateAndRetrRateChooseUnitsAndStayBounded) {
  struct rate_case {
    const char *name;
    int64_t bytes, msecs;
    int pad;
    int units;
    std::string text;
  };
  const std::vector<rate_case> cases = {
      {"just under a kilobyte", 1023, 1000, 0, 0, "1023.00 B/s"},
      {"one kilobyte", 1024, 1000, 0, 1, "1.00 KB/s"},
      {"no time counts as one millisecond", 1, 0, 0, 0, "1000.00 B/s"},
      {"padded to seven characters", 1536, 1000, 1, 1, "   1.50 KB/s"},
      {"megabytes", 3 * 1048576, 2000, 0, 2, "1.50 MB/s"},
      {"five gigabytes in a second", 5 * GiB, 1000, 0, 3, "5.00 GB/s"},
      {"negative bytes clamp to 0", -5, 1000, 1, 0, "   0.00 B/s"},
      {"negative time clamps to 0, then 1 ms", 2, -1000, 0, 1, "1.95 KB/s"},
      {"the largest count fits", INT64_MAX, 0, 1, 3, "8589934592000.00 GB/s"},
  };
  for (const rate_case &c : cases) {
    SCOPED_TRACE(c.name);
    int units = -1;
    calc_rate(c.bytes, c.msecs, &units);
    EXPECT_EQ(units, c.units);
    EXPECT_EQ(retr_rate(c.bytes, c.msecs, c.pad), c.text);
  }
}

// quota 0 means no quota. The total must be strictly greater than the quota, and negative counts
// add nothing. Two INT64_MAX transfers fit in the unsigned total, but a third wraps it. That sets
// the overflow flag, pins the total at UINT64_MAX and stops the quota from being reported as
// exceeded.
TEST_F(RetrTest, QuotaIsExceededOnlyStrictlyAboveAndNotAfterOverflow) {
  struct quota_case {
    const char *name;
    int64_t quota;
    std::vector<int64_t> transfers;
    int exceeded;
    int overflow;
  };
  const std::vector<quota_case> cases = {
      {"reaching the quota is not exceeding it", 1000, {600, 400}, 0, 0},
      {"one byte more is", 1000, {600, 401}, 1, 0},
      {"no quota", 0, {5 * GiB}, 0, 0},
      {"counts beyond 4 GiB are kept whole", 4 * GiB, {3 * GiB, 1 * GiB + 1}, 1, 0},
      {"negative counts add nothing", 10, {-100, 10}, 0, 0},
      {"a wrapped total disables the quota", 1000, {INT64_MAX, INT64_MAX, INT64_MAX}, 0, 1},
  };
  for (const quota_case &c : cases) {
    SCOPED_TRACE(c.name);
    writable_settings().quota = c.quota;
    // current_run lives for the whole process, so each row zeroes the total and the overflow flag
    // before counting.
    current_run.downloaded = 0;
    current_run.downloaded_overflow = 0;
    for (int64_t bytes : c.transfers)
      downloaded_increase(bytes);
    EXPECT_EQ(downloaded_exceeds_quota(), c.exceeded);
    EXPECT_EQ(current_run.downloaded_overflow, c.overflow);
    if (c.overflow) {
      EXPECT_EQ(current_run.downloaded, UINT64_MAX);
    }
  }
}

// With waitretry set, try n waits n - 1 seconds, capped at waitretry, so try 12 waits 10. Without
// it, a retry waits the plain wait. Only first tries are randomised, between 0 and twice the wait.
// The first try of the run waits nothing.
TEST_F(RetrTest, WaitsBetweenRetrievals) {
  struct wait_case {
    const char *name;
    int wait, waitretry, randomwait;
    int count;
    bool first;
    int64_t low, high;
  };
  const std::vector<wait_case> cases = {
      {"the first attempt of the run never waits", 2, 10, 0, 1, true, 0, 0},
      {"later first attempts wait", 2, 0, 0, 1, false, 2, 2},
      {"second attempt with waitretry", 2, 10, 0, 2, false, 1, 1},
      {"third attempt with waitretry", 2, 10, 0, 3, false, 2, 2},
      {"waitretry caps the wait", 2, 10, 0, 12, false, 10, 10},
      {"a retry without waitretry waits the plain wait", 2, 0, 0, 3, false, 2, 2},
      {"random waits lie between 0 and twice the wait", 2, 0, 1, 1, false, 0, 4},
      {"retries are not randomised", 2, 0, 1, 2, false, 2, 2},
      {"a huge random wait does not overflow", INT32_MAX, 0, 1, 1, false, 0, INT32_MAX},
      {"nothing set", 0, 0, 0, 5, false, 0, 0},
  };
  for (const wait_case &c : cases) {
    SCOPED_TRACE(c.name);
    writable_settings().wait = c.wait;
    writable_settings().waitretry = c.waitretry;
    writable_settings().randomwait = c.randomwait;
    // randomwait makes the result vary, so each row is sampled 20 times against its bounds.
    for (int i = 0; i < 20; i++) {
      int64_t seconds = retrieval_wait_seconds(c.count, c.first);
      EXPECT_GE(seconds, c.low);
      EXPECT_LE(seconds, c.high);
    }
  }
}

// A busy server's tries are spaced 1, 2, 4... seconds apart, up to waitretry
// (10 when unset), never not at all.
TEST_F(RetrTest, BusyServerWaitsDouble) {
  // Try n waits 2^(n-1) seconds, capped at waitretry, or at 10 when waitretry is 0. For example,
  // with waitretry 30, try 5 gives 16, and try 40 with waitretry 100000 gives 100000. A count of 0
  // also gives 1.
  struct busy_case {
    const char *name;
    int waitretry;
    int count;  // the try that drew the busy answer
    int64_t seconds;
  };
  const std::vector<busy_case> cases = {
      {"after the first try", 0, 1, 1},
      {"after the second", 0, 2, 2},
      {"after the third", 0, 3, 4},
      {"after the fourth", 0, 4, 8},
      {"ten seconds at most by default", 0, 5, 10},
      {"still ten far on", 0, 200, 10},
      {"waitretry is the limit", 3, 3, 3},
      {"below the limit it still doubles", 30, 5, 16},
      {"a long limit", 100000, 40, 100000},
      {"waitretry of one second", 1, 1, 1},
      {"the count restarted after a time-stamp check", 0, 0, 1},
  };
  for (const busy_case &c : cases) {
    SCOPED_TRACE(c.name);
    writable_settings().waitretry = c.waitretry;
    EXPECT_EQ(busy_retry_wait_seconds(c.count), c.seconds);
  }
}

}  // namespace
