#include "net/transfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <cinttypes>
#include <climits>
#include <ctime>

#include "core/log.h"
#include "core/options.h"
#include "core/process.h"
#include "core/progress.h"
#include "core/run_state.h"
#include "core/stop.h"
#include "core/strings.h"
#include "core/unique_fd.h"
#include "net/connect.h"
#include "net/decompress.h"
#include "net/rbuf.h"
#include "net/ssl.h"

namespace {

// One copy buffer per thread: a thread copies one body at a time, and a
// static array costs no allocation per body.
thread_local char copy_buffer[COPY_BUFFER_SIZE];
thread_local char decode_buffer[DECODE_BUFFER_SIZE];

// What a step of the copy returns besides the bytes it moved (>0) or 0 at
// end of data.
constexpr ssize_t STEP_READ_FAILED = -1;
constexpr ssize_t STEP_WRITE_FAILED = -2;
constexpr ssize_t STEP_NO_SPLICE = -3;  // the socket takes no splice; nothing moved
// Whether the run has started a retrieval yet: the first one never waits.
// Shared by the whole run; kept here because only the pacing reads it and
// every protocol loop paces through sleep_between_retrievals.  Atomic:
// retrievals running at once all pace through it.
std::atomic<bool> first_retrieval = true;
// With several jobs, the waits space the retrievals from one host: for each
// host met, when (steady clock, ms) its next retrieval may start.  Kept
// here for the reason above; pacing_lock guards it.
std::map<std::string, int64_t> next_start_of_host;
std::mutex pacing_lock;

int64_t steady_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The milliseconds a new retrieval from host waits, booking the host's next
// start one wait after this one's.
int64_t book_host_start(const std::string &host) {
  std::lock_guard<std::mutex> hold(pacing_lock);
  int64_t now = steady_ms();
  auto found = next_start_of_host.find(host);
  int64_t start = found == next_start_of_host.end() ? now : std::max(now, found->second);
  next_start_of_host[host] = start + retrieval_wait_seconds(1, false) * 1000;
  return start - now;
}

// The longest wait between the tries of a busy server when `waitretry` is
// not set: long enough to let a passing load pass, short enough that a
// retrieval of twenty tries still ends within a few minutes.
constexpr int64_t DEFAULT_BUSY_WAIT_LIMIT = 10;

// Lags shorter than this are carried over rather than slept, so that the
// limiter does not sleep after every small read.
constexpr int64_t MINIMUM_LIMITER_SLEEP = 200;

// Where a body goes: a stream when `stream` is set, else the descriptor;
// through a decoder first when `decoding` is set.
struct body_sink {
  FILE *stream;
  int fd;
  body_decoding *decoding = nullptr;
};

bool write_all(int fd, const char *data, size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      return false;
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// Decodes a block into the descriptor, one output buffer at a time, so that
// memory stays flat however much the block decodes to.  False on a write
// error; a block that does not decode marks the decoding failed (its bytes
// still arrived and count as read).
bool put_decoded(body_decoding &decoding, int fd, const char *data, size_t size) {
  std::string_view input(data, size);
  for (;;) {
    size_t produced = 0;
    decode_status status = decode_step(*decoding.decoder, input, decode_buffer, sizeof decode_buffer, produced);
    // What decoded before the fault is the document's own: it is kept.
    if (produced > 0 && !write_all(fd, decode_buffer, produced))
      return false;
    decoding.written += static_cast<int64_t>(produced);
    if (status == decode_status::failed) {
      decoding.failed = true;
      return true;
    }
    if (produced < sizeof decode_buffer)
      return true;
  }
}

bool sink_put(const body_sink &sink, const char *data, size_t size) {
  // One write per read, straight to the descriptor: stdio would cut a large
  // block into a buffer-sized write and the rest, and the misaligned writes
  // cost a third of the copy's speed.  What the stream still holds (saved
  // headers, say) goes out first, so the order on disk stays right.
  if (sink.stream && std::fflush(sink.stream) != 0)
    return false;
  int fd = sink.stream ? fileno(sink.stream) : sink.fd;
  if (sink.decoding)
    return put_decoded(*sink.decoding, fd, data, size);
  return write_all(fd, data, size);
}

bool decoding_failed(const body_sink &sink) { return sink.decoding && sink.decoding->failed; }

// Pushes what the stream holds to the file, so that the file on disk is
// complete up to the last read (resumption relies on it).
bool sink_flush(const body_sink &sink) {
  if (!sink.stream)
    return true;
  return std::fflush(sink.stream) == 0 && !std::ferror(sink.stream);
}

// Sleeps MSECS milliseconds, resuming after signals but not past a stop
// request; nothing when 0 or less.
void sleep_ms(int64_t msecs) {
  if (msecs > 0)
    stop_aware_sleep(msecs);
}

ssize_t read_body(int fd, rbuf *rb, char *buf, size_t size) {
  if (rb && rb->ssl)
    return ssl_iread(rb->ssl, buf, size);
  return iread(fd, buf, size);
}

// How many bytes the next step may take: all of CAPACITY, or no more than
// what is missing up to EXPECTED when the copy must stop there.
size_t allowance(bool stop_at_expected, int64_t expected, int64_t len, size_t capacity) {
  if (!stop_at_expected)
    return capacity;
  int64_t missing = expected - len;
  return missing <= 0 ? 0 : static_cast<size_t>(std::min<int64_t>(missing, static_cast<int64_t>(capacity)));
}

// Writes out the bytes the read buffer already took from FD after the head.
// Returns false on a write error.
bool copy_buffered(const body_sink &sink, rbuf &rb, bool stop_at_expected, int64_t expected, int64_t *len,
                   progress_display *progress) {
  int64_t buffered = 0;
  for (;;) {
    size_t want = allowance(stop_at_expected, expected, *len, sizeof copy_buffer);
    size_t got = want ? rbuf_flush(rb, copy_buffer, want) : 0;
    if (got == 0)
      break;
    if (!sink_put(sink, copy_buffer, got))
      return false;
    *len += static_cast<int64_t>(got);
    buffered += static_cast<int64_t>(got);
    if (decoding_failed(sink))
      break;
  }
  if (buffered > 0 && !sink_flush(sink))
    return false;
  if (progress)
    progress_update(*progress, buffered, 0);
  return true;
}

// A pipe through which the body goes from the socket to the file without
// passing through our memory: the kernel hands the socket's pages to the
// pipe and copies them once into the file, where reading and writing copy
// twice.  Only for plain sockets without a rate limit.
struct splice_path {
  unique_fd read_end;
  unique_fd write_end;
  bool to_output = true;  // the output takes splice; else the pipe is drained by hand
};

// The pipe for this copy, or none when splicing does not apply.
std::optional<splice_path> open_splice_path(const body_sink &sink, const rbuf *rb) {
  if ((rb && rb->ssl) || opt.limitrate > 0 || sink.decoding ||
      (sink.stream && std::fflush(sink.stream) != 0))
    return std::nullopt;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    return std::nullopt;
  splice_path path{unique_fd(fds[0]), unique_fd(fds[1])};
  // A larger pipe moves more per call; the system may grant less.
  fcntl(fds[1], F_SETPIPE_SZ, SPLICE_PIPE_SIZE);
  return path;
}

// Waits for the socket under the `timeout` setting; false with errno when
// the wait failed or ran out.
bool wait_readable(int fd) {
  // Without a time-out the wait still watches for a stop request.
  if (opt.timeout <= 0 && stop_wake_fd() < 0)
    return true;
  int ready;
  do
    ready = select_fd(fd, opt.timeout > 0 ? opt.timeout : -1, 0);
  while (ready < 0 && errno == EINTR && !stop_requested_p());
  if (ready == 0)
    errno = ETIMEDOUT;
  return ready > 0;
}

// Empties `count` bytes of the pipe into out_fd.  False on a write error.
bool drain_pipe(splice_path &path, int out_fd, size_t count) {
  while (count > 0) {
    ssize_t put = -1;
    if (path.to_output) {
      put = splice(path.read_end.get(), nullptr, out_fd, nullptr, count, SPLICE_F_MOVE);
      if (put < 0 && errno == EINTR && !stop_requested_p())
        continue;
      // Some outputs (terminals, files opened for appending on older
      // systems) take no splice: copy what is left by hand from now on.
      if (put < 0 && errno == EINVAL)
        path.to_output = false;
    }
    if (!path.to_output) {
      ssize_t got = read(path.read_end.get(), copy_buffer, std::min(count, sizeof copy_buffer));
      if (got < 0 && errno == EINTR && !stop_requested_p())
        continue;
      put = got > 0 && write_all(out_fd, copy_buffer, static_cast<size_t>(got)) ? got : -1;
    }
    if (put <= 0)
      return false;
    count -= static_cast<size_t>(put);
  }
  return true;
}

// One step through the pipe: the bytes moved (>0), 0 at end of data or a
// STEP_ failure (on STEP_NO_SPLICE read and write instead).
ssize_t splice_step(int fd, splice_path &path, int out_fd, size_t want) {
  if (!wait_readable(fd))
    return STEP_READ_FAILED;
  ssize_t got;
  do
    got = splice(fd, nullptr, path.write_end.get(), nullptr, want, SPLICE_F_MOVE);
  while (got < 0 && errno == EINTR && !stop_requested_p());
  if (got < 0 && (errno == EINVAL || errno == ENOSYS))
    return STEP_NO_SPLICE;
  if (got <= 0)
    return got < 0 ? STEP_READ_FAILED : 0;
  return drain_pipe(path, out_fd, static_cast<size_t>(got)) ? got : STEP_WRITE_FAILED;
}

// One step of the copy: the bytes moved (>0), 0 at end of data,
// STEP_READ_FAILED or STEP_WRITE_FAILED.
ssize_t copy_step(int fd, rbuf *rb, const body_sink &sink, std::optional<splice_path> &path, size_t want) {
  if (path) {
    ssize_t moved = splice_step(fd, *path, sink.stream ? fileno(sink.stream) : sink.fd, want);
    if (moved != STEP_NO_SPLICE)
      return moved;
    path.reset();
  }
  ssize_t got = read_body(fd, rb, copy_buffer, std::min(want, sizeof copy_buffer));
  if (got <= 0)
    return got < 0 ? STEP_READ_FAILED : 0;
  if (!sink_put(sink, copy_buffer, static_cast<size_t>(got)) || !sink_flush(sink))
    return STEP_WRITE_FAILED;
  return got;
}

copy_result step_failure(ssize_t got) {
  if (got == STEP_WRITE_FAILED)
    return copy_result::write_failed;
  return got < 0 ? copy_result::read_failed : copy_result::ended;
}

// Reads FD until its end, a failure or the allowance runs out; *NOW receives
// the transfer time in ms.
copy_result copy_from_socket(int fd, const body_sink &sink, rbuf *rb, bool stop_at_expected, int64_t expected,
                             int64_t *len, progress_display *progress, int64_t *now) {
  limit_data limit;
  wtimer timer = wtimer_new();
  int64_t previous = 0;
  // A rest that one read of the buffer takes is not worth a pipe: making,
  // sizing and closing it costs more system time than the copy it saves.
  bool small_rest = stop_at_expected && expected - *len <= int64_t(sizeof copy_buffer);
  std::optional<splice_path> path = small_rest ? std::nullopt : open_splice_path(sink, rb);
  // Small reads under a rate limit keep its pacing as fine as it ever was.
  size_t block = opt.limitrate > 0 ? LIMITED_READ_SIZE : path ? SPLICE_PIPE_SIZE : sizeof copy_buffer;
  copy_result result = copy_result::ended;
  size_t want;
  while (!decoding_failed(sink) && (want = allowance(stop_at_expected, expected, *len, block)) > 0) {
    // Data that keeps coming never waits, so the stop request is looked at
    // here too; what was written so far stays a prefix of the document.
    if (stop_requested_p()) {
      errno = EINTR;
      return copy_result::read_failed;
    }
    ssize_t got = copy_step(fd, rb, sink, path, want);
    if (got <= 0)
      return step_failure(got);
    result = copy_result::reached_length;
    *now = wtimer_elapsed(timer);
    if (opt.limitrate > 0) {
      sleep_ms(limit_bandwidth_lag(limit, got, *now - previous, opt.limitrate));
      *now = wtimer_elapsed(timer);
      previous = *now;
    }
    if (progress)
      progress_update(*progress, got, *now);
    *len += got;
  }
  return result;
}

// A body that ended before its announced length was cut on the way: that,
// not its coding, is what the caller reports.
bool cut_short(int64_t expected, int64_t len) { return expected > 0 && len < expected; }

// The verdict on a decoded body once the copy itself ended cleanly.  A body
// of no bytes at all is an empty document whatever its label: there is no
// coded stream to be incomplete.
copy_result decoding_verdict(const body_sink &sink, copy_result result, int64_t expected, int64_t len,
                             int64_t restval) {
  if (!sink.decoding || !copy_clean_p(result))
    return result;
  const body_decoding &decoding = *sink.decoding;
  if (!decoding.failed && len == restval)
    return result;
  if (decoding.failed || (!decoder_finished(*decoding.decoder) && !cut_short(expected, len)))
    return copy_result::not_decoded;
  return result;
}

copy_result copy_body(int fd, const body_sink &sink, int64_t *len, int64_t restval, int64_t expected, rbuf *rb,
                      int use_expected, int64_t *elapsed) {
  bool stop_at_expected = use_expected && expected >= 0;
  std::unique_ptr<progress_display> progress;
  *len = restval;
  if (opt.verbose > 0 || opt.show_progress)
    progress = progress_create(restval, expected);

  int64_t now = 0;
  copy_result result = copy_result::write_failed;
  if (!rb || rb->fd != fd || copy_buffered(sink, *rb, stop_at_expected, expected, len, progress.get()))
    result = copy_from_socket(fd, sink, rb, stop_at_expected, expected, len, progress.get(), &now);
  result = decoding_verdict(sink, result, expected, *len, restval);

  int saved_errno = errno;
  if (progress)
    progress_finish(std::move(progress), now);
  if (elapsed)
    *elapsed = now;
  errno = saved_errno;
  return result;
}

}  // namespace

copy_result get_contents(int fd, FILE *out, int64_t *len, int64_t restval, int64_t expected, rbuf *rb,
                         int use_expected, int64_t *elapsed, body_decoding *decoding) {
  return copy_body(fd, body_sink{out, -1, decoding}, len, restval, expected, rb, use_expected, elapsed);
}

copy_result get_contents(int fd, int out_fd, int64_t *len, int64_t restval, int64_t expected, rbuf *rb,
                         int use_expected, int64_t *elapsed) {
  return copy_body(fd, body_sink{nullptr, out_fd}, len, restval, expected, rb, use_expected, elapsed);
}

bool skip_body(int fd, rbuf &rb, int64_t length) {
  char scratch[RBUF_SIZE];
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(sizeof scratch)));
    size_t got = rbuf_flush(rb, nullptr, want);
    if (got == 0) {
      ssize_t n = read_body(fd, &rb, scratch, want);
      if (n <= 0)
        return false;
      got = static_cast<size_t>(n);
    }
    length -= static_cast<int64_t>(got);
  }
  return true;
}

int64_t limit_bandwidth_lag(limit_data &data, int64_t bytes, int64_t delta_ms, int64_t rate) {
  if (rate <= 0)
    return 0;
  data.chunk_bytes += std::max<int64_t>(bytes, 0);
  data.chunk_time += std::max<int64_t>(delta_ms, 0);
  // Kept in fractions of a millisecond: at several MiB/s one read is worth
  // less than a millisecond, and rounding each down to 0 would let every
  // read through unpaced.
  double expected_ms = std::min(static_cast<double>(data.chunk_bytes) * 1000.0 / static_cast<double>(rate), 1e15);
  double lag = expected_ms - static_cast<double>(data.chunk_time);
  if (lag <= 0) {
    data = limit_data{};
    return 0;
  }
  int64_t sleep = static_cast<int64_t>(lag);
  if (lag < MINIMUM_LIMITER_SLEEP) {
    DEBUGP(("deferring a %" PRId64 " ms sleep (%" PRId64 "/%" PRId64 ") until later.\n", sleep, data.chunk_bytes,
            data.chunk_time));
    return 0;
  }
  DEBUGP(("sleeping %" PRId64 " ms\n", sleep));
  data = limit_data{};
  return sleep;
}

int64_t retrieval_wait_seconds(int count, bool first) {
  if (first)
    return 0;
  if (opt.waitretry > 0 && count > 1)
    return std::min(count - 1, opt.waitretry);
  if (opt.wait <= 0)
    return 0;
  if (!opt.randomwait || count > 1)
    return opt.wait;
  int norm = std::min(opt.wait, (INT_MAX - 1) / 2);
  int pick = random_number(2 * norm + 1);
  DEBUGP(("sleep_between_retrievals: norm=%ld,fuzz=%ld,sleep=%d\n", static_cast<long>(norm),
          static_cast<long>(pick - norm), pick));
  return pick;
}

int64_t busy_retry_wait_seconds(int count) {
  int64_t limit = opt.waitretry > 0 ? opt.waitretry : DEFAULT_BUSY_WAIT_LIMIT;
  if (count < 1)
    return std::min<int64_t>(1, limit);
  // Past 2^30 the limit has long been reached.
  int64_t doubled = int64_t(1) << std::min(count - 1, 30);
  return std::min(doubled, limit);
}

void sleep_between_retrievals(int count, const std::string &host) {
  if (opt.jobs > 1 && count == 1) {
    first_retrieval = false;
    sleep_ms(book_host_start(host));
    return;
  }
  int64_t seconds = retrieval_wait_seconds(count, first_retrieval);
  first_retrieval = false;
  sleep_ms(seconds * 1000);
}

void sleep_as_asked(int64_t seconds) {
  first_retrieval = false;
  sleep_ms(seconds * 1000);
}

void printwhat(int count, int limit_count) {
  logputs(LOG_VERBOSE, count == limit_count ? "Giving up.\n\n" : "Retrying.\n\n");
}

void downloaded_increase(int64_t bytes) {
  std::lock_guard<std::mutex> hold(current_run_lock);
  if (current_run.downloaded_overflow || bytes <= 0)
    return;
  uint64_t sum = current_run.downloaded + static_cast<uint64_t>(bytes);
  if (sum < current_run.downloaded) {
    current_run.downloaded_overflow = true;
    current_run.downloaded = UINT64_MAX;
    return;
  }
  current_run.downloaded = sum;
}

int downloaded_exceeds_quota() {
  std::lock_guard<std::mutex> hold(current_run_lock);
  if (opt.quota <= 0 || current_run.downloaded_overflow)
    return 0;
  return current_run.downloaded > static_cast<uint64_t>(opt.quota) ? 1 : 0;
}
