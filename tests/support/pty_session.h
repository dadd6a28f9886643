// Pseudo-terminals for tests of behaviour that only happens on a terminal.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct pty_run_result {
  int status = -1;     // the body's return value; 128 + signal when killed; -1 when it could not run
  std::string output;  // every byte the child wrote to the terminal, unchanged
};

// Runs BODY in a forked child whose standard error is the slave side of a
// fresh raw pseudo-terminal, collecting what reaches the master side until
// the child exits (killed after TIMEOUT_MS).
pty_run_result run_on_pty(const std::function<int()> &body, int timeout_ms = 10000);

// What a terminal of COLUMNS columns shows after OUTPUT, with unlimited rows:
// carriage return, newline (down and back to the first column, as a terminal
// that translates output does), ESC [ n A
// (up), ESC [ K (clear to the end of the row) and ESC [ J (also every row
// below).  UTF-8 characters take one column each.
struct terminal_screen {
  std::vector<std::string> rows;  // trailing blanks removed
  bool wrapped = false;           // a character went past the last column
  bool unknown_escape = false;    // an escape sequence other than those above
};
terminal_screen render_terminal(const std::string &output, size_t columns);
