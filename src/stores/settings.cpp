#include "stores/settings.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "stores/default_folder.hpp"
#include "stores/json_files.hpp"

namespace stores::settings {

namespace fs = std::filesystem;
using core::json::RecordReader;

std::string default_browser_mode() { return "persist"; }
std::string default_dev_mode() { return "linear"; }

namespace {

// A 32-bit float field: any JSON number is taken.
std::function<core::Status(const Json&)> read_f32(float& out) {
  return [&out](const Json& v) -> core::Status {
    double d = 0;
    TV_CHECK(core::json::read_value(v, d));
    out = static_cast<float>(d);
    return {};
  };
}

// The shortest decimal that reads back as the same 32-bit value (0.6f is written 0.6).
Json f32_json(float f) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f);
  std::string text(buf, res.ptr);
  return Json(std::strtod(text.c_str(), nullptr));
}

}  // namespace

core::Result<BrowserSettings> BrowserSettings::from_json(const Json& v) {
  BrowserSettings s;
  TV_CHECK(RecordReader("BrowserSettings").field("mode", s.mode).read(v));
  return s;
}

Json BrowserSettings::to_json() const {
  Json j = Json::object();
  j["mode"] = mode;
  return j;
}

core::Result<WisdomSettings> WisdomSettings::from_json(const Json& v) {
  WisdomSettings s;
  RecordReader r("WisdomSettings");
  r.field("enabled", s.enabled)
      .field("auto_apply", s.auto_apply)
      .field("min_repetitions", s.min_repetitions)
      .field("retro_enabled", s.retro_enabled)
      .field("retro_min_turns", s.retro_min_turns)
      .field("retro_cooldown_secs", s.retro_cooldown_secs)
      .field("workspace_rules_enabled", s.workspace_rules_enabled)
      .field("review_model_id", s.review_model_id)
      .field("review_provider_id", s.review_provider_id);
  TV_CHECK(r.read(v));
  return s;
}

Json WisdomSettings::to_json() const {
  Json j = Json::object();
  j["enabled"] = enabled;
  j["auto_apply"] = auto_apply;
  j["min_repetitions"] = min_repetitions;
  j["retro_enabled"] = retro_enabled;
  j["retro_min_turns"] = retro_min_turns;
  j["retro_cooldown_secs"] = retro_cooldown_secs;
  j["workspace_rules_enabled"] = workspace_rules_enabled;
  j["review_model_id"] = review_model_id;
  j["review_provider_id"] = review_provider_id;
  return j;
}

core::Result<MemorySettings> MemorySettings::from_json(const Json& v) {
  MemorySettings s;
  RecordReader r("MemorySettings");
  r.field("auto_extract_enabled", s.auto_extract_enabled)
      .field("extract_every_n_turns", s.extract_every_n_turns)
      .field("extract_idle_secs", s.extract_idle_secs)
      .field("extract_min_turn_chars", s.extract_min_turn_chars)
      .field("extract_max_memories", s.extract_max_memories)
      .custom("initial_salience", read_f32(s.initial_salience))
      .field("merge_enabled", s.merge_enabled)
      .field("recall_inject_enabled", s.recall_inject_enabled)
      .field("recall_top_k", s.recall_top_k)
      .field("recall_max_chars", s.recall_max_chars)
      .custom("recall_min_score", read_f32(s.recall_min_score))
      .field("persona_enabled", s.persona_enabled)
      .field("persona_trigger_every_n", s.persona_trigger_every_n)
      .field("persona_max_chars", s.persona_max_chars)
      .field("retention_days", s.retention_days)
      .field("retention_min_keep_l1", s.retention_min_keep_l1)
      .field("consolidate_enabled", s.consolidate_enabled);
  TV_CHECK(r.read(v));
  return s;
}

Json MemorySettings::to_json() const {
  Json j = Json::object();
  j["auto_extract_enabled"] = auto_extract_enabled;
  j["extract_every_n_turns"] = extract_every_n_turns;
  j["extract_idle_secs"] = extract_idle_secs;
  j["extract_min_turn_chars"] = extract_min_turn_chars;
  j["extract_max_memories"] = extract_max_memories;
  j["initial_salience"] = f32_json(initial_salience);
  j["merge_enabled"] = merge_enabled;
  j["recall_inject_enabled"] = recall_inject_enabled;
  j["recall_top_k"] = recall_top_k;
  j["recall_max_chars"] = recall_max_chars;
  j["recall_min_score"] = f32_json(recall_min_score);
  j["persona_enabled"] = persona_enabled;
  j["persona_trigger_every_n"] = persona_trigger_every_n;
  j["persona_max_chars"] = persona_max_chars;
  j["retention_days"] = retention_days;
  j["retention_min_keep_l1"] = retention_min_keep_l1;
  j["consolidate_enabled"] = consolidate_enabled;
  return j;
}

core::Result<DevelopmentSettings> DevelopmentSettings::from_json(const Json& v) {
  DevelopmentSettings s;
  TV_CHECK(RecordReader("DevelopmentSettings").field("mode", s.mode).read(v));
  return s;
}

Json DevelopmentSettings::to_json() const {
  Json j = Json::object();
  j["mode"] = mode;
  return j;
}

core::Result<ModulesSettings> ModulesSettings::from_json(const Json& v) {
  ModulesSettings s;
  RecordReader r("ModulesSettings");
  r.field("groups_enabled", s.groups_enabled)
      .field("workflows_enabled", s.workflows_enabled)
      .field("experimental_enabled", s.experimental_enabled)
      .field("companies_enabled", s.companies_enabled);
  TV_CHECK(r.read(v));
  return s;
}

Json ModulesSettings::to_json() const {
  Json j = Json::object();
  j["groups_enabled"] = groups_enabled;
  j["workflows_enabled"] = workflows_enabled;
  j["experimental_enabled"] = experimental_enabled;
  j["companies_enabled"] = companies_enabled;
  return j;
}

core::Result<DebugSettings> DebugSettings::from_json(const Json& v) {
  DebugSettings s;
  TV_CHECK(RecordReader("DebugSettings").field("browser_headless", s.browser_headless).read(v));
  return s;
}

Json DebugSettings::to_json() const {
  Json j = Json::object();
  j["browser_headless"] = browser_headless ? Json(*browser_headless) : Json(nullptr);
  return j;
}

core::Result<AppSettings> AppSettings::from_json(const Json& v) {
  AppSettings s;
  RecordReader r("AppSettings");
  r.field("browser", s.browser)
      .field("wisdom", s.wisdom)
      .field("memory", s.memory)
      .field("development", s.development)
      .field("modules", s.modules)
      .field("debug", s.debug);
  TV_CHECK(r.read(v));
  return s;
}

Json AppSettings::to_json() const {
  Json j = Json::object();
  j["browser"] = browser.to_json();
  j["wisdom"] = wisdom.to_json();
  j["memory"] = memory.to_json();
  j["development"] = development.to_json();
  j["modules"] = modules.to_json();
  j["debug"] = debug.to_json();
  return j;
}

SettingsStore::SettingsStore(std::optional<fs::path> folder) : folder_(folder ? *folder : default_store_folder()) {
  ensure_folder(folder_);
  if (auto doc = read_store_json(file_path())) {
    auto parsed = AppSettings::from_json(*doc);
    if (parsed) {
      settings_ = std::move(*parsed);
    } else {
      note_damaged(file_path());
    }
  }
}

void SettingsStore::save() const {
  const fs::path path = file_path();
  // An unreadable document is kept aside before the first save replaces it.
  if (!set_aside_if_damaged(path)) return;
  std::string text = core::json::dump_pretty(settings_.to_json());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

std::string SettingsStore::set_dev_mode(std::string_view mode) {
  settings_.development.mode = mode == "parallel" ? "parallel" : "linear";
  save();
  return settings_.development.mode;
}

std::string SettingsStore::set_browser_mode(std::string_view mode) {
  settings_.browser.mode = mode == "anonymous" ? "anonymous" : "persist";
  save();
  return settings_.browser.mode;
}

WisdomSettings SettingsStore::set_review_model(std::string_view model_id, std::string_view provider_id) {
  settings_.wisdom.review_model_id = std::string(model_id);
  settings_.wisdom.review_provider_id = std::string(provider_id);
  save();
  return settings_.wisdom;
}

}  // namespace stores::settings
