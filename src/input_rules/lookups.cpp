/*
 * Works out facts about a channel or a peer afresh on each call. sender_label and
 * manager_uid_for_channel both go through owning_app, and without an owner they fall back to the
 * sender's own title or uid and to an empty string. twin_listeners searches the published
 * workflows for the name that filtered_twin builds, so both must agree on its form. peer_history
 * reads the decision trail.
 */
#include "input_rules/lookups.hpp"

#include <algorithm>

#include "app_state/app_state.hpp"
#include "connectors/manager.hpp"
#include "input_rules/trail.hpp"
#include "secretary/ops/state.hpp"
#include "workflows/store.hpp"

namespace input_rules {

namespace {
constexpr std::string_view kTwinPrefix = "secretary_";
constexpr std::string_view kAppPrefix = "secretary-";

// The Zaderurud application that owns the stored channel of that id, or nothing.
std::optional<secretary::webapp::WebApp> owning_app(app_state::AppState& app, const std::string& channel_id) {
  auto mgr = connectors::manager::of(app.services);
  if (!mgr) return std::nullopt;
  auto ch = mgr->with_store([&](auto& s) { return s.get(channel_id); });
  if (!ch) return std::nullopt;
  return secretary::app_for_channel(app, *ch);
}
}  // namespace

// "secretary-abc" becomes "secretary_abc" and "tg" becomes "secretary_tg".
std::string filtered_twin(std::string_view channel_id) {
  if (channel_id.starts_with(kAppPrefix)) channel_id.remove_prefix(kAppPrefix.size());
  return std::string(kTwinPrefix) + std::string(channel_id);
}

std::string sender_label(app_state::AppState& app, const connectors::InboundMessage& msg) {
  if (msg.sender_uid.empty()) return "";
  // Tested before the title, so the manager is labelled "boss" whatever title the message carries.
  if (auto owner = owning_app(app, msg.channel_id); owner && owner->manager_matches(msg.sender_uid)) return "boss";
  return msg.sender_title.empty() ? msg.sender_uid : msg.sender_title;
}

std::string manager_uid_for_channel(app_state::AppState& app, const std::string& channel_id) {
  auto owner = owning_app(app, channel_id);
  return owner ? owner->manager_peer : "";
}

std::vector<std::string> twin_listeners(app_state::AppState& app, const std::string& channel_id) {
  const std::string twin = filtered_twin(channel_id);
  std::vector<std::string> groups;
  workflows::WorkflowStore store(app.data_dir());
  for (const auto& [_, pub] : store.all_published()) {
    const auto& doc = pub.doc;
    if (!doc.meta.system) continue;
    bool listens = false;
    for (const auto& node : doc.nodes) {
      if (node.kind != "start.channel") continue;
      std::string v;
      for (std::string_view key : {"channel", "input", "entry"}) {
        // The first key that is set ends the search; if its value is not a string, v stays empty
        // and matches nothing.
        if (const Json* s = node.setting(key)) {
          if (s->is_string()) v = s->get<std::string>();
          break;
        }
      }
      // Accepts the twin itself or the twin followed by a slash: "secretary_tg/group:42" listens
      // on "secretary_tg", "secretary_tg2" does not. The size test keeps the index in range.
      if (v == twin || (v.size() > twin.size() && v.starts_with(twin) && v[twin.size()] == '/')) {
        listens = true;
        break;
      }
    }
    if (listens && !doc.disabled && std::find(groups.begin(), groups.end(), doc.meta.group) == groups.end())
      groups.push_back(doc.meta.group);
  }
  return groups;
}

Json peer_history(app_state::AppState& app, const std::string& channel_id, const std::string& peer, size_t n) {
  Json out = Json::array();
  auto trail = trail_of(app);
  if (!trail) return out;
  std::vector<TrailEntry> picked;
  // Looks only at the channel's newest 200 decisions, so a quiet peer on a busy channel may yield
  // fewer than n. They arrive newest first, which makes the first n matches the latest ones.
  for (auto& e : trail->recent(channel_id, 200)) {
    if (picked.size() >= n) break;
    if (e.peer == peer) picked.push_back(std::move(e));
  }
  // Walks backwards to put the oldest first.
  for (auto it = picked.rbegin(); it != picked.rend(); ++it) {
    Json item = Json::object();
    item["at"] = it->at;
    item["from"] = it->sender_label;
    item["decision"] = it->decision;
    item["text"] = it->text;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace input_rules
