// A debug-mode run through a real `tolvane manager` on a pytest project with one real bug:
// the baseline's listing reaches the model, a wrong fix is rejected and the workspace put
// back (the overwritten file kept aside), the second attempt is verified, one episode is
// logged, and the debug tools answer as native tool calls.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "debug/store.hpp"
#include "manager_fixture.hpp"

namespace {

using testing_support::FakeReply;
using testing_support::FakeToolCall;
using Json = core::json::Json;
using testing_support::read_file;
using testing_support::write_file;

class DebugRunManagerTest : public ManagerWithFakeTest {};

const char* kBuggy = "def add(a, b):\n    return a - b\n";
const char* kWrong = "def add(a, b):\n    return a * b\n";
const char* kRight = "def add(a, b):\n    return a + b\n";

Json write_args(const fs::path& file, const char* content) {
  return Json{{"path", file.string()}, {"content", content}};
}

TEST_F(DebugRunManagerTest, AWrongFixIsRevertedAndTheSecondIsVerified) {
  if (std::system("pytest --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "pytest is not installed";
  fs::path ws = dir() / "project";
  write_file(ws / "pyproject.toml", "[tool.pytest.ini_options]\npythonpath = [\".\"]\n");
  write_file(ws / "calc.py", kBuggy);
  write_file(ws / "tests/test_calc.py", "from calc import add\n\n\ndef test_add():\n    assert add(2, 3) == 5\n");

  auto steps = std::make_shared<std::atomic<int>>(0);
  fs::path calc = ws / "calc.py";
  fake_.on_request([steps, calc](const testing_support::RecordedRequest& r) -> std::optional<FakeReply> {
    if (!ManagerWithFakeTest::is_agent_step(r)) return FakeReply::text("CONTINUE");
    switch ((*steps)++) {
      case 0:
        return FakeReply::text("").with_tool_call(
            FakeToolCall{"w1", "write_file", core::json::dump_compact(write_args(calc, kWrong))});
      case 1:
        return FakeReply::text("").with_tool_call(
            FakeToolCall{"f1", "final_answer", Json{{"answer", "Fixed add."}, {"status", "success"}}.dump()});
      case 2:
        return FakeReply::text("").with_tool_call(
            FakeToolCall{"w2", "write_file", core::json::dump_compact(write_args(calc, kRight))});
      case 3:
        return FakeReply::text("").with_tool_call(FakeToolCall{"t1", "run_tests", "{}"});
      case 4:
        return FakeReply::text("").with_tool_call(FakeToolCall{"s1", "rank_suspects", "{}"});
      default:
        return FakeReply::text("").with_tool_call(FakeToolCall{
            "f2", "final_answer", Json{{"answer", "Fixed add for real."}, {"status", "success"}}.dump()});
    }
  });
  start_manager();
  const std::string sid = call("POST", "/api/sessions")["id"];
  const size_t before = fake_.requests().size();
  call("POST", "/api/chat",
       Json{{"session_id", sid}, {"content", "fix the failing test"}, {"model_id", "fake-model"}, {"mode", "debug"},
            {"working_dir", ws.string()}});
  ASSERT_TRUE(eventually([&] { return fake_.requests().size() > before && *steps >= 6 && session_idle(sid); }))
      << "the debug run never ended; steps " << *steps << "\n" << session_files().substr(0, 6000);

  std::string sent = sent_to_model();
  // The baseline's listing is in the first step the model saw.
  auto reqs = fake_.requests();
  std::string first_step;
  for (const auto& r : reqs)
    if (ManagerWithFakeTest::is_agent_step(r)) {
      first_step = r.body;
      break;
    }
  EXPECT_NE(first_step.find("DEBUG MODE — evidence captured at run start"), std::string::npos);
  EXPECT_NE(first_step.find("test_add"), std::string::npos) << first_step;
  // The wrong fix was rejected and reverted.
  EXPECT_NE(sent.find("VERIFIER (attempt 1/3):"), std::string::npos);
  EXPECT_NE(sent.find("were kept in"), std::string::npos);
  // The debug tools answered as native calls.
  EXPECT_NE(sent.find("tests: 0 passed, 0 failed, 0 skipped (exit 0)"), std::string::npos);
  // pytest's long tracebacks name no frame lines, so the ranking has no location to offer.
  EXPECT_NE(sent.find("no failing executions recorded yet"), std::string::npos);
  EXPECT_EQ(read_file(calc), kRight);

  auto store = debug::store::DebugStore::for_workspace(ws, dir());
  bool kept = false;
  for (const auto& e : fs::directory_iterator(store.dir))
    if (e.path().filename().string().starts_with("kept-")) {
      kept = true;
      EXPECT_EQ(read_file(e.path() / "calc.py"), kWrong);
    }
  EXPECT_TRUE(kept);
  EXPECT_TRUE(fs::exists(store.file("baseline.json")));
  std::string episodes = read_file(store.file("episodes.jsonl"));
  EXPECT_EQ(std::count(episodes.begin(), episodes.end(), '\n'), 1) << episodes;
  EXPECT_NE(episodes.find("\"verified\":true"), std::string::npos) << episodes;
  std::string files = session_files();
  EXPECT_NE(files.find(stored("Fixed add for real.\n\n[VERIFIED — VERIFY: PASS — 1 fixed")), std::string::npos)
      << files.substr(0, 4000);
}

}  // namespace
