/*
 * Runs one prompt for a staff member and blocks until the answer exists. A turn settles its
 * workspace, session and origin first, then stores the user message and an empty reply, then picks
 * model and guard, and hands everything to the ordinary agent run. The session id and the reply's
 * id tie these steps together: the run is given both, and the answer is read back from the stored
 * reply. Each stored change precedes the bus event that reports it, so listeners receive records
 * that are already complete.
 */
#include "staff/run/run.hpp"

#include <algorithm>
#include <filesystem>

#include "api/chat/chat.hpp"
#include "api/providers/providers.hpp"
#include "app_state/app_state.hpp"
#include "connectors/routing/routing.hpp"
#include "core/unicode.hpp"
#include "guard/guard.hpp"
#include "secretary/ops/state.hpp"
#include "stores/companies.hpp"

namespace staff::run {

namespace fs = std::filesystem;
using Json = core::json::Json;
using Sessions = stores::sessions::SessionStore;

// The staff store is registered under the interface the providers code knows, so it has to be cast
// back to its concrete type. A service of another type gives null, just as a missing one does, and
// `with_store` turns null into nothing.
std::shared_ptr<StaffStore> store_of(app_state::AppState& app) {
  return std::dynamic_pointer_cast<StaffStore>(
      app.services.get<api::providers::StaffModels>(api::providers::kStaffService));
}

ModelChoice resolve_model(app_state::AppState& app, const Staff& member) {
  return app.providers.with([&](const stores::providers::ProviderStore& s) {
    // Copies the strings out, so the choice stays valid after the provider store's callback has
    // returned. An empty key or base address becomes an absent one.
    auto choose = [](const models::Provider& p, const models::Model& m) {
      ModelChoice c{m.id, p.name, p.id, std::nullopt, std::nullopt};
      if (!p.api_key.empty()) c.api_key = p.api_key;
      if (!p.base_url.empty()) c.api_base = p.base_url;
      return c;
    };
    // A disabled entry does not end the search: if the first provider lists the id disabled and
    // the second lists it enabled, the second one's key and base address are used. An id enabled
    // nowhere falls through to the default model.
    if (!member.model.empty())
      for (const auto& p : s.list())
        for (const auto& m : p.models)
          if (m.enabled && m.id == member.model) return choose(p, m);
    if (auto d = s.default_model()) return choose(d->first, d->second);
    return ModelChoice{};
  });
}

std::shared_ptr<const guard::Guard> scoped_guard(const guard::Guard& shared, app_state::AppState& app,
                                                 const std::string& name) {
  // Two levels of absence: the outer one means there is no staff store, the inner one that the
  // name is unknown. Both give null, upon which the turn uses the shared guard as it is. The
  // store's mutex is held for the look-up only, not while the workspaces are read below.
  auto member = with_store(app, [&](StaffStore& s) { return s.get(name); });
  if (!member || !*member) return nullptr;
  // The state folder is put in first, so the list of roots is never empty, even for a member
  // without workspaces.
  std::vector<fs::path> roots{(*member)->dir / "state"};
  app.workspaces.with([&](const stores::workspaces::WorkspaceStore& w) {
    for (const auto& id : (*member)->workspaces())
      // A workspace without a folder adds no root: an empty root would name no place at all.
      if (auto ws = w.get_workspace(id); ws && !ws->path.empty()) roots.emplace_back(ws->path);
  });
  return std::make_shared<const guard::Guard>(shared.scoped(roots).with_confirms((*member)->guard.confirm_on));
}

bool strong_peer(std::string_view peer) {
  const std::string_view p = core::text::trim(peer);
  // Must come before `front()`, which is undefined on an empty view.
  if (p.empty()) return false;
  if (p.front() == '@') return true;
  // Digits count wherever they stand, so separators do no harm: "+1 555 010 0199" holds eleven and
  // is strong, "room 12345" holds five and is weak.
  return std::count_if(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }) >= 10;
}

std::string refresh_groups_on_duty(const api::ApiState& st, const std::string& prompt) {
  return connectors::routing::refresh_groups_on_duty(st, prompt);
}

fs::path secretary_workspace_dir(app_state::AppState& app) {
  return secretary::workspace::secretary_workspace_dir_for(app, companies::default_company_id());
}

std::string secretary_thinking_mode(app_state::AppState& app) {
  if (auto m = secretary::manager_of(app)) return m->load().thinking_mode;
  return "balanced";
}

namespace {

// The workspace of the turn: the caller's, else the primary assignment's (not for the
// secretary), else the built-in Zaderurud workspace of the default company.
std::string choose_workspace(app_state::AppState& app, const Staff& member, const std::string& given) {
  if (!given.empty()) return given;
  // The secretary skips its assignment and goes on to the built-in workspace, as does a member
  // whose primary assignment is missing or names no workspace.
  if (member.name != "secretary")
    if (auto a = member.primary_assignment(); a && !a->workspace.empty()) return a->workspace;
  const fs::path folder = secretary_workspace_dir(app);
  return app.workspaces.with([&](stores::workspaces::WorkspaceStore& w) {
    return w.builtin_secretary_workspace_for(folder, companies::default_company_id()).id;
  });
}

// The session changes an origin makes; `created` says whether the session is new.
stores::sessions::Changes origin_changes(const Staff& member, const models::Session& session, bool created,
                                 const TurnOrigin& o) {
  stores::sessions::Changes ch{{"channel", Json(o.channel)}};
  // A recorded peer is only ever replaced by a better one. With "guest" recorded, "@guest7" takes
  // its place; a later "guest" changes nothing, and neither does another strong peer. The channel,
  // by contrast, is overwritten on every turn.
  const bool takes_peer = core::text::is_blank(session.peer) || (!strong_peer(session.peer) && strong_peer(o.peer));
  if (takes_peer) ch.emplace_back("peer", Json(o.peer));
  if (!core::text::is_blank(o.peer_title)) ch.emplace_back("peer_title", Json(o.peer_title));
  // The title is written only for a new session, so later turns leave a changed title alone. Ids
  // stand in for missing titles, as in "Desk: secretary · chat · @guest7".
  if (created) {
    const std::string& channel = o.channel_title.empty() ? o.channel : o.channel_title;
    const std::string& peer = o.peer_title.empty() ? o.peer : o.peer_title;
    ch.emplace_back("title", Json("Desk: " + member.name + " · " + channel + " · " + peer));
  }
  return ch;
}

}  // namespace

core::Result<std::pair<std::string, std::string>> run_turn_sync_with_sid(const api::ApiState& st, const Staff& member,
                                                                        const std::string& workspace_id,
                                                                        const std::optional<std::string>& session_key,
                                                                        const std::string& prompt_in,
                                                                        const std::optional<TurnOrigin>& origin) {
  app_state::AppState& app = *st.app;
  const bool secretary = member.name == "secretary";
  // 1-3. Workspace, directory and session.
  const std::string ws = choose_workspace(app, member, workspace_id);
  // An unknown workspace gives an empty directory, and the turn still goes on with it.
  const std::string directory = app.workspaces.with([&](const stores::workspaces::WorkspaceStore& w) {
    auto found = w.get_workspace(ws);
    return found ? found->path : std::string();
  });
  auto [session, created] =
      app.sessions.with([&](Sessions& s) { return s.get_or_create_session(session_key, ws, directory); });
  const std::string sid = session.id;
  // 4. Prompt.
  const std::string prompt = secretary ? refresh_groups_on_duty(st, prompt_in) : prompt_in;
  // 5. Origin stamp.
  if (origin) {
    auto changes = origin_changes(member, session, created, *origin);
    app.sessions.with([&](Sessions& s) { s.update_session(sid, changes); });
    // Read again so that the "session.created" event below carries the new peer and title; the
    // earlier copy serves if the session can no longer be found.
    session = app.sessions.with([&](Sessions& s) { return s.get_session(sid); }).value_or(session);
  }
  // 6-7. Announce a new session; the user message.
  if (created) app.bus().emit(sid, "session.created", session.to_json());
  // Adding, stamping and rereading happen in one store call, so the message announced afterwards
  // already has its origin fields.
  models::Message user = app.sessions.with([&](Sessions& s) {
    models::Message added = s.add_message(sid, "user", prompt, {});
    if (!origin) return added;
    const std::string& channel = origin->channel_title.empty() ? origin->channel : origin->channel_title;
    s.update_message(sid, added.id,
                     {{"origin_channel", Json(channel)},
                      {"origin_peer", Json(origin->peer)},
                      {"origin_peer_title", Json(origin->peer_title)}});
    return s.get_message(sid, added.id).value_or(added);
  });
  app.bus().emit(sid, "message.created", user.to_json());
  // 8. Working.
  app.sessions.with([&](Sessions& s) { s.update_session(sid, {{"state", Json("working")}}); });
  app.bus().emit(sid, "session.working", Json{{"id", sid}});
  // 9-10. Model and the reply message.
  const ModelChoice model = resolve_model(app, member);
  // The reply is stored empty before the run because the run needs its id as `message_id`.
  models::Message reply = app.sessions.with([&](Sessions& s) {
    models::Message added = s.add_message(sid, "assistant", "", {});
    s.update_message(sid, added.id, {{"mode", Json("build")}, {"agent", Json(member.name)}});
    return s.get_message(sid, added.id).value_or(added);
  });
  app.bus().emit(sid, "message.created", reply.to_json());
  // 11-14. Turn number, guard, reasoning settings and image input.
  api::TurnInput in;
  in.generation = api::register_turn(st, sid);
  if (st.guard) {
    in.guard_override = scoped_guard(*st.guard, app, member.name);
    if (!in.guard_override) in.guard_override = st.guard;
  }
  in.thinking = false;
  if (secretary) {
    // "balanced" thinks with low effort and "fast" does not think at all; another mode thinks with
    // the effort left at its default. Other members run without thinking.
    const std::string mode = secretary_thinking_mode(app);
    in.thinking = mode != "fast";
    if (mode == "balanced") in.reasoning_effort = "low";
    if (mode == "fast") in.reasoning_effort = "none";
  }
  in.image_input = api::providers::model_supports_image(app, model.provider_id, model.model_id);
  // 15. The run.
  in.session_id = sid;
  in.message_id = reply.id;
  in.text = prompt;
  in.model_id = model.model_id;
  in.provider = model.provider_name;
  in.provider_id = model.provider_id;
  in.api_key = model.api_key;
  in.api_base = model.api_base;
  in.working_dir = directory;
  in.mode = "build";
  // A member with no confirm patterns of its own runs in "allow" mode; a single pattern is enough
  // to switch to "confirm".
  in.guard = member.guard.confirm_on.empty() ? "allow" : "confirm";
  in.agent = member.name;
  in.state = st;
  in.thinking_unknown = false;
  in.enabled_memory = true;
  in.surface = app.surface.get();
  // `in` is moved away here, so the code below relies on `sid` and `reply.id` instead.
  const api::TurnOutcome outcome = api::run_agent_task(std::move(in));
  // 16. The answer.
  const std::string text = app.sessions.with([&](const Sessions& s) {
    auto m = s.get_message(sid, reply.id);
    return m ? m->content : std::string();
  });
  if (outcome.ok) return std::make_pair(text, sid);
  // An interrupted turn counts as a success and returns whatever text had been stored, possibly
  // none. The match ignores ASCII case, so "Interrupted" qualifies too.
  if (core::text::ascii_lower(outcome.error).find("interrupt") != std::string::npos) return std::make_pair(text, sid);
  // On other failures the text already in the reply becomes the error; the run's own error,
  // prefixed with "Error: ", is used only when that text is blank.
  if (!core::text::is_blank(text)) return core::fail(text);
  return core::fail("Error: " + outcome.error);
}

core::Result<std::string> run_turn_sync(const api::ApiState& st, const Staff& member, const std::string& workspace_id,
                                        const std::optional<std::string>& session_key, const std::string& prompt,
                                        const std::optional<TurnOrigin>& origin) {
  auto r = run_turn_sync_with_sid(st, member, workspace_id, session_key, prompt, origin);
  if (!r) return std::move(r).error();
  return std::move(r->first);
}

}  // namespace staff::run
