/*
 * Ties the manager's records to the stores held by the application state: connector channels,
 * workspaces, staff assignments and chat sessions. Most functions first look up a service and
 * quietly do nothing, or return a fallback, when it is not registered. An app and its channel
 * point at each other, the channel through its configuration and the app through its channel id,
 * and channel_owner follows that link back to a company. ensure_workspace_assignments uses this
 * ownership to bring channels, staff member and sessions into the workspace of the right company,
 * and it can be run again because it writes only differences.
 */
#include "secretary/ops/state.hpp"

#include <cstdio>

#include "connectors/manager.hpp"
#include "core/unicode.hpp"
#include "secretary/daemon.hpp"
#include "secretary/keys.hpp"
#include "staff/store.hpp"
#include "stores/companies.hpp"
#include "stores/json_files.hpp"

namespace secretary {

namespace fs = std::filesystem;
using app_state::service_name::channels;
using core::json::Json;

std::shared_ptr<manager::SecretaryManager> manager_of(app_state::AppState& app) {
  return app.services.get<manager::SecretaryManager>(app_state::service_name::secretary);
}

browser_pool::LaunchPolicy launch_policy(app_state::AppState& app) {
  browser_pool::LaunchPolicy p;
  p.headless_setting = app.webapp_browser_headless();
  return p;
}

namespace {

std::shared_ptr<connectors::manager::ConnectorManager> connector_manager(app_state::AppState& app) {
  return app.services.get<connectors::manager::ConnectorManager>(channels);
}

// The process's staff store, registered by the application state (nothing when none is).
std::shared_ptr<staff::StaffStore> staff_store(app_state::AppState& app) {
  // The service is looked up by its interface, while assign_member needs the concrete store. When
  // another implementation is registered, the cast gives null and the caller sees no store.
  return std::dynamic_pointer_cast<staff::StaffStore>(
      app.services.get<api::providers::StaffModels>(api::providers::kStaffService));
}

// A value that is not an object, a missing key and a member that is not a string all read as an
// empty string, so channel_owner can treat them alike as not set.
std::string text_member(const Json& v, const char* key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::pair<std::string, std::string> channel_owner(app_state::AppState& app, const connectors::Channel& channel) {
  const std::string app_id = text_member(channel.config, "webapp");
  const std::string company = std::string(core::text::trim(text_member(channel.config, "company")));
  // The trim comes before the test, so a company made only of spaces counts as absent and the next
  // source is tried.
  if (!company.empty()) return {companies::normalize_company_id(company), app_id};
  if (auto ws = company_of_workspace(channel.workspace)) return {companies::normalize_company_id(*ws), app_id};
  // Asking the manager which company holds the app is the last lookup, because a company named by
  // the channel or its workspace takes precedence. Without an app id there is nothing to look up,
  // and the default company is returned with an empty id, which app_for_channel then answers with
  // nothing.
  if (!app_id.empty())
    if (auto m = manager_of(app))
      if (auto holder = m->company_for_app(app_id)) return {*holder, app_id};
  return {"default", app_id};
}

std::optional<webapp::WebApp> app_for_channel(app_state::AppState& app, const connectors::Channel& channel) {
  auto [company, app_id] = channel_owner(app, channel);
  if (app_id.empty()) return std::nullopt;
  auto m = manager_of(app);
  if (!m) return std::nullopt;
  return m->webapp_for(company, app_id);
}

namespace browser_pool {

// Resolves the manager and the launch policy, then calls the overload that takes both. The local
// shared pointer keeps the manager alive until that call returns, as in the two functions below.
core::Result<Backend> acquire_browser(app_state::AppState& app, std::string_view company_id, std::string_view,
                                      const webapp::WebAppSpec& spec, bool visible_required) {
  auto m = manager_of(app);
  if (!m) return core::fail("the Zaderurud is not available");
  return acquire_browser(*m, launch_policy(app), company_id, spec, visible_required);
}

void handoff_to_headless(app_state::AppState& app, std::string_view company_id, std::string_view app_id) {
  if (auto m = manager_of(app)) handoff_to_headless(*m, launch_policy(app), company_id, app_id);
}

void ensure_background_session(app_state::AppState& app, std::string_view company_id, std::string_view app_id) {
  if (auto m = manager_of(app)) ensure_background_session(*m, launch_policy(app), company_id, app_id);
}

}  // namespace browser_pool

namespace channels_api {

connectors::ChannelCapabilities capabilities_for_app(const webapp::WebApp& record) {
  connectors::ChannelCapabilities caps;
  for (const auto& a : record.actions) {
    connectors::InterfaceDef d;
    d.name = a.name;
    d.title = a.title;
    // An action without a description shows its goal instead, so the interface has some text
    // whenever either one is filled.
    d.description = a.description.empty() ? a.goal : a.description;
    for (const auto& arg : a.args) {
      connectors::InterfaceArg ia;
      ia.name = arg.name;
      ia.type = "string";
      ia.description = arg.description;
      ia.required = arg.required;
      d.args.push_back(std::move(ia));
    }
    caps.interfaces.push_back(std::move(d));
  }
  for (const auto& i : record.inputs) {
    connectors::Capability c;
    c.id = i.id;
    c.title = i.title;
    c.description = i.description;
    caps.inputs.push_back(std::move(c));
  }
  return caps;
}

void create_channel(app_state::AppState& app, std::string_view company_id, const webapp::WebApp& record) {
  auto cm = connector_manager(app);
  if (!cm || record.id.empty()) return;
  const std::string company = companies::normalize_company_id(company_id);
  const std::string id = channel_id_for(company, record.id);
  // The channel is read, changed and put back within one store callback. Starting from the stored
  // copy keeps the fields that are not assigned here, such as the switch of an existing channel.
  cm->with_store([&](connectors::store::ChannelStore& store) {
    connectors::Channel ch = store.get(id).value_or(connectors::Channel{});
    // Only a new channel is switched on. One that was disabled earlier stays disabled when its app
    // is saved again.
    if (ch.id.empty()) {
      ch.id = id;
      ch.enabled = true;
    }
    ch.connector = "secretary-webapp";
    ch.workspace = companies::builtin_secretary_id(company);
    ch.title = record.display_name();
    // String keys can be set only on an object, so a configuration of another kind is replaced. An
    // existing object keeps its other keys.
    if (!ch.config.is_object()) ch.config = Json::object();
    ch.config["webapp"] = record.id;
    ch.config["company"] = company;
    ch.capabilities = capabilities_for_app(record);
    store.put(std::move(ch));
  });
  // The app's record is updated after the channel callback has returned, so the channel is already
  // stored when the app starts to point at it.
  if (auto m = manager_of(app))
    m->update_webapp(company, record.id, [&](webapp::WebApp& a) { a.channel_id = id; });
}

void refresh_channel_capabilities(app_state::AppState& app, const webapp::WebApp& record) {
  auto cm = connector_manager(app);
  if (!cm || record.channel_id.empty()) return;
  cm->with_store([&](connectors::store::ChannelStore& store) {
    auto ch = store.get(record.channel_id);
    // A channel that is no longer stored is not created again here; create_channel does that.
    if (!ch) return;
    ch->capabilities = capabilities_for_app(record);
    store.put(std::move(*ch));
  });
}

void remove_channel(app_state::AppState& app, const std::string& channel_id) {
  if (channel_id.empty()) return;
  if (auto cm = connector_manager(app))
    cm->with_store([&](connectors::store::ChannelStore& store) { store.remove(channel_id); });
  if (auto m = manager_of(app)) m->remove_watcher(channel_id);
}

}  // namespace channels_api

namespace workspace {

fs::path secretary_workspace_dir_for(app_state::AppState& app, std::string_view company_id) {
  const std::string company = companies::normalize_company_id(company_id);
  if (auto m = manager_of(app)) {
    const std::string dir(core::text::trim(m->load_for(company).workspace_dir));
    if (!dir.empty()) return fs::path(dir);
  }
  const fs::path base = app.data_dir() / "activity" / "workspaces";
  // The default company's folder has no suffix. Other ids are sanitised because they become part
  // of a folder name.
  if (company == "default") return base / "secretary";
  return base / ("secretary-" + companies::sanitize_company_id(company));
}

namespace {

// The Zaderurud member serves every company's built-in workspace with that company's app
// channels. An assignment it already has keeps its task and switch; only a missing one or a
// changed channel list is written.
void assign_member(app_state::AppState& app, const std::string& ws, const std::vector<std::string>& channels) {
  auto store = staff_store(app);
  if (!store) return;
  std::lock_guard lock(store->mutex());
  if (!store->get("secretary")) store->reload();  // its files may have just been made
  auto member = store->get("secretary");
  if (!member) return;
  const staff::StaffAssignment* have = member->assignment(ws);
  // Vectors compare equal only in the same order. The caller collects the ids from a sorted map,
  // so an unchanged set of channels always matches and nothing is written.
  if (have && have->channels == channels) return;
  auto done = store->assign_workspace("secretary", ws, have ? have->task : std::string(), channels,
                                      have ? have->enabled : true);
  if (!done) std::fprintf(stderr, "secretary: cannot assign workspace %s: %s\n", ws.c_str(), done.error().message.c_str());
}

}  // namespace

// The order of the steps matters: folders and workspace ids come first, because channels are moved
// to those ids. The channel pass then yields the company of each channel, which both the staff
// assignments and the sessions need.
void ensure_workspace_assignments(app_state::AppState& app) {
  auto m = manager_of(app);
  if (!m) return;
  std::vector<std::string> ids;
  app.companies.with([&](const companies::CompanyStore& s) {
    for (const auto& c : s.list()) ids.push_back(companies::normalize_company_id(c.id));
  });
  if (std::find(ids.begin(), ids.end(), "default") == ids.end()) ids.insert(ids.begin(), "default");
  // A failure is only logged, and the channels and sessions are still sorted into their
  // workspaces.
  if (auto st = m->ensure_staff(); !st) std::fprintf(stderr, "secretary: %s\n", st.error().message.c_str());
  // Each company's workspace (id and folder) and its app channels.
  std::map<std::string, std::pair<std::string, fs::path>> place_of;
  std::map<std::string, std::string> company_of_channel;
  for (const auto& company : ids) {
    const fs::path folder = secretary_workspace_dir_for(app, company);
    // With an error code, a folder that cannot be created does not throw here and end the loop for
    // the remaining companies.
    std::error_code ec;
    fs::create_directories(folder, ec);
    const std::string ws = app.workspaces.with([&](stores::workspaces::WorkspaceStore& s) {
      return s.builtin_secretary_workspace_for(folder, company).id;
    });
    place_of[company] = {ws, folder};
  }
  if (auto cm = connector_manager(app)) {
    cm->with_store([&](connectors::store::ChannelStore& store) {
      // Channels are edited in place through the reference, and one save after the loop covers
      // them all. When each channel is already in place, the file is not written.
      bool changed = false;
      for (auto& [id, ch] : store.channels()) {
        if (ch.connector != "secretary-webapp") continue;
        auto place = place_of.find(channel_owner(app, ch).first);
        // A channel whose company is not in the list stays where it is and enters no assignment.
        if (place == place_of.end()) continue;
        company_of_channel[id] = place->first;
        if (ch.workspace == place->second.first) continue;
        ch.workspace = place->second.first;
        changed = true;
      }
      if (changed) store.save();
    });
  }
  for (const auto& company : ids) {  // the default company's first: the primary assignment
    const auto& place = place_of[company];
    // The list may stay empty: a company without app channels still gets the member assigned to
    // its workspace.
    std::vector<std::string> channels;
    for (const auto& [id, owner] : company_of_channel)
      if (owner == company) channels.push_back(id);
    assign_member(app, place.first, channels);
  }
  std::map<std::string, std::string> company_of;  // workspace id → company; "" for none
  app.workspaces.with([&](stores::workspaces::WorkspaceStore& s) {
    for (const auto& w : s.list_workspaces_for(std::nullopt)) company_of[w.id] = w.company_id;
  });
  // The Zaderurud's conversations: those on its app channels go to the channel's company,
  // its own chats (agent "secretary") to the company of the workspace they are in.
  app.sessions.with([&](stores::sessions::SessionStore& s) {
    for (const auto& session : s.list_sessions("")) {
      // The channel decides before the agent does, so a conversation on an app channel follows
      // that channel's company even if it sits in another company's workspace. Sessions that match
      // neither test are left alone.
      std::string company;
      if (auto it = company_of_channel.find(session.channel); it != company_of_channel.end())
        company = it->second;
      else if (session.agent == "secretary")
        company = companies::normalize_company_id(company_of[session.workspace_id]);
      else
        continue;
      auto place = place_of.find(company);
      if (place == place_of.end()) continue;
      const std::string folder = place->second.second.string();
      // Both values have to match. If a company's configured folder changes while its workspace id
      // stays the same, the directory differs and the session is still updated.
      if (session.workspace_id == place->second.first && session.directory == folder) continue;
      s.update_session(session.id, {{"workspace_id", place->second.first}, {"directory", folder}});
    }
  });
}

}  // namespace workspace

namespace daemon {

void shutdown_for_reset(app_state::AppState& app) {
  auto m = manager_of(app);
  if (!m) return;
  shutdown_all(*m);
  m->drop_caches();
}

}  // namespace daemon

}  // namespace secretary
