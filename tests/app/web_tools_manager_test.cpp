// The browser tool in a plain `tolvane manager`: no embedded interface runtime and no display,
// so a native `browser` call answers the fixed no-runtime text to the model.
#include <gtest/gtest.h>

#include "manager_fixture.hpp"

namespace {

using testing_support::FakeReply;
using testing_support::FakeToolCall;
using Json = core::json::Json;

class WebToolsManagerTest : public ManagerWithFakeTest {};

TEST_F(WebToolsManagerTest, BrowserOpenWithoutARuntimeAnswersTheFixedText) {
  auto streams = std::make_shared<std::atomic<int>>(0);
  fake_.on_request([streams](const testing_support::RecordedRequest& r) -> std::optional<FakeReply> {
    if (!r.stream) return FakeReply::text("CONTINUE");
    if ((*streams)++ == 0)
      return FakeReply::text("").with_tool_call(
          FakeToolCall{"b1", "browser", R"({"operation":"open","url":"https://example.test/"})"});
    return FakeReply::text("done");
  });
  start_manager(true, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
  const std::string sid = call("POST", "/api/sessions")["id"];
  say(sid, "Open the example page");

  const std::string no_runtime =
      "No embedded UI runtime in this process — the browser engine needs the TolVane desktop app (or a manager started "
      "with an embedded runtime). Headless Chromium/CDP was removed.";
  auto reqs = fake_.requests();
  ASSERT_GE(reqs.size(), 2u);
  // The step after the call carries the answer as the tool result, whole and alone.
  bool found = false;
  for (const auto& r : reqs) {
    if (!r.stream || !r.json.contains("messages")) continue;
    for (const auto& m : r.json["messages"])
      if (m.value("role", "") == "tool" && m.value("content", "") == no_runtime) found = true;
  }
  EXPECT_TRUE(found) << reqs.back().body;
}

}  // namespace
