// A real `tolvane manager` serving a skill's built-in endpoints: the model calls the skill
// tool, the manager starts the skill's built-in server on loopback and the endpoint's answer
// comes back to the model as the tool result.
#include <gtest/gtest.h>

#include <fstream>

#include "manager_fixture.hpp"

namespace {

using testing_support::FakeReply;
using testing_support::FakeToolCall;
using Json = core::json::Json;

class BuiltinManagerTest : public ManagerWithFakeTest {};

TEST_F(BuiltinManagerTest, TheSkillToolCallsABuiltinEndpoint) {
  auto skill = dir() / "config" / "ai" / "skills" / "greeter";
  std::filesystem::create_directories(skill / "server" / "endpoints");
  std::ofstream(skill / "SKILL.md") << "---\nname: greeter\ndescription: Greets.\n---\nGreet people.";
  std::ofstream(skill / "server" / "endpoints" / "hello.js")
      << "return {ok: true, greeting: 'hello ' + (args.who || 'nobody'), skill: session.skill || ''};";
  auto streams = std::make_shared<std::atomic<int>>(0);
  fake_.on_request([streams](const testing_support::RecordedRequest& r) -> std::optional<FakeReply> {
    if (!r.stream) return FakeReply::text("CONTINUE");
    if ((*streams)++ == 0)
      return FakeReply::text("").with_tool_call(
          FakeToolCall{"s1", "skill", R"({"operation":"call","name":"greeter","path":"call/hello","payload":{}})"});
    return FakeReply::text("done");
  });
  start_manager();
  const std::string sid = call("POST", "/api/sessions")["id"];
  say(sid, "Say hello through the greeter");
  bool found = false;
  std::string seen;
  for (const auto& r : fake_.requests()) {
    if (!r.stream || !r.json.contains("messages")) continue;
    for (const auto& m : r.json["messages"])
      if (m.value("role", "") == "tool") {
        seen += m.value("content", "") + "\n";
        if (m.value("content", "").find("hello nobody") != std::string::npos) found = true;
      }
  }
  EXPECT_TRUE(found) << seen;
}

}  // namespace
