// The plain screen on a real terminal: the plain_host program in a tmux pane against the
// fake provider, keys sent by tmux, the pane's text read back, and the terminal's state after
// the program ends.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "cli/entry.hpp"
#include "core/process.hpp"
#include "fake_provider.hpp"
#include "test_support.hpp"

namespace {

using testing_support::FakeProvider;
using testing_support::FakeReply;

// Runs the plain_host program in a detached tmux pane and checks what a user would see there.
// start() builds a single shell line, with paths passed through quote(), that records the terminal
// settings before and after the program. Tests type through keys() and send_line() and poll the
// pane with wait_text(), because the program draws in its own time. expect_restored() comes last,
// since it needs the program to have ended.
std::string quote(const std::string& s) {
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
  // quote added and the string reopened: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class PlainTmux : public testing_support::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    // The skip leaves out the test body, but TearDown() still runs; its tmux call then fails and
    // yields an empty output.
    if (core::process::find_program("tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  }
  void TearDown() override {
    // Ends the server, and with it the pane, before the directory holding its socket is given up.
    tmux({"kill-server"});
    DataDirTest::TearDown();
  }
  core::process::Output tmux(std::vector<std::string> args) {
    core::process::Options o;
    // An own socket keeps this server apart from one the user runs, and the empty configuration
    // keeps personal settings out.
    o.argv = {"tmux", "-S", (dir() / "tmux.sock").string(), "-f", "/dev/null"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    auto r = core::process::run(o, {.timeout = std::chrono::seconds(10)});
    // A failed call looks like an empty pane, so waits run to their deadline and then fail with a
    // message.
    return r.ok() ? *r : core::process::Output{};
  }
  // A 130 × 45 pane running the host; COLUMNS and LINES ask for 120 × 40.
  void start(const std::string& mode) {
    std::string env = "TOLVANE_NO_DAEMON=1 COLUMNS=120 LINES=40 TOLVANE_DATA_DIR=" + quote(dir().string());
    // Order matters: $? must be read straight after the program, and the marker comes once both
    // result files are written. The final cat keeps the pane alive so it can still be read.
    std::string cmd = "cd " + quote(dir().string()) + "; stty -a > before.txt; env " + env + " " +
                      quote(PLAIN_SCREEN_HOST) + " " + mode + " " + quote(fake.base_url()) +
                      "; echo rc=$? > rc.txt; stty -a > after.txt; echo __AFTER__; cat";
    auto r = tmux({"new-session", "-d", "-s", "t", "-x", "130", "-y", "45", "sh", "-c", cmd});
    ASSERT_TRUE(r.status.success()) << r.err;
    tmux({"set-option", "-s", "escape-time", "0"});
  }
  std::string pane() { return tmux({"capture-pane", "-p", "-t", "t"}).out; }
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    std::istringstream in(pane());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  bool wait_text(const std::string& needle, std::string* last = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    std::string s;
    while (std::chrono::steady_clock::now() < deadline) {
      s = pane();
      if (s.find(needle) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    // Hands back the last pane read, found or not, so a failed assertion can print it.
    if (last) *last = s;
    return s.find(needle) != std::string::npos;
  }
  void keys(std::vector<std::string> k) {
    std::vector<std::string> a = {"send-keys", "-t", "t"};
    a.insert(a.end(), k.begin(), k.end());
    tmux(a);
  }
  void send_line(const std::string& text) {
    // With -l the text is typed literally; without it, a word that is also a key name would be
    // sent as that key. Enter must go separately for that reason.
    keys({"-l", text});
    keys({"Enter"});
  }
  void expect_restored() {
    std::string s;
    ASSERT_TRUE(wait_text("__AFTER__", &s)) << s;
    // 0 for the alternate screen being left, 1 for the cursor being visible.
    EXPECT_EQ(tmux({"display-message", "-p", "-t", "t", "#{alternate_on}#{cursor_flag}"}).out, "01\n");
    EXPECT_EQ(testing_support::read_file(dir() / "before.txt"), testing_support::read_file(dir() / "after.txt"));
    EXPECT_EQ(testing_support::read_file(dir() / "rc.txt"), "rc=0\n");
  }
  FakeProvider fake;
};

const char* const kIdle = "TolVane  ○ [build] m1  in:0  out:0  $0.000   ready · /help for commands";

TEST_F(PlainTmux, StreamsInterruptsCancelsAFlowAndRestoresTheTerminal) {
  // The pace stretches the reply so that polling can catch the header while it streams.
  fake.push(FakeReply::text("Hello **world**, streamed in pieces.").with_usage({.input = 5, .output = 4}).split(3).pace(
      std::chrono::milliseconds(60)));
  start("screen");
  std::string s;
  ASSERT_TRUE(wait_text(kIdle, &s)) << s;
  // The 120 × 40 layout inside the 130 × 45 pane: input on row 38, footer on row 39.
  auto r = rows();
  ASSERT_GE(r.size(), 40u);
  EXPECT_TRUE(r[38].starts_with(">")) << r[38];
  EXPECT_TRUE(r[39].starts_with("⏎ send · Alt+M mode")) << r[39];

  send_line("hello");
  ASSERT_TRUE(wait_text("TolVane  ◉ [build] m1", &s)) << s;
  ASSERT_TRUE(wait_text("Hello world, streamed in pieces.", &s)) << s;
  ASSERT_TRUE(wait_text("✓ 5·4t · $", &s)) << s;
  EXPECT_NE(s.find("─ you ─"), std::string::npos);
  EXPECT_NE(s.find("─ ai ─"), std::string::npos);

  // A reply that stalls: ctrl+c interrupts it and the screen goes on.
  fake.push(FakeReply::text("slow start and then nothing more").split(4).stall_after(2));
  send_line("stall");
  ASSERT_TRUE(wait_text("◉", &s)) << s;
  keys({"C-c"});
  // The totals still equal the first reply's usage, so the interrupted one added nothing.
  ASSERT_TRUE(wait_text("in:5  out:4", &s)) << s;
  ASSERT_TRUE(wait_text("TolVane  ○", &s)) << s;

  // Esc with a flow active cancels only the flow.
  send_line("/rename");
  ASSERT_TRUE(wait_text("Rename the session", &s)) << s;
  keys({"Escape"});
  ASSERT_TRUE(wait_text("(wizard cancelled)", &s)) << s;
  EXPECT_EQ(s.find("__AFTER__"), std::string::npos);

  // The key typed in the connect flow never reaches the pane.
  send_line("/connect");
  send_line("1");
  send_line("http://127.0.0.1:9/v1");
  ASSERT_TRUE(wait_text("Now enter the API key", &s)) << s;
  keys({"-l", "sk-topsecret"});
  // Waits for all twelve bullets, so the whole key has been typed before the pane is searched for
  // it.
  ASSERT_TRUE(wait_text("> ••••••••••••", &s)) << s;
  EXPECT_EQ(s.find("sk-topsecret"), std::string::npos);
  keys({"Enter"});
  ASSERT_TRUE(wait_text("→ provider `127.0.0.1:9` added", &s)) << s;
  EXPECT_EQ(s.find("sk-topsecret"), std::string::npos);

  // An uncaptured subcommand runs on the terminal; the screen is whole afterwards.
  send_line("/agent");
  ASSERT_TRUE(wait_text("(exit ", &s)) << s;
  keys({"-l", "x"});
  // Typing and erasing one character shows that keys work again after the subcommand. If the erase
  // were lost, the next line would begin with x and not be a command.
  keys({"BSpace"});
  send_line("/timestamps");
  ASSERT_TRUE(wait_text("→ timestamps: on", &s)) << s;
  // Header and footer must be back in their rows, with no output of the subcommand in their place.
  r = rows();
  EXPECT_TRUE(r[0].starts_with("TolVane  ○ [build] m1")) << s;
  EXPECT_TRUE(r[39].starts_with("⏎ send")) << s;

  send_line("/exit");
  expect_restored();
}

TEST_F(PlainTmux, FullScreenThatCannotStartHandsOver) {
  start("handover");
  std::string s;
  ASSERT_TRUE(wait_text(kIdle, &s)) << s;
  // No reply is running, so ctrl+c ends the program at once, with status 0.
  keys({"C-c"});
  expect_restored();
}

}  // namespace
