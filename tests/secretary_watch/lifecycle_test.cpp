/*
 * Tests a channel watcher from registration to exit, together with the operations that change an
 * app's stored record around it: logging out, status reporting and manager pairing. The registry
 * hands out a generation for a channel id, and a watcher presents that generation when it checks
 * whether it is still wanted and when it leaves. Some tests start watchers in the background
 * through spawn_daemon; others build a Watcher directly and call start, pass and finish in that
 * order on the test's own thread. The results are then read back from the manager, the channel
 * store and the event bus.
 */
#include "secretary/watch/lifecycle.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "connectors/manager.hpp"
#include "core/background.hpp"
#include "secretary/keys.hpp"
#include "secretary/ops/state.hpp"
#include "secretary/watch/pairing_ops.hpp"
#include "secretary/watch/status.hpp"
#include "test_support.hpp"

namespace {

using core::json::Json;
using namespace std::chrono_literals;

// Fixture that gives each test its own application state, with the secretary and connector
// managers taken from that same state. A change made through one of them is therefore visible to
// the code under test. The stop source and the manual clock are shared by the watchers a test
// starts with options().
class Watch : public testing_support::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    app_ = app_state::AppState::new_in_dir(dir());
    m_ = secretary::manager_of(*app_);
    cm_ = connectors::manager::of(app_->services);
    ASSERT_TRUE(m_ && cm_);
  }
  // The order matters: background watchers hold the token from stop_, so the stop request must
  // come before the join, which would otherwise wait out its five seconds. The base class is torn
  // down last because those tasks work on state kept in its directory.
  void TearDown() override {
    stop_.request_stop();
    core::background::join_all(5s);
    DataDirTest::TearDown();
  }
  // Saves a connected social app, gives it a channel and returns the record read back from the
  // manager. The local copy is not enough: its channel_id was never filled in, while the stored
  // record carries the id that the tests go on to use.
  secretary::webapp::WebApp connected(const std::string& id, const std::string& title = "Bale") {
    secretary::webapp::WebApp a;
    a.id = id;
    a.title = title;
    a.url = "http://127.0.0.1:9/";
    a.auth = "protected";
    a.status = "connected";
    a.usage = "social";
    EXPECT_TRUE(m_->save_webapp(a).ok());
    secretary::channels_api::create_channel(*app_, "default", a);
    return *m_->webapp_for("default", id);
  }
  // Returns a copy of the stored channel. The result of get is dereferenced unchecked, so the id
  // must belong to a channel that exists.
  connectors::Channel channel(const std::string& id) {
    return *cm_->with_store([&](connectors::store::ChannelStore& s) { return s.get(id); });
  }
  secretary::daemon::WatcherOptions options() {
    secretary::daemon::WatcherOptions o;
    // A watcher waiting on this clock does not move on with real time, which keeps background
    // watchers from running through passes during a test.
    o.clock = clock_;
    o.stop = stop_.get_token();
    return o;
  }
  std::shared_ptr<app_state::AppState> app_;
  std::shared_ptr<secretary::manager::SecretaryManager> m_;
  std::shared_ptr<connectors::manager::ConnectorManager> cm_;
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  std::stop_source stop_;
};

TEST_F(Watch, RegistryGenerations) {
  auto g1 = m_->watcher_begin("ch");
  ASSERT_TRUE(g1);
  EXPECT_FALSE(m_->watcher_begin("ch")) << "check and insert under one lock";
  // Removal takes no generation: it drops whatever entry the id has. That frees the id, so the
  // next watcher_begin succeeds and returns a generation that differs from g1.
  m_->remove_watcher("ch");  // the channel was removed
  auto g2 = m_->watcher_begin("ch");
  ASSERT_TRUE(g2);
  EXPECT_FALSE(m_->watcher_current("ch", *g1));
  m_->watcher_end("ch", *g1);  // the old watcher's exit leaves the new entry
  EXPECT_TRUE(m_->watcher_current("ch", *g2));
  EXPECT_FALSE(m_->watcher_begin("ch"));
  m_->watcher_end("ch", *g2);
  EXPECT_FALSE(m_->watcher_running("ch"));
}

TEST_F(Watch, DoubleSpawnStartsOneWatcher) {
  const auto a = connected("bale");
  // Other background tasks may already be running, so the test compares against this baseline
  // instead of expecting exactly one task.
  const size_t before = core::background::running();
  secretary::daemon::spawn_daemon(app_, a.channel_id, options());
  secretary::daemon::spawn_daemon(app_, a.channel_id, options());
  EXPECT_TRUE(m_->watcher_running(a.channel_id));
  EXPECT_EQ(core::background::running(), before + 1);
  // A company whose Zaderurud is off starts and registers nothing.
  auto cfg = m_->load_for("default");
  cfg.enabled = false;
  ASSERT_TRUE(m_->save_for("default", cfg).ok());
  const auto b = connected("eitaa");
  secretary::daemon::spawn_daemon(app_, b.channel_id, options());
  EXPECT_FALSE(m_->watcher_running(b.channel_id));
  // An id without a stored channel is ignored in the same way: no entry is left behind that would
  // block a later watcher.
  secretary::daemon::spawn_daemon(app_, "no-such-channel", options());
  EXPECT_FALSE(m_->watcher_running("no-such-channel"));
}

TEST_F(Watch, ARecreatedChannelKeepsOneWatcher) {
  const auto a = connected("bale");
  auto g1 = m_->watcher_begin(a.channel_id);
  ASSERT_TRUE(g1);
  // Built directly instead of spawned, so that the test decides when a pass happens and can change
  // the channel between start and pass.
  secretary::daemon::Watcher old(app_, channel(a.channel_id), *g1, options());
  ASSERT_TRUE(old.start());
  // The channel goes and comes back under the same id while the old watcher is mid-pass.
  secretary::channels_api::remove_channel(*app_, a.channel_id);
  secretary::channels_api::create_channel(*app_, "default", a);
  // This succeeds only because remove_channel also dropped the registration made for g1; the old
  // Watcher object still exists and holds the outdated generation.
  auto g2 = m_->watcher_begin(a.channel_id);
  ASSERT_TRUE(g2);
  EXPECT_EQ(old.pass(), secretary::daemon::PassEnd::End) << "the old watcher ends at its next check";
  old.finish();
  EXPECT_TRUE(m_->watcher_current(a.channel_id, *g2)) << "its exit leaves the new watcher registered";
  EXPECT_FALSE(m_->watcher_begin(a.channel_id)) << "so no third watcher starts";
}

TEST_F(Watch, WatcherEndsWithoutItsAppOrChannel) {
  secretary::webapp::WebApp ghost;
  connectors::Channel ch;
  ch.id = "secretary-none";
  ch.connector = "secretary-webapp";
  ch.config = Json{{"webapp", ""}};
  secretary::daemon::Watcher nobody(app_, ch, 1, options());
  EXPECT_FALSE(nobody.start()) << "no app id";
  ch.config = Json{{"webapp", "missing"}};
  secretary::daemon::Watcher missing(app_, ch, 1, options());
  EXPECT_FALSE(missing.start()) << "no record";

  const auto a = connected("bale");
  auto g = m_->watcher_begin(a.channel_id);
  secretary::daemon::Watcher w(app_, channel(a.channel_id), *g, options());
  ASSERT_TRUE(w.start());
  EXPECT_EQ(w.pass_counter(), 30u) << "the first pass loads the page";
  // The copy is read, changed and put back inside one with_store call. The watcher was built from
  // an earlier copy in which the channel was enabled, so the pass can end only by looking at the
  // stored channel again.
  cm_->with_store([&](connectors::store::ChannelStore& s) {
    auto c = *s.get(a.channel_id);
    c.enabled = false;
    s.put(c);
  });
  EXPECT_EQ(w.pass(), secretary::daemon::PassEnd::End);
  // Here the generation is still the current one, so finish removes the entry; in the test above,
  // the outdated generation left it in place.
  w.finish();
  EXPECT_FALSE(m_->watcher_running(a.channel_id));
}

TEST_F(Watch, RunDaemonRemovesItsEntryWhenItCannotStart) {
  connectors::Channel ch;
  ch.id = "secretary-x";
  ch.config = Json{{"webapp", "x"}};
  auto g = m_->watcher_begin(ch.id);
  // Runs on the test's thread and returns, because no app "x" is stored. The entry was made by the
  // caller before the run, so run_daemon has to release it even on this early exit; otherwise the
  // id would count as watched and refuse every later watcher.
  secretary::daemon::run_daemon(app_, ch, *g, options());
  EXPECT_FALSE(m_->watcher_running(ch.id));
}

TEST_F(Watch, MarkLoggedOut) {
  // Subscribed before anything happens, so that the logout event cannot be sent before someone
  // listens.
  auto events = app_->bus().subscribe_global();
  auto a = connected("bale");
  auto other = connected("eitaa", "Eitaa");
  m_->watcher_begin(a.channel_id);
  // The padded company id must reach the record of "default": the blanks are trimmed before the
  // lookup.
  secretary::daemon::mark_logged_out(*app_, " default ", "bale");
  auto r = *m_->webapp_for("default", "bale");
  EXPECT_EQ(r.status, "disconnected");
  EXPECT_EQ(r.channel_id, "");
  EXPECT_EQ(r.error, secretary::daemon::logged_out_error("Bale"));
  EXPECT_FALSE(r.updated_at.empty());
  // The channel is deleted, not just disabled, which matches the emptied channel_id in the record.
  EXPECT_FALSE(cm_->with_store([&](connectors::store::ChannelStore& s) { return s.get(a.channel_id); }));
  EXPECT_FALSE(m_->watcher_running(a.channel_id));
  // Waits on the system clock, since a deadline on the fixture's manual clock would not arrive by
  // itself. The wait is limited to five seconds.
  auto ev = events.recv_until(*core::system_clock(), core::system_clock()->now() + 5s);
  ASSERT_TRUE(ev.value);
  EXPECT_EQ(ev.value->type, "secretary.logged_out");
  EXPECT_EQ(ev.value->properties, (Json{{"app", "bale"}, {"reason", "session expired"}}));
  // Twice: nothing changes and nothing more is sent.
  const auto before = *m_->webapp_for("default", "bale");
  secretary::daemon::mark_logged_out(*app_, "default", "bale");
  // Compares the whole record, updated_at included, so a second logout may not even refresh the
  // time stamp.
  EXPECT_EQ(*m_->webapp_for("default", "bale"), before);
  // Background work is finished first; an event sent from there would then already be queued when
  // try_recv looks.
  core::background::join_all(2s);
  EXPECT_FALSE(events.try_recv().value);
  EXPECT_EQ(m_->webapp_for("default", "eitaa")->status, "connected");
  (void)other;
}

TEST_F(Watch, StatusReportOrderAndPairing) {
  auto z = connected("zeta", "Zeta");
  auto a = connected("alpha", "");
  m_->update_webapp("default", "alpha", [](secretary::webapp::WebApp& w) {
    // With an empty usage the report derives it from the kind: "messenger" gives "social" here,
    // and "crm" gives "work" for the other app.
    w.usage = "";
    w.kind = "messenger";
    w.pairing_code = "123456";
    // This is above 2147483647, so the expiry reaches the report intact only if no step on the way
    // squeezes it into a signed 32-bit integer.
    w.pairing_expires = 4000000000;
    // The action has a name but an empty title, so the report falls back to the name and shows
    // "send" as the title.
    w.actions.push_back({"send", "", "", "", {}, "", "adapter", std::nullopt});
    // The reference itself stays out of the report; the key list below has only the has_password
    // flag.
    w.password_ref = "secret:x";
  });
  m_->update_webapp("default", "zeta", [](secretary::webapp::WebApp& w) {
    w.usage = "";
    w.kind = "crm";
    w.pairing_code = "654321";
    w.pairing_expires = 1;  // long past
  });
  // An empty company id selects "default", the company under which both apps were changed above.
  Json s = secretary::daemon::status_json_for(*app_, "");
  std::vector<std::string> keys;
  for (const auto& [k, _] : s.items()) keys.push_back(k);
  // Compares names and order together, so adding, dropping or moving a key in the report means
  // changing this list too.
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "user_mobile", "secretary_mobile", "auto_join_groups",
                                            "always_connected", "workspace_dir", "thinking_mode", "secretary_staff",
                                            "apps", "groups_total", "groups_with_secretary", "workspaces_total",
                                            "workspaces_with_secretary"}));
  ASSERT_EQ(s["apps"].size(), 2u);
  EXPECT_EQ(s["apps"][0]["id"], "alpha");
  EXPECT_EQ(s["apps"][1]["id"], "zeta");
  const Json& al = s["apps"][0];
  std::vector<std::string> app_keys;
  for (const auto& [k, _] : al.items()) app_keys.push_back(k);
  EXPECT_EQ(app_keys, (std::vector<std::string>{"id", "title", "url", "auth", "login_mode", "usage", "username",
                                                "has_password", "status", "pipeline", "login_session", "channel_id",
                                                "error", "updated_at", "kind", "summary", "manager_peer", "pairing",
                                                "actions", "inputs", "action_list", "input_list", "trained", "network",
                                                "network_replay"}));
  EXPECT_EQ(al["usage"], "social");
  EXPECT_EQ(s["apps"][1]["usage"], "work");
  EXPECT_EQ(al["has_password"], true);
  EXPECT_EQ(al["pairing"], (Json{{"code", "123456"}, {"expires_at", 4000000000u}}));
  EXPECT_TRUE(s["apps"][1]["pairing"].is_null()) << "an expired code is no pairing";
  EXPECT_EQ(al["action_list"][0]["title"], "send");
  EXPECT_TRUE(al["login_session"].is_null());
  // A code whose expiry is now is not reported.
  auto edge = *m_->webapp_for("default", "alpha");
  edge.pairing_expires = 1000;
  EXPECT_TRUE(secretary::daemon::app_status_json(edge, 1000, nullptr)["pairing"].is_null());
  (void)z;
  (void)a;
}

TEST_F(Watch, PairingStartAndCancel) {
  auto a = connected("bale");
  auto r = secretary::pairing::start_manager_pairing(app_, "default", "bale");
  ASSERT_TRUE(r) << r.error().message;
  const std::string code = (*r)["code"];
  EXPECT_EQ(code.size(), 6u);
  // A lower bound of 100000 rules out a leading zero, so the code keeps its six digits even when
  // it is read as a number.
  EXPECT_GE(std::stoi(code), 100000);
  EXPECT_EQ((*r)["ttl_secs"], 3600);
  EXPECT_EQ((*r)["listener"], "none");
  EXPECT_EQ(m_->webapp_for("default", "bale")->pairing_code, code);
  EXPECT_TRUE(secretary::pairing::cancel_manager_pairing(*app_, "default", "bale"));
  EXPECT_EQ(m_->webapp_for("default", "bale")->pairing_code, "");
  EXPECT_EQ(m_->webapp_for("default", "bale")->pairing_expires, 0u);

  // Each case breaks one condition. In the first, a stated usage of "work" outweighs the messenger
  // kind; in the second, the empty usage is derived from the crm kind, and both are refused with
  // the same message.
  struct Case {
    std::function<void(secretary::webapp::WebApp&)> set;
    const char* error;
  } cases[] = {
      {[](auto& w) { w.usage = "work"; w.kind = "messenger"; }, "manager input applies to social apps only"},
      {[](auto& w) { w.usage = ""; w.kind = "crm"; }, "manager input applies to social apps only"},
      {[](auto& w) { w.pipeline = "training"; }, "skill learning must finish before setting the manager input"},
      {[](auto& w) { w.status = "disconnected"; }, "the app must be connected before pairing (log it in first)"},
  };
  for (const auto& c : cases) {
    // Changes stay in the store from one case to the next. Without this reset the third case would
    // still carry the empty usage of the second and could be refused for the wrong reason.
    m_->update_webapp("default", "bale", [](auto& w) {
      w.usage = "social";
      w.pipeline = "ready";
      w.status = "connected";
    });
    m_->update_webapp("default", "bale", c.set);
    auto refused = secretary::pairing::start_manager_pairing(app_, "default", "bale");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.error);
  }
  EXPECT_EQ(secretary::pairing::start_manager_pairing(app_, "default", "nope").error().message,
            "web app 'nope' not found");
  // Cancelling for an unknown app reports false instead of failing with an error.
  EXPECT_FALSE(secretary::pairing::cancel_manager_pairing(*app_, "default", "nope"));
  (void)a;
}

}  // namespace
