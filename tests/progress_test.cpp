/*
 * Tests the progress displays: the bar image built by create_image, the dot rows written to the
 * log, the choice of implementation from a spec and the settings, and the output on a
 * pseudo-terminal. The dot tests share one log file opened once for the suite; each test reads
 * only what it appended, and the options are restored after each test. The terminal tests run
 * their body through run_on_pty with standard error on a pty of a chosen width, then compare the
 * raw output or a rendered screen. Each test follows the same order: set_progress_implementation,
 * progress_create, progress_update, then progress_finish, which takes the display by move.
 */
#include "app/settings.h"
#include "core/progress.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/options.h"
#include "pty_session.h"
#include "test_util.h"

namespace {

std::string blanks(size_t n) { return std::string(n, ' '); }

// The log goes to a file for the whole suite; each test reads what it added.
class ProgressTest : public ::testing::Test {
 protected:
  // log_init runs once, so every test appends to the same file; SetUp records its size so that
  // logged() returns only the current test's output.
  static void SetUpTestSuite() {
    dir = make_temp_dir("progress");
    log_path = dir + "/log";
    log_init(log_path.c_str(), 0);
  }
  // verbose 1 and quiet 0 let progress reach the log. The log file setting is what turns an
  // unforced bar into dots in ChoosingTheImplementation. Reapplying "dot:default" undoes the
  // styles that earlier tests leave behind.
  void SetUp() override {
    saved = opt;
    writable_settings().verbose = 1;
    writable_settings().quiet = 0;
    writable_settings().logfile = log_path;
    start = read_file_text(log_path).size();
    set_progress_implementation("dot:default", writable_settings());
  }
  void TearDown() override { writable_settings() = saved; }
  // Flushes first, so output still buffered in the log is included.
  std::string logged() {
    logflush();
    return read_file_text(log_path).substr(start);
  }
  static inline std::string dir, log_path;
  // A copy of opt taken in SetUp; TearDown writes it back through writable_settings().
  options saved;
  size_t start = 0;
};

// Sets only the fields the images depend on; the rest keep their defaults.
bar_display bar(int width, int64_t initial, int64_t total, int64_t received) {
  bar_display bp;
  bp.width = width;
  bp.initial = initial;
  bp.total = total;
  bp.received = received;
  return bp;
}

TEST(BarImage, HasExactlyItsWidthAndTheFieldsInPlace) {
  struct image_case {
    const char *name;
    bar_display display;
    int64_t elapsed;
    std::string image;
  };
  // Width 79 is the image for an 80-column terminal. Worked numbers: half-way, 500,000 bytes in
  // 1000 ms is 488.28K/s. When resumed from 900,000, only the 50,000 new bytes over 2 s count,
  // which gives 24.41K/s and 2 s left. 1,000 bytes in 10 ms is 97.66K/s. At 1000 B/s, 99,999,000
  // bytes left is 99,999 s, shown as 27:46:39. Fields drop in order as the width shrinks: time
  // left at 45 columns, then the speed at 30, then the bar at 20.
  const std::vector<image_case> cases = {
      {"80 columns, 1,000,000 bytes, at the start", bar(79, 0, 1000000, 0), 0,
       " 0% [" + blanks(37) + "] 0" + blanks(10) + "   --.--K/s" + "    ETA --:--"},
      {"half-way after a second", bar(79, 0, 1000000, 500000), 1000,
       "50% [" + std::string(17, '=') + ">" + blanks(19) + "] 500,000" + blanks(4) + "  488.28K/s" +
           "    ETA 00:01"},
      {"resumed: only this transfer's bytes make the speed", bar(79, 900000, 1000000, 50000), 2000,
       "95% [" + std::string(34, '=') + ">" + blanks(2) + "] 950,000" + blanks(4) + "   24.41K/s" +
           "    ETA 00:02"},
      {"complete", bar(79, 0, 1000, 1000), 10, "100%[" + std::string(36, '=') + ">] 1,000" + blanks(6) +
                                                   "   97.66K/s" + "    ETA 00:00"},
      {"hours left", bar(79, 0, 100000000, 1000), 1000,
       " 0% [" + blanks(37) + "] 1,000" + blanks(6) + " 1000.00B/s" + " ETA 27:46:39"},
      {"more than 99 hours left", bar(79, 0, 1000000000, 1), 1000,
       " 0% [" + blanks(37) + "] 1" + blanks(10) + "    1.00B/s" + "    ETA --:--"},
      {"no length announced: bouncing and no time left", bar(79, 0, 0, 10), 1000,
       "    [<=>" + blanks(34) + "] 10" + blanks(9) + "   10.00B/s" + blanks(13)},
      {"45 columns: the time left gives way to the bar", bar(44, 0, 1000, 0), 0,
       " 0% [" + blanks(15) + "] 0" + blanks(10) + "   --.--K/s"},
      {"40 columns: no time left, a shorter bar", bar(39, 0, 1000, 500), 1000,
       "50% [====>" + blanks(5) + "] 500" + blanks(8) + "  500.00B/s"},
      {"40 columns, no length announced", bar(39, 0, 0, 10), 1000,
       "    [<=>" + blanks(7) + "] 10" + blanks(9) + "   10.00B/s"},
      {"30 columns: the speed goes too", bar(29, 0, 1000, 500), 1000,
       "50% [====>" + blanks(6) + "] 500" + blanks(8)},
      {"20 columns: no room for a bar", bar(19, 0, 1000, 500), 1000, "50%  500" + blanks(11)},
      {"120 columns: every field and a longer bar", bar(119, 0, 1000, 500), 1000,
       "50% [" + std::string(37, '=') + ">" + blanks(39) + "] 500" + blanks(8) + "  500.00B/s" +
           "    ETA 00:01"},
  };
  // Each case is copied because cases is const and create_image is handed a display it may change,
  // as the moving bounce in the next tests shows.
  for (image_case c : cases) {
    SCOPED_TRACE(c.name);
    const std::string &image = create_image(c.display, c.elapsed);
    EXPECT_EQ(image, c.image);
    EXPECT_EQ(image.size(), static_cast<size_t>(c.display.width));
  }
}

// Each display is drawn three times because drawing can change its state; every image, including
// the empty one at width zero, must keep exactly its width.
TEST(BarImage, NeverOverflowsItsWidth) {
  struct odd_case {
    const char *name;
    bar_display display;
    int64_t elapsed;
  };
  const std::vector<odd_case> cases = {
      {"huge sizes", bar(79, INT64_MAX / 2, INT64_MAX / 2 + 1000, INT64_MAX / 4), 1},
      {"huge size, narrowest terminal", bar(44, INT64_MAX / 2, 0, INT64_MAX / 2), 1},
      {"more received than announced", bar(79, 0, 100, 5000), 1000},
      {"negative elapsed time", bar(79, 0, 1000, 10), -5000},
      {"enormous elapsed time", bar(79, 0, 1000, 10), INT64_MAX},
      {"a width of zero", bar(0, 0, 1000, 10), 1000},
  };
  for (odd_case c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 3; i++)
      EXPECT_EQ(create_image(c.display, c.elapsed).size(), static_cast<size_t>(c.display.width));
  }
}

TEST(BarImage, BounceMovesBackAndForthInsideTheBrackets) {
  // A total of -1 bounces like an unknown length. The three-character "<=>" can start at 0 through
  // 34, and the bar begins at column 5, after "    [" or " 0% [". Each call advances it one step,
  // even with elapsed 0.
  bar_display bp = bar(79, 0, -1, 0);  // 37-character bar, period 68
  std::vector<size_t> positions;
  for (int i = 0; i < 70; i++) {
    const std::string &image = create_image(bp, 0);
    size_t at = image.find("<=>");
    ASSERT_NE(at, std::string::npos);
    ASSERT_GE(at, 5u);
    ASSERT_LE(at + 3, 5u + 37u);
    positions.push_back(at - 5);
  }
  EXPECT_EQ(positions[0], 0u);
  EXPECT_EQ(positions[1], 1u);
  EXPECT_EQ(positions[34], 34u);  // the right end
  EXPECT_EQ(positions[35], 33u);  // on its way back
  EXPECT_EQ(positions[67], 1u);
  EXPECT_EQ(positions[68], 0u);   // period complete
}

// The default style has 1K per dot, groups of ten and 50 dots per row, so a row is 50K. 51,200
// bytes fill the first row at 50% of 102,400, or 50 KB/s over one second. The next 3,072 bytes
// draw three dots. The row is then padded by 47 dots and 4 group spaces, and shows 53% (54,272 of
// 102,400). Its 3.00 KB/s matches 3 KB over the 1000 ms between the first row and the finish.
TEST_F(ProgressTest, DotRowsShowPercentageAndSpeed) {
  auto display = progress_create(0, 102400);
  ASSERT_STREQ(display->impl->name, "dot");
  progress_update(*display, 51200, 1000);
  progress_update(*display, 3072, 1500);
  progress_finish(std::move(display), 2000);
  std::string row = " .........." " .........." " .........." " .........." " ..........";
  EXPECT_EQ(logged(), "\n    0K" + row + " 50%   50.00 KB/s" + "\n   50K ..." + blanks(47 + 4) + " 53%" +
                          "    3.00 KB/s" + "\n\n");
}

// 122,880 bytes already present is 120K. The two whole rows (100K) are reported as skipped, and
// the remaining 20K show as commas. The 30K received then complete the row at 150K. With no total
// there is no percentage, and the finish opens an empty 150K row.
TEST_F(ProgressTest, ResumptionSkipsWholeRowsAndMarksThePartialOne) {
  auto display = progress_create(122880, 0);
  progress_update(*display, 30720, 1000);
  progress_finish(std::move(display), 1000);
  std::string present = " ,,,,,,,,,, ,,,,,,,,,,";
  std::string received = " .........." " .........." " ..........";
  EXPECT_EQ(logged(), "\n" + blanks(7) + "[ skipping 100K ]" + "\n  100K" + present + received +
                          "   30.00 KB/s" + "\n  150K" + blanks(50 + 5) + "    0.00 B/s" + "\n\n");
}

// The style name matches regardless of case. An unknown style after "d:" leaves the previous one
// (64K dots) in place, and the dotstyle setting is applied when the spec names no style.
TEST_F(ProgressTest, DotStylesAndBadSettings) {
  set_progress_implementation("dot:MEGA", writable_settings());
  EXPECT_EQ(opt.dotbytes, 65536);
  EXPECT_EQ(opt.dotspacing, 8);
  EXPECT_EQ(opt.dots_in_line, 48);
  set_progress_implementation("d:nonsense", writable_settings());
  EXPECT_EQ(opt.dotbytes, 65536);
  writable_settings().dotstyle = "giga";
  set_progress_implementation("dot", writable_settings());
  EXPECT_EQ(opt.dotbytes, 1048576);
  EXPECT_EQ(opt.dots_in_line, 32);

  // Settings that would divide by zero fall back to the default style.
  writable_settings().dotbytes = 0;
  // These zero values are set after the last set_progress_implementation call, so they reach
  // progress_create directly. In the expected default output, 5,000 present bytes make four whole
  // K shown as commas, and 2,048 more reach 6K, adding two dots.
  writable_settings().dotspacing = 0;
  auto display = progress_create(5000, 0);
  progress_update(*display, 2048, 10);
  progress_finish(std::move(display), 10);
  EXPECT_EQ(logged().substr(0, 14), "\n    0K ,,,,..");
}

// SetUp leaves a log file configured, which is why a plain "bar" comes out as dots while ":force"
// keeps the bar. Each display is finished before the next case starts.
TEST_F(ProgressTest, ChoosingTheImplementation) {
  struct choice_case {
    const char *name;
    const char *spec;
    bool redirected;
    const char *used;
  };
  const std::vector<choice_case> cases = {
      {"a log file turns the bar into dots", "bar", false, "dot"},
      {"a forced bar stays", "bar:force", false, "bar"},
      {"a prefix names an implementation", "b:force", false, "bar"},
      {"a redirection makes the next display dots", "bar:force", true, "bar"},
      {"dots stay dots", "dot", true, "dot"},
  };
  for (const choice_case &c : cases) {
    SCOPED_TRACE(c.name);
    set_progress_implementation(c.spec, writable_settings());
    if (c.redirected)
      progress_schedule_redirect();
    auto display = progress_create(0, 100);
    EXPECT_STREQ(display->impl->name, c.used);
    progress_finish(std::move(display), 1);
  }
}

// The redirection is scheduled after the bar was created, and the update still draws a bar line
// starting with a carriage return.
TEST_F(ProgressTest, ARedirectionNeverChangesTheDisplayInProgress) {
  set_progress_implementation("bar:force", writable_settings());
  auto during = progress_create(0, 100);
  progress_schedule_redirect();
  progress_update(*during, 10, 300);
  progress_finish(std::move(during), 400);
  std::string text = logged();
  EXPECT_NE(text.find("\r10% ["), std::string::npos);
}

// After 150 bytes against an announced 100, the total follows the bytes and the image shows 100%.
// The bar output opens with a newline and then redraws after a carriage return; the finish ends it
// with two newlines.
TEST_F(ProgressTest, BarFollowsBytesBeyondTheAnnouncedLength) {
  set_progress_implementation("bar:force", writable_settings());
  auto display = progress_create(0, 100);
  progress_update(*display, 150, 500);
  const bar_display &bp = std::get<bar_display>(display->state);
  EXPECT_EQ(bp.total, 150);
  EXPECT_EQ(bp.buffer.substr(0, 4), "100%");
  progress_finish(std::move(display), 600);
  std::string text = logged();
  EXPECT_EQ(text.substr(0, 2), "\n\r");
  EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
}

// Any prefix of "dot" or "bar", including the empty one, is accepted, optionally followed by
// ":style"; names are case-sensitive, and anything longer or with a space is refused.
TEST(ProgressNames, ValidImplementationNames) {
  struct name_case {
    const char *spec;
    int valid;
  };
  const std::vector<name_case> cases = {
      {"dot", 1}, {"bar", 1}, {"d", 1}, {"ba", 1}, {"", 1}, {":mega", 1}, {"bar:force", 1},
      {"dots", 0}, {"bars", 0}, {"x", 0}, {"Dot", 0}, {"bar force", 0},
  };
  for (const name_case &c : cases) {
    SCOPED_TRACE(c.spec);
    EXPECT_EQ(valid_progress_implementation_p(c.spec), c.valid);
  }
}

// Runs BODY with standard error on a pseudo-terminal of COLUMNS columns and the
// log on it, as a verbose run on a terminal has it.
pty_run_result on_terminal(int columns, const std::function<void()> &body) {
  // The window size is set on standard error before the body runs, so the display reads this
  // width. Clearing the log file and calling log_init with null sends the log to the terminal.
  return run_on_pty([&] {
    winsize size{24, static_cast<unsigned short>(columns), 0, 0};
    ::ioctl(STDERR_FILENO, TIOCSWINSZ, &size);
    writable_settings().verbose = 1;
    writable_settings().quiet = 0;
    writable_settings().logfile.reset();
    log_init(nullptr, 0);
    body();
    return 0;
  });
}

// progress_create draws the image once, and the finish at the same elapsed time redraws it
// unchanged before the closing newlines.
TEST(ProgressOnTerminal, BarAtTheStartOfAMillionBytesOn80Columns) {
  pty_run_result run = on_terminal(80, [] {
    set_progress_implementation("bar", writable_settings());
    auto display = progress_create(0, 1000000);
    progress_finish(std::move(display), 0);
  });
  ASSERT_EQ(run.status, 0);
  std::string image = " 0% [" + blanks(37) + "] 0" + blanks(10) + "   --.--K/s" + "    ETA --:--";
  ASSERT_EQ(image.size(), 79u);
  EXPECT_EQ(run.output, "\n\r" + image + "\r" + image + "\n\n");
}

// 5,000 bytes at 300 ms is about 16,667 B/s, or 16.28K/s. Four images are drawn: at creation, at
// 300 ms, at 600 ms and at the finish, with the bounce one step further in each.
TEST(ProgressOnTerminal, NoAnnouncedLengthBouncesWithoutPercentageOrTimeLeft) {
  pty_run_result run = on_terminal(80, [] {
    set_progress_implementation("bar", writable_settings());
    auto display = progress_create(0, 0);
    progress_update(*display, 5000, 300);
    progress_update(*display, 5000, 350);  // too soon: not redrawn
    progress_update(*display, 5000, 600);
    progress_finish(std::move(display), 700);
  });
  ASSERT_EQ(run.status, 0);
  // Each image is the 79 characters that follow a carriage return.
  std::vector<std::string> images;
  for (size_t at = run.output.find('\r'); at != std::string::npos; at = run.output.find('\r', at + 1))
    images.push_back(run.output.substr(at + 1, 79));
  ASSERT_EQ(images.size(), 4u);
  EXPECT_EQ(images[1], "    [ <=>" + blanks(33) + "] 5,000" + blanks(6) + "   16.28K/s" + blanks(13));
  EXPECT_EQ(images[2].substr(0, 10), "    [  <=>");
  EXPECT_EQ(images[3].substr(0, 11), "    [   <=>");
  EXPECT_EQ(run.output.find('%'), std::string::npos);
  EXPECT_EQ(run.output.find("ETA"), std::string::npos);
}

// The expected widths are 79 at the start, 99 after the widening, and 39 after the narrowing; the
// 10-column size leaves 39 for the finish.
TEST(ProgressOnTerminal, WindowChangesAndNarrowTerminals) {
  pty_run_result run = on_terminal(80, [] {
    std::signal(SIGWINCH, progress_handle_sigwinch);
    set_progress_implementation("bar", writable_settings());
    auto display = progress_create(0, 1000);
    winsize wide{24, 100, 0, 0};
    ::ioctl(STDERR_FILENO, TIOCSWINSZ, &wide);
    std::raise(SIGWINCH);
    progress_update(*display, 10, 1);  // redrawn at once: the width changed
    winsize narrow{24, 40, 0, 0};
    ::ioctl(STDERR_FILENO, TIOCSWINSZ, &narrow);
    std::raise(SIGWINCH);
    progress_update(*display, 10, 3);
    winsize too_narrow{24, 10, 0, 0};  // taken for a failed query
    ::ioctl(STDERR_FILENO, TIOCSWINSZ, &too_narrow);
    std::raise(SIGWINCH);
    progress_finish(std::move(display), 4);
  });
  ASSERT_EQ(run.status, 0);
  // Measures each image from a carriage return to the next carriage return or newline, or to the
  // end of the output.
  std::vector<size_t> widths;
  size_t at = run.output.find('\r');
  while (at != std::string::npos) {
    size_t next = run.output.find_first_of("\r\n", at + 1);
    widths.push_back((next == std::string::npos ? run.output.size() : next) - at - 1);
    at = run.output.find('\r', at + 1);
  }
  EXPECT_EQ(widths, (std::vector<size_t>{79, 99, 39, 39}));
}

// The transfer in progress keeps its bar up to "\r100%[", and the next transfer writes dot rows
// with no carriage return after them.
TEST(ProgressOnTerminal, AfterARedirectionTheNextTransferUsesDots) {
  pty_run_result run = on_terminal(80, [] {
    set_progress_implementation("bar", writable_settings());
    auto during = progress_create(0, 1000);
    progress_schedule_redirect();
    progress_update(*during, 1000, 500);
    progress_finish(std::move(during), 500);
    auto next = progress_create(0, 2048);
    progress_update(*next, 2048, 100);
    progress_finish(std::move(next), 100);
  });
  ASSERT_EQ(run.status, 0);
  size_t dots = run.output.find("\n    0K ..");
  ASSERT_NE(dots, std::string::npos);
  EXPECT_NE(run.output.rfind("\r100%[", dots), std::string::npos);
  EXPECT_EQ(run.output.find('\r', dots), std::string::npos);
}

// render_terminal replays the output on a screen of the given width and reports any line that
// wrapped. rows[1] holds the bar after the two updates of 30,000 bytes (60,000 in all). Time left
// appears only at 120 columns with a known length.
TEST(ProgressOnTerminal, TheBarFitsTheTerminalOnOneLine) {
  struct fit_case {
    const char *name;
    int columns;
    int64_t total;
    bool time_left;
  };
  const std::vector<fit_case> cases = {
      {"40 columns", 40, 100000, false},
      {"40 columns, no length announced", 40, 0, false},
      {"120 columns", 120, 100000, true},
      {"120 columns, no length announced", 120, 0, false},
  };
  for (const fit_case &c : cases) {
    SCOPED_TRACE(c.name);
    pty_run_result run = on_terminal(c.columns, [&] {
      set_progress_implementation("bar", writable_settings());
      auto display = progress_create(0, c.total);
      progress_update(*display, 30000, 300);
      progress_update(*display, 30000, 600);
      progress_finish(std::move(display), 700);
    });
    ASSERT_EQ(run.status, 0);
    terminal_screen screen = render_terminal(run.output, static_cast<size_t>(c.columns));
    EXPECT_FALSE(screen.wrapped) << run.output;
    EXPECT_FALSE(screen.unknown_escape);
    ASSERT_EQ(screen.rows.size(), 4u) << run.output;
    EXPECT_NE(screen.rows[1].find("60,000"), std::string::npos) << screen.rows[1];
    EXPECT_EQ(screen.rows[1].find("ETA") != std::string::npos, c.time_left) << screen.rows[1];
    EXPECT_EQ(screen.rows[1].find('%') != std::string::npos, c.total > 0) << screen.rows[1];
    EXPECT_EQ(screen.rows[1].find('[') != std::string::npos, true) << screen.rows[1];
  }
}

// With jobs set to 4, the displays share one block: a totals row, then a row per display still
// running. After the first one finishes, the totals count 5,000 plus 1,000 bytes. The long name is
// shortened, keeping its ending. ESC, the C1 CSI and the stray byte each become '?', while the
// valid e-acute is kept.
TEST(ProgressOnTerminal, RetrievalsAtOnceShowARowEachUnderTheTotals) {
  pty_run_result run = on_terminal(40, [] {
    writable_settings().jobs = 4;
    set_progress_implementation("bar", writable_settings());
    progress_name_next("f1");
    auto first = progress_create(0, 1000);
    progress_name_next("a-very-long-file-name-that-cannot-fit-in-the-row.html");
    auto long_name = progress_create(0, 2000);
    progress_name_next("e\x1b[2J\xc2\x9b" "1J\xff" "\xc3\xa9");  // ESC, a C1 CSI, a stray byte, an e-acute
    auto hostile = progress_create(0, 1000);
    progress_name_next("stream");
    auto unknown = progress_create(0, 0);
    progress_update(*unknown, 5000, 100);
    progress_update(*long_name, 1000, 100);
    logprintf(LOG_VERBOSE, "a message that stays whole\n");
    progress_finish(std::move(first), 200);
  });
  ASSERT_EQ(run.status, 0);
  terminal_screen screen = render_terminal(run.output, 40);
  EXPECT_FALSE(screen.wrapped) << run.output;
  EXPECT_FALSE(screen.unknown_escape) << run.output;
  // Redrawn in place: no earlier block is left above or below.
  ASSERT_EQ(screen.rows.size(), 5u) << run.output;
  EXPECT_EQ(screen.rows[0], "a message that stays whole");
  EXPECT_EQ(screen.rows[1].rfind("1 done, 3 in progress, 6,000 bytes", 0), 0u) << screen.rows[1];
  EXPECT_EQ(screen.rows[2].rfind("a-ver....html  50% ", 0), 0u) << screen.rows[2];
  EXPECT_NE(screen.rows[2].find(" ETA "), std::string::npos) << screen.rows[2];
  EXPECT_EQ(screen.rows[3].rfind("e?[2J?1J?\xc3\xa9 ", 0), 0u) << screen.rows[3];
  EXPECT_NE(screen.rows[3].find("  0% "), std::string::npos) << screen.rows[3];
  EXPECT_EQ(screen.rows[4].rfind("stream", 0), 0u) << screen.rows[4];
  EXPECT_NE(screen.rows[4].find(" 5,000 "), std::string::npos) << screen.rows[4];
  EXPECT_EQ(screen.rows[4].find('%'), std::string::npos) << screen.rows[4];
  EXPECT_EQ(screen.rows[4].find("ETA"), std::string::npos) << screen.rows[4];
  // Counts characters by skipping UTF-8 continuation bytes (10xxxxxx), so the e-acute counts once
  // toward the 39-column limit.
  for (const std::string &row : screen.rows)
    EXPECT_LE(std::count_if(row.begin(), row.end(), [](char c) { return (c & 0xC0) != 0x80; }), 39) << row;
}

// Written to a log file, the block becomes a single summary line redrawn after carriage returns,
// with no escapes, no newlines and no file names.
TEST(ProgressInALogFile, RetrievalsAtOnceShareOneSummaryLine) {
  // In a child of its own: the totals and the log belong to the process.
  std::string dir = make_temp_dir("progress-jobs"), log = dir + "/log";
  pty_run_result run = run_on_pty([&] {
    writable_settings().verbose = 1;
    writable_settings().jobs = 4;
    writable_settings().logfile = log;
    log_init(log.c_str(), 0);
    set_progress_implementation("bar:force", writable_settings());
    progress_name_next("f1");
    auto first = progress_create(0, 1000);
    auto second = progress_create(0, 1000);
    progress_update(*first, 1000, 100);
    progress_finish(std::move(first), 100);
    progress_finish(std::move(second), 100);
    logflush();
    return 0;
  });
  ASSERT_EQ(run.status, 0);
  std::string text = read_file_text(log);
  EXPECT_EQ(text.find('\033'), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  EXPECT_NE(text.find("\r2 done, 0 in progress, 1,000 bytes"), std::string::npos) << text;
  EXPECT_EQ(text.find("f1"), std::string::npos) << text;
  // Each segment, from a carriage return to the next one or to the end of the text, is exactly 79
  // characters.
  for (size_t at = text.find('\r'); at != std::string::npos; at = text.find('\r', at + 1))
    EXPECT_EQ(std::min(text.find('\r', at + 1), text.size()) - at - 1, 79u);
}

}  // namespace
