// The skill setup agent's tools on real files and a real shell: time limits, exit codes and
// output, path confinement, writes into new folders, and the process group killed at the
// limit; plus the skill endpoints' body readers and the configuration value coercion.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>

#include "api/skills/setup_agent.hpp"
#include "api/skills/skills.hpp"
#include "app_state/app_state.hpp"
#include "fake_provider.hpp"
#include "skills/manager.hpp"
#include "core/tempfile.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using core::json::Json;
using skills::setup::run_setup_tool;

// The call id is the same each time, since the tests using this helper look only at the text that
// comes back.
llm::ToolCallRef call(const std::string& name, const std::string& args) { return llm::ToolCallRef::make("c1", name, args); }

// Gives each test a skill folder, root_, inside a temporary folder, with outside.txt lying next to
// it just beyond the root. The confinement tests use that file to show that neither reads nor
// writes get out.
class SkillSetupTools : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.emplace(*core::TempDir::create("tv-setup"));
    root_ = tmp_->path() / "skill";
    testing_support::write_file(root_ / "SKILL.md", "---\nname: s\n---\nBody");
    fs::create_directories(root_ / "env");
    testing_support::write_file(tmp_->path() / "outside.txt", "secret");
  }
  // Without a timeout the key is left out of the arguments altogether, so the tool's default limit
  // applies.
  std::string bash(const std::string& command, std::optional<Json> timeout = std::nullopt) {
    Json args = Json::object();
    args["command"] = command;
    if (timeout) args["timeout"] = *timeout;
    return run_setup_tool(call("run_bash", args.dump()), root_);
  }
  std::optional<core::TempDir> tmp_;
  fs::path root_;
};

// Whole numbers are held between 1 and 600 seconds: 0 becomes 1, 5000 becomes 600 and 90 stays. A
// negative number, a fraction or a string such as "90" counts as not given and yields the default
// of 60.
TEST_F(SkillSetupTools, CommandTimeLimits) {
  struct Case { const char* json; unsigned seconds; } cases[] = {
      {R"({"timeout":0})", 1},   {R"({"timeout":5000})", 600}, {R"({"timeout":90})", 90},
      {R"({"timeout":-1})", 60}, {R"({"timeout":2.5})", 60},   {R"({"timeout":"90"})", 60},
      {R"({})", 60},
  };
  for (const auto& c : cases)
    EXPECT_EQ(skills::setup::command_seconds(*core::json::parse(c.json)), c.seconds) << c.json;
}

TEST_F(SkillSetupTools, CommandResults) {
  EXPECT_EQ(bash("exit 3"), "Exit code 3.\n");
  // Output made up of blanks alone is reported as no output.
  EXPECT_EQ(bash("printf '  \\n'"), "Command completed (no output).");
  EXPECT_EQ(bash("printf out; printf err >&2"), "outerr");
  // The blank standard output adds nothing here, not even its space, while the error output is
  // kept after the exit code line.
  EXPECT_EQ(bash("printf ' '; printf err >&2; exit 2"), "Exit code 2.\nerr");
  // Commands run in the skill root. The expected path is canonical because the temporary folder
  // may itself be reached through a symbolic link, which pwd may print resolved.
  EXPECT_EQ(bash("pwd"), fs::canonical(root_).string() + "\n");
  // A shell killed by a signal has no exit code of its own, and -1 is reported in its place.
  EXPECT_EQ(bash("kill -9 $$"), "Exit code -1.\n");
  // Argument text that is not JSON runs an empty command.
  EXPECT_EQ(run_setup_tool(call("run_bash", "not json"), root_), "Command completed (no output).");
  // An unknown tool name gives an answer in text like the other results, not an exception.
  EXPECT_EQ(run_setup_tool(call("other", "{}"), root_), "Unknown setup tool: other");
}

TEST_F(SkillSetupTools, TimedOutCommandLeavesNoProcess) {
  const auto start = std::chrono::steady_clock::now();
  const std::string marker = (root_ / "pid").string();
  // The shell writes its own process id to the file before it sleeps, so the test can look for the
  // process afterwards. The limit is 1 second and the sleep lasts 30, so the command cannot end by
  // itself in time.
  EXPECT_EQ(bash("echo $$ > " + marker + "; sleep 30", 1), "Command timed out after 1s: echo $$ > " + marker + "; sleep 30");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10 * testing_support::kTimeScale));
  const int pid = std::stoi(testing_support::read_file(marker));
  bool gone = false;
  // Polls because a killed process still counts as a member of its group until it is reaped.
  // Before scaling, 250 rounds of 20 ms allow about five seconds.
  for (int i = 0; i < 250 * testing_support::kTimeScale && !gone; ++i) {
    // A negative id addresses a process group, and signal 0 delivers nothing but fails once the
    // group has no members. A sleep that outlived its shell would therefore keep this false.
    gone = ::kill(-pid, 0) != 0;  // the whole group of the command
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
}

TEST_F(SkillSetupTools, HugeOutputIsCut) {
  const std::string r = bash("head -c 10M /dev/zero | tr '\\0' a");
  // The command prints 10 MiB of the letter a. 256u << 10 is 262144, so the reply holds that many
  // bytes of output, with the notice added on top of the limit.
  EXPECT_EQ(r.size(), (256u << 10) + std::string("\n[output cut at 256 KiB]").size());
  EXPECT_TRUE(r.ends_with("\n[output cut at 256 KiB]"));
}

TEST_F(SkillSetupTools, PathConfinement) {
  // The link lies inside the root but points out of it, so a check of the path's text alone would
  // let it through.
  fs::create_symlink(tmp_->path() / "outside.txt", root_ / "link.txt");
  auto read = [&](const std::string& p) {
    Json a = Json::object();
    a["path"] = p;
    return run_setup_tool(call("read_file", a.dump()), root_);
  };
  // A leading slash means the skill root, not the root of the file system.
  EXPECT_EQ(read("/SKILL.md"), "---\nname: s\n---\nBody");
  EXPECT_EQ(read("../outside.txt"), "Path '../outside.txt' escapes the skill directory.");
  // A missing file outside gets the same refusal as an existing one, so the answer does not tell
  // which of them exists.
  EXPECT_EQ(read("../missing.txt"), "Path '../missing.txt' escapes the skill directory.");
  EXPECT_EQ(read("link.txt"), "Path 'link.txt' escapes the skill directory.");
  // The path goes two folders down and three up, which ends one level above the root. env/new does
  // not exist, and that must not keep the climb from being noticed.
  EXPECT_EQ(read("env/new/../../../outside.txt"), "Path 'env/new/../../../outside.txt' escapes the skill directory.");
  EXPECT_TRUE(read("nope.txt").starts_with("Could not read 'nope.txt': ")) << read("nope.txt");

  auto write = [&](const std::string& p, const std::string& content) {
    Json a = Json::object();
    a["path"] = p;
    a["content"] = content;
    return run_setup_tool(call("write_file", a.dump()), root_);
  };
  EXPECT_EQ(write("env", "x"), "Could not write 'env': it is a directory, not a file. Remove it or write to a file inside it.");
  // A path of blanks counts as empty.
  EXPECT_EQ(write("   ", "x"), "Setup write_file needs a non-empty `path`.");
  // The count is in bytes, not characters: the five letters take 6 bytes because é needs two in
  // UTF-8.
  EXPECT_EQ(write("note.txt", "héllo"), "Wrote 6 bytes to note.txt.");
  EXPECT_EQ(testing_support::read_file(root_ / "note.txt"), "héllo");
  // A new sub-folder is made; a path that climbs out of a folder that does not exist is not.
  EXPECT_EQ(write("core/lib/a.py", "x = 1"), "Wrote 5 bytes to core/lib/a.py.");
  EXPECT_EQ(testing_support::read_file(root_ / "core" / "lib" / "a.py"), "x = 1");
  EXPECT_EQ(write("new/../../escape.txt", "x"), "Path 'new/../../escape.txt' escapes the skill directory.");
  // The reply alone would not show a file written before the refusal, so the place it would have
  // landed in is checked too.
  EXPECT_FALSE(fs::exists(tmp_->path() / "escape.txt"));
  EXPECT_EQ(write("link.txt", "x"), "Path 'link.txt' escapes the skill directory.");
  // A write that followed the link would have changed this file.
  EXPECT_EQ(testing_support::read_file(tmp_->path() / "outside.txt"), "secret");
  // A pipe made by a command is refused rather than read or written for ever.
  ASSERT_EQ(bash("mkfifo pipe"), "Command completed (no output).");
  EXPECT_EQ(read("pipe"), "Could not read 'pipe': not a regular file");
  EXPECT_EQ(write("pipe", "x"), "Could not write 'pipe': not a regular file");
}

TEST(SkillSetupPrompts, InstructionsAndTools) {
  auto tmp = core::TempDir::create("tv-setup-prompts");
  const fs::path dir = tmp->path() / "s";
  skills::types::Skill skill;
  skill.name = "s";
  skill.dir = dir;
  // The instructions come from the first source present: the setup document, then SKILL.md, then
  // this fixed sentence. The test adds the sources from the weakest to the strongest, so each step
  // shows its own text; at this point the folder holds neither file.
  EXPECT_EQ(skills::setup::setup_instructions(skill), "Provision a minimal isolated environment for this skill.");
  testing_support::write_file(dir / "SKILL.md", "MD");
  EXPECT_EQ(skills::setup::setup_instructions(skill),
            "No setup.md was provided. Read the skill's SKILL.md below and provision the environment it needs "
            "(create env/.venv and install its dependencies):\n\nMD");
  // SKILL.md is still in place, but once a setup document is named its text no longer appears.
  skill.setup_md = dir / "setup.md";
  testing_support::write_file(dir / "setup.md", "STEPS");
  EXPECT_EQ(skills::setup::setup_instructions(skill), "Follow this setup document to provision the environment:\n\nSTEPS");
  EXPECT_TRUE(skills::setup::system_prompt(skill).starts_with(
      "You are the environment provisioning agent for the skill 's'. You create an isolated environment inside this "
      "directory:\n" + dir.string() + "\nRules:\n"));
  const auto defs = skills::setup::setup_tool_defs();
  ASSERT_EQ(defs.size(), 4u);
  EXPECT_EQ(defs[0].name, "run_bash");
  // Compared as text, so the order of keys counts. Only "command" is required, which matches the
  // default limit used when no timeout is sent.
  EXPECT_EQ(defs[0].parameters.dump(),
            R"J({"type":"object","properties":{"command":{"type":"string","description":"The shell command to execute"},)J"
            R"J("timeout":{"type":"integer","description":"Optional timeout in seconds (default 60)"}},"required":["command"]})J");
  EXPECT_EQ(defs[3].name, "final_answer");
}

TEST(SkillRequestBodies, ReadersAndArrayForms) {
  auto parse = [](const char* t) { return *core::json::parse(t); };
  // "type" is accepted as a second name for "kind".
  auto push = api::SkillPushRequest::from_json(parse(R"({"type":"image"})"));
  ASSERT_TRUE(push.ok());
  EXPECT_EQ(push->kind, "image");
  // Both names fill the same field, so sending the two together is a duplicate, reported under
  // "kind".
  auto both = api::SkillPushRequest::from_json(parse(R"({"kind":"a","type":"b"})"));
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().message, "duplicate field `kind`");
  // A height must be a whole number that is not negative, while null, tried next, is the same as
  // leaving it out.
  for (const char* bad : {R"({"height":-1})", R"({"height":1.5})"})
    EXPECT_FALSE(api::SkillPushRequest::from_json(parse(bad)).ok()) << bad;
  auto nullh = api::SkillPushRequest::from_json(parse(R"({"height":null})"));
  ASSERT_TRUE(nullh.ok());
  EXPECT_FALSE(nullh->height);

  // A body may also be an array whose elements fill the fields by position, so an empty one is
  // refused for its length and not for being an array.
  auto save = api::SkillConfigSaveRequest::from_json(parse("[]"));
  ASSERT_FALSE(save.ok());
  EXPECT_EQ(save.error().message, "invalid length 0, expected struct SkillConfigSaveRequest with 1 element");
  EXPECT_EQ(api::SkillConfigSaveRequest::from_json(parse("{}")).error().message, "missing field `values`");
  // "values" has to be present, but its type is not checked by this reader: a bare 5 passes.
  EXPECT_TRUE(api::SkillConfigSaveRequest::from_json(parse(R"({"values":5})")).ok());

  // The first and third elements land in part_id and text; payload is not given and stays null.
  auto fb = api::SkillFeedbackRequest::from_json(parse(R"(["p", "t", "hi"])"));
  ASSERT_TRUE(fb.ok());
  EXPECT_EQ(*fb->part_id, "p");
  EXPECT_EQ(fb->text, "hi");
  EXPECT_TRUE(fb->payload.is_null());
  EXPECT_FALSE(api::SkillFeedbackRequest::from_json(parse(R"({"text":null})")).ok());
  // A null model_id reads as not given, and the unknown field "other" is ignored.
  auto inst = api::InstallSkillRequest::from_json(parse(R"({"model_id":null,"provider":"x","other":1})"));
  ASSERT_TRUE(inst.ok());
  EXPECT_FALSE(inst->model_id);
  EXPECT_EQ(*inst->provider, "x");
}

TEST(SkillConfigCoercion, ByDeclaredType) {
  auto j = [](const char* t) { return *core::json::parse(t); };
  // For a boolean field, text that is not an accepted word is false and does not fall back to the
  // default: "y" and " true" both store false although the default is true. Null or an array does
  // take the default, or null without one. A number field turns 3 into 3.0 but does not parse the
  // string "3", and its default is stored as declared, 7 and not 7.0. Other fields store text, so
  // 12 becomes "12" and an array its compact JSON, while null again takes the default.
  struct Case { const char* field; const char* value; const char* stored; } cases[] = {
      {R"({"type":"boolean","default":true})", R"("YES")", "true"},
      {R"({"type":"boolean","default":true})", R"("y")", "false"},
      {R"({"type":"boolean","default":true})", R"(" true")", "false"},
      {R"({"type":"boolean","default":true})", "1", "true"},
      {R"({"type":"boolean","default":"d"})", "null", R"("d")"},
      {R"({"type":"boolean"})", "[1]", "null"},
      {R"({"type":"number"})", "3", "3.0"},
      {R"({"type":"number"})", "-2", "-2.0"},
      {R"({"type":"number"})", R"("3")", "null"},
      {R"({"type":"number","default":7})", R"("3")", "7"},
      {"{}", "12", R"("12")"},
      {"{}", "true", R"("true")"},
      {"{}", "[1, 2]", R"("[1,2]")"},
      {"{}", "null", "null"},
      {R"({"type":"text","default":"x"})", "null", R"("x")"},
      {R"({"type":5})", R"("s")", R"("s")"},
  };
  // Comparing the dumped text tells 3 from 3.0, which count as equal when compared as JSON values.
  for (const auto& c : cases)
    EXPECT_EQ(api::coerce_config_value(j(c.field), j(c.value)).dump(), c.stored) << c.field << " " << c.value;
}

// The agent loop in process against the fake provider: what each step logs, how a step with
// final_answer and other calls ends, and the summary a final_answer without text gives.
class SkillSetupLoop : public testing_support::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    app_ = app_state::AppState::new_in_dir(dir());
    manager_ = skills::skills_for_company(*app_, "default");
    testing_support::write_file(manager_->dir() / "s" / "SKILL.md", "---\nname: s\n---\nBody");
    // The skill's file was written after the manager was made, so the manager has to read the
    // folder again before run_agent can find "s".
    manager_->reload();
    config_.provider = "openai";
    config_.model = "fake-model";
    config_.api_key = "k";
    // Model calls go to the fake provider, which answers with the replies a test has pushed.
    config_.base_url = fake_.base_url();
  }
  // Runs one setup and answers the global events it emitted ("type properties" lines).
  std::vector<std::string> run() {
    // Subscribed before the agent runs, so that its first event is not missed. The run has
    // returned by the time the loop below reads, so the loop only drains what is queued.
    auto rx = app_->bus().subscribe_global();
    skills::setup::run_agent(app_, manager_, "s", config_);
    std::vector<std::string> out;
    auto clock = core::system_clock();
    for (;;) {
      auto r = rx.recv_until(*clock, clock->now() + std::chrono::milliseconds(100));
      // Anything but a value ends the loop, in the usual case 100 ms passing without another
      // event.
      if (r.kind != core::BroadcastRecv<events::Event>::Kind::Value) break;
      if (!r.value->type.starts_with("skill.setup.")) continue;
      // Of the started event only the name is kept, while the others are compared with all their
      // properties.
      out.push_back(r.value->type + " " + (r.value->type == "skill.setup.started" ? r.value->properties["name"].dump()
                                                                                   : r.value->properties.dump()));
    }
    return out;
  }
  static testing_support::FakeReply with_calls(std::string text, std::vector<std::pair<std::string, std::string>> calls) {
    auto r = testing_support::FakeReply::text(std::move(text));
    int n = 0;
    // Ids follow the order of the calls, c1, c2 and so on, so each call in a reply has its own.
    for (auto& [name, args] : calls) r.with_tool_call({"c" + std::to_string(++n), name, args});
    return r;
  }
  testing_support::FakeProvider fake_;
  std::shared_ptr<app_state::AppState> app_;
  std::shared_ptr<skills::SkillManager> manager_;
  llm::LlmConfig config_;
};

TEST_F(SkillSetupLoop, FinalAnswerAfterTheOtherCalls) {
  // final_answer stands first in the reply, yet the write behind it must still be carried out
  // before the run ends. Its arguments hold no summary, which is why the completed event carries
  // the stock text "Environment ready."
  fake_.push(with_calls("Working\nstep two\n", {{"final_answer", "{}"}, {"write_file", R"({"path":"env/a.txt","content":"x"})"}}));
  EXPECT_EQ(run(), (std::vector<std::string>{"skill.setup.started \"s\"",
                                             R"(skill.setup.log {"skill":"s","log":"Working\nstep two"})",
                                             R"(skill.setup.completed {"skill":"s","summary":"Environment ready."})"}));
  EXPECT_EQ(testing_support::read_file(manager_->dir() / "s" / "env" / "a.txt"), "x");
  auto s = manager_->get("s");
  EXPECT_EQ(s->state.status, "installed");
  // The event carries the whole text without its final newline, but the stored log keeps only the
  // last line, "step two". The tool's result is added to the stored log and sends no event, and
  // final_answer leaves no line.
  EXPECT_EQ(s->setup_log, (std::vector<std::string>{"step two", "[write_file] Wrote 1 bytes to env/a.txt."}));
  // One request means that the model was not asked again after the final answer.
  EXPECT_EQ(fake_.request_count(), 1u);
}

TEST_F(SkillSetupLoop, TextOnlyReplyEndsTheRunAndErrorsAreRecorded) {
  // The tool call in the first reply leads to a second request; the second reply has no call and
  // so ends the run.
  fake_.push(with_calls("", {{"run_bash", R"({"command":"echo hi"})"}}));
  fake_.push(testing_support::FakeReply::text(" \n"));
  // The blank text becomes the summary unchanged, and neither reply gives a log event, since one
  // text is empty and the other only blanks.
  EXPECT_EQ(run(), (std::vector<std::string>{"skill.setup.started \"s\"", R"(skill.setup.completed {"skill":"s","summary":" \n"})"}));
  // The tool result went back with the call's id.
  const auto reqs = fake_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[1].body.find(R"("role":"tool")"), std::string::npos);
  // In this raw string the backslash and the n are two characters, the form a newline takes inside
  // the JSON body.
  EXPECT_NE(reqs[1].body.find(R"(hi\n)"), std::string::npos) << reqs[1].body;

  // The skill has already been through one run, so this also shows that a failed run replaces the
  // status left by the earlier one.
  fake_.push(testing_support::FakeReply::http_error(400, R"({"error":{"message":"bad model"}})"));
  const auto failed = run();
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_TRUE(failed[1].starts_with("skill.setup.error ")) << failed[1];
  EXPECT_EQ(manager_->get("s")->state.status, "error");
  EXPECT_FALSE(manager_->get("s")->state.error->empty());

  // A name without a skill must neither throw nor leave an entry behind.
  skills::setup::run_agent(app_, manager_, "ghost", config_);
  EXPECT_EQ(manager_->get("ghost"), std::nullopt);
}

}  // namespace
