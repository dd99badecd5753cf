/*
 * Checks how the debug harness decides whether an agent's final answer stands, using a scripted
 * backend in place of the real verifier. Each fixture test installs that backend globally, creates
 * a harness for a workspace with a Cargo.toml, queues verdicts and calls check_final, which
 * consumes one verdict per check. The outcome is then read from the returned Accepted or Rejected
 * value, from the workspace files and from episodes.jsonl in the store folder the backend names.
 * Separate tests cover the size cap on tool results and the JSON form of a toolchain.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "agent/debug_engine.hpp"
#include "agent/harness.hpp"
#include "core/tempfile.hpp"
#include "debug/toolchain.hpp"
#include "test_support.hpp"

namespace h = agent::harness;
namespace fs = std::filesystem;

namespace {

// A debug engine whose verdicts a test scripts.
class ScriptedBackend : public h::DebugBackend {
 public:
  explicit ScriptedBackend(fs::path store) : store_(std::move(store)) {}
  fs::path store_dir(const fs::path&) override { return store_; }
  std::optional<core::json::Json> detect_toolchain(const fs::path& ws) override {
    if (!fs::exists(ws / "Cargo.toml")) return std::nullopt;
    // This object is enough here because verify_fix ignores its toolchain argument;
    // toolchain_from_json refuses the same object in the last test.
    return core::json::Json::parse(R"({"kind":"cargo"})");
  }
  Verdict verify_fix(const fs::path&, const core::json::Json&, const fs::path&, std::stop_token stop) override {
    // Waits (bounded) for the run's stop when the test asks for it.
    if (wait_for_stop)
      for (int i = 0; i < 200 * testing_support::kTimeScale && !stop.stop_requested(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Overwritten on each check, and set before the throw below, so it reflects the latest check
    // even when that one crashes.
    stop_seen = stop.stop_requested();
    // Running out of scripted verdicts plays the part of a crashing verifier.
    if (verdicts.empty()) throw std::runtime_error("crash");
    Verdict v = verdicts.front();
    verdicts.erase(verdicts.begin());
    return v;
  }
  // The engine's own restore.
  Revert revert(const fs::path& store, const fs::path& workspace) override {
    return agent::revert_workspace(store, workspace);
  }
  std::vector<Verdict> verdicts;
  bool wait_for_stop = false;
  bool stop_seen = false;

 private:
  fs::path store_;
};

class HarnessTest : public testing_support::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    ws = dir() / "ws";
    testing_support::write_file(ws / "Cargo.toml", "[package]");
    // The same folder that episodes() reads and that the revert test puts its snapshot.json in;
    // the three paths must agree.
    backend = std::make_shared<ScriptedBackend>(dir() / "debug" / "store");
    h::set_debug_backend(backend);
  }
  void TearDown() override {
    // The backend is global, so it is cleared here to keep it from reaching tests outside this
    // fixture.
    h::set_debug_backend(nullptr);
    DataDirTest::TearDown();
  }
  std::vector<core::json::Json> episodes() {
    std::vector<core::json::Json> out;
    std::istringstream in(testing_support::read_file(dir() / "debug" / "store" / "episodes.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(core::json::Json::parse(line));
    return out;
  }
  fs::path ws;
  std::shared_ptr<ScriptedBackend> backend;
};

}  // namespace

TEST_F(HarnessTest, PassOnFirstCheck) {
  auto harness = h::DebugHarness::create(ws, "fix the bug");
  ASSERT_TRUE(harness);
  EXPECT_EQ(harness->run_id.size(), 12u);
  backend->verdicts = {{true, true, "VERIFY: PASS — 1 fixed, 0 regressed, 0 new failures"}};
  auto out = harness->check_final("Fixed it.");
  ASSERT_TRUE(std::holds_alternative<h::Accepted>(out));
  EXPECT_EQ(std::get<h::Accepted>(out).text,
            "Fixed it.\n\n[VERIFIED — VERIFY: PASS — 1 fixed, 0 regressed, 0 new failures]");
  auto ep = episodes();
  ASSERT_EQ(ep.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : ep[0].items()) keys.push_back(k);
  // Comparing vectors pins the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "started", "goal", "attempts", "verified", "issues_before",
                                            "issues_after", "regressions", "verdict"}));
  EXPECT_EQ(ep[0]["id"], harness->run_id);
  EXPECT_EQ(ep[0]["attempts"], 1);
  EXPECT_EQ(ep[0]["verified"], true);
  EXPECT_TRUE(ep[0]["verdict"].is_null());
}

TEST_F(HarnessTest, ThreeFailuresRevertKeepWorkAndExhaust) {
  // 300 characters, so that the goal recorded in the episode has to be cut; the end of the test
  // expects 200 of them and an ellipsis.
  auto harness = h::DebugHarness::create(ws, std::string(300, 'g'));
  ASSERT_TRUE(harness);
  // The snapshot holds the pre-fix file; the agent (or the user) changed it since.
  testing_support::write_file(ws / "src" / "lib.rs", "changed since the snapshot");
  // With the workspace at dir()/ws, "../escape.rs" would land in dir(). The restore has to write
  // lib.rs back yet leave that entry out.
  core::json::Json snap = core::json::Json::parse(R"({"captured_at":"t","files":[{"path":"src/lib.rs","content":"original"},{"path":"../escape.rs","content":"x"}],"truncated":false})");
  testing_support::write_file(dir() / "debug" / "store" / "snapshot.json", snap.dump());
  // Two verdicts for three checks: the third finds the list empty and throws. The first check
  // restores the snapshot, while the second, whose second flag is false, leaves the workspace
  // alone.
  backend->verdicts = {{false, true, "VERIFY: FAIL — 0 fixed, 1 regressed, 0 new failures"},
                       {false, false, "VERIFY: FAIL — 0 fixed, 0 regressed, 1 new failures"}};
  auto first = harness->check_final("done");
  ASSERT_TRUE(std::holds_alternative<h::Rejected>(first));
  std::string fb = std::get<h::Rejected>(first).feedback;
  EXPECT_EQ(fb.rfind("VERIFIER (attempt 1/3):\nVERIFY: FAIL", 0), 0u);
  EXPECT_EQ(testing_support::read_file(ws / "src" / "lib.rs"), "original");
  EXPECT_FALSE(fs::exists(dir() / "escape.rs"));
  // What the revert overwrote was kept, and the feedback says where.
  auto kept_at = fb.find("were kept in ");
  ASSERT_NE(kept_at, std::string::npos);
  // "were kept in " is 13 characters long, and the 14 also drops the one character that follows
  // the path at the end of the feedback.
  fs::path kept = fb.substr(kept_at + 13, fb.size() - kept_at - 14);
  EXPECT_EQ(testing_support::read_file(kept / "src" / "lib.rs"), "changed since the snapshot");

  // Differs from the snapshot's "original", so an unwanted second revert would show.
  testing_support::write_file(ws / "src" / "lib.rs", "second try");
  auto second = harness->check_final("done");
  ASSERT_TRUE(std::holds_alternative<h::Rejected>(second));
  EXPECT_EQ(std::get<h::Rejected>(second).feedback.rfind("VERIFIER (attempt 2/3):", 0), 0u);
  EXPECT_EQ(testing_support::read_file(ws / "src" / "lib.rs"), "second try");  // no changed files: untouched

  auto third = harness->check_final("done");  // the backend now throws: a crashed verifier
  // The third failure ends the loop: the answer is accepted, but marked as unproved. The
  // verifier's exception does not escape check_final; it counts as an attempt and becomes an audit
  // flag.
  ASSERT_TRUE(std::holds_alternative<h::Accepted>(third));
  EXPECT_EQ(std::get<h::Accepted>(third).text,
            "done\n\n[VERIFICATION EXHAUSTED after 3 attempts — the fix could not be proved. VERIFY: FAIL — 0 fixed, 0 "
            "regressed, 0 new failures\nchanged files: none\naudit flags: verifier crashed]");
  auto ep = episodes();
  // Three checks of one run leave a single episode, with the attempts added up in it.
  ASSERT_EQ(ep.size(), 1u);
  EXPECT_EQ(ep[0]["attempts"], 3);
  EXPECT_EQ(ep[0]["verified"], false);
  EXPECT_EQ(ep[0]["goal"], std::string(200, 'g') + "…");
}

TEST_F(HarnessTest, AStoppedRunReachesTheVerification) {
  auto harness = h::DebugHarness::create(ws, "g");
  ASSERT_TRUE(harness);
  // Set before the check starts, so the flag has to be carried into the stop token that verify_fix
  // receives; wait_for_stop gives it time to arrive.
  harness->interrupt = std::make_shared<std::atomic<bool>>(true);
  backend->wait_for_stop = true;
  backend->verdicts = {{true, false, "VERIFY: PASS — 0 fixed, 0 regressed, 0 new failures"}};
  harness->check_final("done");
  EXPECT_TRUE(backend->stop_seen);
  // Without a stop the token stays quiet.
  auto calm = h::DebugHarness::create(ws, "g");
  // No stop will come in this run, so waiting would only use up the whole bound.
  backend->wait_for_stop = false;
  backend->verdicts = {{true, false, "VERIFY: PASS — 0 fixed, 0 regressed, 0 new failures"}};
  calm->check_final("done");
  EXPECT_FALSE(backend->stop_seen);
}

TEST_F(HarnessTest, NoToolchainNoHarness) {
  // Two separate reasons for no harness: here a folder without a Cargo.toml, below a valid
  // workspace with no backend installed.
  EXPECT_FALSE(h::DebugHarness::create(dir() / "empty", "g"));
  h::set_debug_backend(nullptr);
  EXPECT_FALSE(h::DebugHarness::create(ws, "g"));
}

TEST(CapToolResult, Limits) {
  std::string exact(24000, 'a'), over(24001, 'a'), persian;
  // The letter takes two bytes in UTF-8, so this is 48000 bytes but 24000 characters. It must pass
  // uncut, which shows that the limit counts characters.
  for (int i = 0; i < 24000; ++i) persian += "س";
  EXPECT_EQ(h::cap_tool_result("run_bash", exact), exact);
  std::string cut = h::cap_tool_result("run_bash", over);
  EXPECT_EQ(cut.substr(0, 24000), exact);
  EXPECT_NE(cut.find("[... output truncated by the context guard: 1 more chars omitted."), std::string::npos);
  std::string big(30000, 'b');
  EXPECT_EQ(h::cap_tool_result("read_file", big), big);
  EXPECT_EQ(h::cap_tool_result("read_document", big), big);
  // The exemption for the reading tools matches the exact name, so a different case is capped like
  // any other tool.
  EXPECT_NE(h::cap_tool_result("Read_file", big), big);
  EXPECT_NE(h::cap_tool_result("", big), big);
  EXPECT_EQ(h::cap_tool_result("", persian), persian);
}

// The toolchain travels through the harness as JSON and comes back whole; anything else reads
// as none.
TEST(DebugEngineToolchain, RoundTripsThroughItsJson) {
  for (const char* marker : {"Cargo.toml", "pyproject.toml", "package.json", "go.mod", "pom.xml"}) {
    auto tmp = core::TempDir::create("tc-").value();
    testing_support::write_file(tmp.path() / marker, "\n");
    auto tc = debug::toolchain::detect(tmp.path());
    auto back = agent::toolchain_from_json(agent::toolchain_to_json(tc));
    ASSERT_TRUE(back) << marker;
    EXPECT_EQ(back->test, tc.test) << marker;
    EXPECT_EQ(back->diag, tc.diag) << marker;
    EXPECT_EQ(back->coverage, tc.coverage) << marker;
    EXPECT_EQ(back->language, tc.language) << marker;
  }
  for (const char* bad : {R"({"kind":"cargo"})", R"({"test":{"argv":[],"runner":0},"language":0})",
                          R"({"test":null,"language":99})", "[]"})
    EXPECT_FALSE(agent::toolchain_from_json(core::json::Json::parse(bad))) << bad;
}
