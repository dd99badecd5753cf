// Desktop control end to end: a real `tolvane manager` on a private Xvfb screen of 3136x1764,
// the fake provider scripting native `computer` calls through POST /api/chat, the consent
// question answered over the API, and the effects read back with the stock X tools (xdotool,
// xterm, xev).
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "core/unicode.hpp"
#include "desktop_session.hpp"
#include "manager_fixture.hpp"

namespace {

using testing_support::FakeReply;
using testing_support::FakeToolCall;
using Json = core::json::Json;
using namespace std::chrono_literals;

const std::string kRefusal = "⛔ the guard refused computer use was not approved by the user";

// One `computer` call as the model sends it.
FakeReply computer(const Json& args) {
  static std::atomic<int> n{0};
  return FakeReply::text("").with_tool_call(FakeToolCall{"cu" + std::to_string(++n), "computer", args.dump()});
}

// An SSE frame of a session's event stream.
struct Frame {
  std::string event;
  Json data;
};

class ComputerManagerTest : public ManagerWithFakeTest {
 protected:
  void SetUp() override {
    ManagerWithFakeTest::SetUp();
    for (const char* prog : {"Xvfb", "xdotool", "import"})
      if (core::process::find_program(prog).empty()) GTEST_SKIP() << prog << " is not installed";
    core::process::Options o;
    o.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "3136x1764x24", "-nolisten", "tcp", "-noreset"};
    o.env_set = marker();
    o.err = core::process::Stdio::Null;
    auto x = core::process::spawn(o);
    ASSERT_TRUE(x.ok()) << x.error().message;
    xvfb_ = std::make_unique<core::process::Child>(std::move(*x));
    reaper_.add_pid(xvfb_->pid());
    auto num = testing_support::read_line(xvfb_->stdout_fd(), 10000);
    ASSERT_TRUE(num && !num->empty()) << "Xvfb reported no display number";
    display_ = ":" + *num;
  }
  void TearDown() override {
    if (events_fd_ >= 0) ::close(events_fd_);
    for (auto& c : clients_) {
      c->kill_group(SIGTERM);
      (void)c->wait();
    }
    ManagerWithFakeTest::TearDown();
    if (xvfb_) {
      xvfb_->kill_group(SIGTERM);
      (void)xvfb_->wait();
    }
  }

  // The data directory's marker: the reaper ends anything carrying it, even after a failure.
  Env marker() const { return {{"TOLVANE_DATA_DIR", dir().string()}}; }
  Env x_env() const {
    Env e = marker();
    e.emplace_back("DISPLAY", display_);
    e.emplace_back("LANG", "C.UTF-8");
    e.emplace_back("LC_ALL", "C.UTF-8");
    return e;
  }

  // The agent's steps take the scripted replies in order, then a final answer.
  void script(std::vector<FakeReply> replies) { script_steps(std::move(replies), FakeReply::text("done")); }

  // Starts the manager on the private display, makes a session and opens its event stream.
  void begin() {
    start_manager(true, {{"DISPLAY", display_}, {"LANG", "C.UTF-8"}});
    if (HasFatalFailure()) return;
    sid_ = call("POST", "/api/sessions")["id"];
    std::string head;
    events_fd_ = test_client::open_stream(port_, "/api/sessions/" + sid_ + "/events", &head);
    ASSERT_GE(events_fd_, 0);
    chunked_ = core::text::to_lower(head).find("transfer-encoding: chunked") != std::string::npos;
    if (size_t end = head.find("\r\n\r\n"); end != std::string::npos) wire_ = head.substr(end + 4);
  }
  // Moves the complete chunks of the wire bytes into the event text.
  void dechunk() {
    if (!chunked_) {
      raw_ += wire_;
      wire_.clear();
      return;
    }
    for (;;) {
      size_t eol = wire_.find("\r\n");
      if (eol == std::string::npos) return;
      size_t size = std::stoul(wire_.substr(0, eol), nullptr, 16);
      if (wire_.size() < eol + 2 + size + 2) return;
      raw_ += wire_.substr(eol + 2, size);
      wire_.erase(0, eol + 2 + size + 2);
    }
  }
  void post_chat(const std::string& text) {
    call("POST", "/api/chat", Json{{"session_id", sid_}, {"content", text}, {"model_id", "fake-model"}});
  }

  // Reads the event stream until a frame of `type` (nullopt after 30 s); every frame read is kept.
  std::optional<Frame> next_event(const std::string& type, std::chrono::milliseconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      dechunk();
      // "data: {json}\nevent: {type}\n" and an optional id line. No std::regex here: its
      // recursion overflows the stack on frames that carry a screenshot.
      for (size_t end; (end = raw_.find("\n\n")) != std::string::npos; raw_.erase(0, end + 2)) {
        std::string_view block(raw_.data(), end + 1);
        size_t data_end = block.find('\n');
        if (!block.starts_with("data: ") || block.substr(data_end + 1).rfind("event: ", 0) != 0) continue;
        std::string_view rest = block.substr(data_end + 1 + 7);
        auto data = core::json::parse(std::string(block.substr(6, data_end - 6)));
        frames_.push_back({std::string(rest.substr(0, rest.find('\n'))), data ? *data : Json()});
      }
      while (cursor_ < frames_.size())
        if (frames_[cursor_++].event == type) return frames_[cursor_ - 1];
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      pollfd p{events_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[8192];
      ssize_t n = ::read(events_fd_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      wire_.append(buf, static_cast<size_t>(n));
    }
  }
  // Reads the frames that arrive within half a second.
  void drain() { next_event("\x01 none", 500ms); }
  void answer(const Frame& question, const std::string& choice) {
    call("POST", "/api/sessions/" + sid_ + "/questions/" + question.data["request_id"].get<std::string>() + "/reply",
         Json{{"answers", {choice}}});
  }
  // Waits for the consent question and answers it.
  void consent(const std::string& choice) {
    auto q = next_event("question.asked");
    ASSERT_TRUE(q) << "no question was asked";
    EXPECT_TRUE(q->data.value("question", "").starts_with("Allow computer use?")) << q->data;
    EXPECT_EQ(q->data["kind"], "guard");
    EXPECT_EQ(q->data["options"], (Json{"Allow", "Deny"}));
    answer(*q, choice);
  }
  bool wait_idle() {
    return eventually([&] { return session_idle(sid_); });
  }
  size_t frames_of(const std::string& type) {
    size_t n = 0;
    for (const auto& f : frames_) n += f.event == type;
    return n;
  }

  // The index of the first streamed request that carries `text`, or -1.
  int request_with(const std::string& text) {
    auto reqs = fake_.requests();
    for (size_t i = 0; i < reqs.size(); ++i)
      if (reqs[i].stream && reqs[i].body.find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
  }

  // Runs an X client on the private display; it is ended with the test.
  core::process::Child& spawn_x(std::vector<std::string> argv, const fs::path& cwd = {}) {
    core::process::Options o;
    o.argv = std::move(argv);
    o.env_set = x_env();
    o.cwd = cwd;
    o.err = core::process::Stdio::Null;
    auto c = core::process::spawn(o);
    EXPECT_TRUE(c.ok()) << o.argv[0] << ": " << c.error().message;
    clients_.push_back(std::make_unique<core::process::Child>(std::move(*c)));
    reaper_.add_pid(clients_.back()->pid());
    return *clients_.back();
  }
  std::string xdotool(std::vector<std::string> args) {
    core::process::Options o;
    o.argv = {"xdotool"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env_set = x_env();
    core::process::RunLimits lim;
    lim.timeout = 15s;
    auto r = core::process::run(o, lim);
    return r ? r->out : std::string();
  }

  std::string display_;
  std::string sid_;
  int events_fd_ = -1;
  bool chunked_ = false;
  std::string wire_;  // bytes as received
  std::string raw_;   // the stream's text, chunk framing removed
  std::vector<Frame> frames_;
  size_t cursor_ = 0;
  std::unique_ptr<core::process::Child> xvfb_;
  std::vector<std::unique_ptr<core::process::Child>> clients_;
};

TEST_F(ComputerManagerTest, DenialRefusesTheRunWithoutAnyModeEvent) {
  script({computer({{"operation", "screenshot"}}), computer({{"operation", "click"}, {"x", 1}, {"y", 1}})});
  begin();
  if (HasFatalFailure()) return;
  post_chat("Look at my screen");
  consent("Deny");
  // A refusal is not remembered as a choice: the next operation of the run asks again.
  consent("Deny");
  ASSERT_TRUE(wait_idle());
  EXPECT_GE(request_with(kRefusal), 0);
  drain();
  EXPECT_EQ(frames_of("question.asked"), 2u);
  EXPECT_EQ(frames_of("computer_mode"), 0u);
}

TEST_F(ComputerManagerTest, ConsentOnceThenScreenshotAndMappedClicks) {
  script({computer({{"operation", "click"}, {"x", 5}, {"y", 5}}), computer({{"operation", "screenshot"}}),
          computer({{"operation", "click"}, {"x", 100.6}, {"y", 10.2}})});
  begin();
  if (HasFatalFailure()) return;
  post_chat("Click the menu");
  consent("Allow");

  // The click before any screenshot: its answer comes between an active and an inactive event.
  auto on = next_event("computer_mode");
  ASSERT_TRUE(on);
  EXPECT_EQ(on->data, (Json{{"active", true}, {"action", "mouse click"}}));
  auto off = next_event("computer_mode");
  ASSERT_TRUE(off);
  EXPECT_EQ(off->data, (Json{{"active", false}, {"action", "mouse click"}}));
  ASSERT_TRUE(wait_idle());

  const int no_shot = request_with(
      "Error: take a computer_screenshot first - coordinates are given in the pixel space of the latest screenshot");
  const int shot = request_with(
      "Screenshot captured: 1568x882 (screen 3136x1764, scale 2.000x/2.000x from screenshot pixels to screen pixels).");
  const int clicked = request_with("Clicked left button 1x at screen (201, 20) — screenshot coords (100, 10)");
  ASSERT_GE(no_shot, 0);
  ASSERT_GE(shot, 0);
  ASSERT_GE(clicked, 0);
  EXPECT_LT(no_shot, shot);
  // The request after the screenshot carries its image.
  EXPECT_NE(fake_.requests()[shot].body.find("data:image/png;base64,iVBORw0KGgo"), std::string::npos);
  drain();
  EXPECT_EQ(frames_of("question.asked"), 1u);  // one consent for the whole run
  EXPECT_EQ(xdotool({"getmouselocation", "--shell"}).substr(0, 11), "X=201\nY=20\n");
}

TEST_F(ComputerManagerTest, TypingAndKeysReachAnXterm) {
  if (core::process::find_program("xterm").empty()) GTEST_SKIP() << "xterm is not installed";
  const fs::path out = dir() / "out.txt";
  spawn_x({"xterm", "-geometry", "80x24+0+0", "-e", "sh", "-c", "cat > out.txt"}, dir());
  ASSERT_FALSE(xdotool({"search", "--sync", "--onlyvisible", "--class", "xterm"}).empty());
  // No window manager: the keyboard follows the pointer into the window.
  xdotool({"mousemove", "100", "100"});
  script({computer({{"operation", "type"}, {"text", "héllo ✓"}}), computer({{"operation", "key"}, {"keys", "Return ctrl+d"}}),
          computer({{"operation", "key"}, {"keys", "ctrl+foo"}})});
  begin();
  if (HasFatalFailure()) return;
  post_chat("Write it down");
  consent("Allow");
  ASSERT_TRUE(wait_idle());
  EXPECT_GE(request_with("Typed 7 characters"), 0);
  EXPECT_GE(request_with("Pressed keys: Return ctrl+d"), 0);
  EXPECT_GE(request_with(R"(Error: unknown key \"foo\")"), 0);
  // ctrl+d ends `cat`, and with it the xterm.
  ASSERT_TRUE(eventually([&] { return clients_[0]->try_wait().has_value(); }));
  EXPECT_EQ(testing_support::read_file(out), "héllo ✓\n");
}

TEST_F(ComputerManagerTest, XevSeesTheDragAndTheScrollSteps) {
  for (const char* prog : {"xev", "stdbuf"})
    if (core::process::find_program(prog).empty()) GTEST_SKIP() << prog << " is not installed";
  auto& xev = spawn_x({"stdbuf", "-oL", "xev", "-geometry", "1200x400+0+0", "-event", "button", "-event", "mouse"});
  ASSERT_FALSE(xdotool({"search", "--sync", "--onlyvisible", "--name", "Event Tester"}).empty());
  // Screenshot pixels are half the screen's: (10, 50) -> (150, 50) drags from (20, 100) to (300, 100).
  script({computer({{"operation", "screenshot"}}),
          computer({{"operation", "drag"}, {"from_x", 10}, {"from_y", 50}, {"to_x", 150}, {"to_y", 50}}),
          computer({{"operation", "scroll"}, {"x", 100}, {"y", 100}, {"dy", 100}})});
  begin();
  if (HasFatalFailure()) return;
  post_chat("Drag it");
  consent("Allow");
  ASSERT_TRUE(wait_idle());
  EXPECT_GE(request_with("Dragged screen (20, 100) -> (300, 100)"), 0);
  EXPECT_GE(request_with("Scrolled dx=0 dy=100"), 0);
  // xev writes a line at a time; what it has printed within three seconds is all there is.
  const std::string seen = read_until(xev.stdout_fd(), "\x01 never printed", 3);

  // Motion with button 1 held (state 0x100), and the wheel presses of button 5.
  static const std::regex motion(R"(MotionNotify event[^\n]*\n[^\n]*\(-?\d+,-?\d+\), root:\((-?\d+),(-?\d+)\),\n\s+state 0x100,)");
  std::vector<int> xs;
  for (std::sregex_iterator it(seen.begin(), seen.end(), motion), end; it != end; ++it) xs.push_back(std::stoi((*it)[1]));
  EXPECT_EQ(xs, (std::vector<int>{40, 60, 80, 100, 120, 140, 160, 180, 200, 220, 240, 260, 280, 300})) << seen;
  static const std::regex wheel(R"(ButtonPress event[^\n]*\n[^\n]*\n[^\n]*button 5,)");
  EXPECT_EQ(std::distance(std::sregex_iterator(seen.begin(), seen.end(), wheel), std::sregex_iterator()), 30) << seen;
}

TEST_F(ComputerManagerTest, CtrlShiftSpaceStopsTheRun) {
  // The second step's reply trickles in for a minute: only the stop chord ends the run early.
  FakeReply slow = FakeReply::text(std::string(600, '.')).split(10).pace(1s);
  script({computer({{"operation", "windows"}}), slow});
  begin();
  if (HasFatalFailure()) return;
  post_chat("Work slowly");
  consent("Allow");
  ASSERT_TRUE(next_event("computer_mode"));
  // The second step has been asked for: the run is waiting on the model.
  ASSERT_TRUE(eventually([&] { return request_with("only available on Windows") >= 0; }));
  const auto pressed = std::chrono::steady_clock::now();
  xdotool({"key", "ctrl+shift+space"});
  ASSERT_TRUE(wait_idle());
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, 20s);
  Json messages = call("GET", "/api/sessions/" + sid_)["messages"];
  EXPECT_NE(messages.dump().find("\"interrupted\""), std::string::npos) << messages;
}

}  // namespace
