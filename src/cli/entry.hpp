// `tolvane cli`: the terminal front end's entry. It decides between a subcommand, the
// full-screen interface, the line REPL and a one-shot prompt, reads the flags of a one-shot
// prompt, builds the engine inside this process (no HTTP server, no call to the manager's
// API) and returns the exit code: 0 success, 2 usage error, missing key or failed turn.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "api/state.hpp"
#include "cli/model_config.hpp"

namespace cli {

inline constexpr const char* kVersionLine = "tolvane 1.20.0\n";

// The arguments after the word `cli`.
int run(const std::vector<std::string>& args);

// One subcommand line, already split into words (the REPL and the full-screen prompt).
int dispatch_subcommand(const std::vector<std::string>& words);

// The given directory unchanged; else TOLVANE_CWD when set and not empty; else the current
// directory (invalid UTF-8 replaced); else the empty path.
std::filesystem::path working_dir(const std::optional<std::string>& dir);

// The engine of this process: the application state over the data directory and the HTTP
// layer's state around it. When a manager owns the same data directory the stores are
// opened as a guest (no store file is rewritten at start).
api::ApiState api_state();

// Whether a live manager process holds the lock of this data directory.
bool manager_owns_data_dir();

// The help text, naming the providers file of this data directory.
std::string help_text();

// The file the provider store reads: config/providers.json in the data directory.
std::filesystem::path providers_file();

// Guard modes accepted by --guard (the turn runner's own words).
bool valid_guard_mode(const std::string& mode);

}  // namespace cli
