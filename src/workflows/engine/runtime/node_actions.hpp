// The actions of the file, room and e-mail node kinds and the rooms' writers that nodes and
// their follow-up interactions share. None of them fails a run: each answers a text (file
// operations) or an outcome object ({"ok", "kind", …}) that the dispatch stores under the
// node's id followed by ".result" before going on along "done".
#pragma once

#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "workflows/document.hpp"
#include "workflows/engine/context_bag.hpp"

namespace app_state { struct AppState; }

namespace workflows::engine {

// "act.file.read", "act.file.write", "act.file.edit", "act.file.append", "act.file.search",
// "act.file.list", "act.file.delete" on the node's `path` against the run's workspace folder
// (the user's home folder for an unknown workspace or one without a folder).
std::string exec_file_op(app_state::AppState& app, const std::string& workspace, const Node& node,
                         const ContextBag& context);

// The room `group` exists afterwards: created from the node's settings when missing (one
// hold of the store lock for the lookup and the save); an existing room is left untouched.
core::Status ensure_group(app_state::AppState& app, const std::string& workspace, const Node& node,
                          const std::string& group);

// The writers: `config` plays the node's settings, `author` is who writes.
Json exec_note_config(app_state::AppState& app, const Node& node, const Json& config, const ContextBag& context,
                      const std::string& author);
Json exec_task_config(app_state::AppState& app, const Node& node, const Json& config, const ContextBag& context,
                      const std::string& author);
Json exec_event_config(app_state::AppState& app, const Node& node, const Json& config, const ContextBag& context,
                       const std::string& author);
// The node forms: author "workflow:<node id>", the node's own settings.
Json exec_group_note(app_state::AppState& app, const Node& node, const ContextBag& context);
Json exec_group_task(app_state::AppState& app, const Node& node, const ContextBag& context);
Json exec_group_event(app_state::AppState& app, const Node& node, const ContextBag& context);

// Files `source` (else `path`, when `source` is missing) into the archive of the workspace
// `workspace` names (else `workspace`): {ok, kind "archive", summary} or {ok false, kind,
// error}. The category is "misc" when missing, and also when empty if
// `empty_category_is_misc`; a blank `group` names no room.
Json exec_archive_config(app_state::AppState& app, const std::string& workspace, const Json& config,
                         const ContextBag& context, const std::string& author, bool empty_category_is_misc);

// "act.email.attachments": asks the e-mail channel for one message's attachments and saves
// them under <workspace>/<save_dir>/<message folder>; sets "<node>.files", "<node>.file" and
// "attachment_paths" on success.
Json exec_email_attachments(app_state::AppState& app, const std::string& workspace, const Node& node,
                            ContextBag& context);

// The folder a message's attachments go to: non-alphanumerics as "-", trimmed of "-", at
// most 40 characters, "mail" when nothing is left.
std::string message_folder(const std::string& message_id);

}  // namespace workflows::engine
