/*
 * Scans the manager's plugins and their connectors for an exact name; no manager or no match gives
 * null.
 */
#include "connectors/plugin_connectors.hpp"

#include "plugins/manager.hpp"

namespace plugins {

std::shared_ptr<const PluginEntry> plugin_for_connector(std::string_view connector) {
  auto m = global_manager();
  if (!m) return nullptr;
  for (const auto& e : m->list())
    for (const auto& c : e->connectors)
      if (c.name == connector) return e;
  return nullptr;
}

}  // namespace plugins
