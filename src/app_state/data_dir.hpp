// Where every file of the program lives: TOLVANE_DATA_DIR when set and not blank, else a
// `data` folder beside the executable when it can be created and written, else `.tolvane`
// in the user's home folder. Computed afresh at each call; hot paths keep the result.
#pragma once

#include <filesystem>
#include <optional>

namespace app_state {

std::filesystem::path resolve_data_dir();

// `.tolvane` in the home folder, or "./.tolvane" when no home folder is known.
std::filesystem::path default_user_data_dir();

// The portable choice for an executable in `exe_dir`: its `data` folder when it can be
// created and a probe file written there; nullopt (after the warning line) otherwise.
std::optional<std::filesystem::path> portable_data_dir(const std::filesystem::path& exe_dir);

}  // namespace app_state
