// The channel tools' seam over the process's channel store: changes are made on copies and
// reach the file only through put; a guest process refuses to make them.
#include <gtest/gtest.h>

#include "app_state/app_state.hpp"
#include "connectors/manager.hpp"
#include "test_support.hpp"
#include "tools/channel_seams.hpp"

namespace {

using testing_support::read_file;
using testing_support::write_file;

// Runs in the data directory that DataDirTest supplies. file() reads channels.json from disk on
// each call, so comparing its results shows what was saved, not what some session holds in memory.
class ToolSeamTest : public testing_support::DataDirTest {
 protected:
  // Looks the seam up among the app's services by type and name; both tests assert that it is
  // there before using it.
  std::shared_ptr<tools::ChannelStoreSeam> seam_of(app_state::AppState& app) {
    return app.services.get<tools::ChannelStoreSeam>(tools::seam_name::channel_store);
  }
  std::string file() const { return read_file(dir() / "data" / "channels.json"); }
};

TEST_F(ToolSeamTest, OnlyAPutSavesAndAnUpdatedEntryIsDropped) {
  write_file(dir() / "data" / "channels.json", R"({"c1":{"id":"c1","config":{"webapp":"bale"}}})");
  auto app = app_state::AppState::new_in_dir(dir());
  auto seam = seam_of(*app);
  ASSERT_TRUE(seam);
  seam->with_locked([](tools::LockedChannels& s) {
    EXPECT_EQ(s.get("c1")->webapp, "bale");
    EXPECT_TRUE(s.ignore_peer_with_aliases("c1", "42", "", {}));
    EXPECT_EQ(s.get("c1")->ignore.size(), 1u);  // the session sees its own change
    // Without this put the added peer would stay in the session's copy and the file check below
    // would fail.
    EXPECT_TRUE(s.put("c1").ok());
  });
  EXPECT_NE(file().find("\"peer\": \"42\""), std::string::npos);
  // Baseline for the next session, which gives the existing entry the title Bob and names an
  // unknown channel. Both calls return false, and with no put the file must stay the same to the
  // byte.
  const std::string saved = file();
  seam->with_locked([](tools::LockedChannels& s) {
    EXPECT_FALSE(s.ignore_peer_with_aliases("c1", "42", "Bob", {}));  // only updated: not put
    EXPECT_FALSE(s.ignore_peer_with_aliases("nope", "42", "", {}));
    EXPECT_EQ(s.unignore_peer("nope", "42"), 0u);
  });
  EXPECT_EQ(file(), saved);
  // A new session sees the empty title again, so the change to Bob ended with the session that
  // made it. The manager's own store must agree.
  seam->with_locked([](tools::LockedChannels& s) { EXPECT_EQ(s.get("c1")->ignore[0].title, ""); });
  auto m = connectors::manager::of(app->services);
  EXPECT_EQ(m->with_store([](connectors::store::ChannelStore& s) { return s.get("c1")->ignore[0].title; }), "");
  EXPECT_EQ(seam->normalized_peer(" +98 912 345 6789"), "+989123456789");

  // Subscribed before the publish, because try_recv does not wait for a message to come.
  auto rx = m->subscribe_inbound();
  seam->publish_inbound({"secretary_bale", "42", "Bob", "hello", "m1-2026"});
  auto got = rx.try_recv();
  ASSERT_TRUE(got.value);
  const auto& msg = std::get<connectors::InboundMessage>(*got.value);
  EXPECT_EQ(msg.channel_id, "secretary_bale");
  EXPECT_EQ(msg.peer_title, "Bob");
  EXPECT_EQ(msg.platform_msg_id, "m1-2026");
}

TEST_F(ToolSeamTest, AGuestRefusesChangesItCannotSave) {
  write_file(dir() / "data" / "channels.json", R"({"c1":{"id":"c1"}})");
  auto app = app_state::AppState::new_in_dir(dir(), app_state::AppState::OpenMode::Guest);
  auto seam = seam_of(*app);
  ASSERT_TRUE(seam);
  seam->with_locked([](tools::LockedChannels& s) {
    // The change itself still works on the guest's copy; the refusal comes only from put.
    EXPECT_TRUE(s.ignore_peer_with_aliases("c1", "42", "", {}));
    auto put = s.put("c1");
    ASSERT_FALSE(put.ok());
    EXPECT_EQ(put.error().message,
              "the channels are kept by the running manager; this process does not change them");
  });
  EXPECT_EQ(file(), R"({"c1":{"id":"c1"}})");
}

}  // namespace
