// Input entries: the streams of inbound messages as the interface lists them. A channel is
// one entry, or one per selected capability input; a social channel also lists each group
// conversation seen on it (in the decision trail or in a chat session). Each entry says what
// kind of stream it is, the feed names it can be subscribed under, the teams and workflows
// that start on it, who is muted or allowed, and how its senders are identified. Nothing is
// stored: every listing reads the channel store, the published workflows, the trail, the chat
// sessions and the web-app skills' state afresh.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "connectors/types.hpp"
#include "core/json.hpp"

namespace app_state { struct AppState; }

namespace input_rules {

// One team listening on an entry: "direct" on the entry id, "filtered" on its filtered twin.
struct InputRule {
  std::string mode;
  std::string group_id;
  std::string group_title;
  std::string feed;

  core::json::Json to_json() const;
};

// One (non-system) workflow that starts on an entry.
struct WorkflowRule {
  std::string workflow_id;
  std::string workflow_name;
  std::string workspace;

  core::json::Json to_json() const;
};

struct InputEntry {
  std::string id;
  std::string channel;
  std::string kind;  // "social", "notification" or "other"
  std::string title;
  std::string source;
  std::string workspace;
  bool enabled = true;
  bool filterable = false;
  std::vector<std::string> feeds;
  std::vector<InputRule> rules;
  std::vector<WorkflowRule> workflows;
  std::vector<connectors::IgnoredPeer> ignored;
  std::vector<std::string> allow_from;
  std::string uid;
  bool uid_stable = true;

  // The 15 keys in declaration order.
  core::json::Json to_json() const;
};

// What a web-app skill's state records about one peer of a channel.
struct PeerRow {
  std::string name;
  std::string kind;
  std::string username;
};

// A channel of the Zaderurud: its connector is "secretary-webapp" or its id starts with "secretary-".
bool is_secretary_channel(const connectors::Channel& ch);

// The channel's own entry (rules not resolved).
InputEntry entry_from_channel(const connectors::Channel& ch);
// The channel's own entry with the channel title before its source ("<title> · <source>").
InputEntry base_entry_for(const connectors::Channel& ch);
// The channel's entry, or one entry per selected capability input (rules not resolved).
std::vector<InputEntry> entries_from_channel(const connectors::Channel& ch);
// Fills the entry's rules (teams' system workflows) and workflows (the others) from the
// published workflows whose start.channel node names the entry id or its filtered twin.
void resolve_rules(app_state::AppState& app, InputEntry& entry);
// The peer row of the "webapp-<app>" skill's state for the channel, or nothing.
std::optional<PeerRow> peer_row_from_skill_state(app_state::AppState& app, const std::string& channel_id,
                                                 const std::string& webapp_id, const std::string& peer);
// Every entry of every channel that is not built in, rules resolved, sorted by channel and
// title (case ignored).
std::vector<InputEntry> list_entries(app_state::AppState& app);

}  // namespace input_rules
