// Connector definitions (channel types read from connector.toml files, four of which are
// seeded into the data directory), capability discovery for new channels, and the texts
// that describe channels: the catalogue in the system prompt, the id list of error messages,
// the stable uid of a display name and the channel summary of the channel tool's list.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "connectors/types.hpp"

namespace plugins { struct PluginEntry; }

namespace connectors {

namespace store { class ChannelStore; }

// One connector definition. Its JSON form holds the five text keys in this order; `dir`, the
// folder the file was read from, belongs to neither form.
struct ConnectorConfig {
  std::string name;  // required
  std::string version;
  std::string kind;
  std::string runtime = "native";
  std::string description;
  std::filesystem::path dir;

  Json to_json() const;
};

// The runtime of a definition that names none.
std::string default_runtime();

// Reads one connector.toml (the file's path); nothing on any failure, silently.
std::optional<ConnectorConfig> load_connector_config(const std::filesystem::path& file);

// Writes the four built-in connector files under config/ai/connectors of `root` where they
// are missing; never overwrites anything, ignores every file-system failure.
void seed_connector_folders(const std::filesystem::path& root);

// The plugin that provides a connector; nothing when none does.
using PluginLookup = std::function<std::shared_ptr<const plugins::PluginEntry>(std::string_view connector)>;

// The capability set of a channel's connector (only `connector` is read): the fixed sets of
// the built-in connectors, the set a plugin connector declares, else the default text set.
ChannelCapabilities discover_capabilities(const Channel& channel);
// The same with the plugin lookup given (the process's plugin manager by default).
ChannelCapabilities discover_capabilities(const Channel& channel, const PluginLookup& plugin_for_connector);

// The enabled channels of the store described for a model; "No channels are connected right
// now." for an empty store.
std::string channel_catalog_text(const store::ChannelStore& store);
// Every channel id in id order joined by ", "; "no channels are connected" when there is none.
std::string available_channel_ids(const store::ChannelStore& store);
// "c" and the base-36 djb2 hash of the trimmed name's UTF-16 units; "" for a blank name.
std::string name_hash_uid(std::string_view name);

// One channel as the channel tool lists it: id, connector, title, enabled, allow_from, the
// ignored peers (peer, title), the routing (mode, default_staff, group, workflow) and the
// interfaces with their arguments.
Json channel_summary(const Channel& channel);

}  // namespace connectors
