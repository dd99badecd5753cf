// The live region's bytes replayed on a real terminal: each reply of the Markdown corpus is
// pushed into the region in small pieces at 40 columns, and what tmux shows after the bytes
// must equal what it shows after the whole reply rendered at once. Leftover rows of a tail
// that wrapped (long lines, wide characters) or a list split by a fence show up here.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <thread>

#include "../md/reply_corpus.hpp"
#include "cli/live.hpp"
#include "cli/style.hpp"
#include "core/process.hpp"
#include "harness.hpp"
#include "md/parse.hpp"
#include "md/render.hpp"
#include "test_support.hpp"

namespace {

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

constexpr const char* kEnd = "__REPLAYED__";

class LiveReplay : public testing_support::DataDirTest {
 protected:
  std::string socket() const { return (dir() / "tmux.sock").string(); }
  // tmux moves a screen cleared from its top row into the history unless told not to; the
  // region erasing its rows at the top of the screen would then show up there.
  core::process::Output tmux(std::vector<std::string> args) {
    auto conf = dir() / "tmux.conf";
    if (!std::filesystem::exists(conf)) cli_test::write_file(conf, "set -g scroll-on-clear off\n");
    core::process::Options o;
    o.argv = {"tmux", "-S", socket(), "-f", conf.string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    auto r = core::process::run(o, {.timeout = std::chrono::seconds(10)});
    return r.ok() ? *r : core::process::Output{};
  }
  void TearDown() override {
    tmux({"kill-server"});
    DataDirTest::TearDown();
  }
  // Starts a 40x12 pane that prints the file's bytes, then the end marker on a row of its own.
  bool start(const std::string& session, const std::string& bytes) {
    auto path = dir() / (session + ".bytes");
    cli_test::write_file(path, bytes);
    std::string cmd = "cat " + shell_quote(path.string()) + "; printf '\\r\\n" + kEnd + "'; cat";
    auto r = tmux({"new-session", "-d", "-s", session, "-x", "40", "-y", "12", "sh", "-c", cmd});
    return r.status.success();
  }
  // The pane's history and screen up to the end marker, trailing blanks of each row and empty
  // rows at the end removed; empty when the marker did not appear in time.
  std::string screen(const std::string& session) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string text = tmux({"capture-pane", "-p", "-S", "-", "-E", "-", "-t", session}).out;
      size_t end = text.find(kEnd);
      if (end != std::string::npos) {
        std::string out, row;
        for (char c : text.substr(0, end)) {
          if (c != '\n') {
            row.push_back(c);
            continue;
          }
          while (!row.empty() && row.back() == ' ') row.pop_back();
          out += row + "\n";
          row.clear();
        }
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
  }
};

TEST_F(LiveReplay, StreamedRepliesLeaveTheScreenOfTheWholeRender) {
  if (core::process::find_program("tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  cli_test::ScopedEnv cols("COLUMNS", "40");
  cli_test::ScopedEnv rows("LINES", "12");
  cli_test::StderrAs no_tty(false);
  const auto& replies = md_corpus::replies();
  std::mt19937 rng(7);
  struct Case {
    std::string name, stream, whole;
  };
  std::vector<Case> cases;
  for (size_t i = 0; i < replies.size(); ++i) {
    const auto& reply = replies[i];
    for (int plan = 0; plan < 2; ++plan) {  // 3-byte pieces, then random ones
      cli::live::LiveMarkdown region;
      cli::StringWriter out;
      std::string_view text(reply.text);
      for (size_t at = 0; at < text.size();) {
        size_t n = plan == 0 ? 3 : 1 + rng() % 9;
        region.push(out, text.substr(at, n));
        at += n;
      }
      region.flush(out);
      std::string whole =
          md::render::render(md::parse::parse(reply.text), cli::style::md_style(), region.width());
      cases.push_back({std::string(reply.name) + (plan == 0 ? "_3" : "_rnd"), out.text, whole});
    }
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(start("s" + std::to_string(i), cases[i].stream));
    ASSERT_TRUE(start("w" + std::to_string(i), cases[i].whole));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string streamed = screen("s" + std::to_string(i));
    std::string whole = screen("w" + std::to_string(i));
    ASSERT_FALSE(whole.empty()) << cases[i].name;
    EXPECT_EQ(streamed, whole) << cases[i].name;
  }
}

}  // namespace
