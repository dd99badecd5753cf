// Connects the closed-loop debug engine to the run loop: the debug harness's backend (store
// folder, toolchain, fix verification, snapshot restore) and the baseline capture at the
// start of a debug-mode run.
#pragma once

#include <filesystem>

#include "agent/harness.hpp"
#include "core/json.hpp"
#include "debug/toolchain.hpp"

namespace agent {

// The toolchain in the opaque JSON form the harness carries, and back (nothing when the
// JSON is not one).
core::json::Json toolchain_to_json(const debug::toolchain::Toolchain& tc);
std::optional<debug::toolchain::Toolchain> toolchain_from_json(const core::json::Json& j);

// Writes the store's snapshot.json back over `workspace` through the referee's restore (what
// it overwrites is kept in the store first); the harness backend's `revert`.
harness::DebugBackend::Revert revert_workspace(const std::filesystem::path& store, const std::filesystem::path& workspace);

// Installs the harness backend and the baseline capture (once at start-up; again is harmless).
void install_debug_engine();

}  // namespace agent
