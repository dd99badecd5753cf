// The plugin file records: the manifest plugin.json (PluginJsonFile with its tolvane
// extension), the declarations of tools.json and nodes.json, the interface page, the parsed
// manifest the manager keeps, and one plugin's persisted state with the state file's text.
// Every reader is strict: a key given twice (an accepted second name counts as the same key),
// a value of the wrong type or text after the document fails; an unknown key is skipped; a
// record written as a JSON array is read positionally in the order of its fields.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace plugins {

using core::json::Json;

// A page a plugin adds to the interface (`ui` of the extension; "labelKey" is read for
// `label_key`). Its written form always holds the six keys in this order.
struct PluginUiDecl {
  std::string route, label_key, label, icon, after, page;

  static core::Result<PluginUiDecl> from_json(const Json& v);
  Json to_json() const;
};

struct TolvaneRuntime {
  std::string type;
  std::string entry;

  static core::Result<TolvaneRuntime> from_json(const Json& v);
  Json to_json() const;
};

// The product extension object under "tolvane" ("apiAlias" is read for `api_alias`).
struct TolvaneExt {
  std::string title;
  TolvaneRuntime runtime;
  std::string api_alias;
  std::optional<PluginUiDecl> ui;  // null and an absent key both mean no page

  static core::Result<TolvaneExt> from_json(const Json& v);
  Json to_json() const;
};

struct PluginJsonFile {
  std::string name, version, description, icon;
  TolvaneExt tolvane;

  static core::Result<PluginJsonFile> from_json(const Json& v);
  Json to_json() const;
};

// One element of tools.json.
struct PluginToolDef {
  std::string name;  // required
  std::string description;
  Json parameters;  // any value; null when absent
  bool sensitive = false;

  static core::Result<PluginToolDef> from_json(const Json& v);
};

// One element of nodes.json, a workflow node kind ("outputs" is read for `routes`).
struct PluginNodeDef {
  std::string kind;  // required
  std::string title, category, icon;
  Json fields, defaults;  // any value; null when absent
  std::vector<std::string> routes;  // required

  static core::Result<PluginNodeDef> from_json(const Json& v);
};

// The parsed manifest of one installed plugin.
struct PluginManifest {
  std::string name;     // never blank
  std::string title;    // the extension's title unless blank, else the name
  std::string version;
  std::string description;
  std::string icon;
  std::string runtime;  // the runtime type unless empty, else "none"
  std::string entry;
  std::string api_alias;  // as written; the manager's reload normalises it or drops it
  std::filesystem::path dir;  // the plugin folder, set by whoever found the manifest
  std::optional<PluginUiDecl> ui;
};

// One plugin's facts that outlive the process.
struct PersistedState {
  uint16_t port = 0;  // 0: none
  std::optional<uint32_t> pid;
  bool setup_done = false;
  bool enabled = true;
  std::string last_error;

  static core::Result<PersistedState> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const PersistedState&) const = default;
};

// The text of plugin.json as a record; fails on any reading error.
core::Result<PluginJsonFile> parse_plugin_json(std::string_view text);
// The text of tools.json / nodes.json as a list; one failing element fails the whole list.
core::Result<std::vector<PluginToolDef>> parse_tools_json(std::string_view text);
core::Result<std::vector<PluginNodeDef>> parse_nodes_json(std::string_view text);

// The state file: a JSON object from plugin name to state (a name given twice keeps its later
// record). The written form is pretty-printed with two spaces, without a final line feed.
core::Result<std::map<std::string, PersistedState>> parse_state_file(std::string_view text);
std::string state_file_text(const std::map<std::string, PersistedState>& states);

}  // namespace plugins
