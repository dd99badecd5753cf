// Input adapter authoring: the model writes adapters/self.js (the account's own identity),
// adapters/inbox.js (the rows of the watched list) and adapters/observe.js (the page watcher)
// at once; each is registered in adapter.json, the document validated, and every registered
// input adapter run live in the app's headless browser, dropping the ones that fail.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "app_state/app_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "secretary/drive/model.hpp"
#include "secretary/pipeline/skill_files.hpp"
#include "secretary/webapp.hpp"

namespace secretary::pipeline {

inline constexpr size_t kMinBodyBytes = 41;
inline constexpr size_t kInputRecipeChars = 2'500;

struct InputAdapterPlan {
  std::string self_js;
  std::string inbox_js;
  std::string observe_js;
  std::string inbox_route;
  core::json::Json outgoing_markers;  // null when absent
  static core::Result<InputAdapterPlan> from_json(const core::json::Json& v);
  core::json::Json to_json() const;
  bool operator==(const InputAdapterPlan&) const = default;
};

core::Result<InputAdapterPlan> parse_input_adapter_plan(std::string_view reply);

// adapter.json back to `before` (see restore_adapter_text) and the scripts this pass wrote
// ("adapters/self.js" and the like, relative to the folder) deleted.
void rollback_input_adapters(const std::filesystem::path& dir, const std::filesystem::path& adapter_path,
                             const AdapterText& before, const std::set<std::string>& written,
                             const core::json::Json* fallback = nullptr);

std::string input_adapter_system_prompt();
std::string input_adapter_user_prompt(const webapp::WebApp& app, const std::string& current_doc);

// The whole pass; reports only on standard error.
void author_input_adapters(app_state::AppState& state, const webapp::WebApp& app, const drive::Waits& waits = {});

}  // namespace secretary::pipeline
