// The lesson tool: arguments as the model sends them, through the run's hook into the store.
#include <gtest/gtest.h>

#include "agent/runner/run_tools.hpp"
#include "app_state/app_state.hpp"
#include "test_support.hpp"
#include "wisdom/service.hpp"

namespace wisdom {
namespace {

using core::json::Json;

// Calls learn_lesson with JSON arguments and follows each lesson through the services of a real
// AppState into the WisdomService store. Every check compares two things: the answer text the
// model would get and the proposals that were or were not stored. SetUp turns auto-apply off, so
// lessons stay pending unless a test turns it on. A pending lesson blocks a similar one of the
// same kind, so the order of calls within a test matters.
class LessonTool : public testing_support::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    app = app_state::AppState::new_in_dir(dir());
    svc = service_of(*app);
    ASSERT_TRUE(svc);
    set_wisdom([](auto& w) { w.auto_apply = false; });
  }
  // Stops the services before the references go, so nothing still running uses a released app.
  void TearDown() override {
    app->services.stop_all();
    svc.reset();
    app.reset();
    DataDirTest::TearDown();
  }
  void set_wisdom(const std::function<void(stores::settings::WisdomSettings&)>& f) {
    app->settings.with([&](stores::settings::SettingsStore& s) { f(s.settings().wisdom); });
  }
  // Builds a new run context for each call, so nothing but the app's own state carries over
  // between lessons. The agent name ends up as the proposal's staff.
  std::string learn(const Json& args, const std::string& agent = "main") {
    agent::AgentRunContext ctx;
    ctx.agent = agent;
    ctx.services = agent::runner::services_for(app);
    return agent::runner::learn_lesson(ctx, args);
  }
  // Returns the list by value, so a result does not change with later lessons and has to be
  // fetched again after each one.
  std::vector<Proposal> proposals() { return svc->snapshot().proposals; }

  std::shared_ptr<app_state::AppState> app;
  std::shared_ptr<WisdomService> svc;
};

// Answers are compared as whole strings, so any change of wording in the tool must be made here as
// well.
constexpr const char* kProposed = "Lesson proposed (pending in the Review tab).";
constexpr const char* kDuplicate = "A pending proposal with the same intent already exists — nothing added.";
constexpr const char* kNeeds = "learn_lesson needs a non-empty 'intent' and 'reason'.";

// A null `kind` in a row marks a lesson that must be refused. Only the exact word `skill` gives a
// skill; `Skill` and `memory` become rules. A trigger of spaces is kept as it is, while an empty
// or numeric one is dropped.
TEST_F(LessonTool, KindsTrimsTriggersAndStaff) {
  struct Case {
    Json args;
    std::string agent;
    const char* answer;
    const char* kind;
    std::optional<std::string> trigger;
  } cases[] = {
      {Json{{"intent", "  Run the linter before committing. "}, {"reason", " user asked "}}, "main", kProposed, "rule",
       std::nullopt},
      {Json{{"kind", "skill"}, {"intent", "Deploy with the release script"}, {"reason", "r"}, {"trigger", "   "}},
       "reviewer", kProposed, "skill", std::string("   ")},
      {Json{{"kind", "Skill"}, {"intent", "Write changelog entries in past tense"}, {"reason", "r"}, {"trigger", ""}},
       "main", kProposed, "rule", std::nullopt},
      {Json{{"kind", "memory"}, {"intent", "Name branches after their issue"}, {"reason", "r"}, {"trigger", 5}}, "main",
       kProposed, "rule", std::nullopt},
      {Json{{"intent", "   "}, {"reason", "because"}}, "main", kNeeds, nullptr, std::nullopt},
      {Json{{"intent", "Something"}, {"reason", "  "}}, "main", kNeeds, nullptr, std::nullopt},
      {Json{{"intent", "Something"}, {"reason", nullptr}}, "main", kNeeds, nullptr, std::nullopt},
  };
  // Counts the lessons accepted so far. A refused row must leave the list at this size and an
  // accepted one must add exactly one.
  size_t stored = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(learn(c.args, c.agent), c.answer) << c.args;
    auto list = proposals();
    if (!c.kind) {
      EXPECT_EQ(list.size(), stored) << c.args;
      continue;
    }
    ASSERT_EQ(list.size(), ++stored) << c.args;
    const Proposal& p = list.back();
    EXPECT_EQ(p.kind, c.kind) << c.args;
    EXPECT_EQ(p.status, "pending");
    EXPECT_EQ(p.source, "agent");
    if (c.trigger) {
      // The newlines around the trigger are part of the search, so the three spaces of the second
      // row must appear untrimmed.
      EXPECT_NE(p.artifact.find("\n\nTrigger: " + *c.trigger + "\n"), std::string::npos) << p.artifact;
    } else {
      EXPECT_EQ(p.artifact.find("Trigger:"), std::string::npos) << p.artifact;
    }
    // `main` is stored as no staff, while `reviewer` is stored by name.
    EXPECT_EQ(p.staff, c.agent == "main" ? std::nullopt : std::optional<std::string>(c.agent));
  }
  // The first lesson: trimmed intent as title, the reason untrimmed in the evidence and
  // trimmed after the artifact.
  const Proposal first = proposals().front();
  EXPECT_EQ(first.title, "Run the linter before committing.");
  ASSERT_EQ(first.evidence.size(), 1u);
  EXPECT_EQ(first.evidence[0].excerpt, " user asked ");
  EXPECT_TRUE(first.artifact.ends_with("\n\nReason: user asked")) << first.artifact;
  // Saved at once.
  EXPECT_EQ(WisdomStore::load(dir()).proposals.size(), stored);
}

// Checks the similarity limit from both sides, then the two other conditions for a block: same
// kind and still pending.
TEST_F(LessonTool, WhichProposalsBlockASecondLesson) {
  // Twenty words against seventeen of them: a similarity of exactly 0.85 is the same intent.
  std::string twenty, seventeen;
  for (int i = 0; i < 20; ++i) {
    twenty += (i ? " word" : "word") + std::to_string(i);
    // The shorter text is the first 17 of the same 20 words, so the two share 17 of 20 distinct
    // words: 17 / 20 = 0.85.
    if (i < 17) seventeen += (i ? " word" : "word") + std::to_string(i);
  }
  ASSERT_EQ(learn(Json{{"intent", twenty}, {"reason", "r"}}), kProposed);
  EXPECT_EQ(learn(Json{{"intent", seventeen}, {"reason", "r"}}), kDuplicate);
  // Sixteen of twenty (0.8) is another lesson; the same text as a skill is another kind.
  std::string sixteen = seventeen.substr(0, seventeen.rfind(' '));
  // Accepted although it is nearly the same as the seventeen-word text, because that one was
  // refused and never stored.
  EXPECT_EQ(learn(Json{{"intent", sixteen}, {"reason", "r"}}), kProposed);
  EXPECT_EQ(learn(Json{{"kind", "skill"}, {"intent", twenty}, {"reason", "r"}}), kProposed);
  // Once the first is no longer pending it blocks nothing.
  svc->with_store([&](WisdomStore& s) {
    for (auto& p : s.proposals) p.status = "approved";
    return 0;
  });
  EXPECT_EQ(learn(Json{{"intent", twenty}, {"reason", "r"}}), kProposed);
  // The twenty words, the sixteen, the skill and the twenty again; the refused lesson left
  // nothing.
  EXPECT_EQ(proposals().size(), 4u);
}

TEST_F(LessonTool, DisabledAutoAppliedAndAnnounced) {
  set_wisdom([](auto& w) { w.enabled = false; });
  EXPECT_EQ(learn(Json{{"intent", "Never modify package-lock.json by hand."}, {"reason", "r"}}),
            "ZelmWise is disabled; no proposal was created.");
  EXPECT_TRUE(proposals().empty());

  set_wisdom([](auto& w) {
    w.enabled = true;
    w.auto_apply = true;
  });
  // Subscribed before the lesson is sent, so the event published during the call is in the queue.
  auto events = app->bus().subscribe_global();
  EXPECT_EQ(learn(Json{{"intent", "Never modify package-lock.json by hand."}, {"reason", "r"}}),
            "Lesson applied automatically (logged in the Review history; revertable).");
  // The same lesson was sent while wisdom was disabled, so a single proposal also proves that
  // nothing was kept back from that call.
  ASSERT_EQ(proposals().size(), 1u);
  EXPECT_EQ(proposals()[0].status, "approved");
  bool announced = false;
  // Drains what has already arrived without waiting, and skips other event types. That is enough
  // because the lesson has been applied by the time learn returns.
  for (auto r = events.try_recv(); r.value; r = events.try_recv())
    if (r.value->type == "wisdom.proposal.new") {
      announced = true;
      EXPECT_EQ(r.value->properties["auto_applied"], true);
      // The event carries the proposal as it stands after the apply, so a listener sees `approved`
      // and not `pending`.
      EXPECT_EQ(r.value->properties["proposal"]["status"], "approved");
    }
  EXPECT_TRUE(announced);
}

}  // namespace
}  // namespace wisdom
