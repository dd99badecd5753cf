// The watcher end to end in a real headless chromium against the loopback messenger, with the
// scripted model on the fake provider: a pushed message becomes one inbound message, the same
// text is not reported again (also after a restart, through the dedup file), the learnt self
// peer is saved without undoing what was saved meanwhile, and a logout on the server side goes
// through the staged checks and the judge to a disconnected record.
#include <gtest/gtest.h>

#include <thread>

#include "connectors/manager.hpp"
#include "secretary/daemon.hpp"
#include "secretary/ops/state.hpp"
#include "secretary/watch/lifecycle.hpp"
#include "secretary_browser.hpp"
#include "skills/manager.hpp"

namespace {

using core::json::Json;
using namespace std::chrono_literals;

// Sleeps pass at once: the settle times and the recheck's one-second waits take no time.
class InstantClock final : public core::Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now() + skew_; }
  bool wait_until(std::condition_variable_any&, std::unique_lock<std::mutex>&, std::stop_token,
                  time_point deadline, const std::function<bool()>& pred) override {
    if (deadline > now()) skew_ += deadline - now();
    return pred();
  }
  mutable duration skew_{};
};

constexpr const char* kObserve = R"JS(
if (!window.__tvObserver) {
  window.__tvObserver = true;
  window.__tvEvts = window.__tvEvts || [];
  new MutationObserver(() => {
    const x = [];
    document.querySelectorAll('#messages p').forEach(p => {
      const t = p.textContent;
      if (t.startsWith('me: ')) return;
      const i = t.indexOf(': ');
      x.push({d: t.slice(i + 2), i: t.slice(0, i), u: t.slice(0, i), r: t});
    });
    if (x.length) window.__tvEvts.push({x});
  }).observe(document.getElementById('messages') || document.body, {childList: true, subtree: true});
}
return {ok: true};
)JS";

class WatchChromium : public testing_support::SecretaryBrowserTest {
 protected:
  void SetUp() override {
    SecretaryBrowserTest::SetUp();
    if (stopped()) return;
    m_ = secretary::manager_of(*state);
    cm_ = connectors::manager::of(state->services);
    secretary::webapp::WebApp a;
    a.id = "fake";
    a.title = "Fake";
    a.url = web.url("/");
    a.auth = "protected";
    a.status = "connected";
    a.usage = "social";
    a.actions.push_back({"send_message", "Send", "", "", {}, "", "adapter", std::nullopt});
    ASSERT_TRUE(m_->save_webapp(a).ok());
    secretary::channels_api::create_channel(*state, "default", a);
    channel_id_ = m_->webapp_for("default", "fake")->channel_id;
    write_skill();
  }
  void write_skill() {
    testing_support::write_fake_app_skill(
        dir() / "config" / "ai" / "skills" / "webapp-fake", web, Json::object(),
        {{"adapters/observe.js", kObserve},
         // The account's own id, answered slowly so that another writer can save meanwhile.
         {"adapters/self.js", "await new Promise(r => setTimeout(r, 2500)); return {ok: true, uid: ' me-1 '};"}},
        Json{{"identity", {{"self", {{"adapter", "adapters/self.js"}}}}}, {"observer", {{"adapter", "adapters/observe.js"}}}});
    skills::skills_for_company(*state, "default")->reload();
  }
  // Signs the watcher's headless browser in through the page's own calls; the test holds it no longer.
  void sign_in() {
    ASSERT_NO_FATAL_FAILURE(open_daemon_browser());
    sign_in_by_calls(*browser);
    browser.reset();
  }
  secretary::daemon::WatcherOptions options() {
    secretary::daemon::WatcherOptions o;
    o.clock = clock_;
    return o;
  }
  connectors::Channel channel() {
    return *cm_->with_store([&](connectors::store::ChannelStore& s) { return s.get(channel_id_); });
  }
  std::vector<connectors::InboundMessage> drain(core::BroadcastReceiver<connectors::manager::InboundEvent>& rx) {
    std::vector<connectors::InboundMessage> out;
    while (true) {
      auto r = rx.try_recv();
      if (!r.value) return out;
      if (auto* m = std::get_if<connectors::InboundMessage>(&*r.value)) out.push_back(*m);
    }
  }

  std::shared_ptr<secretary::manager::SecretaryManager> m_;
  std::shared_ptr<connectors::manager::ConnectorManager> cm_;
  std::shared_ptr<InstantClock> clock_ = std::make_shared<InstantClock>();
  std::string channel_id_;
};

TEST_F(WatchChromium, MessageDedupSelfPeerAndLogout) {
  sign_in();
  model->rule("You watch the web messenger fake",
               R"({"incoming": true, "peer": "alice", "text": "hello from alice", "name": "Alice"})");
  model->rule("Is this web app page signed in?", R"({"signedIn": false, "evidence": "a sign-in form"})");
  auto rx = cm_->subscribe_inbound();
  events::EventBus& bus = state->bus();
  auto events = bus.subscribe_global();

  auto gen = m_->watcher_begin(channel_id_);
  secretary::daemon::Watcher w(state, channel(), *gen, options());
  ASSERT_TRUE(w.start());
  // Another writer adds an action while the first pass waits for the self script.
  std::thread other([&] {
    std::this_thread::sleep_for(1200ms);
    m_->update_webapp("default", "fake", [](auto& a) {
      a.actions.push_back({"read_chat", "Read", "", "", {}, "", "adapter", std::nullopt});
    });
  });
  EXPECT_EQ(w.pass(), secretary::daemon::PassEnd::Continue);
  other.join();
  EXPECT_TRUE(w.last_pass_fresh());
  auto rec = *m_->webapp_for("default", "fake");
  EXPECT_EQ(rec.self_peer, "me-1");
  EXPECT_EQ(rec.actions.size(), 2u) << "the self step kept the action saved during the pass";

  web.push_message("alice", "hello from alice");
  std::this_thread::sleep_for(2500ms);  // the page polls every second
  EXPECT_EQ(w.pass(), secretary::daemon::PassEnd::Continue);
  auto got = drain(rx);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "hello from alice");
  EXPECT_EQ(got[0].peer, "alice");
  EXPECT_EQ(got[0].peer_title, "Alice");
  EXPECT_EQ(got[0].channel_id, channel_id_);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(w.pass(), secretary::daemon::PassEnd::Continue);
  EXPECT_TRUE(drain(rx).empty()) << "the same text is reported once";
  w.finish();

  // A restarted watcher reads the dedup file: the text is still known.
  auto gen2 = m_->watcher_begin(channel_id_);
  secretary::daemon::Watcher again(state, channel(), *gen2, options());
  ASSERT_TRUE(again.start());
  EXPECT_FALSE(again.seen().seen.empty());
  EXPECT_EQ(again.pass(), secretary::daemon::PassEnd::Continue);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(again.pass(), secretary::daemon::PassEnd::Continue);
  EXPECT_FALSE(again.last_pass_fresh());
  EXPECT_TRUE(drain(rx).empty()) << "deduplicated across the restart";

  // The server ends the session: two logged-out passes, the recheck, the judge.
  web.logout_all();
  std::this_thread::sleep_for(2500ms);  // the page's next poll goes to the sign-in page
  EXPECT_EQ(again.pass(), secretary::daemon::PassEnd::Continue);
  EXPECT_EQ(again.logged_out_count(), 1u);
  EXPECT_EQ(again.pass(), secretary::daemon::PassEnd::End);
  again.finish();
  rec = *m_->webapp_for("default", "fake");
  EXPECT_EQ(rec.status, "disconnected");
  EXPECT_EQ(rec.channel_id, "");
  EXPECT_FALSE(cm_->with_store([&](connectors::store::ChannelStore& s) { return s.get(channel_id_); }));
  EXPECT_FALSE(m_->watcher_running(channel_id_));
  bool logged_out = false;
  for (int i = 0; i < 50 && !logged_out; ++i) {
    auto ev = events.recv_until(*core::system_clock(), core::system_clock()->now() + 200ms);
    logged_out = ev.value && ev.value->type == "secretary.logged_out";
  }
  EXPECT_TRUE(logged_out);
  const auto prompts = model->prompts();
  EXPECT_TRUE(std::any_of(prompts.begin(), prompts.end(),
                          [](const std::string& p) { return p.find("Is this web app page signed in?") != std::string::npos; }));
}

}  // namespace
