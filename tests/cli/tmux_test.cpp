// The live region on a real terminal: `tolvane cli` runs in a tmux pane while the fake
// provider streams a reply in small paced pieces; the pane's final screen must hold every
// block once, rendered, with no leftover of the repainted tails or of the spinner.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "core/process.hpp"
#include "fake_provider.hpp"
#include "md/parse.hpp"
#include "md/render.hpp"
#include "test_support.hpp"

namespace {

using testing_support::FakeProvider;
using testing_support::FakeReply;

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

class TmuxScreen : public testing_support::DataDirTest {
 protected:
  std::string socket() const { return (dir() / "tmux.sock").string(); }
  core::process::Output tmux(std::vector<std::string> args) {
    core::process::Options o;
    o.argv = {"tmux", "-S", socket(), "-f", "/dev/null"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    auto r = core::process::run(o, {.timeout = std::chrono::seconds(10)});
    return r.ok() ? *r : core::process::Output{};
  }
  void TearDown() override {
    tmux({"kill-server"});
    DataDirTest::TearDown();
  }
  // The pane's text, trailing blanks of each row and the empty rows at the end removed.
  // With `history`, the rows scrolled above the screen too (a narrower window pushes rows
  // up as it reflows them).
  std::string pane(bool history = false) {
    std::vector<std::string> args = {"capture-pane", "-p", "-t", "t"};
    if (history) args.insert(args.end(), {"-S", "-"});
    std::string text = tmux(args).out;
    std::string out, row;
    auto flush_row = [&] {
      while (!row.empty() && row.back() == ' ') row.pop_back();
      out += row + "\n";
      row.clear();
    };
    for (char c : text) {
      if (c == '\n') flush_row();
      else row.push_back(c);
    }
    if (!row.empty()) flush_row();
    while (out.size() >= 2 && out.substr(out.size() - 2) == "\n\n") out.pop_back();
    return out;
  }
  // Starts `tolvane cli <prompt>` in a pane of the given size with `env` added (no COLUMNS
  // or LINES unless given there).
  void start_cli(uint16_t cols, uint16_t rows, const std::string& env) {
    // The first row holds a marker: tmux keeps a screen erased from its top-left corner in its
    // history, which would read as a leftover here.
    std::string cmd = "echo __START__; env TOLVANE_NO_DAEMON=1 TOLVANE_DATA_DIR=" + shell_quote(dir().string()) + " TOLVANE_GUARD=" +
                      shell_quote((dir() / "none.json").string()) + " " + env + " " + shell_quote(TOLVANE_BINARY) +
                      " cli --api-key k --api-base " + shell_quote(fake.base_url()) + " --model m 'write notes'; printf __DONE__; cat";
    auto started = tmux({"new-session", "-d", "-s", "t", "-x", std::to_string(cols), "-y", std::to_string(rows),
                         "env", "-u", "COLUMNS", "-u", "LINES", "sh", "-c", cmd});
    ASSERT_TRUE(started.status.success()) << started.err;
  }
  std::string wait_pane(const std::string& needle) {
    std::string screen;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      screen = pane();
      if (screen.find(needle) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return screen;
  }
  FakeProvider fake;
};

// Markdown rendered without colour at `width`, trailing blanks of each line removed.
std::string plain_render(const std::string& text, size_t width) {
  md::render::Style style;
  style.color = false;
  std::string out, row;
  for (char c : md::render::render(md::parse::parse(text), style, width)) {
    if (c != '\n') {
      row.push_back(c);
      continue;
    }
    while (!row.empty() && row.back() == ' ') row.pop_back();
    out += row + "\n";
    row.clear();
  }
  return out;
}

// The pane's text between the start marker and the footer line ("✓ ..."), empty rows at its
// end removed.
std::string before_footer(const std::string& screen) {
  size_t start = screen.find("__START__\n");
  start = start == std::string::npos ? 0 : start + std::string("__START__\n").size();
  std::string text = screen.substr(start, screen.find(" ✓ ") - start);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text + "\n";
}

TEST_F(TmuxScreen, LiveRegionRedrawsWithoutLeftovers) {
  if (core::process::find_program("tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  const std::string reply =
      "# Release notes\n\n"
      "This paragraph is long enough to wrap across more than one row of the terminal, so the "
      "live region repaints several rows at once while it grows word by word.\n\n"
      "- first item\n- second item with `code`\n\n"
      "```mermaid\ngraph TD\nA-->B\n```\n\n"
      "Done.";
  fake.push(FakeReply::text(reply).with_usage({.input = 10, .output = 2}).split(6).pace(std::chrono::milliseconds(4)));
  std::string cmd = "env TOLVANE_NO_DAEMON=1 TOLVANE_DATA_DIR=" + shell_quote(dir().string()) + " TOLVANE_GUARD=" +
                    shell_quote((dir() / "none.json").string()) + " COLUMNS=80 LINES=24 " +
                    shell_quote(TOLVANE_BINARY) + " cli --api-key k --api-base " + shell_quote(fake.base_url()) +
                    " --model m 'write notes'; printf __DONE__; cat";
  auto started = tmux({"new-session", "-d", "-s", "t", "-x", "80", "-y", "24", "sh", "-c", cmd});
  ASSERT_TRUE(started.status.success()) << started.err;
  std::string screen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    screen = pane();
    if (screen.find("__DONE__") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(screen.find("__DONE__"), std::string::npos) << screen;
  screen = std::regex_replace(screen, std::regex(R"(✓ \d+\.\ds)"), "✓ T");
  EXPECT_TRUE(testing_support::matches_golden("tmux_screen.txt", screen));
}

}  // namespace

namespace {

const std::string kLong =
    "This closing paragraph is long enough to wrap across several rows of the terminal at any of "
    "the widths used here, so that the live region holds more than one row while it grows and the "
    "terminal has to lay those rows out again when its window changes size in the middle of the reply.";

// Without COLUMNS the reply is laid out for the terminal's own width: 120 columns give a
// region of 118, so the pane reads as the reply rendered at 118.
TEST_F(TmuxScreen, WidthComesFromTheTerminalWithoutColumns) {
  if (core::process::find_program("tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  const std::string reply = "# Notes\n\n" + kLong + "\n\nDone.";
  fake.push(FakeReply::text(reply).with_usage({.input = 10, .output = 2}).split(12).pace(std::chrono::milliseconds(4)));
  start_cli(120, 40, "");
  std::string screen = wait_pane("__DONE__");
  ASSERT_NE(screen.find("__DONE__"), std::string::npos) << screen;
  EXPECT_EQ(before_footer(screen), plain_render(reply, 118)) << screen;
  EXPECT_NE(plain_render(reply, 118), plain_render(reply, 78));  // the width shows in the layout
}

// The window narrows while the long paragraph streams: the rows painted at the old width are
// erased where the terminal reflowed them and the paragraph is painted once at the new width,
// so the pane reads as the committed heading followed by the paragraph rendered at 78.
TEST_F(TmuxScreen, ResizeMidStreamRepaintsTheLiveRegionOnce) {
  if (core::process::find_program("tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  const std::string head = "# Notes\n\nShort first paragraph.\n\n";
  fake.push(FakeReply::text(head + kLong).with_usage({.input = 10, .output = 2}).split(6).pace(std::chrono::milliseconds(20)));
  start_cli(120, 40, "");
  std::string screen = wait_pane("window changes");
  ASSERT_NE(screen.find("window changes"), std::string::npos) << screen;
  ASSERT_EQ(screen.find("__DONE__"), std::string::npos) << "the reply ended before the resize";
  tmux({"resize-window", "-t", "t", "-x", "80", "-y", "40"});
  screen = wait_pane("__DONE__");
  ASSERT_NE(screen.find("__DONE__"), std::string::npos) << screen;
  screen = pane(true);
  EXPECT_EQ(before_footer(screen), plain_render(head, 118) + "\n" + plain_render(kLong, 78)) << screen;
}

}  // namespace
