#include "connectors/plugin_connectors.hpp"

#include <fstream>
#include <sstream>

namespace plugins {

namespace fs = std::filesystem;

std::shared_ptr<const PluginEntry> plugin_for_connector(std::string_view) { return nullptr; }

std::vector<connectors::ConnectorConfig> load_connectors(const fs::path& plugin_dir) {
  std::vector<connectors::ConnectorConfig> out;
  std::error_code ec;
  fs::directory_iterator it(plugin_dir / "connectors", ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_directory(ec)) continue;
    if (auto def = connectors::load_connector_config(it->path() / "connector.toml")) out.push_back(std::move(*def));
  }
  return out;
}

std::optional<connectors::ChannelCapabilities> connector_capabilities(const connectors::ConnectorConfig& def) {
  std::ifstream in(def.dir / "connector.toml", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return connectors::capabilities_from_toml(ss.str());
}

}  // namespace plugins
