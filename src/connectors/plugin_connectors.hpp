// What channels need of the plugins: the plugin that provides a connector, the connectors a
// plugin folder holds, and the capability set a plugin connector declares in the
// `capabilities` table of its connector.toml.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "connectors/mod.hpp"

namespace plugins {

// The part of an installed plugin that channels read: its connector definitions, in order.
struct PluginEntry {
  std::vector<connectors::ConnectorConfig> connectors;
};

// The first installed plugin, in the plugin manager's listing order, with a connector of
// exactly this name. The plugin manager is not part of this build, so no plugin provides one
// and the answer is always nothing.
std::shared_ptr<const PluginEntry> plugin_for_connector(std::string_view connector);

// Every subfolder of `<plugin_dir>/connectors` whose connector.toml reads as a definition,
// in listing order; an unreadable folder gives none.
std::vector<connectors::ConnectorConfig> load_connectors(const std::filesystem::path& plugin_dir);

// The set declared by the connector.toml in the definition's folder, read afresh; nothing
// when the file is unreadable, no TOML, has no `capabilities` or it fails to read.
std::optional<connectors::ChannelCapabilities> connector_capabilities(const connectors::ConnectorConfig& def);

}  // namespace plugins
