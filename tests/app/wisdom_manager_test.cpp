// Correction intake end to end in the real `tolvane manager`, with a loopback fake provider
// as both the agent's model and the reviewing model.
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "manager_fixture.hpp"
#include "stores/settings.hpp"

namespace {

using core::json::Json;
using testing_support::FakeProvider;
using testing_support::FakeReply;

// Follows a correction that a user repeats through the manager: the reviewing model's verdict, a
// stored proposal, a rule file, and a revision that can be reverted. One fake provider answers the
// agent and the reviewer and picks its reply by phrases in the request. prepare() comes first in
// each test, since the settings and the script must be in place before the manager starts. With
// auto_apply the rule is written unasked; without it the proposal waits for an approve call.
constexpr const char* kCorrection = "Never modify package-lock.json by hand.";
// The intent repeats kCorrection word for word, so the expected file name and rule text follow
// from one sentence.
constexpr const char* kVerdict =
    R"({"durable":true,"intent":"Never modify package-lock.json by hand.","category":"rule","confidence":0.9})";

class WisdomManagerTest : public ManagerWithFakeTest {
 protected:
  void prepare(bool auto_apply) {
    stores::settings::SettingsStore settings(dir() / "config");
    settings.settings().wisdom.auto_apply = auto_apply;
    settings.save();
    fake_.on_request([](const testing_support::RecordedRequest& r) -> std::optional<FakeReply> {
      // The reviewer and title requests are recognised by their prompts before the stream check,
      // so neither can get an agent's reply.
      if (r.body.find("You watch a coding-assistant conversation") != std::string::npos) return FakeReply::text(kVerdict);
      if (r.body.find("Return ONLY a short title") != std::string::npos) return FakeReply::text("\"Title\"");
      if (!r.stream) return FakeReply::text("CONTINUE");
      return FakeReply::text("<final>Noted.</final>");
    });
    start_manager();
  }

  // The name is the sentence in lower case with other characters turned into single hyphens and
  // the final period dropped: "package-lock.json" becomes "package-lock-json".
  fs::path rule_file() const { return dir() / "ai" / "rules" / "never-modify-package-lock-json-by-hand.md"; }

};

TEST_F(WisdomManagerTest, RepeatedCorrectionBecomesADurableRule) {
  prepare(true);
  // Opened before the chat, so the proposal event cannot pass before anyone listens.
  const int events = test_client::open_stream(port_, "/api/events");
  ASSERT_GE(events, 0);
  const std::string sid = call("POST", "/api/sessions")["id"].get<std::string>();
  say(sid, kCorrection);
  say(sid, kCorrection);

  // The rule may be written after say() has returned, so poll for the file.
  ASSERT_TRUE(eventually([&] { return fs::exists(rule_file()); }));
  const std::string stream = read_until(events, "\"auto_applied\":true", 15);
  ::close(events);
  EXPECT_NE(stream.find("wisdom.proposal.new"), std::string::npos) << stream;
  EXPECT_NE(stream.find("\"auto_applied\":true"), std::string::npos) << stream;
  EXPECT_EQ(testing_support::read_file(rule_file()),
            "---\nname: never-modify-package-lock-json-by-hand\ndescription: Never modify package-lock.json by hand.\n"
            "applies_to: \nversion: 1\n---\n\n# Never modify package-lock.json by hand.\n\n"
            "Never modify package-lock.json by hand.\n\n");

  // The store is polled apart from the rule file, as the two are separate writes. A file that does
  // not parse yet counts as not ready.
  ASSERT_TRUE(eventually([&] {
    auto j = core::json::parse(testing_support::read_file(dir() / "config" / "wisdom.json"));
    return j && (*j)["revisions"].size() == 1;
  }));
  auto saved = *core::json::parse(testing_support::read_file(dir() / "config" / "wisdom.json"));
  ASSERT_EQ(saved["proposals"].size(), 1u);
  EXPECT_EQ(saved["proposals"][0]["status"], "approved");
  EXPECT_EQ(saved["revisions"][0]["target_path"], rule_file().string());
  auto listed = call("GET", "/api/wisdom/proposals");
  EXPECT_EQ(listed["pending"], 0);
  EXPECT_EQ(call("GET", "/api/wisdom/revisions")["revisions"].size(), 1u);

  // The next agent request carries the rule.
  const size_t before = fake_.requests().size();
  say(sid, "Add a dependency to the project.");
  bool carried = false;
  auto reqs = fake_.requests();
  // Looks only at requests sent after the rule existed. Each streamed one overwrites the result,
  // so the last decides; the dash may come escaped or as plain text.
  for (size_t i = before; i < reqs.size(); ++i)
    if (reqs[i].stream)
      carried = reqs[i].body.find("=== DURABLE RULES (from your corrections \\u2014 always follow) ===") !=
                    std::string::npos ||
                reqs[i].body.find("=== DURABLE RULES (from your corrections \u2014 always follow) ===") !=
                    std::string::npos;
  EXPECT_TRUE(carried);

  // Reverting the revision removes the file it created; a second revert is refused.
  const std::string rev = saved["revisions"][0]["id"].get<std::string>();
  // The revision created the file, so undoing it is a delete and not a return to older text.
  EXPECT_EQ(call("POST", "/api/wisdom/revisions/" + rev + "/revert")["revision"]["action"], "delete");
  EXPECT_FALSE(fs::exists(rule_file()));
  // Built by hand to check the refusal's status and its exact body.
  test_client::Call again;
  again.method = "POST";
  again.url = url("/api/wisdom/revisions/" + rev + "/revert");
  again.send_body = true;
  auto refused = test_client::request(again);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"ok":false,"error":"Revision already reverted"})");
}

TEST_F(WisdomManagerTest, WithoutAutoApplyTheProposalWaits) {
  prepare(false);
  const std::string sid = call("POST", "/api/sessions")["id"].get<std::string>();
  say(sid, kCorrection);
  say(sid, kCorrection);
  // The correction was said twice, yet exactly one proposal is pending.
  ASSERT_TRUE(eventually([&] { return call("GET", "/api/wisdom/proposals")["pending"] == 1; }));
  EXPECT_FALSE(fs::exists(rule_file()));
  auto listed = call("GET", "/api/wisdom/proposals?status=pending");
  ASSERT_EQ(listed["proposals"].size(), 1u);
  const std::string id = listed["proposals"][0]["id"].get<std::string>();

  // Approval writes the rule; a second approval is refused.
  auto approved = call("POST", "/api/wisdom/proposals/" + id + "/approve");
  EXPECT_EQ(approved["proposal"]["status"], "approved");
  EXPECT_EQ(approved["summary"], "Rule written to " + rule_file().string());
  EXPECT_TRUE(fs::exists(rule_file()));
  test_client::Call twice;
  twice.method = "POST";
  twice.url = url("/api/wisdom/proposals/" + id + "/approve");
  twice.send_body = true;
  // A repeated approval is a conflict, 409, unlike the repeated revert above, which answers 400.
  EXPECT_EQ(test_client::request(twice).status, 409);
  // An approved proposal can still be marked rejected; only its status changes.
  EXPECT_EQ(call("POST", "/api/wisdom/proposals/" + id + "/reject")["proposal"]["status"], "rejected");
  EXPECT_TRUE(fs::exists(rule_file()));  // rejecting undoes nothing
  EXPECT_EQ(call("DELETE", "/api/wisdom/proposals")["cleared"], true);
  EXPECT_EQ(call("GET", "/api/wisdom/proposals")["proposals"].size(), 0u);
  // Clearing the proposals leaves the revision made by the approval.
  EXPECT_EQ(call("GET", "/api/wisdom/revisions")["revisions"].size(), 1u);
}

}  // namespace
