// The terminal front end's small pieces in process: theme, live region, diagram frames,
// answer rule, time and marker helpers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "cli/ask.hpp"
#include "cli/live.hpp"
#include "cli/media.hpp"
#include "cli/render_session.hpp"
#include "cli/spinner.hpp"
#include "cli/style.hpp"
#include "guard/guard.hpp"
#include "harness.hpp"
#include "md/width.hpp"

namespace {

using namespace cli;
using Env = cli_test::ScopedEnv;

// The variable alone is not enough: colour needs standard error to be a terminal and TERM to name
// a capable one. Each check builds its guards in an inner scope or loop body, so the next one
// starts from the outer setting.
TEST(CliStyle, ThemeColourFollowsTheTerminalAndTheVariable) {
  Env accent("TOLVANE_ACCENT_RGB", "255;0;0");
  {
    cli_test::StderrAs no_tty(false);
    EXPECT_EQ(style::theme_color(style::kAccent, "\x1b[36m"), "");
    EXPECT_EQ(style::reset(), "");
  }
  cli_test::StderrAs tty(true);
  EXPECT_EQ(style::theme_color(style::kAccent, "\x1b[36m"), "\x1b[38;2;255;0;0m");
  EXPECT_EQ(style::reset(), "\x1b[0m");
  for (const char* term : {"dumb", "", static_cast<const char*>(nullptr)}) {  // a terminal that takes no escape sequences
    Env t("TERM", term);
    EXPECT_EQ(style::theme_color(style::kAccent, "\x1b[36m"), "") << (term ? term : "unset");
    EXPECT_EQ(style::reset(), "");
  }
  // Three fields are placed in the sequence as they stand, without a check for digits, range or
  // blanks. Two or four fields give the fallback colour instead.
  struct Case {
    const char* value;
    std::string want;
  } cases[] = {{"255;0", "\x1b[36m"},
               {"a;b;c", "\x1b[38;2;a;b;cm"},
               {"300;10;10", "\x1b[38;2;300;10;10m"},
               {"10;x;20;30", "\x1b[36m"},
               {"10 ; 20 ; 30", "\x1b[38;2;10 ; 20 ; 30m"}};
  for (const auto& c : cases) {
    Env v("TOLVANE_ACCENT_RGB", c.value);
    EXPECT_EQ(style::theme_color(style::kAccent, "\x1b[36m"), c.want) << c.value;
  }
}

TEST(CliStyle, MarkdownStyleSlotsAndTerminalSize) {
  {
    // Unlike theme_color, which falls back for this same value, the Markdown style passes over the
    // field that is no number: red is 10 and blue is 30.
    Env v("TOLVANE_ACCENT_RGB", "10;x;20;30");
    auto s = style::md_style();
    EXPECT_TRUE(s.color);
    EXPECT_EQ(s.heading.r, 10);
    EXPECT_EQ(s.link.b, 30);
  }
  {
    // 300 does not fit a colour byte, so the variable is not used for the heading.
    Env v("TOLVANE_ACCENT_RGB", "300;10;10");
    EXPECT_EQ(style::md_style().heading.r, 125);  // default kept
  }
  {
    // The error variable changes its own slot only; muted keeps its default.
    Env v("TOLVANE_ERROR_RGB", "1;2;3");
    auto s = style::md_style();
    EXPECT_EQ(s.error.g, 2);
    EXPECT_EQ(s.muted.r, 86);
  }
  // Blanks around the number and a plus sign are accepted, and "0" is taken literally. A negative
  // number or a word counts as no value and gives 80.
  struct Case {
    const char* cols;
    size_t want;
  } cases[] = {{nullptr, 80}, {" 120 ", 120}, {"0", 0}, {"-5", 80}, {"abc", 80}, {"+90", 90}};
  // Neither standard output nor standard error is a terminal here, so without COLUMNS the
  // width is 80 and without LINES the height is unknown.
  cli_test::StderrAs no_tty(false);
  ::fflush(stdout);
  int saved_out = ::dup(STDOUT_FILENO);
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null_fd, STDOUT_FILENO);
  ::close(null_fd);
  // Results are collected first and compared after standard output is restored, because a failure
  // message printed now would go to /dev/null.
  std::vector<size_t> got;
  for (const auto& c : cases) {
    Env v("COLUMNS", c.cols);
    got.push_back(style::term_cols());
  }
  size_t rows;
  {
    Env lines("LINES", nullptr);
    rows = style::term_rows();
  }
  ::dup2(saved_out, STDOUT_FILENO);
  ::close(saved_out);
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(got[i], cases[i].want) << (cases[i].cols ? cases[i].cols : "unset");
  // 0 stands for an unknown height, which region_height turns into 40.
  EXPECT_EQ(rows, 0u);
}

// The cursor is taken to be on the last painted row, so erasing 3 rows moves up 2 and erasing 1
// needs no move. For clamp_tail and clip_to a limit of 0 means no limit.
TEST(CliLive, TextHelpers) {
  EXPECT_EQ(live::erase_seq(0), "");
  EXPECT_EQ(live::erase_seq(1), "\r\x1b[0J");
  EXPECT_EQ(live::erase_seq(3), "\r\x1b[2A\x1b[0J");
  EXPECT_EQ(live::clamp_tail("a\nb\nc", 2), std::make_pair(std::string("b\nc"), size_t{2}));
  EXPECT_EQ(live::clamp_tail("a\nb\nc", 0), std::make_pair(std::string("a\nb\nc"), size_t{3}));
  EXPECT_EQ(live::clamp_tail("a\nb\nc", 5), std::make_pair(std::string("a\nb\nc"), size_t{3}));
  // A line feed at the end opens another, empty row, so two lines of text count as 3.
  EXPECT_EQ(live::clamp_tail("a\nb\n", 0).second, 3u);
  // The ellipsis takes one of the 4 columns, leaving 3 for text.
  EXPECT_EQ(live::clip_to("abcdef", 4), "abc…");
  EXPECT_EQ(live::clip_to("abcdef", 0), "abcdef");
  EXPECT_EQ(live::clip_to("abcdef", 6), "abcdef");
  EXPECT_EQ(live::clip_to("ab漢字", 4), "ab…");  // the wide character would pass 3 columns
  // Two columns are held back, then the result is kept between 24 and 400: 80 gives 78, 10 gives
  // 24 rather than 8, and 1000 gives 400.
  EXPECT_EQ(live::region_width(80), 78u);
  EXPECT_EQ(live::region_width(10), 24u);
  EXPECT_EQ(live::region_width(1000), 400u);
  EXPECT_EQ(live::region_height(0), 40u);
  EXPECT_EQ(live::region_height(50), 48u);
}

// Terminal rows of one line at a column count: wrapping at the edge, wide characters that do
// not fit moving whole, zero-width marks and escape sequences taking no cell.
TEST(CliLive, PhysicalRowsFollowTheTerminalLayout) {
  // Nine letters and a wide character need 9 + 2 = 11 cells, hence a second row at 10 columns,
  // while eight and one fill exactly 10. The accented row is ten letters with ten combining marks,
  // still 10 cells.
  struct Case {
    std::string line;
    size_t cols, rows;
  } cases[] = {
      {"", 10, 1},
      {std::string(10, 'a'), 10, 1},  // a full row leaves the cursor on it
      {std::string(11, 'a'), 10, 2},
      {std::string(25, 'a'), 10, 3},
      {"aaaaaaaaa漢", 10, 2},          // the wide character does not fit the last cell
      {"aaaaaaaa漢", 10, 1},
      {"漢字漢字漢字", 10, 2},
      {"😀😀😀😀😀", 10, 1},
      {"e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301", 10, 1},
      {"\x1b[1;38;2;1;2;3m" + std::string(10, 'a') + "\x1b[0m", 10, 1},
      {"\x1b]8;;http://example.org/a/long/address\x1b\\link\x1b]8;;\x1b\\", 10, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(live::physical_rows(c.line, c.cols), c.rows) << c.line;
  // The tail keeps the last lines whose rows fit the height; the count is in rows.
  EXPECT_EQ(live::clamp_rows("a\n" + std::string(25, 'b') + "\nc", 4, 10),
            std::make_pair(std::string(25, 'b') + "\nc", size_t{4}));
  EXPECT_EQ(live::clamp_rows(std::string(25, 'b'), 2, 10).second, 3u);  // the last line stays
}

TEST(CliLive, ParagraphIsRepaintedInPlaceThenWrittenOnce) {
  // Fixing the size keeps the row counts independent of the terminal that the tests are started
  // from.
  Env cols("COLUMNS", "80");
  Env lines("LINES", nullptr);
  cli_test::StderrAs no_tty(false);
  live::LiveMarkdown region;
  StringWriter out;
  region.push(out, "Hello");
  EXPECT_EQ(region.painted(), 1u);
  region.push(out, " **world**");
  EXPECT_EQ(region.painted(), 1u);
  // The second push erased the one painted row before repainting it.
  EXPECT_NE(out.text.find("\r\x1b[0J"), std::string::npos);
  region.push(out, "\n\nNext");
  EXPECT_EQ(region.painted(), 1u);  // "Next" is the new tail
  region.flush(out);
  // Flushing writes the tail out as finished text, so no row is left for a later push to erase.
  EXPECT_EQ(region.painted(), 0u);
  // Replaying the writes on a screen model leaves each paragraph once.
  std::string screen;
  // This model knows only the one-row erase, which is enough because each tail painted here is a
  // single row. A taller one would also send a cursor-up sequence.
  for (size_t i = 0; i < out.text.size();) {
    if (out.text.compare(i, 5, "\r\x1b[0J") == 0) {
      // Finished rows above the last line feed stay; only the row being repainted is cut.
      screen.erase(screen.rfind('\n') == std::string::npos ? 0 : screen.rfind('\n') + 1);
      i += 5;
    } else {
      screen.push_back(out.text[i++]);
    }
  }
  std::string plain;
  // Colour sequences are skipped up to their final "m", and the loop's own step then moves past
  // it.
  for (size_t i = 0; i < screen.size(); ++i) {
    if (screen[i] == '\x1b') {
      while (i < screen.size() && screen[i] != 'm') ++i;
      continue;
    }
    plain.push_back(screen[i]);
  }
  EXPECT_EQ(plain, "Hello world\n\nNext\n\n");
}

// With 5 lines the region may use 3 rows, so an open code block of six lines shows only its end.
// Closing the fence completes the block, which is then written in full and no longer counts as
// painted.
TEST(CliLive, TallTailShowsItsLastRowsAndDiagramShowsPlaceholder) {
  Env cols("COLUMNS", "80");
  Env lines("LINES", "5");  // height 3
  cli_test::StderrAs no_tty(false);
  live::LiveMarkdown region;
  StringWriter out;
  region.push(out, "```\n1\n2\n3\n4\n5\n6\n");
  EXPECT_EQ(region.painted(), 3u);
  region.push(out, "```\n\n");
  EXPECT_EQ(region.painted(), 0u);

  live::LiveMarkdown diagram;
  StringWriter d;
  // While the fence is open, one placeholder row stands in for the diagram's source; the frame
  // appears once the closing fence has arrived.
  diagram.push(d, "```mermaid\ngraph TD\n");
  EXPECT_EQ(diagram.painted(), 1u);
  EXPECT_NE(d.text.find("◈ drawing diagram…"), std::string::npos);
  diagram.push(d, "A-->B\n```\n");
  diagram.flush(d);
  EXPECT_NE(d.text.find("╭─ diagram "), std::string::npos);
  EXPECT_NE(d.text.find("│ A-->B    │"), std::string::npos);
}

// A new width erases the painted tail and paints it again at that width: nothing pending
// is lost and the paragraph ends up written once.
TEST(CliLive, WidthChangeRepaintsThePendingTail) {
  Env lines("LINES", nullptr);
  cli_test::StderrAs no_tty(false);
  // The optional lets one COLUMNS setting end before the next begins, so the second guard saves
  // the original value and not "80".
  std::optional<Env> cols;
  cols.emplace("COLUMNS", "80");
  live::LiveMarkdown region;
  StringWriter out;
  region.push(out, "first words");
  ASSERT_EQ(region.painted(), 1u);
  cols.reset();
  cols.emplace("COLUMNS", "100");
  // Marks where the next push starts writing, to check that erasing the old tail comes first.
  size_t before = out.text.size();
  region.push(out, " more");
  EXPECT_EQ(out.text.substr(before, 5), "\r\x1b[0J");
  EXPECT_EQ(region.width(), 98u);
  EXPECT_EQ(region.painted(), 1u);
  region.flush(out);
  // What follows the last erase is the final version of the paragraph; 4 is the length of that
  // erase sequence.
  std::string last = out.text.substr(out.text.rfind("\x1b[0J") + 4);
  EXPECT_NE(last.find("first words more"), std::string::npos) << last;
}

TEST(CliMedia, DiagramFrameAndFenceRule) {
  cli_test::StderrAs no_tty(false);
  std::string row20(20, 'x');
  // The line feed at the end does not add an empty row to the frame.
  std::string framed = media::diagram_text(row20 + "\n");
  EXPECT_EQ(framed, "╭─ diagram ────────────╮\n│ " + row20 + " │\n╰──────────────────────╯\n");
  // 20 columns of text plus a border and a blank on each side make 24. The width is measured in
  // columns, since box characters take several bytes.
  EXPECT_EQ(unicode::str_width(framed.substr(0, framed.find('\n'))), 24u);
  EXPECT_EQ(media::diagram_text("abcde"), "╭─ diagram ╮\n│ abcde   │\n╰─────────╯\n");
  // A long row is framed whole, neither clipped nor wrapped.
  std::string wide(100, 'w');
  std::string big = media::diagram_text(wide);
  EXPECT_NE(big.find("│ " + wide + " │"), std::string::npos);
  EXPECT_EQ(media::diagram_text(""), "╭─ diagram ╮\n╰─────────╯\n");

  // The fence has to be the first line and "mermaid" its only word, in either case of letters,
  // with backticks or tildes and up to the three blanks tried here. A later "~~~" line ends even a
  // fence opened with backticks.
  struct Case {
    const char* tail;
    bool open;
  } cases[] = {{"```mermaid\ngraph", true},         {"```Mermaid\n", true},
               {"~~~mermaid\n", true},              {"   ```mermaid\n", true},
               {"```mermaid extra\n", false},       {"```python\n", false},
               {"```mermaid\nA\n~~~\n", false},     {"para\n```mermaid\n", false},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(media::is_open_diagram_fence(c.tail), c.open) << c.tail;
}

TEST(CliSpinner, AnswersAndNoDrawingWithoutTerminal) {
  // Numbers count from 1 and pick an option only within the list, so "7", "0" and "-1" come back
  // as typed text. An empty vector means no answer: a blank line, "skip" or "dismiss".
  std::vector<std::string> opts = {"a", "b", "c"};
  using V = std::vector<std::string>;
  EXPECT_EQ(cmd::answer_from_line("2", opts), V{"b"});
  EXPECT_EQ(cmd::answer_from_line("7", opts), V{"7"});
  EXPECT_EQ(cmd::answer_from_line("+3", opts), V{"c"});
  EXPECT_EQ(cmd::answer_from_line("-1", opts), V{"-1"});
  EXPECT_EQ(cmd::answer_from_line("0", opts), V{"0"});
  EXPECT_EQ(cmd::answer_from_line(" skip ", opts), V{});
  EXPECT_EQ(cmd::answer_from_line("dismiss", {}), V{});
  EXPECT_EQ(cmd::answer_from_line("", opts), V{});
  EXPECT_EQ(cmd::answer_from_line("1", {}), V{"1"});
  EXPECT_EQ(cmd::answer_from_line(" yes please ", {}), V{"yes please"});

  cli_test::StderrAs no_tty(false);
  // Without a terminal the spinner is still a usable object, and stop() may be called although
  // nothing was drawn.
  auto s = cmd::Spinner::start("thinking…");
  EXPECT_FALSE(s.drawing());
  s.stop();
}

TEST(CliAsk, RunLinesTimesAndMarkers) {
  // The first matching line wins, and the blanks and carriage return around the command are
  // removed. The marker must be in capitals.
  EXPECT_EQ(find_run_line("prose\n   RUN:   ls -la  \r\nRUN: rm x"), "ls -la");
  EXPECT_EQ(find_run_line("run: ls"), std::nullopt);
  EXPECT_EQ(find_run_line(""), std::nullopt);
  EXPECT_EQ(cmd::elapsed_text(4.2), "4.2s");
  // The form is chosen before rounding: 59.96 is below 60, so it stays in seconds and rounds to
  // 60.0 instead of becoming "1m 0s".
  EXPECT_EQ(cmd::elapsed_text(59.96), "60.0s");
  EXPECT_EQ(cmd::elapsed_text(90), "1m 30s");
  // From a minute on the fraction is dropped, and the seconds are not padded with a zero.
  EXPECT_EQ(cmd::elapsed_text(75.4), "1m 15s");
  EXPECT_EQ(cmd::elapsed_text(125.2), "2m 5s");
  cli_test::StderrAs no_tty(false);
  // 1.25 has an exact binary value and the expected text is 1.2, so a formatter that rounds halves
  // up would fail here.
  EXPECT_EQ(footer(1.25, 10, 2), "\n ✓ 1.2s · 10t in / 2t out\n");
}

}  // namespace
