#include "secretary/watch/loop.hpp"

#include <cstdio>
#include <limits>

#include "connectors/manager.hpp"
#include "connectors/routing/pairing.hpp"
#include "core/unicode.hpp"
#include "secretary/adapter/runner.hpp"
#include "secretary/adapter/session.hpp"
#include "secretary/cdp_login.hpp"
#include "secretary/drive/judge.hpp"
#include "secretary/ops/state.hpp"
#include "secretary/watch/lifecycle.hpp"

namespace secretary::browser_pool {

using core::json::Json;

const std::string& presence_script() {
  static const std::string s =
      "\n(function(){\n"
      "  if (!window.__tvPresence) {\n"
      "    window.__tvPresence = true;\n"
      "    try {\n"
      "      Object.defineProperty(document, 'visibilityState', {configurable: true, get: function(){ return 'visible'; }});\n"
      "      Object.defineProperty(document, 'hidden', {configurable: true, get: function(){ return false; }});\n"
      "      Object.defineProperty(document, 'hasFocus', {configurable: true, get: function(){ return function(){ return true; }; }});\n"
      "    } catch (e) {}\n"
      "  }\n"
      "  try { window.dispatchEvent(new Event('focus')); } catch (e) {}\n"
      "})();\n";
  return s;
}

void keep_page_alive(cdp::CdpBackend& backend) {
  backend.mask_headless_ua();
  auto session = backend.session();
  if (!session) return;
  auto client = session->cdp();
  if (!client) return;
  auto sid = session->get_or_create_cdp_session(std::nullopt);
  if (!sid) return;
  if (auto target = session->active_target())
    (void)client->send_session("Target.activateTarget", Json{{"targetId", *target}}, std::nullopt, std::nullopt);
  (void)client->send_session("Page.bringToFront", Json::object(), *sid, 5.0);
  (void)client->send_session("Emulation.setFocusEmulationEnabled", Json{{"enabled", true}}, *sid, 5.0);
  (void)client->send_session("Page.setWebLifecycleState", Json{{"state", "active"}}, *sid, 5.0);
  (void)client->send_session("Page.addScriptToEvaluateOnNewDocument", Json{{"source", presence_script()}}, *sid, 5.0);
  (void)backend.eval_raw(presence_script());
  (void)client->send_session("Input.dispatchMouseEvent", Json{{"type", "mouseMoved"}, {"x", 1.0}, {"y", 1.0}}, *sid,
                             5.0);
}

}  // namespace secretary::browser_pool

namespace secretary::adapter {

std::optional<std::string> read_self_peer(const std::shared_ptr<cdp::CdpBackend>& backend,
                                          const skills::types::Skill& skill) {
  if (!skill.adapter || !skill.adapter->identity.self || skill.adapter->identity.self->adapter.empty())
    return std::nullopt;
  auto r = run_extract(backend, skill, skill.adapter->identity.self->adapter);
  if (!r) {
    std::fprintf(stderr, "[secretary] %s self.js failed: %s\n", skill.name.c_str(), r.error().message.c_str());
    return std::nullopt;
  }
  if (!r->is_object()) return std::nullopt;
  for (const char* key : {"uid", "username", "phone"}) {
    auto it = r->find(key);
    if (it == r->end() || !it->is_string()) continue;
    const std::string_view v = core::text::trim(it->get_ref<const std::string&>());
    if (!v.empty()) return std::string(v);
  }
  return std::nullopt;
}

}  // namespace secretary::adapter

namespace secretary::daemon {

using core::json::Json;

const std::string& drain_script() {
  static const std::string s =
      "\n(function(){const e=window.__tvEvts||[];window.__tvEvts=[];return JSON.stringify(e);})()\n";
  return s;
}

Watcher::Watcher(std::shared_ptr<app_state::AppState> app, connectors::Channel channel, uint64_t generation,
                 WatcherOptions options)
    : app_(std::move(app)), channel_(std::move(channel)), generation_(generation), opt_(std::move(options)) {
  m_ = app_ ? manager_of(*app_) : nullptr;
  if (!opt_.clock) opt_.clock = core::system_clock();
}

int64_t Watcher::now_secs() const { return opt_.unix_now ? opt_.unix_now() : connectors::routing::unix_now_secs(); }

bool Watcher::start() {
  if (!app_ || !m_) return false;
  std::tie(company_, app_id_) = channel_owner(*app_, channel_);
  if (app_id_.empty()) return false;
  auto record = m_->webapp_for(company_, app_id_);
  if (!record) return false;
  start_record_ = std::move(*record);
  seen_ = m_->load_daemon_seen_for(company_, app_id_);
  pass_counter_ = kPassesPerLoad;
  logged_out_count_ = 0;
  fresh_ = dirty_ = false;
  reload_clock_ = opt_.clock->now();
  return true;
}

void Watcher::load_page(cdp::CdpBackend& backend) {
  (void)backend.navigate(start_record_.url, false);
  opt_.clock->sleep_for(kSettleAfterLoad, opt_.stop);
  pass_counter_ = 0;
  fresh_ = true;
}

void Watcher::learn_identity(const std::shared_ptr<cdp::CdpBackend>& backend, const skills::types::Skill& skill,
                             const webapp::WebApp& record) {
  // Each step writes only its own field onto the record as stored now: the record read at the
  // start of the pass is a copy from before the session check and the page scripts, and
  // saving it whole would undo what others wrote meanwhile (a learning stage, new actions).
  if (record.self_peer.empty()) {
    if (auto peer = adapter::read_self_peer(backend, skill)) {
      m_->update_webapp(company_, app_id_, [&](webapp::WebApp& a) { a.self_peer = *peer; });
      std::fprintf(stderr, "[secretary] %s self peer resolved: %s\n", app_id_.c_str(), peer->c_str());
    }
  }
  const bool no_token = record.session_auth.is_null() ||
                        (record.session_auth.is_string() && core::text::is_blank(record.session_auth.get<std::string>()));
  if (no_token) {
    if (auto token = adapter::primary_token(adapter::read_session_material(backend, skill))) {
      m_->update_webapp(company_, app_id_, [&](webapp::WebApp& a) { a.session_auth = *token; });
      std::fprintf(stderr, "[secretary] %s session auth resolved (%zu chars)\n", app_id_.c_str(), token->size());
    }
  }
}

void Watcher::save_seen() {
  if (!dirty_) return;
  dirty_ = false;
  keep_newest(seen_.seen, kSeenKept);
  (void)m_->save_daemon_seen_for(company_, app_id_, seen_);
}

PassEnd Watcher::pass() {
  fresh_ = false;
  if (!m_->load_for(company_).enabled) return PassEnd::End;
  // A channel removed and made again under the same id has a watcher of its own now.
  if (!m_->watcher_current(channel_.id, generation_)) return PassEnd::End;
  auto cm = connectors::manager::of(app_->services);
  if (!cm) return PassEnd::End;
  auto channel = cm->with_store([&](connectors::store::ChannelStore& s) { return s.get(channel_.id); });
  if (!channel || !channel->enabled) return PassEnd::End;
  auto record = m_->webapp_for(company_, app_id_);
  if (!record) return PassEnd::End;
  if (record->status != "connected") return PassEnd::Continue;
  auto backend = browser_pool::daemon_browser(*m_, launch_policy(*app_), company_, app_id_);
  if (!backend) return PassEnd::Continue;
  cdp::CdpBackend& page = **backend;

  if (pass_counter_ >= kPassesPerLoad) load_page(page);
  ++pass_counter_;
  if (record->refresh_minutes > 0) {
    const uint64_t max_secs = std::numeric_limits<int64_t>::max() / 1'000'000'000;  // what a duration holds
    const uint64_t secs = record->refresh_minutes > max_secs / 60 ? max_secs : record->refresh_minutes * 60;
    if (opt_.clock->now() - reload_clock_ >= std::chrono::seconds(static_cast<int64_t>(secs))) {
      load_page(page);
      reload_clock_ = opt_.clock->now();
    }
  }
  browser_pool::keep_page_alive(page);

  if (start_record_.auth != "public") {
    SessionCheckIo io;
    io.home_check = [&] { return classify_home_check(page); };
    io.reload = [&] {
      (void)page.navigate(start_record_.url, false);
      fresh_ = true;
      pass_counter_ = 0;
    };
    io.judge = [&]() -> core::Result<bool> {
      if (opt_.judge) return opt_.judge(*app_, page);
      drive::Waits waits;
      waits.clock = opt_.clock;
      waits.stop = opt_.stop;
      return drive::llm_page_signed_in(*app_, page, waits);
    };
    io.clock = opt_.clock.get();
    io.stop = opt_.stop;
    if (session_check(logged_out_count_, io) == SessionOutcome::LoggedOut) {
      mark_logged_out(*app_, company_, app_id_);
      return PassEnd::End;
    }
  }

  const auto skill = adapter::find_adapter_skill(*app_, *record);
  if (skill) {
    learn_identity(*backend, *skill, *record);
    if (auto install = adapter::observer_install_js(*skill)) (void)page.eval_raw(*install);
  }

  const auto fragments = fragments_from_drain(cdp_login::eval_json(page, drain_script()), record->self_peer);
  PassContext ctx;
  ctx.app_id = app_id_;
  ctx.channel_id = channel->id;
  ctx.workspace = channel->workspace;
  ctx.self_peer = record->self_peer;
  ctx.fresh = fresh_;
  ctx.live_code = live_pairing_code(m_->webapp_for(company_, app_id_), now_secs());
  PassIo io;
  io.classify = [&](const std::vector<drive::DiffFragment>& f) {
    return opt_.classify ? opt_.classify(*app_, app_id_, f) : drive::llm_interpret_events(*app_, app_id_, f);
  };
  if (skill && skill->adapter && skill->adapter->monitors.inbox && !skill->adapter->monitors.inbox->adapter.empty())
    io.read_inbox = [&]() -> std::optional<core::Result<Json>> {
      return adapter::run_extract(*backend, *skill, skill->adapter->monitors.inbox->adapter);
    };
  io.publish = [&](connectors::InboundMessage msg) { cm->publish_inbound(std::move(msg)); };
  PassFlags flags;
  recognize_pass(fragments, ctx, io, seen_, flags);
  dirty_ = dirty_ || flags.dirty;
  save_seen();
  return PassEnd::Continue;
}

void Watcher::finish() {
  if (m_) m_->watcher_end(channel_.id, generation_);
}

void run_daemon(std::shared_ptr<app_state::AppState> app, connectors::Channel channel, uint64_t generation,
                WatcherOptions options) {
  auto clock = options.clock ? options.clock : core::system_clock();
  const std::stop_token stop = options.stop;
  Watcher w(std::move(app), std::move(channel), generation, std::move(options));
  if (w.start()) {
    while (clock->sleep_for(kPassInterval, stop)) {
      if (w.pass() == PassEnd::End) break;
    }
  }
  w.finish();
}

}  // namespace secretary::daemon
