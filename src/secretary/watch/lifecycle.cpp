#include "secretary/watch/lifecycle.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>

#include "connectors/manager.hpp"
#include "connectors/runtime/network_skill.hpp"
#include "core/background.hpp"
#include "core/unicode.hpp"
#include "events/bus.hpp"
#include "secretary/keys.hpp"
#include "secretary/ops/state.hpp"
#include "secretary/watch/pairing_ops.hpp"
#include "stores/companies.hpp"
#include "stores/json_files.hpp"

namespace secretary::daemon {

namespace fs = std::filesystem;
using core::json::Json;

namespace {

constexpr std::string_view kConnector = "secretary-webapp";

std::optional<connectors::Channel> read_channel(app_state::AppState& app, const std::string& id) {
  auto cm = connectors::manager::of(app.services);
  if (!cm) return std::nullopt;
  return cm->with_store([&](connectors::store::ChannelStore& s) { return s.get(id); });
}

// The watcher tasks wait on the program's end too, so none outlives the process's exit.
WatcherOptions with_program_stop(WatcherOptions o) {
  if (!o.stop.stop_possible()) o.stop = core::background::stop_token();
  return o;
}

}  // namespace

std::string logged_out_error(std::string_view title) {
  return "the " + std::string(title) +
         " session was logged out \u2014 the page no longer shows the signed-in UI. Log in again from Settings "
         "\u2192 Zaderurud.";
}

std::string logged_out_notice(std::string_view title) {
  return "\u26a0\ufe0f Zaderurud: the " + std::string(title) +
         " session was logged out. Reconnect it from Settings \u2192 Zaderurud.";
}

void spawn_daemon(const std::shared_ptr<app_state::AppState>& app, const std::string& channel_id,
                  WatcherOptions options) {
  if (!app) return;
  auto m = manager_of(*app);
  if (!m) return;
  auto channel = read_channel(*app, channel_id);
  if (!channel) return;
  const auto [company, _] = channel_owner(*app, *channel);
  if (!m->load_for(company).enabled) return;
  const auto generation = m->watcher_begin(channel_id);
  if (!generation) return;
  core::background::spawn([app, ch = std::move(*channel), gen = *generation,
                           o = with_program_stop(std::move(options))]() mutable {
    run_daemon(app, std::move(ch), gen, std::move(o));
  });
}

void ensure_running(const std::shared_ptr<app_state::AppState>& app, WatcherOptions options) {
  if (!app) return;
  auto m = manager_of(*app);
  auto cm = connectors::manager::of(app->services);
  if (!m || !cm) return;
  (void)m->ensure_staff();

  std::vector<std::string> companies = {"default"};
  app->companies.with([&](companies::CompanyStore& s) {
    for (const auto& c : s.list())
      if (c.id != "default") companies.push_back(c.id);
  });
  for (const auto& c : companies)
    if (m->load_for(c).auto_join_groups) pairing::backfill_groups_for(*app, c);
  workspace::ensure_workspace_assignments(*app);

  // Channel repair: a channel whose app is gone goes; the others get the app's capabilities.
  cm->with_store([&](connectors::store::ChannelStore& store) {
    bool removed = false;
    for (auto& ch : store.list()) {
      if (ch.connector != kConnector) continue;
      const auto [company, app_id] = channel_owner(*app, ch);
      auto record = m->webapp_for(company, app_id);
      if (!record) {
        store.channels().erase(ch.id);
        removed = true;
        continue;
      }
      ch.capabilities = channels_api::capabilities_for_app(*record);
      store.put(std::move(ch));
    }
    if (removed) store.save();
  });

  // The watch candidates: connected apps with a channel and no network skill.
  std::vector<std::pair<std::string, std::string>> candidates;  // (channel id, app id)
  const auto channels = cm->with_store([](connectors::store::ChannelStore& s) { return s.list(); });
  for (const auto& ch : channels) {
    if (ch.connector != kConnector) continue;
    if (!ch.config.is_object() || !ch.config.contains("webapp") || !ch.config["webapp"].is_string()) continue;
    const auto [company, app_id] = channel_owner(*app, ch);
    if (connectors::network_skill::network_skill_for(*app, company, app_id)) continue;
    auto record = m->webapp_for(company, app_id);
    if (!record || record->channel_id.empty() || record->status != "connected") continue;
    candidates.emplace_back(ch.id, app_id);
  }

  // Stale profile locks of the apps that will not be watched.
  std::set<std::string> watched;
  for (const auto& [_, app_id] : candidates) watched.insert(app_id);
  const fs::path root = m->data_dir();
  std::vector<fs::path> dirs = {root / "secretary"};
  std::vector<fs::path> others;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = core::text::repair_utf8(it->path().filename().string());
    if (name.starts_with("secretary-") && it->is_directory(ec)) others.push_back(it->path());
  }
  std::sort(others.begin(), others.end());
  dirs.insert(dirs.end(), others.begin(), others.end());
  for (const auto& dir : dirs) {
    std::error_code dec;
    for (fs::directory_iterator it(dir, dec), end; !dec && it != end; it.increment(dec)) {
      const std::string name = it->path().filename().string();
      std::error_code tec;
      if (!it->is_directory(tec) || !core::text::is_valid_utf8(name) || watched.count(name)) continue;
      core::background::spawn([p = it->path()] { cdp::clear_stale_profile_lock(p); });
    }
  }

  // Each watched app's browser first, then its watcher.
  for (const auto& [channel_id, app_id] : candidates) {
    core::background::spawn([app, channel_id, app_id, options] {
      std::string company;
      if (auto ch = read_channel(*app, channel_id))
        company = company_of_workspace(ch->workspace).value_or("");
      if (auto mm = manager_of(*app)) (void)browser_pool::daemon_browser(*mm, launch_policy(*app), company, app_id);
      spawn_daemon(app, channel_id, options);
    });
  }
}

void mark_logged_out(app_state::AppState& app, std::string_view company_id, std::string_view app_id) {
  auto m = manager_of(app);
  if (!m) return;
  const std::string company = companies::normalize_company_id(company_id);
  std::string channel_id, title;
  bool changed = false;
  // Only the logout's own fields change, on the record as stored now.
  m->update_webapp(company, app_id, [&](webapp::WebApp& a) {
    if (a.status != "connected") return;
    changed = true;
    title = a.title;
    channel_id = std::move(a.channel_id);
    a.channel_id.clear();
    a.status = "disconnected";
    a.error = logged_out_error(a.title);
    a.updated_at = stores::now_iso();
  });
  if (!changed) return;
  channels_api::remove_channel(app, channel_id);
  auto shared = app.shared();
  if (!shared) return;
  core::background::spawn([shared, id = std::string(app_id)] {
    Json props = Json::object();
    props["app"] = id;
    props["reason"] = "session expired";
    shared->bus().emit_global("secretary.logged_out", props);
  });
  const auto cfg = m->load_for(company);
  if (core::text::trim(cfg.user_mobile).empty()) return;
  for (const auto& [key, other] : cfg.webapps) {
    if (key == app_id || other.status != "connected" || other.channel_id.empty()) continue;
    core::background::spawn([shared, ch = other.channel_id, to = cfg.user_mobile, text = logged_out_notice(title)] {
      if (auto cm = connectors::manager::of(shared->services)) (void)cm->send(*shared, ch, to, text);
    });
    break;
  }
}

}  // namespace secretary::daemon
