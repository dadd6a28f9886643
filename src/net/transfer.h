// The body copy: from a connection to a local file with the progress display
// and the bandwidth limit; the waits between attempts and the download quota.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

struct rbuf;
struct decoder_state;

// ---------------------------------------------------------------------------
// Copying a body

// Bytes moved per read when no rate limit applies.  Large reads keep the copy
// cheap; the file is still flushed after every read.
inline constexpr int COPY_BUFFER_SIZE = 256 * 1024;
// Bytes moved per step when the body goes from a plain socket to the file
// through a pipe (splice): the pipe is asked for this size.
inline constexpr int SPLICE_PIPE_SIZE = 1024 * 1024;
// Bytes of decoded output written per step of a coded body.  Small enough
// to stay in the processor's cache between the decoder and the write: at
// 64 KiB the kernel spent three times as long copying a bomb to the disk.
inline constexpr int DECODE_BUFFER_SIZE = 16 * 1024;
// Bytes per read while `limitrate` is set, so that the limiter paces in small
// steps even at low rates.
inline constexpr int LIMITED_READ_SIZE = 8192;

// How a body copy ended.
enum class copy_result {
  not_read,        // no copy has run yet (a record's value before a body)
  ended,           // the data ended, or there was nothing left to read
  reached_length,  // the copy stopped at the expected length after reading
  read_failed,     // reading failed or timed out
  write_failed,    // writing the local file failed
  not_decoded,     // the body's coding did not decode, or the body ended before its coded stream
};

// A body that is decoded on its way to the file.
struct body_decoding {
  decoder_state *decoder = nullptr;  // the coding's decoder, the caller's
  int64_t written = 0;               // decoded bytes written so far
  bool failed = false;               // the body stopped decoding; the copy ends
};

// True when the copy ended without a failure (ended or reached_length).
inline bool copy_clean_p(copy_result r) {
  return r == copy_result::ended || r == copy_result::reached_length;
}

// Copies the body on FD (through RBUF's SSL connection when it has one; RBUF
// may be nullptr) into OUT, first the bytes RBUF already holds for FD.
// *LEN starts at RESTVAL (bytes present from an earlier attempt) and counts
// every byte written.  EXPECTED is the announced total length (0 or less
// when none).  With USE_EXPECTED (given for a known length, as on a
// kept-alive connection) the copy stops exactly at EXPECTED and never reads
// or writes a byte past it; a negative EXPECTED then reads to the end.
// *ELAPSED (when given) receives the transfer time in ms.  errno is kept
// for both failures.  With DECODING the bytes read (still counted by *LEN)
// go through its decoder and what it makes is written; not_decoded then
// tells a body that does not decode, or that ended (at EXPECTED, or at the
// end of data without one) before its coded stream did.  What was decoded
// before stays written.
copy_result get_contents(int fd, FILE *out, int64_t *len, int64_t restval, int64_t expected,
                         rbuf *rbuf, int use_expected, int64_t *elapsed,
                         body_decoding *decoding = nullptr);
// The same, writing to the descriptor OUT_FD instead of a stream.
copy_result get_contents(int fd, int out_fd, int64_t *len, int64_t restval, int64_t expected,
                         rbuf *rbuf, int use_expected, int64_t *elapsed);
// Reads and drops the next LENGTH bytes of a body on FD (through RB's SSL
// connection when it has one), those RB already holds first; never reads
// past them.  True when all LENGTH bytes arrived; false at an early end of
// stream or a read error (each read waits at most `timeout` seconds).
bool skip_body(int fd, rbuf &rb, int64_t length);

// The bandwidth limiter's account of the current chunk.
struct limit_data {
  int64_t chunk_bytes = 0;  // bytes read since the limiter last slept or reset
  int64_t chunk_time = 0;   // ms of transfer time counted for those bytes
};

// Adds BYTES read in DELTA_MS to LIMIT and returns how many ms to sleep to
// hold RATE bytes/s (0: none now; lags under 200 ms are deferred).
int64_t limit_bandwidth_lag(limit_data &limit, int64_t bytes, int64_t delta_ms, int64_t rate);

// ---------------------------------------------------------------------------
// Pacing between attempts

// Seconds to wait before attempt COUNT (1 for a first attempt) of one URL;
// FIRST says whether this is the first attempt of the whole run.
int64_t retrieval_wait_seconds(int count, bool first);
// Waits as the `wait`, `waitretry` and `randomwait` settings ask; never on
// the first call of the run.  With several jobs, a first attempt (count 1)
// waits only for the previous retrieval from the same host.
void sleep_between_retrievals(int count, const std::string &host);
// Seconds to wait before the try after try COUNT drew a busy server's
// answer without Retry-After: 1, 2, 4... up to `waitretry` (10 when it is
// not set), so that a server that stays busy is not asked in a tight loop.
int64_t busy_retry_wait_seconds(int count);
// In place of sleep_between_retrievals before the next try of a busy
// server (its Retry-After, or busy_retry_wait_seconds): sleeps exactly that
// many seconds.
void sleep_as_asked(int64_t seconds);
// Writes "Giving up." when COUNT equals LIMIT, else "Retrying.".
void printwhat(int count, int limit);

// ---------------------------------------------------------------------------
// Quota

// Adds a transfer's BYTES (negative counts as 0) to the run's `downloaded`.
void downloaded_increase(int64_t bytes);
// 1 when a quota is set and the run total is strictly above it.
int downloaded_exceeds_quota();
