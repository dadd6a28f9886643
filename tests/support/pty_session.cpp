/*
 * Runs a callable in a forked child whose standard error is the slave side of a raw
 * pseudo-terminal, and collects every byte that reaches the master side until the child closes it
 * or time runs out. Then it reaps the child and reports its status. render_terminal replays such
 * bytes onto a grid of rows. It handles carriage return, newline, three CSI sequences and wrapping
 * at a given width, so a test can compare what a user would see.
 */
#include "pty_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

// Follows the shell convention: a plain exit gives its code, and a kill by signal gives 128 plus
// the signal, so SIGKILL (9) gives 137; any other state gives -1.
int exit_status(int wstatus) {
  if (WIFEXITED(wstatus))
    return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus))
    return 128 + WTERMSIG(wstatus);
  return -1;
}

// Reads the master side until every slave descriptor is closed or time runs out.
bool drain(int master, std::string &output, int timeout_ms) {
  // The deadline is fixed once, so the whole drain is bounded however many reads it takes.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0)
      return false;
    pollfd pfd{master, POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR)
      continue;
    // A timeout (0) or poll error ends with false, which makes the caller kill the child.
    if (ready <= 0)
      return false;
    char buf[4096];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    // Linux reports EIO on the master once the last slave descriptor closes.
    if (n <= 0)
      return true;
    output.append(buf, static_cast<size_t>(n));
  }
}

// A raw pseudo-terminal pair.
bool open_raw_pty(int &master, int &slave) {
  // O_NOCTTY keeps the test process from taking the terminal as its controlling terminal.
  master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0)
    return false;
  const char *name = nullptr;
  if (::grantpt(master) == 0 && ::unlockpt(master) == 0)
    name = ::ptsname(master);
  slave = name ? ::open(name, O_RDWR | O_NOCTTY) : -1;
  termios raw{};
  if (slave < 0 || ::tcgetattr(slave, &raw) != 0) {
    ::close(master);
    if (slave >= 0)
      ::close(slave);
    return false;
  }
  // Raw mode turns off output translation, so the master receives exactly the bytes written; a
  // "\n" arrives without an added "\r".
  cfmakeraw(&raw);
  ::tcsetattr(slave, TCSANOW, &raw);
  return true;
}

}  // namespace

pty_run_result run_on_pty(const std::function<int()> &body, int timeout_ms) {
  pty_run_result result;
  int master = -1, slave = -1;
  if (!open_raw_pty(master, slave))
    return result;
  // Flushes pending stdio buffers so the child does not write them a second time.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(master);
    ::close(slave);
    return result;
  }
  if (pid == 0) {
    ::close(master);
    ::dup2(slave, STDERR_FILENO);
    ::close(slave);
    // The child flushes because _exit skips the flushing that exit would do.
    int status = body();
    std::fflush(nullptr);
    ::_exit(status);
  }
  ::close(slave);
  // Relies on the parent's slave copy being closed just above; otherwise EIO would never arrive.
  // After a kill, the status becomes 137.
  if (!drain(master, result.output, timeout_ms))
    ::kill(pid, SIGKILL);
  ::close(master);
  int wstatus = 0;
  if (::waitpid(pid, &wstatus, 0) == pid)
    result.status = exit_status(wstatus);
  return result;
}

namespace {

// A row as characters (each a UTF-8 sequence) so that columns can be overwritten.
using screen_row = std::vector<std::string>;

// Reads ESC [ n LETTER at AT (just after the ESC); the number defaults to 1.
bool read_csi(const std::string &output, size_t &at, size_t &count, char &letter) {
  // Takes only ESC [ digits letter. A ';' or other parameter byte becomes the letter and so counts
  // as unknown. Example: "[3A" gives count 3 and letter 'A'; "[K" gives count 1.
  if (at >= output.size() || output[at] != '[')
    return false;
  size_t i = at + 1, n = 0;
  bool digits = false;
  for (; i < output.size() && std::isdigit(static_cast<unsigned char>(output[i])) && n < 100000; ++i, digits = true)
    n = n * 10 + static_cast<size_t>(output[i] - '0');
  // A sequence cut off at the end of output fails and leaves AT just after the ESC.
  if (i >= output.size())
    return false;
  letter = output[i];
  count = digits ? n : 1;
  at = i + 1;
  return true;
}

}  // namespace

terminal_screen render_terminal(const std::string &output, size_t columns) {
  terminal_screen screen;
  std::vector<screen_row> rows(1);
  size_t row = 0, column = 0;
  for (size_t at = 0; at < output.size();) {
    unsigned char c = static_cast<unsigned char>(output[at]);
    if (c == '\r' || c == '\n') {
      column = 0;
      if (c == '\n' && ++row == rows.size())
        rows.emplace_back();
      ++at;
      continue;
    }
    if (c == 0x1B) {
      size_t count = 0;
      char letter = 0;
      ++at;
      // On failure, AT is still just after the ESC, so the following bytes are drawn as ordinary
      // characters.
      if (!read_csi(output, at, count, letter) || (letter != 'A' && letter != 'K' && letter != 'J')) {
        screen.unknown_escape = true;
        continue;
      }
      // Moving up stops at row 0. In every case the row the cursor is now on is then cut at the
      // cursor column.
      if (letter == 'A')
        row = count > row ? 0 : row - count;
      if (rows[row].size() > column)
        rows[row].resize(column);
      if (letter == 'J')
        rows.resize(row + 1);
      continue;
    }
    // Continuation bytes (10xxxxxx) join their lead byte, so a two-byte "é" fills one cell.
    size_t length = 1;
    while (at + length < output.size() && (static_cast<unsigned char>(output[at + length]) & 0xC0) == 0x80)
      ++length;
    // Wrapping happens only when the next character arrives. With 3 columns, "abc" stays on one
    // row, while "abcd" gives rows "abc" and "d" and sets wrapped.
    if (column >= columns) {
      screen.wrapped = true;
      column = 0;
      if (++row == rows.size())
        rows.emplace_back();
    }
    // Cells skipped over, for example after moving up into a shorter row, are filled with spaces.
    if (rows[row].size() <= column)
      rows[row].resize(column + 1, " ");
    rows[row][column++] = output.substr(at, length);
    at += length;
  }
  for (const screen_row &cells : rows) {
    std::string text;
    for (const std::string &cell : cells)
      text += cell;
    // For a row of only spaces, find_last_not_of gives npos, and npos + 1 is 0, so the whole row
    // is erased.
    text.erase(text.find_last_not_of(' ') + 1);
    screen.rows.push_back(text);
  }
  return screen;
}
