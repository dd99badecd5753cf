/*
 * Takes the group store from the application's services and drives a post through it in steps:
 * read the room, append the message, renew the room's time, announce, count, start turns. The
 * store's mutex is taken afresh for each store step and is free again before the announcement and
 * the turns. Rendering and path resolution work without the store.
 */
#include "groups/out.hpp"

#include <filesystem>

#include "app_state/app_state.hpp"
#include "core/unicode.hpp"
#include "groups/run/turns.hpp"
#include "stores/json_files.hpp"
#include "workflows/engine/context_bag.hpp"

namespace groups::out {

namespace fs = std::filesystem;

std::shared_ptr<const tools::Groups> groups_of(app_state::AppState& app) {
  return app.services.get<tools::Groups>(app_state::service_name::groups);
}

// Null both when no groups service is registered and when its store is of another type, so callers
// need one check.
std::shared_ptr<types::GroupStore> store_of(app_state::AppState& app) {
  auto g = groups_of(app);
  return g ? std::dynamic_pointer_cast<types::GroupStore>(g->store) : nullptr;
}

namespace {

constexpr std::string_view kNoStore = "the group store is not available in this process";

void announce(app_state::AppState& app, const GroupMessage& m) {
  const Json props = m.to_json();
  app.bus().emit("group:" + m.group_id, "group.message.new", props);
  app.bus().emit_global("group.message.new", props);
}

}  // namespace

core::Result<GroupMessage> post_message(const api::ApiState& st, const std::string& group_id, const std::string& role,
                                        const std::string& author, const std::string& content, Json meta) {
  app_state::AppState& app = *st.app;
  auto store = store_of(app);
  if (!store) return core::fail(std::string(kNoStore));
  std::mutex& mu = *store->lock();
  auto room = [&] {
    std::lock_guard g(mu);
    return store->get(group_id);
  }();
  if (!room) return core::fail("group '" + group_id + "' not found");
  if (!room->enabled && role != "system") return core::fail("group '" + group_id + "' is disabled");

  GroupMessage m{stores::new_id(), group_id, role, author, content, stores::now_iso(), std::move(meta)};
  {
    // A message that did not reach the transcript is not announced and starts nothing.
    std::lock_guard g(mu);
    TV_CHECK(store->add_message(m));
  }
  {
    std::lock_guard g(mu);
    // The room is read again because the mutex was free since the first read; saving that earlier
    // copy would undo changes made in between. A failed save is ignored, as the message is already
    // stored.
    if (auto again = store->get(group_id)) {
      again->updated_at = m.created_at;
      (void)store->save(*again);
    }
  }
  announce(app, m);
  const bool due = [&] {
    std::lock_guard g(mu);
    return store->count_post_for_turns(group_id, role, types::is_silent(m.meta));
  }();
  // Uses the room as read before the append, so a member added meanwhile is not called for this
  // message.
  if (due && !room->members.empty()) run::spawn_member_turns(st, *room, m);
  return m;
}

core::Result<GroupMessage> post_system_note(app_state::AppState& app, const std::string& group_id,
                                            const std::string& content, Json meta) {
  auto store = store_of(app);
  if (!store) return core::fail(std::string(kNoStore));
  return store->append_system_note(group_id, content, std::move(meta));
}

std::string render(std::string_view tmpl, const Json& vars) {
  return workflows::engine::ContextBag::seed(vars).substitute(tmpl);
}

std::string resolve(app_state::AppState& app, const std::string& workspace_id, const std::string& path) {
  const std::string base = app.workspaces.with([&](const stores::workspaces::WorkspaceStore& w) {
    auto ws = w.get_workspace(workspace_id);
    return ws && !ws->path.empty() ? ws->path : std::string(".");
  });
  const fs::path p(path);
  if (p.is_absolute()) return path;
  // With the folder "/data/ws", "notes/a.md" becomes "/data/ws/notes/a.md".
  return core::text::repair_utf8((fs::path(base) / p).string());
}

}  // namespace groups::out
