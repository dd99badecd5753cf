// The relay session's channels come from the connector manager's channel store: the list in
// id order with each channel's connection, a relay secret minted once and saved, and inbound
// messages handed to the manager's inbound broadcast.
#include <gtest/gtest.h>

#include "app_state/app_state.hpp"
#include "bridge_entries/registry.hpp"
#include "connectors/manager.hpp"
#include "core/json.hpp"
#include "test_support.hpp"

namespace {

using core::json::Json;

class StoreChannelsTest : public testing_support::DataDirTest {};

// The file names b before a, and a has no connection object; the list must still hold both, with a
// first.
TEST_F(StoreChannelsTest, TheRegistryReadsTheChannelStore) {
  testing_support::write_file(
      dir() / "data" / "channels.json",
      R"({"b":{"id":"b","workspace":"w1","connection":{"mode":"bridge","transport":"telegram"}},)"
      R"("a":{"id":"a","enabled":false}})");
  auto app = app_state::AppState::new_in_dir(dir());
  auto reg = bridge_entries::registry(*app, nullptr);
  auto channels = reg->channels.get();

  auto all = channels->list();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, "a");
  EXPECT_FALSE(all[0].enabled);
  EXPECT_EQ(all[1].id, "b");
  EXPECT_EQ(all[1].mode, "bridge");
  EXPECT_EQ(all[1].transport, "telegram");
  EXPECT_EQ(all[1].workspace, "w1");
  EXPECT_TRUE(all[1].secret_token.empty());
  EXPECT_FALSE(channels->get("missing"));

  // The second argument is only a candidate. The first call stores "tok-1" and reports it as
  // minted; the second offers "tok-2" but gets "tok-1" back, so a secret already in use is never
  // replaced. An unknown id yields nothing.
  auto first = channels->secret_or_mint("b", "tok-1");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->minted);
  EXPECT_EQ(first->value, "tok-1");
  auto again = channels->secret_or_mint("b", "tok-2");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->minted);
  EXPECT_EQ(again->value, "tok-1");
  EXPECT_FALSE(channels->secret_or_mint("missing", "tok-3"));
  // The minted secret is in the file.
  auto stored = Json::parse(testing_support::read_file(dir() / "data" / "channels.json"));
  EXPECT_EQ(stored["b"]["connection"]["secret_token"], "tok-1");

  auto manager = connectors::manager::of(app->services);
  ASSERT_TRUE(manager);
  // The subscription comes before the publish, because a broadcast receiver gets only what is sent
  // after it subscribed.
  auto inbound = manager->subscribe_inbound();
  bridge_entries::InboundMessage m;
  m.channel_id = "b";
  m.peer_id = "p1";
  m.text = "hello";
  m.platform_message_id = "m-7";
  channels->publish_inbound(m);
  // Nothing is waited for: the message must be in the receiver by the time publish_inbound
  // returns.
  auto got = inbound.try_recv();
  ASSERT_EQ(got.kind, core::BroadcastRecv<connectors::manager::InboundEvent>::Kind::Value);
  // The event is a variant, so get_if gives null for any other kind. On the way through, peer_id
  // becomes peer and platform_message_id becomes platform_msg_id.
  const auto* msg = std::get_if<connectors::InboundMessage>(&*got.value);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->channel_id, "b");
  EXPECT_EQ(msg->peer, "p1");
  EXPECT_EQ(msg->text, "hello");
  EXPECT_EQ(msg->platform_msg_id, "m-7");
}

}  // namespace
