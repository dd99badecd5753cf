// The application settings: one document, settings.json in the config folder, read once at
// start-up and written whole on every change. The application state holds the store
// behind a mutex; callers change the document's fields under it and then call save().
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace stores::settings {

using Json = core::json::Json;

std::string default_browser_mode();  // "persist"
std::string default_dev_mode();      // "linear"

struct BrowserSettings {
  std::string mode = default_browser_mode();
  static core::Result<BrowserSettings> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const BrowserSettings&) const = default;
};

struct WisdomSettings {
  bool enabled = true;
  bool auto_apply = true;
  uint32_t min_repetitions = 2;
  bool retro_enabled = true;
  uint32_t retro_min_turns = 6;
  uint64_t retro_cooldown_secs = 1200;
  bool workspace_rules_enabled = false;
  std::string review_model_id;
  std::string review_provider_id;
  static core::Result<WisdomSettings> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const WisdomSettings&) const = default;
};

struct MemorySettings {
  bool auto_extract_enabled = true;
  uint32_t extract_every_n_turns = 5;
  uint64_t extract_idle_secs = 30;
  uint64_t extract_min_turn_chars = 24;
  uint64_t extract_max_memories = 10;
  float initial_salience = 0.6f;
  bool merge_enabled = true;
  bool recall_inject_enabled = true;
  uint64_t recall_top_k = 4;
  uint64_t recall_max_chars = 1600;
  float recall_min_score = 0.15f;
  bool persona_enabled = true;
  uint64_t persona_trigger_every_n = 40;
  uint64_t persona_max_chars = 2000;
  uint64_t retention_days = 0;
  uint64_t retention_min_keep_l1 = 20;
  bool consolidate_enabled = true;
  static core::Result<MemorySettings> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const MemorySettings&) const = default;
};

struct DevelopmentSettings {
  std::string mode = default_dev_mode();  // parallel sub-agents exactly when "parallel"
  static core::Result<DevelopmentSettings> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const DevelopmentSettings&) const = default;
};

struct ModulesSettings {
  bool groups_enabled = true;
  bool workflows_enabled = true;
  bool experimental_enabled = false;
  bool companies_enabled = false;
  static core::Result<ModulesSettings> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const ModulesSettings&) const = default;
};

struct DebugSettings {
  std::optional<bool> browser_headless;  // absent counts as true; written as null
  static core::Result<DebugSettings> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const DebugSettings&) const = default;
};

struct AppSettings {
  BrowserSettings browser;
  WisdomSettings wisdom;
  MemorySettings memory;
  DevelopmentSettings development;
  ModulesSettings modules;
  DebugSettings debug;
  static core::Result<AppSettings> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const AppSettings&) const = default;
};

class SettingsStore {
 public:
  // Reads settings.json in `folder` (or the default folder); any failure gives the
  // defaults. Opening never writes.
  explicit SettingsStore(std::optional<std::filesystem::path> folder = std::nullopt);

  std::filesystem::path file_path() const { return folder_ / "settings.json"; }
  AppSettings& settings() { return settings_; }
  const AppSettings& settings() const { return settings_; }

  // Writes the document in place (the file keeps its identity and permission bits).
  void save() const;
  std::string set_dev_mode(std::string_view mode);
  std::string set_browser_mode(std::string_view mode);
  WisdomSettings set_review_model(std::string_view model_id, std::string_view provider_id);

 private:
  std::filesystem::path folder_;
  AppSettings settings_;
};

}  // namespace stores::settings
