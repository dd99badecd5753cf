/*
 * Decides which published workflows an inbound message starts, and starts them.
 * fire_entry_workflows first offers a channel message to runs paused at a wait node; if none takes
 * it, node_target tests the nodes of each eligible workflow by channel, then group or chat, then
 * mention. Matches are kept apart as user and system ones, and the system ones start only when no
 * user one matched. Each start goes through run_triggered, which hands the engine run to a
 * background task, so the returned list names what was handed over, not how the runs ended.
 */
#include "input_rules/entries.hpp"

#include <cstdio>

#include "app_state/app_state.hpp"
#include "core/background.hpp"
#include "core/unicode.hpp"
#include "workflows/engine/runtime/wait_match.hpp"
#include "workflows/store.hpp"
#include "workflows/system/engine.hpp"

namespace input_rules {

using core::json::Json;

namespace {

std::string str_of(const Json& payload, const char* key) {
  if (!payload.is_object()) return "";
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : "";
}

bool bool_of(const Json& payload, const char* key) {
  if (!payload.is_object()) return false;
  auto it = payload.find(key);
  return it != payload.end() && it->is_boolean() && it->get<bool>();
}

// The node's entry target when it matches the message; nothing otherwise.
std::optional<std::string> node_target(const workflows::Node& node, const std::string& channel_id,
                                       const Json& payload) {
  if (node.kind != "start.channel") return std::nullopt;
  const Json* v = nullptr;
  // The first key that is set decides, even if its value is not a string: a numeric "channel"
  // beside a valid "entry" matches nothing.
  for (std::string_view key : {"channel", "input", "entry"})
    if ((v = node.setting(key))) break;
  if (!v || !v->is_string() || v->get<std::string>().empty()) return std::nullopt;
  const std::string target = v->get<std::string>();
  // Compares only the part before the first slash, so "tg/group:42" passes for channel "tg" but
  // not for "tg2". Without a slash the whole target is compared.
  if (target.substr(0, target.find('/')) != channel_id) return std::nullopt;
  if (auto r = entry_refinement(target)) {
    if (r->kind == "group" && str_of(payload, "peer") != r->id) return std::nullopt;
    // A chat target means a direct conversation. "tg/chat:7" refuses a message that 7 writes in a
    // group, but accepts a direct one from 7, and falls back to the peer id when the message has
    // no sender uid.
    if (r->kind == "chat") {
      if (str_of(payload, "peer_kind") == "group") return std::nullopt;
      std::string sender = str_of(payload, "sender_uid");
      if (sender.empty()) sender = str_of(payload, "peer");
      if (sender != r->id) return std::nullopt;
    }
  }
  // A missing or non-boolean "mention_only" sets no condition. When it is true, a payload without
  // a boolean "mentioned" counts as not mentioned.
  if (const Json* m = node.setting("mention_only"); m && m->is_boolean() && m->get<bool>() &&
                                                     !bool_of(payload, "mentioned"))
    return std::nullopt;
  return target;
}

}  // namespace

std::optional<EntryRefinement> entry_refinement(std::string_view entry) {
  const auto slash = entry.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view rest = entry.substr(slash + 1);
  for (std::string_view kind : {"group", "chat"}) {
    const std::string prefix = std::string(kind) + ":";
    if (rest.starts_with(prefix)) {
      // The id is trimmed before the empty test: "tg/group: 42 " gives "42", while "tg/group: "
      // gives no refinement.
      const auto id = core::text::trim(rest.substr(prefix.size()));
      if (id.empty()) return std::nullopt;
      return EntryRefinement{std::string(kind), std::string(id)};
    }
  }
  return std::nullopt;
}

void run_triggered(app_state::AppState& app, const std::string& workspace, const std::string& workflow_id,
                   const std::string& trigger, Json payload) {
  auto keep = app.shared();
  if (!keep) {  // the state is being taken down
    std::fprintf(stderr, "TolVane: workflow '%s' did not run: the application is stopping\n", workflow_id.c_str());
    return;
  }
  // The ids and the trigger are captured by copy, because the caller's references may be gone when
  // the task runs. Moving the shared pointer in keeps the state alive until the task ends.
  core::background::spawn([app = std::move(keep), workspace, workflow_id, trigger,
                           payload = std::move(payload)]() mutable {
    auto run = workflows::WorkflowEngine(app->data_dir())
                   .run_triggered(*app, workspace, workflow_id, trigger, std::move(payload));
    if (!run.ok()) std::fprintf(stderr, "TolVane: workflow '%s' did not run: %s\n", workflow_id.c_str(),
                                run.error().message.c_str());
  });
}

std::vector<FiredEntryWorkflow> fire_entry_workflows(app_state::AppState& app, const std::string& channel_id,
                                                     const std::string& trigger, Json payload, bool include_user,
                                                     bool include_system) {
  // A reply to a run paused at a wait node resumes that run instead of any entry workflow.
  if (trigger == "channel_message") {
    const std::string peer = str_of(payload, "peer"), sender = str_of(payload, "sender_uid"),
                      text = str_of(payload, "text");
    // With peer, sender and text all empty there is nothing to match a waiting run against, so the
    // lookup is skipped.
    if (!peer.empty() || !sender.empty() || !text.empty()) {
      auto records = workflows::waits::find_matches(app.data_dir(), channel_id, peer, sender, text);
      if (!records.empty()) {
        // Built before the records are moved into the resume call below, which leaves nothing to
        // read afterwards.
        std::vector<FiredEntryWorkflow> resumed;
        for (const auto& r : records)
          resumed.push_back({r.workflow.id, (r.workflow.name.empty() ? r.workflow.id : r.workflow.name) + " (reply)",
                             r.workspace, std::nullopt});
        workflows::waits::spawn_resume_for_records(app.shared(), channel_id, std::move(records), payload);
        return resumed;
      }
    }
  }
  struct Match {
    std::string workspace;
    workflows::Workflow doc;
    std::string target;
  };
  std::vector<Match> user, system;
  workflows::WorkflowStore store(app.data_dir());
  for (auto& [workspace, pub] : store.all_published()) {
    const auto& doc = pub.doc;
    if (doc.meta.system ? !include_system : !include_user) continue;
    if (doc.disabled) continue;
    for (const auto& node : doc.nodes) {
      if (auto target = node_target(node, channel_id, payload)) {
        (doc.meta.system ? system : user).push_back({workspace, doc, *target});
        // One matching node is enough: a workflow with two matching nodes starts once, with the
        // target of the first.
        break;
      }
    }
  }
  std::vector<FiredEntryWorkflow> fired;
  for (auto& m : user.empty() ? system : user) {
    Json copy = payload;
    // Each run gets its own payload copy, so that "entry" names the target its own node listens
    // on.
    if (copy.is_object()) copy["entry"] = m.target;
    run_triggered(app, m.workspace, m.doc.id, trigger, std::move(copy));
    FiredEntryWorkflow f{m.doc.id, m.doc.name, m.workspace, std::nullopt};
    if (m.doc.meta.system) f.group = std::make_pair(m.doc.meta.group, m.doc.meta.group_title);
    fired.push_back(std::move(f));
  }
  return fired;
}

}  // namespace input_rules
