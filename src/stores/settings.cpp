/*
 * Turns the settings structs into JSON and back through one constexpr field table per struct, and
 * keeps the whole document on disk. The SettingsStore constructor loads the file into settings_,
 * leaving the struct defaults in place when there is nothing usable to load. Each setter changes a
 * field in memory and then calls save(), which rewrites the complete document rather than the
 * changed part. A document that parsed as JSON but did not fit the tables is noted at load, and
 * save() has it set aside before writing over it.
 */
#include "stores/settings.hpp"

#include <cstdio>

#include "core/record.hpp"
#include "stores/default_folder.hpp"
#include "stores/json_files.hpp"

namespace stores::settings {

namespace fs = std::filesystem;
using namespace core::record;

// These two words initialise the mode members of new structs, and the setters below repeat them as
// literals for their fallback. Both places have to change together, or a fresh store and a reset
// one would disagree.
std::string default_browser_mode() { return "persist"; }
std::string default_dev_mode() { return "linear"; }

namespace {

// The string is the key used in the stored document and is independent of the member's name.
// Renaming the member is harmless to existing files, while changing the string detaches the values
// already saved under the old key.
constexpr auto kBrowser = table<BrowserSettings>("BrowserSettings",
    field<&BrowserSettings::mode>("mode"));

constexpr auto kWisdom = table<WisdomSettings>("WisdomSettings",
    field<&WisdomSettings::enabled>("enabled"),
    field<&WisdomSettings::auto_apply>("auto_apply"),
    field<&WisdomSettings::min_repetitions>("min_repetitions"),
    field<&WisdomSettings::retro_enabled>("retro_enabled"),
    field<&WisdomSettings::retro_min_turns>("retro_min_turns"),
    field<&WisdomSettings::retro_cooldown_secs>("retro_cooldown_secs"),
    field<&WisdomSettings::workspace_rules_enabled>("workspace_rules_enabled"),
    field<&WisdomSettings::review_model_id>("review_model_id"),
    field<&WisdomSettings::review_provider_id>("review_provider_id"));

// A member added to the struct also needs a line here. Without it the value is neither loaded nor
// saved, although the defaulted operator== still compares it, so a document written and read back
// could differ from the one in memory.
constexpr auto kMemory = table<MemorySettings>("MemorySettings",
    field<&MemorySettings::auto_extract_enabled>("auto_extract_enabled"),
    field<&MemorySettings::extract_every_n_turns>("extract_every_n_turns"),
    field<&MemorySettings::extract_idle_secs>("extract_idle_secs"),
    field<&MemorySettings::extract_min_turn_chars>("extract_min_turn_chars"),
    field<&MemorySettings::extract_max_memories>("extract_max_memories"),
    field<&MemorySettings::initial_salience>("initial_salience"),
    field<&MemorySettings::merge_enabled>("merge_enabled"),
    field<&MemorySettings::recall_inject_enabled>("recall_inject_enabled"),
    field<&MemorySettings::recall_top_k>("recall_top_k"),
    field<&MemorySettings::recall_max_chars>("recall_max_chars"),
    field<&MemorySettings::recall_min_score>("recall_min_score"),
    field<&MemorySettings::persona_enabled>("persona_enabled"),
    field<&MemorySettings::persona_trigger_every_n>("persona_trigger_every_n"),
    field<&MemorySettings::persona_max_chars>("persona_max_chars"),
    field<&MemorySettings::retention_days>("retention_days"),
    field<&MemorySettings::retention_min_keep_l1>("retention_min_keep_l1"),
    field<&MemorySettings::consolidate_enabled>("consolidate_enabled"));

constexpr auto kDevelopment = table<DevelopmentSettings>("DevelopmentSettings",
    field<&DevelopmentSettings::mode>("mode"));

constexpr auto kModules = table<ModulesSettings>("ModulesSettings",
    field<&ModulesSettings::groups_enabled>("groups_enabled"),
    field<&ModulesSettings::workflows_enabled>("workflows_enabled"),
    field<&ModulesSettings::experimental_enabled>("experimental_enabled"),
    field<&ModulesSettings::companies_enabled>("companies_enabled"));

// `browser_headless` is written as null while unset.
constexpr auto kDebug = table<DebugSettings>("DebugSettings",
    field<&DebugSettings::browser_headless>("browser_headless"));

// The members are themselves structs with tables above, so the document is an object of six named
// sections. Each section's keys belong to its own table, and only the section names are set here.
constexpr auto kApp = table<AppSettings>("AppSettings",
    field<&AppSettings::browser>("browser"),
    field<&AppSettings::wisdom>("wisdom"),
    field<&AppSettings::memory>("memory"),
    field<&AppSettings::development>("development"),
    field<&AppSettings::modules>("modules"),
    field<&AppSettings::debug>("debug"));

}  // namespace

core::Result<BrowserSettings> BrowserSettings::from_json(const Json& v) { return kBrowser.read(v); }
Json BrowserSettings::to_json() const { return kBrowser.write(*this); }
core::Result<WisdomSettings> WisdomSettings::from_json(const Json& v) { return kWisdom.read(v); }
Json WisdomSettings::to_json() const { return kWisdom.write(*this); }
core::Result<MemorySettings> MemorySettings::from_json(const Json& v) { return kMemory.read(v); }
Json MemorySettings::to_json() const { return kMemory.write(*this); }
core::Result<DevelopmentSettings> DevelopmentSettings::from_json(const Json& v) { return kDevelopment.read(v); }
Json DevelopmentSettings::to_json() const { return kDevelopment.write(*this); }
core::Result<ModulesSettings> ModulesSettings::from_json(const Json& v) { return kModules.read(v); }
Json ModulesSettings::to_json() const { return kModules.write(*this); }
core::Result<DebugSettings> DebugSettings::from_json(const Json& v) { return kDebug.read(v); }
Json DebugSettings::to_json() const { return kDebug.write(*this); }
core::Result<AppSettings> AppSettings::from_json(const Json& v) { return kApp.read(v); }
Json AppSettings::to_json() const { return kApp.write(*this); }

// The folder is settled first because file_path() is built from folder_. settings_ already holds
// the defaults from its member initialisers and is replaced as a whole only after a successful
// parse, so a document that fails part of the way leaves no mixture of loaded and default values.
SettingsStore::SettingsStore(std::optional<fs::path> folder) : folder_(folder ? *folder : default_store_folder()) {
  ensure_folder(folder_);
  if (auto doc = read_store_json(file_path())) {
    auto parsed = AppSettings::from_json(*doc);
    if (parsed) {
      settings_ = std::move(*parsed);
    } else {
      // The path is the link to save(), which hands the same path to set_aside_if_damaged.
      note_damaged(file_path());
    }
  }
}

void SettingsStore::save() const {
  // A false result ends the save with the file on disk untouched. The new values then live only in
  // memory.
  const fs::path path = file_path();
  // An unreadable document is kept aside before the first save replaces it.
  if (!set_aside_if_damaged(path)) return;
  // The text is complete before the file is opened, because "wb" cuts the existing file to zero
  // length at once. Serialising after the open would leave an empty file if it threw.
  std::string text = core::json::dump_pretty(settings_.to_json());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// The comparison is exact and case-sensitive: "parallel" is kept, while "Parallel", an empty
// string or an unknown word is stored as "linear". The return value is the mode actually stored,
// which may differ from the argument.
std::string SettingsStore::set_dev_mode(std::string_view mode) {
  settings_.development.mode = mode == "parallel" ? "parallel" : "linear";
  save();
  return settings_.development.mode;
}

// Works like set_dev_mode, with "anonymous" as the one word that is kept and "persist" for the
// rest.
std::string SettingsStore::set_browser_mode(std::string_view mode) {
  settings_.browser.mode = mode == "anonymous" ? "anonymous" : "persist";
  save();
  return settings_.browser.mode;
}

// Model and provider are changed together and written by a single save, so the file does not get a
// new model paired with the old provider. Neither id is checked here, and two empty views restore
// the defaults. The views are copied into strings, so they need not outlive the call.
WisdomSettings SettingsStore::set_review_model(std::string_view model_id, std::string_view provider_id) {
  settings_.wisdom.review_model_id = std::string(model_id);
  settings_.wisdom.review_provider_id = std::string(provider_id);
  save();
  return settings_.wisdom;
}

}  // namespace stores::settings
