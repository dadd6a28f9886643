#include "core/progress.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/options.h"
#include "core/process.h"
#include "core/strings.h"

namespace {

std::unique_ptr<progress_display> dot_create(int64_t initial, int64_t total);
void dot_update(progress_display &display, int64_t bytes, int64_t elapsed);
void dot_finish(progress_display &display, int64_t elapsed);
void dot_set_params(const char *params, options *settings);
std::unique_ptr<progress_display> bar_create(int64_t initial, int64_t total);
void bar_update(progress_display &display, int64_t bytes, int64_t elapsed);
void bar_finish(progress_display &display, int64_t elapsed);
void bar_set_params(const char *params, options *settings);
std::unique_ptr<progress_display> summary_create(int64_t initial, int64_t total);
void summary_update(progress_display &display, int64_t bytes, int64_t elapsed);
void summary_finish(progress_display &display, int64_t elapsed);

const progress_implementation implementations[] = {
    {"dot", dot_create, dot_update, dot_finish, dot_set_params},
    {"bar", bar_create, bar_update, bar_finish, bar_set_params},
};
// In place of the bar while several retrievals run at once: one line on the
// terminal for all of them.  Not a choice of the user's: the bar becomes it.
const progress_implementation summary_implementation = {"summary", summary_create, summary_update, summary_finish,
                                                        nullptr};

// The display's state is the terminal's: one per process, whatever
// retrieval draws on it.  The signal handlers (redirection, window size)
// write the flags, which is why they cannot be passed; they and the width
// are lock-free atomics, safe in a handler and between retrievals running
// at once.  choice_lock guards the choice among retrievals running at once.
const progress_implementation *current_impl = nullptr;
int current_impl_locked = 0;
std::atomic<int> output_redirected = 0;
std::atomic<int> window_changed = 0;
std::atomic<int> screen_width = 80;
std::atomic<int> screen_rows = 24;
std::mutex choice_lock;
static_assert(std::atomic<int>::is_always_lock_free);

// A retrieval in progress as its line shows it.
struct job_progress {
  std::string name;      // the local file, as the retrieval named it
  int64_t initial = 0;   // bytes present before this transfer
  int64_t total = 0;     // announced length; 0 or less when none
  int64_t received = 0;  // bytes received in this transfer
  int64_t start_ms = 0;  // steady clock when it began
};

// What the summary counts: the retrievals of the run that showed
// progress, under summary_lock (they update it from their workers).
struct summary_counts {
  int active = 0;                 // transfers in progress
  int done = 0;                   // transfers finished
  int64_t bytes = 0;              // bytes received by all of them
  int64_t start_ms = -1;          // steady clock at the first transfer
  int64_t last_draw_ms = INT64_MIN / 2;
  int64_t next_id = 0;            // the id of the next transfer
  std::map<int64_t, job_progress> running;  // by id: in the order they began
};
summary_counts summary;
std::mutex summary_lock;

// The name the calling thread's next display shows: each worker runs one
// retrieval at a time, and the retrieval names its file before the body.
thread_local std::string display_name;

// Narrower terminals are taken for a failed query: below this the
// percentage and the size no longer fit.
constexpr int MINIMUM_SCREEN_WIDTH = 20;
// The bar is kept at least this long by giving up the time left, then the
// speed; only then does it shrink.
constexpr int PREFERRED_BAR_LENGTH = 10;
// A shorter bar has no room for the "<=>" to move: none is drawn.
constexpr int SHORTEST_BAR = 5;
// A name on a retrieval's line keeps at least this many columns by giving
// up the time left, then the speed.
constexpr size_t SHORTEST_NAME = 12;
// The bar is redrawn at most this often, in ms.
constexpr int64_t BAR_REDRAW_INTERVAL = 200;

void choose_implementation(const char *text, options *settings);

// Verbose runs show the displays; --show-progress shows them in any verbosity.
log_options display_level() { return opt.show_progress ? LOG_ALWAYS : LOG_VERBOSE; }

// Asks the terminal for its size; a width below MINIMUM_SCREEN_WIDTH
// changes nothing.
void read_window_size() {
  int width = determine_screen_width();
  if (width < MINIMUM_SCREEN_WIDTH)
    return;
  screen_width = width;
  int rows = determine_screen_height();
  if (rows > 1)
    screen_rows = rows;
}

// Adopts the terminal's size when a SIGWINCH came since the last look.
void follow_window_size() {
  if (window_changed.exchange(0))
    read_window_size();
}

const progress_implementation *find_implementation(const char *spec) {
  size_t name_length = std::strcspn(spec, ":");
  for (const progress_implementation &impl : implementations)
    if (std::strncmp(impl.name, spec, name_length) == 0)
      return &impl;
  return nullptr;
}

// snprintf onto the end of TEXT; never writes past what it reserves.
void append_format(std::string &text, const char *fmt, ...) TUVO_PRINTF(2, 3);
void append_format(std::string &text, const char *fmt, ...) {
  char piece[128];
  va_list args;
  va_start(args, fmt);
  int needed = std::vsnprintf(piece, sizeof piece, fmt, args);
  va_end(args);
  if (needed <= 0)
    return;
  text.append(piece, std::min<size_t>(static_cast<size_t>(needed), sizeof piece - 1));
}

// 100 * PART / TOTAL truncated, kept within what an int64_t can hold.
int64_t percent_of(double part, int64_t total) {
  double percent = 100.0 * part / static_cast<double>(total);
  return static_cast<int64_t>(std::clamp(percent, 0.0, 1e15));
}

// ---- Dots -------------------------------------------------------------------

struct dot_style {
  const char *name;
  int64_t dot_bytes;
  int dot_spacing;
  int dots_in_line;
};

const dot_style dot_styles[] = {
    {"default", 1024, 10, 50},
    {"binary", 8192, 16, 48},
    {"mega", 65536, 8, 48},
    {"giga", 1048576, 8, 32},
};

// The style the `dotstyle` setting named when the display turned into dots
// during the run (after a redirection); none while the settings' geometry
// holds.  Process-wide like the display itself: one terminal, one style.
const dot_style *runtime_dot_style = nullptr;

dot_display &dots_of(progress_display &display) { return std::get<dot_display>(display.state); }

// The style in force, with the default one standing in for settings that
// would divide by zero or overflow a row's byte count.
void adopt_dot_style(dot_display &dp) {
  int64_t bytes = opt.dotbytes, spacing = opt.dotspacing, in_line = opt.dots_in_line;
  if (runtime_dot_style) {
    bytes = runtime_dot_style->dot_bytes;
    spacing = runtime_dot_style->dot_spacing;
    in_line = runtime_dot_style->dots_in_line;
  }
  if (bytes <= 0 || spacing <= 0 || in_line <= 0 || bytes > INT64_MAX / in_line) {
    bytes = dot_styles[0].dot_bytes;
    spacing = dot_styles[0].dot_spacing;
    in_line = dot_styles[0].dots_in_line;
  }
  dp.dot_bytes = bytes;
  dp.dot_spacing = spacing;
  dp.dots_in_line = in_line;
}

void print_row_header(int64_t kilobytes) {
  logprintf(display_level(), "\n%5" PRId64 "K", kilobytes);
}

// Bytes of the current row that this transfer received.
int64_t row_bytes_received(const dot_display &dp, int64_t row_bytes_in_row) {
  int64_t row_bytes = dp.dot_bytes * dp.dots_in_line;
  if (dp.rows_done == dp.initial / row_bytes)
    row_bytes_in_row -= dp.initial % row_bytes;
  return row_bytes_in_row;
}

std::unique_ptr<progress_display> dot_create(int64_t initial, int64_t total) {
  auto display = std::make_unique<progress_display>(progress_display{&implementations[0], dot_display{}});
  dot_display &dp = dots_of(*display);
  adopt_dot_style(dp);
  dp.initial = std::max<int64_t>(initial, 0);
  dp.total = total;
  if (dp.initial == 0)
    return display;
  int64_t row_bytes = dp.dot_bytes * dp.dots_in_line;
  int64_t remainder = dp.initial % row_bytes;
  int64_t skipped = dp.initial - remainder;
  if (skipped > 0) {
    int skipped_k_len = std::max(numdigit(skipped / 1024), 5);
    logprintf(display_level(), "\n%*s[ skipping %" PRId64 "K ]", 2 + skipped_k_len, "", skipped / 1024);
  }
  print_row_header(skipped / 1024);
  for (; remainder >= dp.dot_bytes; remainder -= dp.dot_bytes) {
    if (dp.dots % dp.dot_spacing == 0)
      logputs(display_level(), " ");
    logputs(display_level(), ",");
    ++dp.dots;
  }
  dp.pending = remainder;
  dp.rows_done = skipped / row_bytes;
  return display;
}

void dot_update(progress_display &display, int64_t bytes, int64_t elapsed) {
  dot_display &dp = dots_of(display);
  int64_t row_bytes = dp.dot_bytes * dp.dots_in_line;
  log_set_flush(0);
  dp.pending += std::max<int64_t>(bytes, 0);
  for (; dp.pending >= dp.dot_bytes; dp.pending -= dp.dot_bytes) {
    if (dp.dots == 0)
      print_row_header(dp.rows_done * row_bytes / 1024);
    if (dp.dots % dp.dot_spacing == 0)
      logputs(display_level(), " ");
    logputs(display_level(), ".");
    if (++dp.dots < dp.dots_in_line)
      continue;
    int64_t received = row_bytes_received(dp, row_bytes);
    ++dp.rows_done;
    dp.dots = 0;
    if (dp.total > 0)
      logprintf(display_level(), "%3" PRId64 "%%",
                percent_of(static_cast<double>(dp.rows_done) * static_cast<double>(row_bytes), dp.total));
    logprintf(display_level(), " %s", retr_rate(received, elapsed - dp.last_row_time, 1).c_str());
    dp.last_row_time = elapsed;
  }
  log_set_flush(1);
}

void dot_finish(progress_display &display, int64_t elapsed) {
  dot_display &dp = dots_of(display);
  int64_t row_bytes = dp.dot_bytes * dp.dots_in_line;
  log_set_flush(0);
  if (dp.dots == 0)
    print_row_header(dp.rows_done * row_bytes / 1024);
  for (int64_t i = dp.dots; i < dp.dots_in_line; i++) {
    if (i % dp.dot_spacing == 0)
      logputs(display_level(), " ");
    logputs(display_level(), " ");
  }
  int64_t in_row = dp.dots * dp.dot_bytes + dp.pending;
  if (dp.total > 0)
    logprintf(display_level(), "%3" PRId64 "%%",
              percent_of(static_cast<double>(dp.rows_done) * static_cast<double>(row_bytes) +
                             static_cast<double>(in_row),
                         dp.total));
  logprintf(display_level(), " %s", retr_rate(row_bytes_received(dp, in_row), elapsed - dp.last_row_time, 1).c_str());
  logputs(display_level(), "\n\n");
  log_set_flush(1);
}

// At start-up (settings given) the style's geometry becomes the settings';
// later it holds for the rest of the run beside them.
void dot_set_params(const char *params, options *settings) {
  if (!params || !*params)
    params = opt.dotstyle ? opt.dotstyle->c_str() : nullptr;
  if (!params)
    return;
  for (const dot_style &style : dot_styles) {
    if (strcasecmp(params, style.name) != 0)
      continue;
    if (!settings) {
      runtime_dot_style = &style;
      return;
    }
    settings->dotbytes = style.dot_bytes;
    settings->dotspacing = style.dot_spacing;
    settings->dots_in_line = style.dots_in_line;
    return;
  }
  std::fprintf(stderr, "Invalid dot style specification `%s'; leaving unchanged.\n", params);
}

// ---- Summary ----------------------------------------------------------------

const char *const short_units[] = {"B/s", "K/s", "M/s", "G/s"};

int64_t steady_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// RECEIVED bytes over ELAPSED ms in 11 columns, "   --.--K/s" before any.
std::string short_speed(int64_t received, int64_t elapsed) {
  if (elapsed <= 0 || received <= 0)
    return "   --.--K/s";
  int units = 0;
  double rate = calc_rate(received, elapsed, &units);
  std::string text;
  append_format(text, " %7.2f%s", rate, short_units[units]);
  return text;
}

// SECONDS as "mm:ss" or "h:mm:ss"; "--:--" past 99 hours.
std::string time_left(int64_t seconds) {
  int64_t hours = seconds / 3600, minutes = seconds / 60 % 60;
  std::string text;
  if (hours > 99)
    text = "--:--";
  else if (hours > 0)
    append_format(text, "%d:%02d:%02d", static_cast<int>(hours), static_cast<int>(minutes),
                  static_cast<int>(seconds % 60));
  else
    append_format(text, "%02d:%02d", static_cast<int>(minutes), static_cast<int>(seconds % 60));
  return text;
}

// Seconds until SIZE reaches TOTAL at the pace of RECEIVED bytes in ELAPSED ms.
int64_t seconds_left(int64_t elapsed, int64_t total, int64_t size, int64_t received) {
  double left = static_cast<double>(std::max<int64_t>(elapsed, 0)) / 1000.0 *
                static_cast<double>(std::max<int64_t>(total - size, 0)) / static_cast<double>(received);
  return static_cast<int64_t>(std::min(left, 1e12));
}

// The bytes of one character of a name starting at AT (at least 1), and
// whether a terminal shows it as it is: control characters, C1 ones
// included, and broken sequences (a hostile server's escape sequences) are not.
size_t name_character(const std::string &name, size_t at, bool &printable) {
  unsigned char lead = static_cast<unsigned char>(name[at]);
  printable = false;
  if (lead < 0x80) {
    printable = lead >= 0x20 && lead != 0x7F;
    return 1;
  }
  size_t length = lead >= 0xF8 ? 0 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length == 0 || at + length > name.size())
    return 1;
  for (size_t i = 1; i < length; ++i)
    if ((static_cast<unsigned char>(name[at + i]) & 0xC0) != 0x80)
      return 1;
  printable = !(lead == 0xC2 && static_cast<unsigned char>(name[at + 1]) < 0xA0);
  return length;
}

// NAME in at most COLUMNS characters, each shown as it is or as '?'; a
// longer name keeps its start and its end around "...".
std::string fit_name(const std::string &name, size_t columns) {
  std::vector<std::string> characters;
  for (size_t at = 0; at < name.size();) {
    bool printable = false;
    size_t length = name_character(name, at, printable);
    characters.push_back(printable ? name.substr(at, length) : "?");
    at += length;
  }
  size_t head = characters.size(), tail = 0;
  if (characters.size() > columns) {
    size_t kept = columns > 3 ? columns - 3 : 0;
    head = (kept + 1) / 2;
    tail = kept / 2;
  }
  std::string fitted;
  for (size_t i = 0; i < head; ++i)
    fitted += characters[i];
  if (head + tail < characters.size())
    fitted += std::string("...").substr(0, std::min<size_t>(columns, 3));
  for (size_t i = characters.size() - tail; i < characters.size(); ++i)
    fitted += characters[i];
  size_t shown = std::min(characters.size(), columns);
  fitted.append(columns - shown, ' ');
  return fitted;
}

// A retrieval's row, WIDTH columns: its name, then the per cent (the bytes
// when no length was announced), the speed and the time left; a narrow
// terminal gives up the time left, then the speed, before the name
// shrinks below SHORTEST_NAME.
std::string job_line(const job_progress &job, int64_t now, size_t width) {
  int64_t size = job.initial + job.received, elapsed = now - job.start_ms;
  std::string amount;
  if (job.total > 0)
    append_format(amount, " %3d%%", static_cast<int>(std::min<int64_t>(percent_of(static_cast<double>(size), job.total), 100)));
  else
    amount = " " + legible(size);
  std::string with_speed = amount + short_speed(job.received, elapsed);
  std::string full = with_speed;
  if (job.total > 0)
    full += " ETA " + (job.received > 0 && elapsed > 0 ? time_left(seconds_left(elapsed, job.total, size, job.received)) : "--:--");
  for (const std::string *tail : {&full, &with_speed, &amount}) {
    if (tail->size() + SHORTEST_NAME > width && tail != &amount)
      continue;
    if (tail->size() >= width)
      return tail->substr(tail->size() - width);
    return fit_name(job.name, width - tail->size()) + *tail;
  }
  return amount;
}

// Draws the totals, with a row per retrieval below them on a terminal, at
// most every BAR_REDRAW_INTERVAL unless forced; summary_lock held.
void draw_summary(bool force) {
  int64_t now = steady_now_ms();
  if (!force && now - summary.last_draw_ms < BAR_REDRAW_INTERVAL)
    return;
  summary.last_draw_ms = now;
  std::string line;
  append_format(line, "%d done, %d in progress, %s bytes", summary.done, summary.active,
                legible(summary.bytes).c_str());
  if (now > summary.start_ms)
    line += " (" + retr_rate(summary.bytes, now - summary.start_ms, 0) + ")";
  if (!log_to_terminal()) {
    line.resize(static_cast<size_t>(std::max(screen_width - 1, 1)), ' ');
    log_status_line(display_level(), line.c_str());
    return;
  }
  follow_window_size();
  size_t width = static_cast<size_t>(std::max(screen_width - 1, 1));
  line.resize(width, ' ');
  std::vector<std::string> lines = {line};
  for (const auto &[id, job] : summary.running) {
    if (lines.size() + 1 >= static_cast<size_t>(screen_rows))
      break;
    lines.push_back(job_line(job, now, width));
  }
  log_status_block(display_level(), lines);
}

std::unique_ptr<progress_display> summary_create(int64_t initial, int64_t total) {
  std::lock_guard<std::mutex> hold(summary_lock);
  int64_t now = steady_now_ms();
  if (summary.start_ms < 0)
    summary.start_ms = now;
  ++summary.active;
  int64_t id = summary.next_id++;
  summary.running[id] = job_progress{display_name, std::max<int64_t>(initial, 0), total, 0, now};
  draw_summary(true);
  return std::make_unique<progress_display>(progress_display{&summary_implementation, job_display{id}});
}

void summary_update(progress_display &display, int64_t bytes, int64_t) {
  std::lock_guard<std::mutex> hold(summary_lock);
  bytes = std::max<int64_t>(bytes, 0);
  summary.bytes += bytes;
  job_progress &job = summary.running[std::get<job_display>(display.state).id];
  job.received += bytes;
  if (job.total > 0 && job.initial + job.received > job.total)
    job.total = job.initial + job.received;
  draw_summary(false);
}

void summary_finish(progress_display &display, int64_t) {
  std::lock_guard<std::mutex> hold(summary_lock);
  --summary.active;
  ++summary.done;
  summary.running.erase(std::get<job_display>(display.state).id);
  draw_summary(true);
}

// ---- Bar --------------------------------------------------------------------

bar_display &bar_of(progress_display &display) { return std::get<bar_display>(display.state); }

void display_image(const std::string &image) {
  int old = log_set_save_context(0);
  logputs(display_level(), "\r");
  logputs(display_level(), image.c_str());
  log_set_save_context(old);
}

std::unique_ptr<progress_display> bar_create(int64_t initial, int64_t total) {
  auto display = std::make_unique<progress_display>(progress_display{&implementations[1], bar_display{}});
  bar_display &bp = bar_of(*display);
  bp.initial = std::max<int64_t>(initial, 0);
  bp.total = total;
  bp.width = screen_width - 1;
  logputs(display_level(), "\n");
  display_image(create_image(bp, 0));
  return display;
}

void bar_update(progress_display &display, int64_t bytes, int64_t elapsed) {
  bar_display &bp = bar_of(display);
  bool force = false;
  bp.received += std::max<int64_t>(bytes, 0);
  if (bp.total > 0 && bp.initial + bp.received > bp.total)
    bp.total = bp.initial + bp.received;
  follow_window_size();
  if (screen_width - 1 != bp.width) {
    bp.width = screen_width - 1;
    force = true;
  }
  if (!force && elapsed - bp.last_update_time < BAR_REDRAW_INTERVAL)
    return;
  bp.last_update_time = elapsed;
  display_image(create_image(bp, elapsed));
}

void bar_finish(progress_display &display, int64_t elapsed) {
  bar_display &bp = bar_of(display);
  follow_window_size();
  bp.width = screen_width - 1;
  display_image(create_image(bp, elapsed == 0 ? 1 : elapsed));
  logputs(display_level(), "\n\n");
}

void bar_set_params(const char *params, options *settings) {
  if (params && std::strcmp(params, "force") == 0)
    current_impl_locked = 1;
  if ((opt.logfile || !isatty(STDERR_FILENO)) && !current_impl_locked) {
    choose_implementation("dot", settings);
    return;
  }
  read_window_size();
}

void append_percentage(std::string &image, const bar_display &bp, int64_t size) {
  if (bp.total <= 0) {
    image += "    ";
    return;
  }
  int64_t percent = std::min<int64_t>(percent_of(static_cast<double>(size), bp.total), 100);
  if (percent < 100)
    append_format(image, "%2d%% ", static_cast<int>(percent));
  else
    image += "100%";
}

void append_bar(std::string &image, bar_display &bp, int64_t size, int length) {
  if (length <= 0)
    return;
  std::string bar(static_cast<size_t>(length), ' ');
  if (bp.total > 0) {
    double fraction = std::clamp(static_cast<double>(size) / static_cast<double>(bp.total), 0.0, 1.0);
    int filled = static_cast<int>(fraction * length);
    if (filled > 0) {
      bar.replace(0, static_cast<size_t>(filled - 1), static_cast<size_t>(filled - 1), '=');
      bar[static_cast<size_t>(filled - 1)] = '>';
    }
  } else {
    int64_t period = 2 * static_cast<int64_t>(length) - 6;
    int64_t q = bp.bounce_step % period;
    int64_t middle = q < length - 2 ? q + 1 : 2 * static_cast<int64_t>(length) - 5 - q;
    bar.replace(static_cast<size_t>(middle - 1), 3, "<=>");
    ++bp.bounce_step;
  }
  image += '[';
  image += bar;
  image += ']';
}

void append_eta(std::string &image, const bar_display &bp, int64_t size, int64_t elapsed) {
  if (bp.total <= 0)
    return;
  if (bp.received <= 0) {
    image += "    ETA --:--";
    return;
  }
  int64_t eta = seconds_left(elapsed, bp.total, size, bp.received);
  int64_t hours = eta / 3600;
  if (hours == 0 || hours > 99)
    image += "   ";
  else if (hours < 10)
    image += ' ';
  image += " ETA " + time_left(eta);
}

// Which fields the bar's image has room for and how long the bar is.
struct bar_layout {
  int bar_length = 0;  // 0: no bar
  bool speed = true;
  bool eta = true;     // the time-left columns (blank when no length is known)
};

// Full width keeps every field and gives the bar the rest; narrower, the
// time left goes first, then the speed, before the bar shrinks below
// PREFERRED_BAR_LENGTH, and it is dropped below SHORTEST_BAR.
bar_layout fit_bar(int width, int size_field) {
  constexpr int PERCENT = 4, BRACKETS = 2, SPEED = 11, ETA = 13;
  bar_layout layout;
  int room = width - PERCENT - BRACKETS - size_field - SPEED - ETA;
  if (room < PREFERRED_BAR_LENGTH) {
    layout.eta = false;
    room += ETA;
  }
  if (room < PREFERRED_BAR_LENGTH) {
    layout.speed = false;
    room += SPEED;
  }
  layout.bar_length = room >= SHORTEST_BAR ? room : 0;
  return layout;
}

}  // namespace

// ---- Table and dispatch -----------------------------------------------------

int valid_progress_implementation_p(const char *spec) {
  return spec && find_implementation(spec) ? 1 : 0;
}

void set_progress_implementation(const std::optional<std::string> &spec, options &settings) {
  runtime_dot_style = nullptr;
  choose_implementation(spec ? spec->c_str() : "bar", &settings);
}

namespace {

void choose_implementation(const char *text, options *settings) {
  const progress_implementation *impl = find_implementation(text);
  if (!impl) {
    std::fprintf(stderr, "%s: invalid progress implementation `%s'\n", exec_name.c_str(), text);
    std::abort();
  }
  current_impl = impl;
  current_impl_locked = 0;
  const char *colon = std::strchr(text, ':');
  impl->set_params(colon ? colon + 1 : nullptr, settings);
}

}  // namespace

void progress_schedule_redirect() { output_redirected = 1; }

void progress_name_next(const std::string &name) { display_name = name; }

std::unique_ptr<progress_display> progress_create(int64_t initial, int64_t total) {
  const progress_implementation *impl;
  {
    std::lock_guard<std::mutex> hold(choice_lock);
    if (output_redirected.exchange(0) && !current_impl_locked)
      choose_implementation("dot", nullptr);
    if (!current_impl)
      choose_implementation("bar", nullptr);
    impl = current_impl;
  }
  if (opt.jobs > 1 && impl == &implementations[1])
    impl = &summary_implementation;
  return impl->create(initial, total);
}

void progress_update(progress_display &display, int64_t bytes, int64_t elapsed) {
  display.impl->update(display, bytes, elapsed);
}

void progress_finish(std::unique_ptr<progress_display> display, int64_t elapsed) {
  if (display)
    display->impl->finish(*display, elapsed);
}

void progress_handle_sigwinch(int) {
  window_changed = 1;
  std::signal(SIGWINCH, progress_handle_sigwinch);
}

const std::string &create_image(bar_display &bp, int64_t elapsed) {
  int64_t size = bp.initial + bp.received;
  std::string size_text = legible(size);
  int width = std::max(bp.width, 0);
  bar_layout layout = fit_bar(width, 1 + std::max(static_cast<int>(size_text.size()), 11));

  std::string &image = bp.buffer;
  image.clear();
  image.reserve(static_cast<size_t>(width) + 64);
  append_percentage(image, bp, size);
  append_bar(image, bp, size, layout.bar_length);
  append_format(image, " %-11s", size_text.c_str());
  if (layout.speed)
    image += short_speed(bp.received, elapsed);
  if (layout.eta)
    append_eta(image, bp, size, elapsed);
  image.resize(static_cast<size_t>(width), ' ');
  return image;
}

double calc_rate(int64_t bytes, int64_t msecs, int *units) {
  bytes = std::max<int64_t>(bytes, 0);
  msecs = std::max<int64_t>(msecs, 0);
  if (msecs == 0)
    msecs = wtimer_granularity();
  double rate = static_cast<double>(bytes) * 1000.0 / static_cast<double>(msecs);
  if (rate < 1024.0) {
    *units = 0;
    return rate;
  }
  if (rate < 1024.0 * 1024.0) {
    *units = 1;
    return rate / 1024.0;
  }
  if (rate < 1024.0 * 1024.0 * 1024.0) {
    *units = 2;
    return rate / (1024.0 * 1024.0);
  }
  *units = 3;
  return rate / (1024.0 * 1024.0 * 1024.0);
}

std::string retr_rate(int64_t bytes, int64_t msecs, int pad) {
  static const char *const rate_names[] = {"B/s", "KB/s", "MB/s", "GB/s"};
  int units = 0;
  double rate = calc_rate(bytes, msecs, &units);
  char text[64];
  std::snprintf(text, sizeof text, pad ? "%7.2f %s" : "%.2f %s", rate, rate_names[units]);
  return text;
}
