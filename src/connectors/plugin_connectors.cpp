#include "connectors/plugin_connectors.hpp"

namespace plugins {

std::shared_ptr<const PluginEntry> plugin_for_connector(std::string_view) { return nullptr; }

}  // namespace plugins
