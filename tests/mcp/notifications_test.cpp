// Notifications from a tool server: which are passed on and in what form, the subscriptions
// that share them, the bound on unread notices and the end of the streams with the connection.
#include <gtest/gtest.h>

#include "mcp/client.hpp"
#include "mcp/notifications.hpp"
#include "support.hpp"

using namespace mcp;
using core::json::Json;
using namespace std::chrono_literals;
using notifications::NotificationStream;

namespace {

// A gtest ASSERT cannot be used in a function that returns a value, so a failed connection is
// recorded with EXPECT and given back as null. Callers must check the pointer before using it.
std::shared_ptr<client::McpClient> connect() {
  auto c = client::McpClient::connect(mcp_test::stdio_config("n"), std::nullopt);
  EXPECT_TRUE(c.ok()) << c.error().message;
  return c.ok() ? *c : nullptr;
}

// Has the server send `notices`, then waits for its answer (so they have all arrived).
void send_notices(client::McpClient& c, const Json& notices) {
  // A failing ASSERT here leaves only this helper; the calling test runs on.
  auto r = c.call_tool("notify", Json{{"notices", notices}});
  ASSERT_TRUE(r.ok()) << r.error().message;
}

Json changed(const std::string& what) { return Json{{"method", "notifications/" + what + "/list_changed"}}; }

}  // namespace

TEST(McpNotifications, PassedOnFormsAndDroppedKinds) {
  auto c = connect();
  ASSERT_TRUE(c);
  auto stream = c->backend->subscribe_to_notifications();
  // Kinds that are dropped stand between kinds that are passed on, so the four expected notices
  // also show that a dropped one does not hold up those after it.
  send_notices(*c, Json::array({
                       Json{{"method", "notifications/message"}, {"params", {{"level", "info"}, {"data", "log"}}}},
                       Json{{"method", "notifications/progress"}, {"params", {{"progressToken", 1}, {"progress", 5}}}},
                       Json{{"method", "notifications/resources/updated"}, {"params", {{"uri", "file:///a"}, {"title", "A"}}}},
                       changed("tools"),
                       Json{{"method", "custom/thing"}},
                       changed("prompts"),
                       changed("resources"),
                   }));
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) {
    auto v = stream->next(5s);
    ASSERT_TRUE(v) << i;
    got.push_back(core::json::dump_compact(*v));
  }
  // Comparing compact dumps fixes the order and the exact members: "title" is gone from the
  // resource update, which keeps only its uri, and the list changes carry no params.
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"jsonrpc":"2.0","method":"notifications/resources/updated","params":{"uri":"file:///a"}})",
                     R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})",
                     R"({"jsonrpc":"2.0","method":"notifications/prompts/list_changed"})",
                     R"({"jsonrpc":"2.0","method":"notifications/resources/list_changed"})",
                 }));
  EXPECT_FALSE(stream->next(30ms));  // the log, progress and custom notices reached no one
}

TEST(McpNotifications, EarlyNoticesGoToTheFirstSubscriptionAndTwoSubscriptionsShare) {
  auto c = connect();
  ASSERT_TRUE(c);
  // Nobody has subscribed yet, so these two notices must be kept until the first subscription
  // reads them.
  send_notices(*c, Json::array({changed("tools"), changed("prompts")}));
  auto first = c->backend->subscribe_to_notifications();
  EXPECT_EQ((*first->next(5s))["method"], "notifications/tools/list_changed");
  EXPECT_EQ((*first->next(5s))["method"], "notifications/prompts/list_changed");

  // Subscriptions share one supply, and a notice goes to just one of them. Three notices sent
  // therefore give three names in total; a copy for each subscription would give six.
  auto second = c->backend->subscribe_to_notifications();
  send_notices(*c, Json::array({changed("tools"), changed("prompts"), changed("resources")}));
  std::vector<std::string> all;
  for (auto* s : {first.get(), second.get()})
    while (auto v = s->next(100ms)) all.push_back((*v)["method"]);
  // Which subscription gets which notice is not fixed, so the names are sorted before comparing.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"notifications/prompts/list_changed", "notifications/resources/list_changed",
                                           "notifications/tools/list_changed"}));
}

TEST(McpNotifications, StalledSubscriberHoldsAtAHundredAndStreamsEndWithTheConnection) {
  auto c = connect();
  ASSERT_TRUE(c);
  auto stream = c->backend->subscribe_to_notifications();
  Json many = Json::array();
  // Each uri is its own index, which lets the reading loop below notice a gap or a swap.
  for (int i = 0; i < 150; ++i) many.push_back(Json{{"method", "notifications/resources/updated"}, {"params", {{"uri", std::to_string(i)}}}});
  send_notices(*c, many);
  for (int i = 0; i < 200 && stream->buffered() < 100; ++i) std::this_thread::sleep_for(5ms);
  // The loop above waits up to a second for the buffer to reach 100. This extra pause gives it
  // time to go past, so the check shows a limit and not a passing value.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(stream->buffered(), 100u);
  // The 50 notices beyond the limit were held back, not lost: reading frees room and all 150
  // arrive in order.
  for (int i = 0; i < 150; ++i) ASSERT_EQ((*stream->next(5s))["params"]["uri"], std::to_string(i)) << i;

  c->backend->close();
  EXPECT_FALSE(stream->next(5s));
  // An empty answer from next() could also mean that the time ran out; ended() tells the two
  // apart.
  EXPECT_TRUE(stream->ended());
}

TEST(McpNotifications, QueueKeepsTheNewestTenThousand) {
  auto q = std::make_shared<notifications::NotificationQueue>();
  // Five more than the bound are pushed, so the oldest, 0 to 4, are discarded and the first one
  // read is 5.
  for (int i = 0; i < 10005; ++i) q->push(Json(i));
  EXPECT_EQ(q->size(), 10000u);
  // Ending the queue does not empty it: what was pushed before is still delivered.
  q->end();
  NotificationStream s(q);
  EXPECT_EQ(*s.next(5s), Json(5));
}
