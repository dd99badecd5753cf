// The live region on a real terminal: `tolvane cli` runs in a tmux pane while the fake
// provider streams a reply in small paced pieces; the pane's final screen must hold every
// block once, rendered, with no leftover of the repainted tails or of the spinner.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "core/process.hpp"
#include "fake_provider.hpp"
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
  std::string pane() {
    std::string text = tmux({"capture-pane", "-p", "-t", "t"}).out;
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
  FakeProvider fake;
};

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
