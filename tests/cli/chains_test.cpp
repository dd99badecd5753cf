// `job`, `flow` and `loop` of the real `tolvane cli` against a temporary data directory and
// the scripted loopback model provider, and the flow reader, placeholder filling, workflow
// mapping and verdict reading in process.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "cli/subcommands.hpp"
#include "fake_provider.hpp"
#include "harness.hpp"
#include "stores/providers.hpp"
#include "stores/sessions.hpp"
#include "workflows/store.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using cli::cmd::FlowNode;
using cli_test::run_cli;
using cli_test::RunOptions;
using testing_support::FakeProvider;
using testing_support::FakeReply;

// Fixture for the tests that run the command line. Each test gets a new fixture object, and so its
// own scripted provider. Stored state lives below `dir()`, where the helpers look for job files
// and sessions after a run. A test that needs a model must call `store_provider()` first; several
// tests run a command before that call, or leave it out, to reach the "no model/key configured"
// errors.
class Chains : public testing_support::DataDirTest {
 protected:
  // Every run gets the same terminal width and working directory, so expected output does not
  // depend on the shell that starts the tests. The options are returned by value, which lets a
  // test add input to its own copy.
  RunOptions opts() {
    RunOptions o;
    o.env = {{"COLUMNS", "80"}, {"TOLVANE_CWD", dir().string()}};
    return o;
  }
  fs::path jobs() { return dir() / "ai" / "jobs"; }
  // The `error_code` overload turns a missing folder into an empty list instead of an exception,
  // which the tests rely on when no job has been recorded. Directory order is unspecified, so
  // callers must not depend on the position of a file.
  std::vector<fs::path> job_files() {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(jobs(), ec)) files.push_back(e.path());
    return files;
  }
  // Writes the provider into the same configuration folder the command line reads, with the fake
  // server's address as its base URL. Call it before the `run_cli` that needs a model.
  void store_provider() {
    stores::providers::ProviderStore store(dir() / "config");
    auto p = store.create_provider("fake", fake.base_url(), "abc");
    (void)store.add_model(p.id, "m", "m");
  }
  std::vector<models::Session> sessions() {
    stores::sessions::SessionStore store(dir() / "activity" / "sessions", nullptr);
    return store.list_sessions("");
  }
  // Every streamed request (an agent step's) ends its turn with the next scripted answer
  // (the last one repeats); other requests get a title. Answers are Python string bodies.
  void answer_turns(std::vector<std::string> answers) {
    // The counter is shared because copying the handler must not restart the script, and atomic so
    // that requests handled on different threads still take distinct answers. Each call of this
    // helper starts a new script at its first answer.
    auto next = std::make_shared<std::atomic<size_t>>(0);
    fake.on_request([answers, next](const testing_support::RecordedRequest& r) {
      // Requests that are not streamed return before the counter moves. If a title request took an
      // answer, later steps would receive the wrong one.
      if (!r.stream) return std::optional<FakeReply>(FakeReply::text("Title"));
      size_t i = next->fetch_add(1);
      // Clamping makes the last answer repeat: with one answer, requests 0 and 1 both read index
      // 0. The list must hold at least one entry, since `size() - 1` wraps around on an empty
      // vector.
      const std::string& a = answers[std::min(i, answers.size() - 1)];
      // The answer is pasted unescaped into a Python string literal, so callers escape it
      // themselves. A line break has to arrive here as a backslash and an `n`, which Python then
      // turns into a newline.
      return std::optional<FakeReply>(FakeReply::text("<code>\nfinal_answer(\"" + a + "\")\n</code>"));
    });
  }
  // The user texts of the streamed requests, in order.
  std::vector<std::string> turn_bodies() {
    // These are whole raw request bodies, still JSON encoded. A newline in a prompt is therefore
    // two characters, which is why the expectations on them search for `\\n`.
    std::vector<std::string> bodies;
    for (const auto& r : fake.requests())
      if (r.stream) bodies.push_back(r.body);
    return bodies;
  }
  FakeProvider fake;
};

TEST_F(Chains, JobRecordsTheFourLineFile) {
  struct Case {
    std::vector<std::string> args;
    // The interval in seconds, as the text expected in the file and in the message.
    std::string schedule;  // "" for once
    std::string task;
  };
  // An interval is a whole number with an optional unit: `90` means seconds, and `2d` gives 2 *
  // 86400 = 172800. Surrounding spaces are accepted, but fractions, signs, capital or longer units
  // and overflowing numbers are not. A rejected interval is no error: the job is recorded to run
  // once. The last two rows show that the words `list` and `ls` are dropped from a task when other
  // words remain.
  const std::vector<Case> cases = {
      {{"back", "up", "the", "notes", "--every", "1h"}, "3600", "back up the notes"},
      {{"a", "--every", "90"}, "90", "a"},
      {{"a", "--every", "2d"}, "172800", "a"},
      {{"a", "--every", " 10m "}, "600", "a"},
      {{"a", "--every", "1.5h"}, "", "a"},
      {{"a", "--every", "10M"}, "", "a"},
      {{"a", "--every", "10min"}, "", "a"},
      {{"a", "--every", "+5m"}, "", "a"},
      {{"a", "--every", "99999999999999999999"}, "", "a"},
      {{"a", "--every", "1h", "--every", "bad"}, "", "a"},  // a bad later value clears the first
      {{"a", "--every"}, "", "a"},                          // --every last is dropped
      {{"clean", "up", "the", "list"}, "", "clean up the"},
      {{"ls", "x"}, "", "x"},
  };
  for (const auto& c : cases) {
    // Clearing the folder lets the check below expect exactly one file, and makes each run create
    // the folder again.
    fs::remove_all(jobs());
    // The case is const, so the lambda copies its arguments before putting the subcommand in
    // front.
    auto r = run_cli([&] { auto a = c.args; a.insert(a.begin(), "job"); return a; }(), opts());
    SCOPED_TRACE(c.task + " / " + c.schedule);
    EXPECT_EQ(r.code, 0) << r.err;
    auto files = job_files();
    ASSERT_EQ(files.size(), 1u);
    // The test cannot predict the id, so it takes it from the file name, checks its form, and then
    // expects the same id inside the file and in the printed message.
    const std::string id = files[0].stem().string();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}"))) << id;
    EXPECT_EQ(files[0].extension(), ".toml");
    const std::string schedule = c.schedule.empty() ? "once" : "every " + c.schedule + "s";
    // The whole file is compared, so key order, spacing and the final newline are all part of the
    // format.
    EXPECT_EQ(cli_test::read_file(files[0]), "id = \"" + id + "\"\nstatus = \"created\"\nschedule = \"" + schedule +
                                                 "\"\ncmd = \"" + c.task + "\"\n");
    std::string expected = "job " + id + " created · " + c.task + "\n";
    if (!c.schedule.empty())
      expected += "  next run in ~" + c.schedule +
                  "s (repeating). This CLI records jobs; a full scheduler is in the works.\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Chains, JobListing) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"job"}, {"job", "list"}, {"jobs", "ls"}}) {
    auto r = run_cli(args, opts());
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "No jobs yet. `tolvane cli job \"task text\" [--every 30m]`.\n");
  }
  // An interval without task words lists and records nothing.
  EXPECT_EQ(run_cli({"job", "--every", "30m"}, opts()).out.rfind("No jobs yet.", 0), 0u);
  EXPECT_TRUE(job_files().empty());

  // Escapes are stored as JSON and listed as stored, without the outer quotes.
  EXPECT_EQ(run_cli({"job", "say \"hi\"\nthen\\go"}, opts()).code, 0);
  // Longer than the listing shows, to force the cut checked below.
  const std::string wide(70, 'w');
  EXPECT_EQ(run_cli({"job", wide}, opts()).code, 0);
  EXPECT_EQ(run_cli({"job", "quote \"me\""}, opts()).code, 0);
  // Names that sort above and below every hexadecimal id.
  cli_test::write_file(jobs() / "-low.txt", "cmd = cmd = \"\"odd\"\n");
  // With no `cmd` line the task is listed as empty. The listing does not filter by extension or
  // type either: this file, the `.txt` file and the folder below each count as a job.
  cli_test::write_file(jobs() / "zzz.toml", "id = \"x\"\n");
  fs::create_directories(jobs() / "zz-folder");

  auto escaped = job_files();
  std::string text;
  // Of the entries written above, just the escaped job contains "hi", so the search finds it
  // whatever its id and position.
  for (const auto& f : escaped)
    if (cli_test::read_file(f).find("hi") != std::string::npos) text = cli_test::read_file(f);
  EXPECT_NE(text.find("cmd = \"say \\\"hi\\\"\\nthen\\\\go\"\n"), std::string::npos) << text;

  auto r = run_cli({"job"}, opts());
  EXPECT_EQ(r.code, 0);
  std::vector<std::string> lines;
  std::stringstream ss(r.out);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  // One heading, three recorded jobs and three stray entries. This must be an assertion, because
  // the lines are indexed next.
  ASSERT_EQ(lines.size(), 7u) << r.out;
  EXPECT_EQ(lines[0], "Jobs (6):");
  // `z` sorts after `-`, so in descending order `zzz` comes before `zz-folder`. The two trailing
  // spaces are the separator in front of an empty task.
  EXPECT_EQ(lines[1], "  zzz  ");
  EXPECT_EQ(lines[2], "  zz-folder  ");
  EXPECT_EQ(lines[6], "  -low  odd");
  // The recorded jobs sit between, in descending id order, one cut to 59 columns and "…", and
  // an escaped quote at the end of a task stays shown.
  std::vector<std::string> middle = {lines[3], lines[4], lines[5]};
  // Both lines start with two spaces and then the id, so comparing whole lines compares the ids.
  EXPECT_GT(middle[0], middle[1]);
  EXPECT_GT(middle[1], middle[2]);
  const std::string cut = std::string(59, 'w') + "…";
  // Which job comes first depends on its id, so the three texts are counted rather than expected
  // at fixed positions.
  int seen = 0;
  for (const auto& l : middle) {
    // The task starts at offset 16: two spaces, twelve id digits and two more spaces. The size
    // check comes first because `substr` throws when the offset lies past the end.
    if (l.size() > 16 && l.substr(16) == cut) ++seen;
    if (l.size() > 16 && l.substr(16) == "say \\\"hi\\\"\\nthen\\\\go") ++seen;
    if (l.size() > 16 && l.substr(16) == "quote \\\"me\\\"") ++seen;
  }
  EXPECT_EQ(seen, 3) << r.out;
}

TEST_F(Chains, JobThatCannotBeWrittenIsAnError) {
  fs::create_directories(dir() / "ai");
  // A regular file in the folder's place makes the write fail whatever permissions the tests run
  // with.
  cli_test::write_file(jobs(), "a file where the folder should be");
  auto r = run_cli({"job", "back", "up"}, opts());
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("tolvane: could not record the job: ", 0), 0u) << r.err;
  // The same through the line REPL's dispatcher, which used to drop the status.
  store_provider();
  // The provider stored above is needed here: without a model the REPL exits before it reads any
  // input.
  auto repl = run_cli({"repl"}, [&] {
    auto o = opts();
    o.input = "/job x\n";
    return o;
  }());
  EXPECT_NE(repl.err.find("(exit code 2)"), std::string::npos) << repl.err;
}

TEST(FlowReader, LineGrammar) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<FlowNode> nodes;
  };
  // A node starts at a `[[node]]` line, and its agent is `coder` unless given. A triple-quoted
  // prompt ends its node even on one line, so the `agent` after it is ignored, while a plain
  // prompt leaves the node open. Inside a multi-line prompt, headers and keys are plain text, and
  // an unclosed one runs to the end of the file. Quotes are stripped at the ends of the value
  // alone, so `"a" # c` is read as `a" # c`.
  const std::vector<Case> cases = {
      {"keys without a node", "id = \"a\"\nprompt = \"p\"\n", {}},
      {"header with more text", "[[node]] # first\nid = \"a\"\n", {{"a", "coder", ""}}},
      {"misspelt header", "[[nodes]]\nid = \"a\"\n", {}},
      {"defaults", "[[node]]\nprompt = \"go\"\n", {{"", "coder", "go"}}},
      {"plain prompt keeps the node", "[[node]]\nprompt = \"go\"\nagent = \"rev\"\nid = \"x\"\n", {{"x", "rev", "go"}}},
      {"one-line triple quote closes", "[[node]]\nprompt = \"\"\"go\"\"\"\nagent = \"rev\"\n", {{"", "coder", "go"}}},
      {"key spacing", "[[node]]\nid=\"a\"\nid  = \"b\"\n  agent = \"\"\"r\"\"\"  \n", {{"", "r", ""}}},
      {"no escapes or comments", "[[node]]\nid = \"a\" # c\nagent = plain\r\n", {{"a\" # c", "plain", ""}}},
      {"multi-line", "[[node]]\nid = \"m\"\nprompt = \"\"\"\n  first\n\n  [[node]]\n  id = \"no\"\n  \"\"\"\n[[node]]\nid = \"n\"\n",
       {{"m", "coder", "first\n\n  [[node]]\n  id = \"no\""}, {"n", "coder", ""}}},
      {"unclosed multi-line", "[[node]]\nprompt = \"\"\"start\nmore  \n", {{"", "coder", "start\nmore  "}}},
      {"three nodes", "[[node]]\nid = \"a\"\n[[node]]\nid = \"b\"\n[[node]]\nid = \"c\"", {{"a"}, {"b"}, {"c"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::cmd::parse_flow(c.text), c.nodes) << c.name;
}

TEST(FlowReader, Placeholders) {
  // `{{input}}` takes the third argument, giving FLOW, while `{{input.output}}` looks up the
  // answer of a node called `input`, giving IN. An empty id is a valid key, and a placeholder for
  // a node without an answer yet stays in the text.
  const std::map<std::string, std::string> answers = {{"input", "IN"}, {"a", "A1"}, {"", "E"}};
  EXPECT_EQ(cli::cmd::fill_placeholders("{{a.output}}/{{.output}}/{{later.output}}/{{input}}/{{input.output}}",
                                        answers, "FLOW"),
            "A1/E/{{later.output}}/FLOW/IN");
  // An empty flow input still replaces its placeholder.
  EXPECT_EQ(cli::cmd::fill_placeholders("[{{input}}]", {{"input", ""}}, ""), "[]");
}

TEST(FlowReader, WorkflowMapping) {
  // Node ids come from the position, `n0` to `n2`, and the flow's own id becomes the label. A node
  // without an id, like the third one here, can therefore still be linked by edges.
  auto w = cli::cmd::flow_workflow_json("f", {{"a", "coder", "do {{input}}"}, {"b", "rev", "check"}, {"", "x", ""}});
  EXPECT_EQ(w["id"], "f");
  EXPECT_EQ(w["name"], "f");
  EXPECT_EQ(w["active"], false);
  // The cost must be stored as a floating-point number; an integer would fail here even with an
  // equal value.
  EXPECT_TRUE(w["budget"]["max_cost"].is_number_float());
  EXPECT_EQ(w["budget"]["max_steps"], 100);
  ASSERT_EQ(w["nodes"].size(), 4u);
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(w["nodes"][0].dump(),
            R"({"id":"start","kind":"start.on_demand","label":"Start","outputs":["done"],"extra":{}})");
  // The agent becomes `staff` and the prompt becomes `task`, with its placeholders left unfilled.
  EXPECT_EQ(w["nodes"][1].dump(),
            R"({"id":"n0","kind":"act.agent","label":"a","outputs":["done"],"extra":{"staff":"coder","task":"do {{input}}"}})");
  EXPECT_EQ(w["nodes"][3]["id"], "n2");
  EXPECT_EQ(w["nodes"][3]["label"], "");
  EXPECT_EQ(w["edges"].dump(), R"([{"from":"start","to":"n0","route":"done"},{"from":"n0","to":"n1","route":"done"},)"
                               R"({"from":"n1","to":"n2","route":"done"}])");
}

TEST(LoopVerdict, LastVerdictLineDecides) {
  struct Case {
    const char* answer;
    bool pass;
  };
  // The last line carrying a verdict counts, even when other text follows it, and within that line
  // the first verdict wins: `VERDICT: FAIL — not yet VERDICT: PASS` fails. Markdown marks around
  // the words are ignored. Case matters, `PASSED` is not `PASS`, and an answer without a verdict
  // fails.
  const std::vector<Case> cases = {
      {"done\nVERDICT: PASS", true},
      {"VERDICT: PASS\nAll tests ran.", true},
      {"work\n**VERDICT:** `PASS`\n", true},
      {"VERDICT: FAIL — not yet VERDICT: PASS", false},
      {"VERDICT: PASS\nVERDICT: FAIL missing test", false},
      {"verdict: pass", false},
      {"VERDICT: pass", false},
      {"VERDICT: PASSED", false},
      {"no verdict at all", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::cmd::verdict_passes(c.answer), c.pass) << c.answer;
}

TEST_F(Chains, FlowUsageListingAndMissingFiles) {
  // An empty name is treated like a missing one.
  for (const auto& args : std::vector<std::vector<std::string>>{{"flow"}, {"flow", ""}}) {
    auto r = run_cli(args, opts());
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "usage: tolvane cli flow <name> \"<input>\"   (or `flow list`, `flow to-workflow <name>`)\n");
  }
  const fs::path flows = dir() / "ai" / "flows";
  EXPECT_EQ(run_cli({"flow", "list"}, opts()).out,
            "No flow files in " + flows.string() + ". Add `<name>.toml` with [[node]] entries.\n");
  // The listing shows the stem of each entry in sorted order, so a text file and a folder appear
  // next to the real flow.
  cli_test::write_file(flows / "b.txt", "");
  cli_test::write_file(flows / "a.toml", "id = \"x\"\n");
  fs::create_directories(flows / "c");
  auto listed = run_cli({"flow", "ls"}, opts());
  EXPECT_EQ(listed.code, 0);
  EXPECT_EQ(listed.out, "Flows: a, b, c\n");

  auto missing = run_cli({"flow", "nope"}, opts());
  EXPECT_EQ(missing.code, 2);
  EXPECT_EQ(missing.err, "tolvane: no flow `nope` at " + (flows / "nope.toml").string() + "\n");
  auto empty = run_cli({"flow", "a"}, opts());
  EXPECT_EQ(empty.code, 2);
  EXPECT_EQ(empty.err, "tolvane: flow `a` has no [[node]] entries.\n");
  cli_test::write_file(flows / "one.toml", "[[node]]\nprompt = \"x\"\n");
  // No provider is stored in this test. The earlier errors thus show that a missing file and a
  // flow without nodes are reported before the model is looked up.
  auto no_key = run_cli({"flow", "one"}, opts());
  EXPECT_EQ(no_key.code, 2);
  EXPECT_EQ(no_key.err, "tolvane: no model/key configured.\n");

  auto usage = run_cli({"flow", "to-workflow"}, opts());
  EXPECT_EQ(usage.code, 2);
  EXPECT_EQ(usage.err, "usage: tolvane cli flow to-workflow <name> [workspace]\n");
  auto absent = run_cli({"flow", "to-workflow", "nope"}, opts());
  EXPECT_EQ(absent.code, 2);
  EXPECT_EQ(absent.err, "tolvane: no flow `nope` at " + (flows / "nope.toml").string() + "\n");
  // None of the failed conversions may leave a workflow folder behind.
  EXPECT_FALSE(fs::exists(dir() / "config" / "ai" / "workflows"));
}

// The conversion writes a draft the workflow store reads back: start, one agent node per
// flow node, a straight chain; a second conversion replaces the same file.
TEST_F(Chains, FlowBecomesWorkflowDraft) {
  const fs::path flows = dir() / "ai" / "flows";
  cli_test::write_file(flows / "chain.toml",
                       "[[node]]\nid = \"a\"\nprompt = \"look at {{input}}\"\n"
                       "[[node]]\nid = \"b\"\nagent = \"reviewer\"\nprompt = \"check {{a.output}}\"\n");
  const fs::path draft = dir() / "config" / "ai" / "workflows" / "default" / "chain.json";
  auto converted = run_cli({"flow", "to-workflow", "chain"}, opts());
  ASSERT_EQ(converted.code, 0) << converted.err;
  EXPECT_EQ(converted.out, "Converted `chain` → `" + draft.string() + "` workflow draft. Edit/publish it in the Workflows view.\n");
  // Reading through the store checks that the draft can be parsed as a workflow, beyond the file
  // merely existing.
  auto wf = workflows::WorkflowStore(dir()).get_draft("default", "chain");
  ASSERT_TRUE(wf);
  ASSERT_EQ(wf->nodes.size(), 3u);
  EXPECT_EQ(wf->nodes[0].kind, "start.on_demand");
  EXPECT_EQ(wf->nodes[1].id, "n0");
  EXPECT_EQ(wf->nodes[1].label, "a");
  EXPECT_EQ(wf->nodes[1].extra["staff"], "coder");
  EXPECT_EQ(wf->nodes[2].extra["staff"], "reviewer");
  EXPECT_EQ(wf->nodes[2].extra["task"], "check {{a.output}}");
  ASSERT_EQ(wf->edges.size(), 2u);
  EXPECT_EQ(wf->edges[0].from, "start");
  EXPECT_EQ(wf->edges[1].from, "n0");
  EXPECT_EQ(wf->edges[1].to, "n1");
  EXPECT_EQ(wf->budget.max_steps, 100u);

  // The optional last argument names the workspace, which is `default` when left out.
  auto elsewhere = run_cli({"flow", "to-workflow", "chain", "team"}, opts());
  EXPECT_EQ(elsewhere.code, 0);
  EXPECT_TRUE(workflows::WorkflowStore(dir()).get_draft("team", "chain"));
  // Used as a folder name, `..` would lead from `workflows/../chain.json` to
  // `config/ai/chain.json`. The command must refuse it, and the check below makes sure nothing was
  // written there.
  auto escaping = run_cli({"flow", "to-workflow", "chain", ".."}, opts());
  EXPECT_EQ(escaping.code, 2);
  EXPECT_FALSE(fs::exists(dir() / "config" / "ai" / "chain.json"));
}

TEST_F(Chains, ThreeNodeFlowHandsAnswersOn) {
  store_provider();
  answer_turns({"answer-one", "answer-two", "answer-three"});
  // The second prompt spans several lines, so the run also covers the trimming of its outer line
  // breaks. The third uses both earlier answers, and `{{input.output}}`, which yields the flow's
  // input because no node has that id.
  cli_test::write_file(dir() / "ai" / "flows" / "chain.toml",
                       "[[node]]\nid = \"a\"\nprompt = \"start with {{input}}\"\n"
                       "[[node]]\nid = \"b\"\nagent = \"reviewer\"\nprompt = \"\"\"\nreview {{a.output}}\n\"\"\"\n"
                       "[[node]]\nid = \"c\"\nprompt = \"sum {{a.output}} and {{b.output}} of {{input.output}}\"\n");
  auto r = run_cli({"flow", "chain", "the input"}, opts());
  EXPECT_EQ(r.code, 0) << r.err;
  // Progress goes to the error stream and the answers to standard output, so the output can be
  // piped without the markers.
  EXPECT_NE(r.err.find("\n▶ node `a` (agent coder)\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\n▶ node `b` (agent reviewer)\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - std::string("\n✓ flow `chain` complete\n").size()),
            "\n✓ flow `chain` complete\n");
  EXPECT_EQ(r.out, "answer-one\nanswer-two\nanswer-three\n");

  auto bodies = turn_bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_NE(bodies[0].find("You are the `a` node of the `chain` flow.\\n"), std::string::npos) << bodies[0];
  EXPECT_NE(bodies[0].find("## Task\\nstart with the input"), std::string::npos) << bodies[0];
  EXPECT_NE(bodies[1].find("## Task\\nreview answer-one"), std::string::npos) << bodies[1];
  EXPECT_EQ(bodies[1].find("answer-two"), std::string::npos);
  // Filled in, `{{a.output}}` is answer-one, `{{b.output}}` is answer-two and `{{input.output}}`
  // is the text given on the command line. This shows that later nodes can reach any earlier
  // answer, not just the previous one.
  EXPECT_NE(bodies[2].find("## Task\\nsum answer-one and answer-two of the input"), std::string::npos) << bodies[2];

  auto all = sessions();
  // Each node runs in a session of its own.
  ASSERT_EQ(all.size(), 3u);
  for (const auto& s : all) EXPECT_EQ(s.state, "idle");
}

TEST_F(Chains, LoopStopsAtAPassAndEndsExhausted) {
  // The option and its value are not part of the goal, so no goal is left. The next call shows
  // that a present goal moves the error on to the missing model.
  auto usage = run_cli({"loop", "--max", "2"}, opts());
  EXPECT_EQ(usage.code, 2);
  EXPECT_EQ(usage.err, "usage: tolvane cli loop \"<goal>\" [--max N]\n");
  EXPECT_EQ(run_cli({"loop", "goal"}, opts()).err, "tolvane: no model/key configured.\n");

  store_provider();
  // A limit of zero is accepted, sign included: the loop ends at once with status 0 and opens no
  // session.
  auto zero = run_cli({"loop", "goal", "--max", "+0"}, opts());
  EXPECT_EQ(zero.code, 0);
  EXPECT_EQ(zero.err, "\nloop exhausted after 0 iterations — goal not verified.\n");
  EXPECT_TRUE(sessions().empty());

  // A fail line that mentions a pass does not pass; two sessions, prompts differ in the number.
  answer_turns({"VERDICT: FAIL — not yet VERDICT: PASS"});
  // `loop` does not read `--model`; the option and its value become part of the goal, as the
  // prompts checked below show. Running out of iterations still exits with 0.
  auto failing = run_cli({"loop", "make", "--model", "x", "--max", "2"}, opts());
  EXPECT_EQ(failing.code, 0) << failing.err;
  EXPECT_NE(failing.err.find("\niteration 1/2: building & checking…\n"), std::string::npos) << failing.err;
  EXPECT_NE(failing.err.find("\niteration 2/2: building & checking…\n"), std::string::npos);
  // Searching from the end picks the closing message, past the progress lines before it.
  EXPECT_EQ(failing.err.substr(failing.err.rfind("\nloop")), "\nloop exhausted after 2 iterations — goal not verified.\n");
  EXPECT_EQ(sessions().size(), 2u);
  auto bodies = turn_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[0].find("make --model x\\n\\nThis is iteration 1 of a verifier loop."), std::string::npos)
      << bodies[0];
  EXPECT_NE(bodies[1].find("make --model x\\n\\nThis is iteration 2 of a verifier loop."), std::string::npos);

  // Python turns the escaped `\\n` into a line break, so the verdict stands on a line of its own.
  answer_turns({"Built it.\\nVERDICT: PASS"});
  // A limit that is not a number falls back to 3, seen in `1/3` below.
  auto passing = run_cli({"loop", "make", "it", "--max", "nonsense"}, opts());
  EXPECT_EQ(passing.code, 0) << passing.err;
  EXPECT_EQ(passing.err.substr(passing.err.rfind("\n✓")), "\n✓ goal verified on iteration 1\n");
  EXPECT_NE(passing.err.find("iteration 1/3:"), std::string::npos);
  // Two sessions come from the failing run and one from this run, so the pass stopped the loop
  // after its first iteration.
  EXPECT_EQ(sessions().size(), 3u);
}

TEST_F(Chains, ProvidersFileNamedInTheDataDirectory) {
  // The path lies in the temporary data directory, so a message that printed a fixed default
  // location would fail these checks.
  const std::string file = (dir() / "config" / "providers.json").string();
  auto models = run_cli({"models"}, opts());
  EXPECT_EQ(models.out, "No providers configured in " + file +
                            ".\nAdd one (name, base_url, api_key, models) to start using the CLI.\n");
  auto one_shot = run_cli({"hello"}, opts());
  EXPECT_EQ(one_shot.code, 2);
  EXPECT_EQ(one_shot.err, "tolvane: no model/key configured. Add a provider with a model in " + file +
                              ",\nor pass --model --provider --api-key.\n");
  auto repl = run_cli({"repl"}, opts());
  EXPECT_EQ(repl.code, 2);
  // Here the path is followed by a line break, whereas the one-shot message goes on to suggest
  // options. Comparing just the start leaves room for further text.
  EXPECT_EQ(repl.err.rfind("tolvane: no model/key configured. Add a provider with a model in " + file + "\n", 0), 0u);
  EXPECT_NE(run_cli({"help"}, opts()).out.find("\t" + file + "  model providers + keys\n"), std::string::npos);
}

}  // namespace
