// Helpers the terminal screens share: capturing a subcommand's standard output, and running
// git in a folder with only its standard output read.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace cli::screen {

// Runs `sub` with descriptor 1 pointed at a fresh owner-only temporary file
// ("tolvane-cli-" prefix, created exclusively), restores descriptor 1 afterwards (also when
// `sub` throws; the exception then continues as "subcommand panicked while capturing
// stdout"), and returns the trimmed text, or "(exit {code})" when it printed nothing. When the
// file cannot be created the answer is "create capture file: {error}" and `sub` does not run.
std::string capture_stdout(const std::function<int()>& sub);

// git -C <dir> <args...>: its standard output with invalid UTF-8 replaced, or nullopt when
// git cannot be started or ends with a failure status.
std::optional<std::string> git_output(const std::string& dir, const std::vector<std::string>& args);

}  // namespace cli::screen

#include <filesystem>
#include <string_view>
#include "core/result.hpp"

namespace cli::screen {

// Writes `text` to this process's own temporary file for one purpose: created on first use
// through core::TempFile (owner-only, exclusive, name starting with `prefix`), remembered in
// `slot`, and rewritten in place afterwards without following a link. Returns its path.
core::Result<std::filesystem::path> write_private_temp(std::optional<std::filesystem::path>& slot,
                                                       std::string_view prefix, std::string_view suffix,
                                                       std::string_view text);

}  // namespace cli::screen
