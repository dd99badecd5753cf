// The full-screen interface on a real terminal: `tolvane cli app` in a tmux pane (120 × 40,
// escape-time 0) against the fake provider; the pane's text and colours, keys sent by tmux,
// and the terminal's state after a quit and after SIGTERM.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <signal.h>
#include <sys/stat.h>

#include "core/process.hpp"
#include "fake_provider.hpp"
#include "md/parse.hpp"
#include "md/render.hpp"
#include "test_support.hpp"

namespace {

using testing_support::FakeProvider;
using testing_support::FakeReply;

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

// "{app}" in a shell text replaced by the program's command line.
std::string with_app(std::string text, const std::string& app) {
  size_t p;
  while ((p = text.find("{app}")) != std::string::npos) text.replace(p, 5, app);
  return text;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TmuxApp : public testing_support::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    if (core::process::find_program("tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  }
  void TearDown() override {
    tmux({"kill-server"});
    DataDirTest::TearDown();
  }
  core::process::Output tmux(std::vector<std::string> args) {
    core::process::Options o;
    o.argv = {"tmux", "-S", (dir() / "tmux.sock").string(), "-f", "/dev/null"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    auto r = core::process::run(o, {.timeout = std::chrono::seconds(10)});
    return r.ok() ? *r : core::process::Output{};
  }
  // Starts a pane running `inner` (a shell text) with the test environment.
  void start(const std::string& inner, const std::string& extra_env = "") {
    std::string env = "TOLVANE_NO_DAEMON=1 TOLVANE_DATA_DIR=" + quote(dir().string()) + " " + extra_env;
    std::string app = "env " + env + " " + quote(TOLVANE_BINARY) + " cli app --dir /tmp --api-key k --api-base " +
                      quote(fake.base_url()) + " --model m1 --provider openai";
    std::string cmd = "cd " + quote(dir().string()) + "; stty -a > before.txt; echo __BEFORE__; " +
                      with_app(inner, app) + "; echo rc=$? > rc.txt; stty -a > after.txt; echo __AFTER__; cat";
    auto r = tmux({"new-session", "-d", "-s", "t", "-x", "120", "-y", "40", "sh", "-c", cmd});
    ASSERT_TRUE(r.status.success()) << r.err;
    tmux({"set-option", "-s", "escape-time", "0"});
  }
  std::string pane(bool escapes = false) {
    std::vector<std::string> a = {"capture-pane", "-p", "-t", "t"};
    if (escapes) a.push_back("-e");
    return tmux(a).out;
  }
  bool wait_for(const std::function<bool(const std::string&)>& ok, std::string* last = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    std::string s;
    while (std::chrono::steady_clock::now() < deadline) {
      s = pane();
      if (ok(s)) {
        if (last) *last = s;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    if (last) *last = s;
    return false;
  }
  bool wait_text(const std::string& needle, std::string* last = nullptr) {
    return wait_for([&](const std::string& s) { return s.find(needle) != std::string::npos; }, last);
  }
  std::string display(const std::string& fmt) { return tmux({"display-message", "-p", "-t", "t", fmt}).out; }
  void keys(std::vector<std::string> k) {
    std::vector<std::string> a = {"send-keys", "-t", "t"};
    a.insert(a.end(), k.begin(), k.end());
    tmux(a);
  }
  // After the program ended: the normal screen with the cursor shown, the terminal settings
  // as they were before.
  void expect_terminal_restored(const std::string& want_rc) {
    std::string s;
    ASSERT_TRUE(wait_text("__AFTER__", &s)) << s;
    EXPECT_NE(s.find("__BEFORE__"), std::string::npos) << s;
    EXPECT_EQ(display("#{alternate_on}#{cursor_flag}"), "01\n");
    EXPECT_EQ(slurp(dir() / "before.txt"), slurp(dir() / "after.txt"));
    EXPECT_EQ(slurp(dir() / "rc.txt"), "rc=" + want_rc + "\n");
  }
  FakeProvider fake;
};

}  // namespace

namespace {

TEST_F(TmuxApp, NeedsATerminalOnStandardInput) {
  start("{app} </dev/null 2> err.txt");
  expect_terminal_restored("2");
  EXPECT_EQ(slurp(dir() / "err.txt"), "tolvane: an interactive terminal is required.\n");
}

TEST_F(TmuxApp, ATurnDrawsTheReplyThenCtrlCQuits) {
  fake.push(FakeReply::text("Here:\n\n| name | size |\n|------|------|\n| a.txt | 12 |\n")
                .with_usage({.input = 1200, .output = 340})
                .split(7));
  start("{app}");
  std::string s;
  ASSERT_TRUE(wait_text("Ask anything...", &s)) << s;
  keys({"-l", "hello"});
  keys({"Enter"});
  ASSERT_TRUE(wait_text("▣ Build · m1 · ", &s)) << s;
  ASSERT_TRUE(wait_text("✓ 1200·340t · $0.", &s)) << s;
  ASSERT_TRUE(fake.wait_for_requests(1));
  auto req = fake.requests()[0].json;
  std::string system = req["messages"][0]["content"].get<std::string>();
  EXPECT_EQ(system.rfind("You are the coding assistant (agent `build`), working in `/tmp`.", 0), 0u) << system;
  EXPECT_NE(system.find("Guard policy: confirm."), std::string::npos);
  EXPECT_FALSE(req.contains("tools"));
  EXPECT_EQ(fake.request_count(), 1u);
  EXPECT_NE(s.find("│ a.txt │ 12   │"), std::string::npos) << s;
  EXPECT_EQ(s.find("|------|"), std::string::npos);
  EXPECT_NE(s.find("LSPs are disabled"), std::string::npos) << s;
  EXPECT_NE(pane(true).find("38;2;122;162;247"), std::string::npos);

  // alt+Up brings the prompt back; ctrl+j adds a line; Escape would quit, so it is cleared
  // with ctrl+u before the resize.
  keys({"M-Up"});
  ASSERT_TRUE(wait_text("❯ hello", &s)) << s;
  keys({"C-u"});
  tmux({"resize-window", "-t", "t", "-x", "119", "-y", "40"});
  ASSERT_TRUE(wait_for([](const std::string& p) { return p.find("LSPs are disabled") == std::string::npos; }, &s)) << s;
  EXPECT_NE(s.find("▣ Build · m1 · openai"), std::string::npos) << s;
  tmux({"resize-window", "-t", "t", "-x", "120", "-y", "40"});
  ASSERT_TRUE(wait_text("LSPs are disabled", &s)) << s;

  keys({"C-c"});
  expect_terminal_restored("0");
}

TEST_F(TmuxApp, CtrlCInAHeldOpenStreamKeepsTheText) {
  fake.push(FakeReply::text("first part arrives, then the stream stays open").split(10).stall_after(3));
  start("{app}", "TOLVANE_ACCENT_RGB='255;0;0'");
  std::string s;
  ASSERT_TRUE(wait_text("Ask anything...", &s)) << s;
  keys({"-l", "hello"});
  keys({"Enter"});
  ASSERT_TRUE(wait_text("first part", &s)) << s;
  EXPECT_NE(s.find("Thinking…"), std::string::npos) << s;
  EXPECT_NE(pane(true).find("38;2;255;0;0"), std::string::npos);
  keys({"C-c"});
  ASSERT_TRUE(wait_for([](const std::string& p) { return p.find("✓ 0·0t") != std::string::npos; }, &s)) << s;
  EXPECT_NE(s.find("first part"), std::string::npos) << s;
  EXPECT_EQ(s.find("stays open"), std::string::npos) << s;  // the held part never came
  EXPECT_NE(s.find("▣ Build · m1 · "), std::string::npos) << s;
  keys({"Escape"});  // idle: quits
  expect_terminal_restored("0");
}

TEST_F(TmuxApp, SigtermRestoresTheTerminal) {
  start("sh -c 'echo $$ > pid.txt; exec {app}'");
  std::string s;
  ASSERT_TRUE(wait_text("Ask anything...", &s)) << s;
  EXPECT_EQ(display("#{alternate_on}"), "1\n");
  std::string pid = slurp(dir() / "pid.txt");
  ASSERT_FALSE(pid.empty());
  ASSERT_EQ(::kill(std::stoi(pid), SIGTERM), 0);
  expect_terminal_restored("143");
}

}  // namespace

namespace {

// Leader keys, slash suggestions, the provider wizards, F2, the external editor and an
// uncaptured subcommand, all typed through tmux into the real program.
TEST_F(TmuxApp, KeysWizardsEditorAndSubcommands) {
  fake.push(FakeReply::text("first answer"));
  start("{app}", "EDITOR='sed -i s/foo/bar/'");
  std::string s;
  ASSERT_TRUE(wait_text("Ask anything...", &s)) << s;
  keys({"-l", "hello"});
  keys({"Enter"});
  ASSERT_TRUE(wait_text("first answer", &s)) << s;

  keys({"C-x", "?"});
  ASSERT_TRUE(wait_text("ctrl+x leader — press a key:", &s)) << s;
  keys({"C-x", "z"});
  ASSERT_TRUE(wait_text("unknown leader binding `z` — ctrl+x ? for the list", &s)) << s;
  keys({"C-x", "Escape"});
  ASSERT_TRUE(wait_text("(leader cancelled)", &s)) << s;

  keys({"-l", "/mo"});
  ASSERT_TRUE(wait_for([](const std::string& p) {
    return p.find("Commands") != std::string::npos && p.find("/memory") != std::string::npos &&
           p.find("/models") != std::string::npos;
  }, &s)) << s;
  keys({"BSpace", "BSpace", "BSpace"});  // the last one closes the suggestions

  keys({"-l", "/connect"});
  keys({"Enter"});
  ASSERT_TRUE(wait_text("Connect provider", &s)) << s;
  keys({"Enter"});  // custom
  ASSERT_TRUE(wait_text("API base URL", &s)) << s;
  keys({"-l", "http://127.0.0.1:9/v1"});
  keys({"Enter"});
  keys({"-l", "sk-secret"});
  ASSERT_TRUE(wait_text("API key for http://127.0.0.1:9/v1", &s)) << s;
  EXPECT_EQ(s.find("sk-secret"), std::string::npos) << s;
  keys({"Enter"});
  ASSERT_TRUE(wait_text("→ provider `127.0.0.1:9` added (http://127.0.0.1:9/v1).", &s)) << s;
  EXPECT_EQ(s.find("sk-secret"), std::string::npos) << s;
  struct stat st{};
  ASSERT_EQ(::stat((dir() / "config" / "providers.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  keys({"-l", "/model +"});
  keys({"Enter"});
  ASSERT_TRUE(wait_text("Add model — pick a provider", &s)) << s;
  keys({"Enter"});
  keys({"-l", "m2"});
  keys({"Enter"});
  ASSERT_TRUE(wait_text("→ model `m2` added to `127.0.0.1:9`.", &s)) << s;
  keys({"F2"});
  ASSERT_TRUE(wait_text("→ build model: m2 · 127.0.0.1:9", &s)) << s;

  keys({"-l", "foo"});
  keys({"C-x", "e"});
  // The input line itself: the help shown earlier holds "sidebar", which a slow start of
  // the editor would otherwise let pass before the edit happened.
  ASSERT_TRUE(wait_for([](const std::string& p) {
    return p.find("\u276F bar") != std::string::npos && p.find("\u276F foo") == std::string::npos;
  }, &s)) << s;
  keys({"C-u"});

  keys({"-l", "/repl"});
  keys({"Enter"});  // no suggestion matches, so Enter runs the line
  ASSERT_TRUE(wait_text("(exit ", &s)) << s;

  keys({"-l", " quit "});
  keys({"Enter"});
  expect_terminal_restored("0");
}

}  // namespace

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The reply rendered as the transcript renders it (no colour; the lines are short enough
// not to wrap), its non-empty lines with the left margin trimmed.
std::vector<std::string> rendered_lines(const std::string& reply) {
  md::render::Style style;
  style.color = false;
  std::vector<std::string> out;
  for (std::string l : lines_of(md::render::render(md::parse::parse(reply), style, 80))) {
    while (!l.empty() && l.back() == ' ') l.pop_back();
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

// Every rendered line is a transcript row of the pane ("┃ " then the line) with nothing of
// an earlier frame after it: only blanks, then the sidebar's separator when `sidebar`.
std::string reply_mismatch(const std::string& pane, const std::string& reply, bool sidebar) {
  std::string why;
  auto rows = lines_of(pane);
  for (const std::string& line : rendered_lines(reply)) {
    bool found = false;
    for (const std::string& row : rows) {
      if (!row.starts_with("┃ " + line)) continue;
      std::string rest = row.substr(std::string("┃ ").size() + line.size());
      size_t k = rest.find_first_not_of(' ');
      if (k == std::string::npos || (sidebar && rest.compare(k, std::string("│").size(), "│") == 0)) found = true;
      else why += "row \"" + row + "\" holds more than \"" + line + "\"\n";
    }
    if (!found) why += "no clean row for \"" + line + "\"\n";
  }
  return why;
}

// One reply holding clusters a terminal may count otherwise than the grid, streamed in
// small pieces so that many frames redraw the same rows: each row must read exactly as the
// reply renders, and hiding the sidebar must leave no separator behind.
TEST_F(TmuxApp, ClusterRowsShowTheReplyAsRendered) {
  const std::string reply =
      "👍🏽👨‍👩‍👧 and Persian\n\n"
      "Flags 🇮🇷🇩🇪🇯🇵 in a row\n\n"
      "Keycaps 1️⃣ 2️⃣ #️⃣ then text\n\n"
      "CJK 日本語のテキスト and 한국어\n\n"
      "Persian می‌خواهم کتاب‌ها را بخوانم\n\n"
      "Selectors ❤️ ⚠️ ☀︎ end\n\n"
      "Plain closing line";
  fake.push(FakeReply::text(reply).with_usage({.input = 3, .output = 4}).split(4).pace(std::chrono::milliseconds(25)));
  start("{app}");
  std::string s;
  ASSERT_TRUE(wait_text("Ask anything...", &s)) << s;
  keys({"-l", "show clusters"});
  keys({"Enter"});
  ASSERT_TRUE(wait_text("✓ 3·4t", &s)) << s;
  s = pane();
  EXPECT_EQ(reply_mismatch(s, reply, true), "") << s;
  keys({"C-x", "b"});
  ASSERT_TRUE(wait_text("→ sidebar: hidden", &s)) << s;
  s = pane();
  EXPECT_EQ(reply_mismatch(s, reply, false), "") << s;
  EXPECT_EQ(s.find("LSPs are disabled"), std::string::npos) << s;
  for (const std::string& row : lines_of(s))
    if (row.starts_with("┃")) EXPECT_EQ(row.find("│"), std::string::npos) << row;
  keys({"C-x", "b"});
  ASSERT_TRUE(wait_text("LSPs are disabled", &s)) << s;
  EXPECT_EQ(reply_mismatch(pane(), reply, true), "") << pane();
  keys({"C-c"});
  expect_terminal_restored("0");
}

// A line that grows in place while it streams (the same row redrawn frame after frame, the
// stream then held open): the row must read as the text received so far renders, with no
// cells of an earlier frame and no gaps where the terminal counted a cluster narrower.
TEST_F(TmuxApp, ClusterRowGrowingInPlaceStaysWhole) {
  struct Case {
    const char* name;
    std::string sample;
  } cases[] = {
      {"toned and joined emoji", "👍🏽👨‍👩‍👧"},
      {"flags", "🇮🇷🇩🇪🇯🇵"},
      {"keycaps", "1️⃣2️⃣#️⃣"},
      {"CJK", "日本語のテキスト"},
      {"Persian with ZWNJ", "می‌خواهم کتاب‌ها"},
      {"variation selectors", "❤️⚠️☀︎"},
  };
  for (const Case& c : cases) {
    const std::string line = c.sample + " and then some words keep arriving one piece after another";
    // About 30 pieces of four bytes: the stream holds still somewhere in the ASCII words.
    size_t events = (c.sample.size() + 30) / 4;
    fake.push(FakeReply::text(line + " until the end").split(4).pace(std::chrono::milliseconds(30)).stall_after(events));
    start("{app}");
    std::string s;
    ASSERT_TRUE(wait_text("Ask anything...", &s)) << c.name << "\n" << s;
    keys({"-l", "go"});
    keys({"Enter"});
    ASSERT_TRUE(wait_text(" and then", &s)) << c.name << "\n" << s;
    // Wait until the transcript stops changing: the stream is held.
    std::string rows_before;
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      std::string rows;
      for (const std::string& row : lines_of(pane()))
        if (row.starts_with("┃")) rows += row + "\n";
      if (rows == rows_before) break;
      rows_before = rows;
    }
    std::string row;
    for (const std::string& r : lines_of(pane()))
      if (r.find(" and th") != std::string::npos) row = r;
    ASSERT_FALSE(row.empty()) << c.name << "\n" << pane();
    size_t bar = row.find("│", 1);  // the sidebar's separator
    std::string text = row.substr(0, bar);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    EXPECT_TRUE(("┃ " + line).starts_with(text)) << c.name << ": \"" << text << "\"";
    EXPECT_GT(text.size(), std::string("┃ ").size() + c.sample.size() + 8) << c.name << ": \"" << text << "\"";
    keys({"C-c"});  // interrupts the held stream
    ASSERT_TRUE(wait_text("✓ 0·0t", &s)) << c.name << "\n" << s;
    keys({"C-c"});
    expect_terminal_restored("0");
    tmux({"kill-server"});
    // The next case starts a server on the same socket once this one is gone.
    for (int i = 0; i < 100 && std::filesystem::exists(dir() / "tmux.sock"); ++i) {
      std::filesystem::remove(dir() / "tmux.sock");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

// A paste of several lines lands in the input whole (bracketed paste), also while a reply
// streams, and Enter sends it as one prompt; BackTab steps to the previous agent; "/mode"
// runs the mode command rather than the "/models" suggestion.
TEST_F(TmuxApp, PasteBackTabAndWholeCommandNames) {
  const std::string first = "First reply with **bold** words.";
  const std::string second = "Second reply:\n\n- one\n- two";
  fake.push(FakeReply::text(first).with_usage({.input = 1, .output = 1}).split(4).pace(std::chrono::milliseconds(30)));
  fake.push(FakeReply::text(second).with_usage({.input = 2, .output = 2}));
  start("{app}");
  std::string s;
  ASSERT_TRUE(wait_text("Ask anything...", &s)) << s;
  keys({"-l", "go"});
  keys({"Enter"});
  ASSERT_TRUE(wait_text("Thinking…", &s)) << s;
  tmux({"set-buffer", "-b", "p", "line one\nline two\nline three"});
  tmux({"paste-buffer", "-p", "-b", "p", "-t", "t"});
  ASSERT_TRUE(wait_text("✓ 1·1t", &s)) << s;
  ASSERT_TRUE(wait_text("  line three", &s)) << s;
  EXPECT_NE(s.find("❯ line one"), std::string::npos) << s;
  EXPECT_EQ(s.find("wait for the current run"), std::string::npos) << s;
  EXPECT_EQ(fake.request_count(), 1u);
  EXPECT_EQ(reply_mismatch(s, first, true), "") << s;
  keys({"Enter"});
  ASSERT_TRUE(wait_text("✓ 2·2t", &s)) << s;
  ASSERT_EQ(fake.request_count(), 2u);
  auto msgs = fake.requests()[1].json["messages"];
  EXPECT_EQ(msgs[msgs.size() - 1]["content"], "line one\nline two\nline three");
  EXPECT_EQ(reply_mismatch(s, second, true), "") << s;

  keys({"BTab"});
  ASSERT_TRUE(wait_text("→ agent: ", &s)) << s;
  EXPECT_EQ(s.find("→ agent: build ·"), std::string::npos) << s;  // it moved off "build"

  keys({"-l", "/mode"});
  ASSERT_TRUE(wait_text("/models", &s)) << s;  // the suggestion shows
  keys({"Enter"});
  ASSERT_TRUE(wait_text("· → mode: ", &s)) << s;  // the mode changed; no picker opened
  EXPECT_EQ(s.find("Select model"), std::string::npos) << s;
  EXPECT_EQ(reply_mismatch(s, second, true), "") << s;
  EXPECT_EQ(display("#{wrap_flag}"), "0\n");  // the frame never wraps at the right edge
  keys({"C-c"});
  expect_terminal_restored("0");
  EXPECT_EQ(display("#{alternate_on}#{cursor_flag}#{wrap_flag}"), "011\n");
}

// With TERM=dumb the full screen does not start: the plain screen does, and a paste there
// lands in its input row whole too.
TEST_F(TmuxApp, DumbTerminalGetsThePlainScreen) {
  fake.push(FakeReply::text("plain answer").with_usage({.input = 1, .output = 1}));
  start("{app}", "TERM=dumb");
  std::string s;
  ASSERT_TRUE(wait_text("TolVane  ○ [build] m1", &s)) << s;
  EXPECT_EQ(s.find("Ask anything..."), std::string::npos) << s;
  tmux({"set-buffer", "-b", "p", "alpha\nbeta"});
  tmux({"paste-buffer", "-p", "-b", "p", "-t", "t"});
  ASSERT_TRUE(wait_text("> alpha↵beta", &s)) << s;
  EXPECT_EQ(fake.request_count(), 0u);
  keys({"Enter"});
  ASSERT_TRUE(wait_text("plain answer", &s)) << s;
  ASSERT_EQ(fake.request_count(), 1u);
  auto msgs = fake.requests()[0].json["messages"];
  EXPECT_EQ(msgs[msgs.size() - 1]["content"], "alpha\nbeta");
  keys({"-l", "/exit"});
  keys({"Enter"});
  expect_terminal_restored("0");
}

}  // namespace
