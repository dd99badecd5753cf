// One installed plugin as the manager holds it: its manifest and declarations, fixed once
// loaded, and three guarded parts that the service start, the calls and the manager's own
// operations change. Shared by reference count: a holder may keep using an entry after a
// reload replaced it or an uninstall removed it.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connectors/mod.hpp"
#include "core/process.hpp"
#include "plugins/records.hpp"

namespace plugins {

struct PluginEntry {
  PluginManifest manifest;  // `dir` is the plugin folder
  std::vector<PluginToolDef> tools;
  std::vector<PluginNodeDef> nodes;
  std::vector<connectors::ConnectorConfig> connectors;

  // Lock order: `state_mu` before `child_mu`; the three are never held otherwise together.
  mutable std::mutex state_mu;
  PersistedState state;
  mutable std::mutex token_mu;
  std::string token;  // the running service's token; empty until a start sets it
  mutable std::mutex child_mu;
  mutable std::optional<core::process::Child> child;  // the service's child process while one is held

  PersistedState state_copy() const {
    std::lock_guard g(state_mu);
    return state;
  }
};

}  // namespace plugins
