/*
 * Tests the computer operations that an agent calls on a Tools handle, from the consent question
 * to the sentence each one returns. An AgentRun joins the handle to scripted answers and a
 * recorder of mode events. An operation first looks at the interrupt flag and the user's consent;
 * pointer operations with coordinates then need a scale, which comes from a screenshot or from
 * set_screen_scale. Cases with a display also read the real pointer back through a Watcher, and
 * skip themselves when no X server is there.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/dispatch/builtin_tools.hpp"
#include "computer_use/capture.hpp"
#include "scripted_questions.hpp"
#include "tools/tools.hpp"
#include "x_display.hpp"

using tools::Json;
using tools::Tools;

namespace {

// Keeps the computer_mode payloads in order of arrival and drops other event types, so tests can
// address them by index. The lock covers the recording only; tests read the list directly after a
// call has returned.
class Events : public tools::EventSink {
 public:
  void emit(const std::string&, const std::string& type, const Json& props) override {
    std::lock_guard g(mu_);
    if (type == "computer_mode") modes.push_back(props);
  }
  void emit_message_part(const std::string&, const std::string&, const Json&) override {}
  std::vector<Json> modes;

 private:
  std::mutex mu_;
};

// One agent run with its own consent state. The order of the members matters: they are initialised
// as declared, and tools takes questions in its initialiser.
struct AgentRun {
  std::shared_ptr<testing_support::ScriptedQuestions> questions = std::make_shared<testing_support::ScriptedQuestions>();
  std::shared_ptr<Events> events = std::make_shared<Events>();
  Tools tools{{}, questions, nullptr, "ses_1", "msg_1"};
  AgentRun() {
    tools.events = events;
    tools.interrupt = std::make_shared<std::atomic<bool>>(false);
  }
  // Queues a single approval, which has to happen before the first operation. One is enough
  // because consent lasts for the run.
  AgentRun& allow() {
    questions->reply(std::vector<std::string>{"Allow"});
    return *this;
  }
};

const std::string kRefusal = "⛔ the guard refused computer use was not approved by the user";
const std::string kNoShot =
    "Error: take a computer_screenshot first - coordinates are given in the pixel space of the latest screenshot";

// A macro because GTEST_SKIP returns from the function it is expanded in; inside a helper it would
// leave only the helper.
#define NEED_DISPLAY() \
  if (xtest_support::display().empty()) GTEST_SKIP() << "Xvfb did not start"

}  // namespace

TEST(ComputerConsent, AskedOncePerRunAndDenialSetsNothing) {
  AgentRun run;
  run.questions->reply(std::vector<std::string>{"Deny"});
  EXPECT_EQ(run.tools.computer_windows(), kRefusal);
  // Mode events start only after approval, so a refused call leaves no trace here.
  EXPECT_TRUE(run.events->modes.empty());
  ASSERT_EQ(run.questions->asked.size(), 1u);
  const auto& q = run.questions->asked[0];
  EXPECT_EQ(q.kind, "guard");
  EXPECT_EQ(q.options, (std::vector<std::string>{"Allow", "Deny"}));
  EXPECT_EQ(q.session_id, "ses_1");
  // The backend part is computed, since it depends on the capture programs installed on the
  // machine.
  EXPECT_EQ(q.question, "Allow computer use? The agent wants to read the screen and control your mouse and keyboard (" +
                            computer_use::describe_backend() +
                            "). You can always press Ctrl+Shift+Space to stop it immediately.");

  // A dismissal refuses too; then Allow covers every later operation of any kind.
  EXPECT_EQ(run.tools.computer_windows(), kRefusal);
  run.allow();
  const std::string uia = "Error: semantic UIA control is only available on Windows — use computer_screenshot + coordinate tools";
  EXPECT_EQ(run.tools.computer_ui_tree("app", 0), uia);
  EXPECT_EQ(run.tools.computer_set_value("a", "b", "c"), uia);
  EXPECT_EQ(run.tools.computer_move(1, 1), kNoShot);
  // One question was denied, one dismissed and one allowed; the three approved operations share
  // the last.
  EXPECT_EQ(run.questions->asked.size(), 3u);
  // Three approved operations give two events each, a start and an end, even though all three
  // fail.
  ASSERT_EQ(run.events->modes.size(), 6u);
  EXPECT_EQ(run.events->modes[0], (Json{{"active", true}, {"action", "UIA read tree"}}));
  EXPECT_EQ(run.events->modes[1], (Json{{"active", false}, {"action", "UIA read tree"}}));
  // The pointer operation without a screenshot still announces its start and end.
  EXPECT_EQ(run.events->modes[4], (Json{{"active", true}, {"action", "mouse move"}}));
  EXPECT_EQ(run.events->modes[5], (Json{{"active", false}, {"action", "mouse move"}}));

  // A copy of the handle shares the consent; a new run asks again.
  Tools copy = run.tools;
  // No further reply is queued, so a new question would have ended in kRefusal. Getting as far as
  // the screenshot check shows that the consent was found.
  EXPECT_EQ(copy.computer_click(1, 1, std::nullopt, std::nullopt), kNoShot);
  AgentRun next;
  EXPECT_EQ(next.tools.computer_windows(), kRefusal);
  EXPECT_EQ(next.questions->asked.size(), 1u);
}

TEST(ComputerConsent, InterruptedRunIsNotAsked) {
  AgentRun run;
  // The flag is read before consent, so a stopped run does not bother the user.
  run.tools.interrupt->store(true);
  EXPECT_EQ(run.tools.computer_screenshot(), "Agent interrupted.");
  EXPECT_TRUE(run.questions->asked.empty());
}

TEST(ComputerTool, InputWithoutDisplayAnswersTheInitFailure) {
  xtest_support::EnvGuard no_display("DISPLAY", std::nullopt);
  AgentRun run;
  run.allow();
  // Stands in for a screenshot; without a scale the move would answer kNoShot before reaching the
  // input layer.
  run.tools.set_screen_scale(std::pair{1.0, 1.0});
  EXPECT_EQ(run.tools.computer_move(5, 5), "Error: input init failed: DISPLAY is not set");
  // An empty sequence is refused before the display is opened, hence the different error.
  EXPECT_EQ(run.tools.computer_key(""), "Error: no keys given");
  EXPECT_EQ(run.tools.computer_type("abc"), "Error: input init failed: DISPLAY is not set");
}

TEST(ComputerTool, ScreenshotScaleMapsClicksOntoTheScreen) {
  NEED_DISPLAY();
  if (!computer_use::have("import")) GTEST_SKIP() << "ImageMagick's import is not installed";
  AgentRun run;
  run.allow();
  xtest_support::Watcher w;
  std::string shot = run.tools.computer_screenshot();
  EXPECT_EQ(shot,
            "Screenshot captured: 1568x882 (screen 3136x1764, scale 2.000x/2.000x from screenshot pixels to screen "
            "pixels). The image is attached to this result — use its pixel coordinates with computer_click / "
            "computer_move / computer_drag / computer_scroll.");
  // Scaling uses the unrounded value: 100.6 * 2 = 201.2 gives 201, where 100 * 2 would give 200.
  // The coordinates quoted at the end are cut to whole numbers.
  EXPECT_EQ(run.tools.computer_click(100.6, 10.2, std::nullopt, std::nullopt),
            "Clicked left button 1x at screen (201, 20) — screenshot coords (100, 10)");
  EXPECT_EQ(w.pointer(), (std::pair{201, 20}));
  // -0.7 * 2 = -1.4 rounds to -1, while the quoted -0.7 is cut to 0. The count of 5 is capped at
  // 3.
  EXPECT_EQ(run.tools.computer_click(-0.7, 3, "Right", 5u), "Clicked Right button 3x at screen (-1, 6) — screenshot coords (0, 3)");
  EXPECT_EQ(w.pointer(), (std::pair{0, 6}));  // clamped by the input layer
  EXPECT_EQ(run.tools.computer_move(5.5, 5.5), "Moved cursor to screen (11, 11) — screenshot coords (5, 5)");
  EXPECT_EQ(run.tools.computer_drag(10, 10, 20, 10), "Dragged screen (20, 20) -> (40, 20)");
  // Scroll without a full position stays where the pointer is.
  EXPECT_EQ(run.tools.computer_scroll(7.0, std::nullopt, 0, 1), "Scrolled dx=0 dy=1");
  // The drag ended here, so the lone x of 7 was ignored.
  EXPECT_EQ(w.pointer(), (std::pair{40, 20}));
  // The reply repeats the requested amount, although the input layer turns the wheel at most
  // thirty steps.
  EXPECT_EQ(run.tools.computer_scroll(std::nullopt, std::nullopt, 0, 100), "Scrolled dx=0 dy=100");
  EXPECT_EQ(run.tools.computer_type(""), "Typed 0 characters");
  // Characters are counted, not bytes: the text is six bytes long in UTF-8.
  EXPECT_EQ(run.tools.computer_type("héllo"), "Typed 5 characters");
  EXPECT_EQ(run.tools.computer_key("Return, ctrl+foo"), "Error: unknown key \"foo\"");
  // The reply is built from the split tokens, so surplus spaces disappear.
  EXPECT_EQ(run.tools.computer_key(" shift+a  Escape "), "Pressed keys: shift+a Escape");

  // A second screenshot queues a second image; a take empties the queue.
  run.tools.computer_screenshot();
  auto images = run.tools.take_pending_images();
  // The image of the first screenshot was still queued, as nothing had taken it.
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].first, "computer_screenshot");
  EXPECT_EQ(images[0].second.rfind("data:image/png;base64,iVBORw0KGgo", 0), 0u);
  EXPECT_TRUE(run.tools.take_pending_images().empty());
  EXPECT_EQ(run.questions->asked.size(), 1u);
}

TEST(ComputerTool, NativeCallsReachTheTool) {
  NEED_DISPLAY();
  AgentRun run;
  run.allow();
  run.tools.set_screen_scale(std::pair{1.0, 1.0});
  // The operation name matches in any case, and whole JSON numbers serve as coordinates.
  auto a = agent::dispatch::run_builtin(run.tools, "computer", Json{{"operation", "MOVE"}, {"x", 30}, {"y", 40}});
  EXPECT_EQ(a.text, "Moved cursor to screen (30, 40) — screenshot coords (30, 40)");
  // A missing keys field is treated like an empty one.
  auto k = agent::dispatch::run_builtin(run.tools, "computer", Json{{"operation", "key"}});
  EXPECT_EQ(k.text, "Error: no keys given");
}
