// Where the built web interface lives: the folder the server hands out as static files.
#pragma once

#include <filesystem>
#include <optional>

namespace manager_process {

// The first folder that holds a regular file "index.html": TOLVANE_DIST, then
// "frontend/dist", "../frontend/dist" and "./dist" (relative to the working folder), then
// "../frontend/dist" and "frontend/dist" beside the executable. nullopt when none does.
std::optional<std::filesystem::path> resolve_dist();

}  // namespace manager_process
