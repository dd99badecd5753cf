// One turn of a staff member: the desk session chosen or created by its key, stamped with
// where the prompt came from, the prompt and an empty reply stored, the member's model and
// narrowed command guard chosen, and the ordinary chat turn run to its end; the answer is
// the reply message's text. Also the store look-up every caller of the staff store uses.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "api/state.hpp"
#include "core/result.hpp"
#include "staff/store.hpp"

namespace guard { class Guard; }

namespace staff::run {

// The process's staff store (nothing when none is registered).
std::shared_ptr<StaffStore> store_of(app_state::AppState& app);

// Runs `f(store)` under the store's mutex; nothing when the process has no staff store.
template <class F>
auto with_store(app_state::AppState& app, F&& f) -> std::optional<decltype(f(std::declval<StaffStore&>()))> {
  auto s = store_of(app);
  if (!s) return std::nullopt;
  std::lock_guard g(s->mutex());
  return f(*s);
}

// Where a prompt that came in on a messaging channel came from.
struct TurnOrigin {
  std::string channel;
  std::string channel_title;
  std::string peer;
  std::string peer_title;
};

// The model a member's turn runs on; all empty when no model is enabled anywhere.
struct ModelChoice {
  std::string model_id;
  std::string provider_name;
  std::string provider_id;
  std::optional<std::string> api_key;
  std::optional<std::string> api_base;
};

// The member's own enabled model (the first provider listing it), else the provider store's
// default model, else the empty choice.
ModelChoice resolve_model(app_state::AppState& app, const Staff& member);

// The shared guard narrowed to the member's `state` folder and its workspaces' folders, with
// its `confirm_on` patterns added (ones that do not compile are skipped); nothing when no
// staff member has that name.
std::shared_ptr<const guard::Guard> scoped_guard(const guard::Guard& shared, app_state::AppState& app,
                                                 const std::string& name);

// A peer that identifies its sender well: a handle beginning with "@" or one holding at least
// ten ASCII digits (after trimming).
bool strong_peer(std::string_view peer);

// Runs the turn; (reply, session id), or the failure text. `workspace_id` empty lets the
// member's primary assignment (or the built-in Zaderurud workspace) decide.
core::Result<std::pair<std::string, std::string>> run_turn_sync_with_sid(const api::ApiState& st, const Staff& member,
                                                                        const std::string& workspace_id,
                                                                        const std::optional<std::string>& session_key,
                                                                        const std::string& prompt,
                                                                        const std::optional<TurnOrigin>& origin);
// The same turn; only the reply.
core::Result<std::string> run_turn_sync(const api::ApiState& st, const Staff& member, const std::string& workspace_id,
                                        const std::optional<std::string>& session_key, const std::string& prompt,
                                        const std::optional<TurnOrigin>& origin);

// Renews the list of rooms on duty at the end of the secretary's inbound prompts
// (connectors::routing::refresh_groups_on_duty).
std::string refresh_groups_on_duty(const api::ApiState& st, const std::string& prompt);

// The Zaderurud's working folder for the default company: its configuration's
// `workspace_dir`, else activity/workspaces/secretary under the data directory.
std::filesystem::path secretary_workspace_dir(app_state::AppState& app);
// The default company's Zaderurud configuration's `thinking_mode` ("balanced" unless set).
std::string secretary_thinking_mode(app_state::AppState& app);

}  // namespace staff::run
