// The files of one plugin folder: where its manifest lies and how it reads, the tools, node
// kinds and connectors it declares, and the content it carries. Plain functions that read
// afresh on every call and never report an error: a missing or bad file gives none or an
// empty list.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "connectors/mod.hpp"
#include "core/json.hpp"
#include "plugins/records.hpp"

namespace plugins {

// plugin.json in .claude-plugin, .vazav-plugin or .codex-plugin of the folder (the first that
// is a regular file), else the same three in each subfolder in listing order, one level deep.
std::optional<std::filesystem::path> find_plugin_manifest(const std::filesystem::path& folder);

// The manifest at that path with `dir` left empty; none when unreadable, not UTF-8, not a
// valid plugin.json, or when its name is blank.
std::optional<PluginManifest> read_plugin_manifest(const std::filesystem::path& manifest_path);

// tools.json / nodes.json of the plugin folder, taken whole or not at all.
std::vector<PluginToolDef> load_tools(const std::filesystem::path& plugin_dir);
std::vector<PluginNodeDef> load_nodes(const std::filesystem::path& plugin_dir);

// Every subfolder of `<plugin_dir>/connectors` whose connector.toml reads as a definition,
// in listing order, with its folder set.
std::vector<connectors::ConnectorConfig> load_connectors(const std::filesystem::path& plugin_dir);

// The `capabilities` table of the connector.toml in the definition's folder, read afresh;
// none when the file is unreadable, no TOML, has no such table or it has the wrong shape.
std::optional<connectors::ChannelCapabilities> connector_capabilities(const connectors::ConnectorConfig& def);

// The top-level `version` of a connector.toml: "" when the key is absent; none when the file
// is missing, unreadable, no TOML, or `version` is not a string.
std::optional<std::string> read_connector_version(const std::filesystem::path& file);

// {"skills", "commands", "agents", "hooks", "mcp"}: the Markdown content and the hook and
// tool-server declarations the folder carries, counted afresh.
core::json::Json content_components(const std::filesystem::path& plugin_dir);

}  // namespace plugins
