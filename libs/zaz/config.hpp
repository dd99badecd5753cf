// The reducer's settings file, "config.toml" in the folder "zaz" of the configuration
// directory: read afresh on every load, never written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace zaz::conf {

struct TrackingConfig {
  bool enabled = true;
  uint32_t history_days = 90;
  std::optional<std::filesystem::path> database_path;
};

struct DisplayConfig {
  bool colors = true;
  bool emoji = true;
  uint64_t max_width = 120;
};

struct FilterConfig {
  std::vector<std::string> ignore_dirs;
  std::vector<std::string> ignore_files;
  static FilterConfig default_config();
};

enum class TeeMode { Failures, Always, Never };

struct TeeConfig {
  bool enabled = true;
  TeeMode mode = TeeMode::Failures;
  uint64_t max_files = 20;
  uint64_t max_file_size = 1048576;
  std::optional<std::filesystem::path> directory;
};

struct TelemetryConfig {
  bool enabled = false;
  std::optional<bool> consent_given;
  std::optional<std::string> consent_date;
};

struct HooksConfig {
  std::vector<std::string> exclude_commands;
  std::vector<std::string> transparent_prefixes;
};

struct LimitsConfig {
  uint64_t grep_max_results = 200;
  uint64_t grep_max_per_file = 25;
  uint64_t status_max_files = 15;
  uint64_t status_max_untracked = 10;
  uint64_t passthrough_max_chars = 2000;
};

struct Config {
  TrackingConfig tracking;
  DisplayConfig display;
  FilterConfig filters = FilterConfig::default_config();
  TeeConfig tee;
  TelemetryConfig telemetry;
  HooksConfig hooks;
  LimitsConfig limits;

  // The file's settings, the defaults when it does not exist, or the reader's error.
  static ::core::Result<Config> load();
  // Parses a file's text (the part of load after reading).
  static ::core::Result<Config> parse(std::string_view text, const std::string& source);
};

// XDG_CONFIG_HOME when absolute, else ~/.config; nothing when neither is known.
std::optional<std::filesystem::path> config_dir();
// The per-user local data directory: XDG_DATA_HOME when absolute, else ~/.local/share.
std::optional<std::filesystem::path> data_local_dir();
// HOME when set and not empty, else the password database's entry.
std::optional<std::filesystem::path> home_dir();
std::filesystem::path get_config_path();

}  // namespace zaz::conf
