// The scripts of an embedded plugin: the library scripts of its "lib" folder, the entry
// script, the prelude that gives them timers, console, base64 and UTF-8 helpers on top of the
// host object `tvp`, and the start of the plugin's global `main`.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "js/engine.hpp"

namespace plugins::quickjs {

// The largest script file, library or entry alike (a file of exactly this size is taken).
inline constexpr size_t kMaxScriptBytes = 524288;

using ScriptList = std::vector<std::pair<std::string, std::string>>;  // file name, source

// The ".js" files directly in folder/sub, sorted by name byte for byte. No such folder is an
// empty list; an unreadable folder or file, or one that is too large, fails the whole list.
core::Result<ScriptList> load_scripts(const std::filesystem::path& folder, const std::string& sub);

// The file as UTF-8 text, or "read <path>: <reason>".
core::Result<std::string> read_script_text(const std::filesystem::path& path);

// Each script runs inside a function of its own, so its declarations stay local.
std::string wrap_library(const std::string& file_name, const std::string& source);
std::string wrap_entry(const std::string& entry, const std::string& source);

std::string_view prelude();

// Evaluates the prelude, the libraries in order and the entry, then calls the global `main`,
// logging each step; answers the promise `main` returned. Errors are the engine's texts.
core::Result<js::Value> run_scripts(js::Context& cx, const ScriptList& libs, const std::string& entry,
                                    const std::string& entry_source, const std::string& name,
                                    const std::filesystem::path& log_file);

// What a settled `main` promise means for the engine: success for a string, else the error.
core::Status main_outcome(js::Context& cx, const js::Context::Settled& s);

}  // namespace plugins::quickjs
