// What channels need of the plugins: the plugin that provides a connector. The connectors a
// plugin folder holds and the capability set a plugin connector declares are read by the
// plugin files (plugins/manifest.hpp).
#pragma once

#include <memory>
#include <string_view>

#include "plugins/entry.hpp"
#include "plugins/manifest.hpp"

namespace plugins {

// The first installed plugin, in the plugin manager's listing order, with a connector of
// exactly this name. The owner lookups over the manager are not part of this build yet, so
// no plugin provides one and the answer is always nothing.
std::shared_ptr<const PluginEntry> plugin_for_connector(std::string_view connector);

}  // namespace plugins
