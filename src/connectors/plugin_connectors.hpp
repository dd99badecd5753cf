// What channels need of the plugins: the plugin that provides a connector. The connectors a
// plugin folder holds and the capability set a plugin connector declares are read by the
// plugin files (plugins/manifest.hpp).
#pragma once

#include <memory>
#include <string_view>

#include "plugins/entry.hpp"
#include "plugins/manifest.hpp"

namespace plugins {

// The first installed plugin, in the listing order of the plugin manager in plugins::GLOBAL,
// with a connector of exactly this name; none before any manager was built.
std::shared_ptr<const PluginEntry> plugin_for_connector(std::string_view connector);

}  // namespace plugins
