/*
 * Posts messages into team rooms and files documents into the archive for workflow nodes.
 * exec_group and exec_group_post build a text and its metadata, send them through post to the node
 * host, and turn the status into JSON with posted. record_output then takes that outcome together
 * with the node and the context. A missing group is returned as an error, while a post that fails
 * becomes an outcome with "ok" false and is still recorded. exec_archive_config returns its
 * outcome unrecorded, so it can serve callers that have a config but no node output to write.
 */
#include "app_state/app_state.hpp"
#include "core/unicode.hpp"
#include "groups/out.hpp"
#include "stores/json_files.hpp"
#include "tools/group_store.hpp"
#include "workflows/engine/runtime/dispatch.hpp"
#include "workflows/engine/runtime/node_actions.hpp"
#include "workflows/engine/runtime/node_host.hpp"
#include "workflows/engine/runtime/node_kinds.hpp"

namespace workflows::engine {

namespace {

Json outcome(bool ok, const char* kind) {
  Json out = Json::object();
  out["ok"] = ok;
  out["kind"] = kind;
  return out;
}

Json failure(const char* kind, std::string error) {
  Json out = outcome(false, kind);
  out["error"] = std::move(error);
  return out;
}

// Returns the text as set; callers that want placeholders filled pass it through the context
// themselves.
std::string config_text(const Json& config, std::string_view key) {
  const Json* v = config.is_object() ? core::json::get(config, key) : nullptr;
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The host may be absent or may lack a post function. Both cases become an ordinary failed status,
// which posted then reports.
core::Status post(app_state::AppState& app, const std::string& group, const std::string& role,
                  const std::string& author, const std::string& content, Json meta) {
  auto host = node_host(app);
  if (!host || !host->post_message) return core::fail("posting into team rooms is not available in this process");
  return host->post_message(group, role, author, content, std::move(meta));
}

// The room's outcome of a post: {ok, kind "group", group[, role]} or {ok false, kind, error}.
Json posted(const core::Status& status, const std::string& group, const char* role) {
  if (!status.ok()) return failure("group", status.error().message);
  Json out = outcome(true, "group");
  out["group"] = group;
  // A null role leaves the key out altogether.
  if (role) out["role"] = role;
  return out;
}

}  // namespace

Json exec_archive_config(app_state::AppState& app, const std::string& workspace, const Json& config,
                         const ContextBag& context, const std::string& author, bool empty_category_is_misc) {
  // `path` counts only when `source` is missing; a `source` that is not text reads as empty.
  const bool has_source = config.is_object() && config.contains("source");
  const std::string path = context.substitute(config_text(config, has_source ? "source" : "path"));
  const bool has_category = config.is_object() && config.contains("category");
  std::string category = context.substitute(config_text(config, "category"));
  // A missing category becomes "misc" for every caller. One that is present but empty after
  // substitution does so only when the flag is set. A category that is not text reads as empty,
  // and one made of spaces is kept.
  if (!has_category || (empty_category_is_misc && category.empty())) category = "misc";
  std::optional<std::string> group;
  // A blank group is passed on as no group at all, not as an empty name.
  if (std::string g = context.substitute(config_text(config, "group")); !core::text::is_blank(g)) group = std::move(g);
  const std::string ws = config_text(config, "workspace");
  auto rooms = groups::out::groups_of(app);
  if (!rooms || !rooms->office) return failure("archive", "the team rooms are not available in this process");
  // The config's own workspace, taken without substitution, wins over the caller's unless it is
  // blank.
  auto filed = rooms->office->archive_file(core::text::is_blank(ws) ? workspace : ws, path, category, group, author);
  if (!filed.ok()) return failure("archive", filed.error().message);
  Json out = outcome(true, "archive");
  out["summary"] = *filed;
  return out;
}

core::Result<std::string> exec_group(app_state::AppState& app, const Workflow& workflow, const Node& node,
                                     ContextBag& context, const std::string& workspace) {
  const std::string group = setting_string(node, "group");  // taken literally
  if (group.empty()) return core::fail("act.group node '" + node.id + "' needs a group");
  // Has to come before the post, so that the room exists when the message is sent.
  TV_CHECK(ensure_group(app, workspace, node, group));
  const std::string tmpl = setting_string(node, "template");
  // The first source that applies wins: a template that is not blank, then the context's "text",
  // then a fixed line naming the workflow. A "text" that is an empty string still counts and gives
  // an empty message.
  std::string content;
  if (!core::text::is_blank(tmpl)) content = context.substitute(tmpl);
  else if (const Json* text = context.get("text"); text && text->is_string()) content = text->get<std::string>();
  else content = "⚡ Workflow " + workflow.id + " fired";
  Json meta = Json::object();
  meta["workflow"] = workflow.id;
  meta["node"] = node.id;
  // The message is sent with the role "trigger", but the null role keeps it out of the recorded
  // outcome.
  return record_output(context, node,
                       posted(post(app, group, "trigger", "workflow", content, std::move(meta)), group, nullptr));
}

// Has two forms, chosen by the role setting: a trigger notice, or a relay of a channel message.
// Neither calls ensure_group, so unlike exec_group it does not make a missing room.
core::Result<std::string> exec_group_post(app_state::AppState& app, const Node& node, ContextBag& context) {
  const std::string group = setting_string(node, "group");  // taken literally
  if (group.empty()) return core::fail("act.group.post node '" + node.id + "' needs a group");
  const Json* role_setting = node.setting("role");
  // Only the exact text "trigger" selects the notice; a missing role or any other value means a
  // channel post.
  const bool trigger = role_setting && role_setting->is_string() && role_setting->get_ref<const std::string&>() == "trigger";
  const std::string tmpl = setting_string(node, "template");

  if (trigger) {
    // A copy of the context's values. "group" and "time" are set on top and replace values of the
    // same name, in the copy only.
    Json vars = context.to_json();
    vars["group"] = group;
    vars["time"] = stores::now_iso();
    // Must be worked out before vars is moved into the metadata below. The template is rendered
    // from vars, so it can use the added "group" and "time".
    const std::string content =
        core::text::is_blank(tmpl) ? "⚡ Trigger " + node.label + " fired" : groups::out::render(tmpl, vars);
    Json meta = Json::object();
    meta["trigger_id"] = node.id;
    meta["trigger_kind"] = "workflow";
    meta["vars"] = std::move(vars);
    return record_output(context, node,
                         posted(post(app, group, "trigger", "trigger", content, std::move(meta)), group, "trigger"));
  }

  // The channel post relays the message that started the run, with its sender fields.
  const std::string peer = context_text(context, "peer");
  const std::string sender_uid = context_text(context, "sender_uid");
  const std::string sender_label = context_text(context, "sender_label");
  const std::string channel = context_text(context, "channel");
  const Json* filtered_setting = node.setting("filtered");
  // An explicit true or false wins. Otherwise the channel's name decides: "secretary_a" is
  // filtered, "mail" is not.
  const bool filtered = filtered_setting && filtered_setting->is_boolean() ? filtered_setting->get<bool>()
                                                                          : channel.starts_with("secretary_");
  const std::string content = core::text::is_blank(tmpl) ? context_text(context, "text") : context.substitute(tmpl);
  // The first of label, uid and peer that is not empty signs the message; if all are empty, so is
  // the author.
  const std::string author = !sender_label.empty() ? sender_label : !sender_uid.empty() ? sender_uid : peer;
  const Json* mentioned = context.get("mentioned");
  Json meta = Json::object();
  meta["peer"] = peer;
  meta["peer_title"] = context_text(context, "peer_title");
  meta["sender_uid"] = sender_uid;
  meta["sender_title"] = context_text(context, "sender_title");
  meta["sender_label"] = sender_label;
  // Always a boolean: a missing value or one of another type becomes false.
  meta["mentioned"] = mentioned && mentioned->is_boolean() && mentioned->get<bool>();
  // Fields absent from the context are not skipped; their keys are still set in the metadata.
  for (const char* key : {"reply_to", "reply_to_date", "random_id", "date_ms"}) meta[key] = context_text(context, key);
  // The one field here stored under a different name from the one it has in the context.
  meta["message_id"] = context_text(context, "platform_msg_id");
  meta["channel"] = channel;
  meta["filtered"] = filtered;
  return record_output(context, node,
                       posted(post(app, group, "channel", author, content, std::move(meta)), group, "channel"));
}

core::Result<std::string> exec_archive(app_state::AppState& app, const Workflow& workflow, const Node& node,
                                       ContextBag& context, const std::string& workspace) {
  // Workflow "w" with node "n" is filed as "workflow:w:n".
  const std::string origin = "workflow:" + workflow.id + ":" + node.id;
  // The false keeps a category that was given but came out empty; only a missing one becomes
  // "misc".
  return record_output(context, node, exec_archive_config(app, workspace, node.extra, context, origin, false));
}

}  // namespace workflows::engine
