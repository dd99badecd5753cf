// The subagent runner that agent runs call, and the subagent tools in front of it.
#include <gtest/gtest.h>

#include <cstdio>

#include "fake_provider.hpp"

#include "api/subagents/subagents.hpp"
#include "app_state/app_state.hpp"
#include "test_support.hpp"
#include "tools/tools.hpp"

namespace {

namespace fs = std::filesystem;
using Json = core::json::Json;

// Exercises the subagent runner directly, through run() with an op name and JSON arguments, and
// through tools::Tools, whose subagent methods hand over to a runner when one is installed. The
// fixture builds the app state in the test's own data directory, with a fake provider and one
// model behind it. A spawn answers while its run may still be going, so teardown waits for idle
// runs before it stops the services. The runner's refusals are plain text starting with "Error:"
// and its successes are JSON, so tests compare the former and parse the latter.
class SubagentRunnerTest : public testing_support::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    app_ = app_state::AppState::new_in_dir(dir() / "data");
    app_->settings.with([](stores::settings::SettingsStore& s) { s.set_dev_mode("parallel"); });
    st_ = api::ApiState::make(app_);
    // Spawned subagents run real turns: the fake provider ends each at once.
    fake_.on_request([](const testing_support::RecordedRequest&) -> std::optional<testing_support::FakeReply> {
      return testing_support::FakeReply::text("<final>ok</final>");
    });
    app_->providers.with([&](stores::providers::ProviderStore& s) {
      auto p = s.create_provider("fake", fake_.base_url(), "sk-test");
      s.add_model(p.id, "fake-model", "Fake Model");
    });
  }
  void TearDown() override {
    // Runs started by a test still use app_ and the fake provider, so they must end before the
    // services stop and the base teardown runs.
    ASSERT_TRUE(subagent::wait_runs_idle(*app_, std::chrono::seconds(20)));
    app_->services.stop_all();
    DataDirTest::TearDown();
  }
  // A refused operation is still an ok Result whose text holds the error; a failed Result fails
  // the test here and yields an empty string.
  std::string run(const std::string& op, const Json& args) {
    auto r = api::subagents::subagent_runner(st_)(op, args);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : "";
  }
  fs::path repo() {
    const fs::path at = dir() / "repo";
    fs::create_directories(at);
    // The identity is passed with -c so that the commit works on a machine without a git user
    // configured.
    const std::string g = "git -C '" + at.string() + "' -c user.name=t -c user.email=t@t ";
    testing_support::write_file(at / "a.txt", "a\n");
    EXPECT_EQ(std::system((g + "init -q -b main && " + g + "add a.txt && " + g + "commit -q -m init").c_str()), 0);
    return at;
  }
  // With runner false the member stays unset, which is the state the tools must refuse in.
  tools::Tools tools_with(std::optional<fs::path> workdir, bool runner) {
    tools::Tools t(tools::ToolContext{std::move(workdir), std::nullopt}, nullptr, app_, "orchestrator", "m1");
    if (runner) t.subagent_runner = std::make_shared<const tools::SubagentRunner>(api::subagents::subagent_runner(st_));
    return t;
  }

  // Declared first, so it is destroyed after st_ and app_, which know its address.
  testing_support::FakeProvider fake_;
  std::shared_ptr<app_state::AppState> app_;
  api::ApiState st_;
};

// Op names are case-sensitive, arguments that are no object count as having no keys, and a
// working_dir of the wrong type reads as an empty path.
TEST_F(SubagentRunnerTest, OperationsAndTheirRefusals) {
  struct Case {
    std::string op;
    Json args;
    std::string answer;
  } cases[] = {
      {"list", Json::object(), R"({"proposals":[]})"},
      {"List", Json::object(), "Error: unknown subagent op 'List'"},
      {"accept", Json::object(), "Error: no proposal ''"},
      {"accept", Json("not an object"), "Error: no proposal ''"},
      {"reject", Json{{"proposal_id", "abc"}, {"feedback", "x"}}, "Error: no proposal 'abc'"},
      {"spawn", Json{{"task", "t"}, {"working_dir", 7}},
       "Error: parallel subagents need a git repository at '': no repository found at "},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.op, c.args), c.answer) << c.op << " " << c.args;
}

TEST_F(SubagentRunnerTest, SpawnDefaultsTheAgentToBuildUnlessAStringIsGiven) {
  const std::string wd = repo().string();
  struct Case {
    Json agent;  // null: no key
    std::string runs_as;
  } cases[] = {{Json(), "build"}, {Json(5), "build"}, {Json(""), ""}, {Json("plan"), "plan"}};
  for (const auto& c : cases) {
    Json args{{"task", "t"}, {"session_id", "orchestrator"}, {"working_dir", wd}};
    // A null row leaves the key out, so it tests a missing agent and not an explicit null.
    if (!c.agent.is_null()) args["agent"] = c.agent;
    auto answer = core::json::parse(run("spawn", args));
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ((*answer)["ok"], true);
    EXPECT_EQ((*answer)["proposal"]["agent"], c.runs_as) << c.agent;
    EXPECT_EQ((*answer)["proposal"]["parent_session"], "orchestrator");
  }
}

TEST_F(SubagentRunnerTest, ToolsRefuseWithoutARunnerAndPassTheRunsFolder) {
  auto bare = tools_with(repo(), false);
  const std::string refusal = "Error: parallel development unavailable in this context";
  EXPECT_EQ(bare.subagent_list(), refusal);
  EXPECT_EQ(bare.subagent_spawn("t", "build"), refusal);
  EXPECT_EQ(bare.subagent_accept("x"), refusal);
  EXPECT_EQ(bare.subagent_reject("x", "f"), refusal);
  // The list is still empty, so none of the refused calls left a proposal behind.
  EXPECT_EQ(run("list", Json::object()), R"({"proposals":[]})");

  EXPECT_EQ(tools_with(std::nullopt, true).subagent_spawn("t", "build"),
            "Error: parallel subagents need a git repository at '': no repository found at ");
  // The folder made by repo() above is reused: a second call would fail at its commit, with
  // nothing new to commit.
  auto answer = core::json::parse(tools_with(dir() / "repo", true).subagent_spawn("t", "build"));
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ((*answer)["proposal"]["working_dir"], (dir() / "repo").string());
  // Neither folder nor session is an argument of subagent_spawn; both come from what tools_with
  // gave the constructor.
  EXPECT_EQ((*answer)["proposal"]["parent_session"], "orchestrator");
}

TEST_F(SubagentRunnerTest, WorkflowAndDelegationRefusals) {
  auto t = tools_with(std::nullopt, false);
  EXPECT_EQ(t.start_workflow("w", "wf", "on_demand", Json::object()), "Error: workflows unavailable in this context");
  t.workflow_runner = std::make_shared<const tools::WorkflowRunner>(
      [](const std::string&, const std::string&, const std::string&, const Json&) -> core::Result<std::string> {
        // The fixed id shows that the answer carries whatever the runner returns; the name is
        // quoted with its outer blanks kept.
        return std::string("run-1");
      });
  EXPECT_EQ(t.start_workflow("w", " My Flow ", "on_demand", Json::object()), "Started workflow ' My Flow ': run run-1");
  // No guard policy file: agent-to-agent requests are off, whatever the staff name.
  EXPECT_EQ(t.delegate("nobody", "task", false),
            "Error: agent-to-agent is disabled (set allow_agent_to_agent: true in guard.json)");
}

}  // namespace
