// What the channel tools (list, send, call, ignore, unignore, ignore list, room posts,
// publishing) reach outside the tool handle, each through one narrow interface:
//
//   ChannelStoreSeam     the channel store with its records, ignore lists, peer keys, list
//                        summaries and the inbound broadcast (the connectors subsystem)
//   ChannelDelivery      sending and interface calls by connector runtime (the connector manager)
//   WorkspaceInterfaces  the file interfaces of a workspace ("workspace:<id>" calls)
//   PluginTools          plugin tools and the set of connected mobile devices
//   RoomDirectory        the rooms themselves: title and automatic output (the room subsystem)
//
// How each is set: a subsystem registers its implementation once in the application state's
// service registry, `app.services.add(app_state::Service::of<tools::ChannelStoreSeam>(
// std::string(tools::seam_name::channel_store), impl))`, and every tool handle over that state
// finds it there. A handle's own field of the same name (tests, special runs) wins over the
// registry. The room directory travels with the rest of the rooms in `Tools::groups`
// (`Groups::rooms`, called under `Groups::lock`). Without an implementation each tool answers
// with its own text for the missing neighbour (an unknown channel, a connector not installed,
// no phone-book save); nothing is ever reported as delivered.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace tools {

class Tools;

// The registry names the implementations register under.
namespace seam_name {
inline constexpr std::string_view channel_store = "tools.channel_store";          // ChannelStoreSeam
inline constexpr std::string_view channel_delivery = "tools.channel_delivery";    // ChannelDelivery
inline constexpr std::string_view workspace_interfaces = "tools.workspace_interfaces";  // WorkspaceInterfaces
inline constexpr std::string_view plugin_tools = "tools.plugin_tools";            // PluginTools
}  // namespace seam_name

// One entry of a channel's ignore list, as stored.
struct IgnoreEntryView {
  std::string peer;                  // the sender's id or display name as stored
  std::string title;                 // display name, may be empty
  std::string at;                    // RFC 3339 time the entry was made
  std::vector<std::string> aliases;  // further identities of the same sender
};

// What the channel tools read of a channel record (a copy taken under the store's lock).
struct ChannelView {
  std::string id;
  std::string connector;
  std::vector<std::string> allow_from;  // trusted recipients, in order
  std::string webapp;                   // the string `webapp` of the channel's config; "" when absent
  std::vector<IgnoreEntryView> ignore;  // the ignore list, in order
};

// The channel store while its lock is held (see ChannelStoreSeam::with_locked). Every call
// works on the store's own records; nothing here is saved until `put`.
class LockedChannels {
 public:
  virtual ~LockedChannels() = default;
  // The channel whose id is exactly `id`.
  virtual std::optional<ChannelView> get(const std::string& id) = 0;
  // Every channel, sorted by id in byte order.
  virtual std::vector<ChannelView> list() = 0;
  // The ids of all channels joined with ", ", or "no channels are connected" when there is none.
  virtual std::string available_channel_ids() = 0;
  // The list summary of every channel (one JSON object each, keys in the summary's order),
  // in the order of `list`.
  virtual std::vector<nlohmann::ordered_json> summaries() = 0;
  // On the stored record of `channel_id`: adds an entry (trimmed peer and title, `at` now,
  // the aliases) unless the peer or one of the aliases already names an entry, which is then
  // updated (an empty title filled, aliases merged). True only for a new entry; false also
  // when the channel does not exist.
  virtual bool ignore_peer_with_aliases(const std::string& channel_id, const std::string& peer,
                                        const std::string& title, const std::vector<std::string>& aliases) = 0;
  // On the stored record of `channel_id`: removes every entry whose normalized peer or one of
  // whose normalized aliases equals the normalized `peer`; the number removed.
  virtual size_t unignore_peer(const std::string& channel_id, const std::string& peer) = 0;
  // Saves the store with the current record of `channel_id` (the store's `put`).
  virtual core::Status put(const std::string& channel_id) = 0;
};

// One message injected into the inbound dispatcher (the filtered feed of publishing).
struct InboundPost {
  std::string channel;     // the feed id, "secretary_<app>"
  std::string peer;
  std::string peer_title;
  std::string text;
  std::string message_id;
};

class ChannelStoreSeam {
 public:
  virtual ~ChannelStoreSeam() = default;
  // Runs `fn` with the channel store locked for the whole call.
  virtual void with_locked(const std::function<void(LockedChannels&)>& fn) = 0;
  // The comparison key of a peer text: equal keys mean the same sender. Takes no lock.
  virtual std::string normalized_peer(std::string_view peer) const = 0;
  // Sends the message as an inbound-message event on the inbound broadcast; never blocks,
  // and a broadcast nobody listens to is not an error.
  virtual void publish_inbound(const InboundPost& post) = 0;
};

// The connector manager as the channel tools use it: each call blocks until the connector
// runtime answers, with its delivery or result text, or its error text.
class ChannelDelivery {
 public:
  virtual ~ChannelDelivery() = default;
  virtual core::Result<std::string> send(const std::string& channel, const std::string& peer,
                                         const std::string& text) = 0;
  virtual core::Result<std::string> send_reply(const std::string& channel, const std::string& peer,
                                               const std::string& text, const std::string& reply_to,
                                               const std::string& reply_date) = 0;
  virtual core::Result<std::string> call_interface(const std::string& channel, const std::string& interface,
                                                   const nlohmann::ordered_json& args) = 0;
};

// The file interfaces of workspaces (read, list, find, write_file, edit, delete on the
// workspace's folder).
class WorkspaceInterfaces {
 public:
  virtual ~WorkspaceInterfaces() = default;
  virtual core::Result<std::string> call_interface(const std::string& workspace_id, const std::string& interface,
                                                   const nlohmann::ordered_json& args) = 0;
};

// Plugin tools and the devices the plugin host reports.
class PluginTools {
 public:
  virtual ~PluginTools() = default;
  // Runs the plugin tool with the arguments: the plugin's reply text ("Error: …" for a failed
  // reply, "Unknown tool: …" when no plugin declares it). May block.
  virtual std::string dispatch_tool(const std::string& name, const nlohmann::ordered_json& args) = 0;
  // Whether at least one mobile device is connected.
  virtual bool mobile_device_connected() = 0;
};

// A room as the channel tools read it.
struct RoomInfo {
  std::string id;
  std::string title;
  bool auto_output = false;
};

// The rooms of the room store; callers hold `Groups::lock` around every call.
class RoomDirectory {
 public:
  virtual ~RoomDirectory() = default;
  // The room `id` (a plain file name; anything else names no room).
  virtual std::optional<RoomInfo> get(const std::string& id) = 0;
  // The rooms of all companies, in store order.
  virtual std::vector<RoomInfo> list_all() = 0;
};

// The implementation a tool handle uses: its own field when set, else the one registered in
// its application state, else none.
std::shared_ptr<ChannelStoreSeam> channel_store_of(const Tools& tools);
std::shared_ptr<ChannelDelivery> channel_delivery_of(const Tools& tools);
std::shared_ptr<WorkspaceInterfaces> workspace_interfaces_of(const Tools& tools);
std::shared_ptr<PluginTools> plugin_tools_of(const Tools& tools);

}  // namespace tools
