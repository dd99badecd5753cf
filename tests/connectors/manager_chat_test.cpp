// The channel catalogue in a real manager's agent runs.
#include <gtest/gtest.h>

#include "manager_fixture.hpp"
#include "test_support.hpp"

namespace {

class ChannelsManagerTest : public ManagerWithFakeTest {};

TEST_F(ChannelsManagerTest, TheSystemPromptCarriesTheStoredEnabledChannelsOnly) {
  testing_support::write_file(dir() / "data" / "channels.json", R"({
  "shop": {"id": "shop", "connector": "generic-webhook", "title": "Shop hook",
           "capabilities": {"interfaces": [{"name": "reply", "description": "Answer the caller.",
                                            "args": [{"name": "payload", "type": "object", "required": true}]}]}},
  "quiet": {"id": "quiet", "connector": "telegram", "title": "Muted", "enabled": false}
})");
  script_steps({});
  start_manager();
  const std::string sid = call("POST", "/api/sessions")["id"];
  say(sid, "Which channels do you have?");
  const std::string sent = sent_to_model();
  EXPECT_NE(sent.find(stored("=== CONNECTED CHANNELS ===")), std::string::npos);
  EXPECT_NE(sent.find(stored("- shop (connector: generic-webhook, title: \"Shop hook\")\n    interface "
                             "reply(payload: object (required)) \u2014 Answer the caller.")),
            std::string::npos)
      << sent.substr(0, 4000);
  EXPECT_EQ(sent.find("quiet"), std::string::npos);
}

}  // namespace
