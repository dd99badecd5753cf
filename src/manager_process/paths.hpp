// Where the manager's files live and which program this process is. The namespace is
// `manager_process` because the C library already declares a function named `daemon`.
#pragma once

#include <filesystem>
#include <optional>

namespace manager_process {

// The data directory, computed afresh at each call.
std::filesystem::path data_dir();

// `manager.lock` in the data directory.
std::filesystem::path lock_path();

// `manager.log` in the data directory.
std::filesystem::path log_path();

// The file of the running executable; nullopt when the system cannot tell.
std::optional<std::filesystem::path> current_exe();

}  // namespace manager_process
