// The watcher end to end in a real headless chromium against the loopback messenger, with the
// scripted model on the fake provider: a pushed message becomes one inbound message, the same
// text is not reported again (also after a restart, through the dedup file), the learnt self
// peer is saved without undoing what was saved meanwhile, and a logout on the server side goes
// through the staged checks and the judge to a disconnected record.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "connectors/manager.hpp"
#include "fake_provider.hpp"
#include "fake_webapp.hpp"
#include "scripted_model.hpp"
#include "secretary/browser_pool.hpp"
#include "secretary/daemon.hpp"
#include "secretary/ops/state.hpp"
#include "secretary/watch/lifecycle.hpp"
#include "skills/manager.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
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

class WatchChromium : public testing_support::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
    app_ = app_state::AppState::new_in_dir(dir());
    app_->providers.with([&](stores::providers::ProviderStore& s) {
      auto p = s.create_provider("fake", fake_.base_url(), "sk-test");
      s.add_model(p.id, "m1", "m1");
    });
    model_.emplace(fake_);
    m_ = secretary::manager_of(*app_);
    cm_ = connectors::manager::of(app_->services);
    secretary::webapp::WebApp a;
    a.id = "fake";
    a.title = "Fake";
    a.url = web_.url("/");
    a.auth = "protected";
    a.status = "connected";
    a.usage = "social";
    a.actions.push_back({"send_message", "Send", "", "", {}, "", "adapter", std::nullopt});
    ASSERT_TRUE(m_->save_webapp(a).ok());
    secretary::channels_api::create_channel(*app_, "default", a);
    channel_id_ = m_->webapp_for("default", "fake")->channel_id;
    write_skill();
  }
  void TearDown() override {
    if (model_) {
      EXPECT_EQ(model_->overlaps(), 0u);
    }
    if (m_) secretary::daemon::shutdown_all(*m_);
    if (app_)
      if (auto s = skills::skills_for_company(*app_, "default")) s->shutdown_all();
    DataDirTest::TearDown();
  }
  void write_skill() {
    const fs::path d = dir() / "config" / "ai" / "skills" / "webapp-fake";
    fs::create_directories(d / "adapters");
    std::ofstream(d / "SKILL.md") << "---\nname: webapp-fake\n---\nFake.\n";
    Json a{{"format", 1},
           {"platform", {{"slug", "fake"}, {"home", web_.url("")}, {"api_hosts", {"127.0.0.1"}}}},
           {"identity", {{"self", {{"adapter", "adapters/self.js"}}}}},
           {"observer", {{"adapter", "adapters/observe.js"}}},
           {"interfaces", Json::object()}};
    std::ofstream(d / "adapter.json") << a.dump();
    std::ofstream(d / "adapters/observe.js") << kObserve;
    // The account's own id, answered slowly so that another writer can save meanwhile.
    std::ofstream(d / "adapters/self.js") << "await new Promise(r => setTimeout(r, 2500)); return {ok: true, uid: ' me-1 '};";
    skills::skills_for_company(*app_, "default")->reload();
  }
  // Signs the watcher's headless browser in through the page's own calls.
  void sign_in() {
    auto b = secretary::browser_pool::daemon_browser(*m_, secretary::launch_policy(*app_), "default", "fake");
    ASSERT_TRUE(b) << b.error().message;
    ASSERT_TRUE(secretary::browser_pool::navigate_retry(*m_, **b, web_.url("/login")).ok());
    for (const char* v : {"09120000000", "12345", "secret-pass"})
      ASSERT_TRUE((*b)->eval_raw(std::string("fetch('/api/login',{method:'POST',headers:{'Content-Type':'application/"
                                             "json'},body:JSON.stringify({value:'") +
                                 v + "'})}).then(r => r.text())")
                      .ok());
    ASSERT_FALSE(web_.bearer().empty());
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

  testing_support::FakeWebApp web_;
  testing_support::FakeProvider fake_;
  std::optional<testing_support::ScriptedModel> model_;
  std::shared_ptr<app_state::AppState> app_;
  std::shared_ptr<secretary::manager::SecretaryManager> m_;
  std::shared_ptr<connectors::manager::ConnectorManager> cm_;
  std::shared_ptr<InstantClock> clock_ = std::make_shared<InstantClock>();
  std::string channel_id_;
};

TEST_F(WatchChromium, MessageDedupSelfPeerAndLogout) {
  sign_in();
  model_->rule("You watch the web messenger fake",
               R"({"incoming": true, "peer": "alice", "text": "hello from alice", "name": "Alice"})");
  model_->rule("Is this web app page signed in?", R"({"signedIn": false, "evidence": "a sign-in form"})");
  auto rx = cm_->subscribe_inbound();
  events::EventBus& bus = app_->bus();
  auto events = bus.subscribe_global();

  auto gen = m_->watcher_begin(channel_id_);
  secretary::daemon::Watcher w(app_, channel(), *gen, options());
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

  web_.push_message("alice", "hello from alice");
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
  secretary::daemon::Watcher again(app_, channel(), *gen2, options());
  ASSERT_TRUE(again.start());
  EXPECT_FALSE(again.seen().seen.empty());
  EXPECT_EQ(again.pass(), secretary::daemon::PassEnd::Continue);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(again.pass(), secretary::daemon::PassEnd::Continue);
  EXPECT_FALSE(again.last_pass_fresh());
  EXPECT_TRUE(drain(rx).empty()) << "deduplicated across the restart";

  // The server ends the session: two logged-out passes, the recheck, the judge.
  web_.logout_all();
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
  const auto prompts = model_->prompts();
  EXPECT_TRUE(std::any_of(prompts.begin(), prompts.end(),
                          [](const std::string& p) { return p.find("Is this web app page signed in?") != std::string::npos; }));
}

}  // namespace
