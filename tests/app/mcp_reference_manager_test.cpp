// The real manager with the MCP reference server and a server that cannot start: the
// background pass connects what it can, /api/mcp shows both, and a turn of the fake model
// calls the reference server's echo tool, whose text lands in the stored reply.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "manager_fixture.hpp"

namespace {

using testing_support::FakeReply;
using testing_support::FakeToolCall;
using Json = core::json::Json;

class McpReferenceManagerTest : public ManagerWithFakeTest {};

TEST_F(McpReferenceManagerTest, ATurnCallsTheReferenceServersEcho) {
  const fs::path configs = dir() / "config" / "ai" / "mcp";
  testing_support::write_file(configs / "everything.toml",
                              "name = \"everything\"\ncommand = \"node\"\nargs = [\"" +
                                  std::string(MCP_REFERENCE_SERVER) + "\", \"stdio\"]\n");
  testing_support::write_file(configs / "broken.toml", "name = \"broken\"\ncommand = \"/nonexistent/server\"\n");
  // Shared and atomic: the fixture's fake outlives this body and answers on its own threads.
  auto echoed = std::make_shared<std::atomic<bool>>(false);
  fake_.on_request([echoed](const testing_support::RecordedRequest& r) -> std::optional<FakeReply> {
    if (!r.stream || r.body.find("\"stop\":[\"Observation:\"") == std::string::npos) return FakeReply::text("CONTINUE");
    if (r.body.find("mcp_everything_echo") != std::string::npos && !echoed->exchange(true)) {
      return FakeReply::text("").with_tool_call(FakeToolCall{"c1", "mcp_everything_echo", R"({"message":"from the turn"})"});
    }
    return FakeReply::text("<final>Done.</final>");
  });
  start_manager();

  Json servers;
  ASSERT_TRUE(eventually([&] {
    servers = call("GET", "/api/mcp")["servers"];
    for (const auto& s : servers)
      if (s.value("name", "") == "everything" && s.value("status", "").starts_with("connected (")) return true;
    return false;
  })) << servers;
  bool broken_listed = false;
  for (const auto& s : servers)
    if (s.value("name", "") == "broken") {
      broken_listed = true;
      EXPECT_TRUE(s.value("status", "").starts_with("disconnected")) << s;
    }
  EXPECT_TRUE(broken_listed) << servers;

  const std::string sid = call("POST", "/api/sessions")["id"];
  say(sid, "Echo something through the tool server.");
  EXPECT_TRUE(echoed->load());
  Json messages = call("GET", "/api/sessions/" + sid)["messages"];
  ASSERT_TRUE(messages.is_array() && !messages.empty());
  EXPECT_NE(messages.back().dump().find("Echo: from the turn"), std::string::npos) << messages.back();
}

}  // namespace
