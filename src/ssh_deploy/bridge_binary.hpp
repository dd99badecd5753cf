// Where the relay program `zelm-bridge` lies on this machine: ZELM_BRIDGE_BIN when set, else
// beside the running executable, else a release build under bridge/target/ found from the
// executable's folder or the working folder upwards. It only looks; nothing is changed.
#pragma once

#include <filesystem>

#include "core/result.hpp"

namespace ssh_deploy {

core::Result<std::filesystem::path> resolve_bridge_binary();

}  // namespace ssh_deploy
