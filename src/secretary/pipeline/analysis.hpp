// The first learning step: the application explored by the model in up to six clicks over
// numbered page snapshots, then its contract written (kind, summary, the inputs to watch and
// the actions to carry out), with the readers of the model's replies and the social test.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_state/app_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "secretary/cdp_backend.hpp"
#include "secretary/drive/model.hpp"
#include "secretary/pipeline/session.hpp"
#include "secretary/webapp.hpp"

namespace secretary::pipeline {

using core::json::Json;
using AbortFlag = std::shared_ptr<std::atomic<bool>>;

struct ExploreResponse {
  bool done = false;
  std::string explore;
  Json analysis;  // null: none
  static core::Result<ExploreResponse> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const ExploreResponse&) const = default;
};

struct AnalysisArg {
  std::string name;
  std::string description;
  bool required = false;
  static core::Result<AnalysisArg> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const AnalysisArg&) const = default;
};
struct AnalysisInput {
  std::string id;
  std::string title;
  std::string description;
  static core::Result<AnalysisInput> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const AnalysisInput&) const = default;
};
struct AnalysisAction {
  std::string name;
  std::string title;
  std::string description;
  std::string goal;
  std::vector<AnalysisArg> args;
  static core::Result<AnalysisAction> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const AnalysisAction&) const = default;
};
struct AnalysisResult {
  std::string kind;
  std::string summary;
  std::vector<AnalysisInput> inputs;
  std::vector<AnalysisAction> actions;
  static core::Result<AnalysisResult> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const AnalysisResult&) const = default;
};

inline constexpr size_t kExploreCycles = 6;
inline constexpr size_t kMaxActions = 8;
inline constexpr size_t kSnapshotChars = 20'000;
inline constexpr size_t kClickResultChars = 200;
inline constexpr uint32_t kReplyTokens = 16'384;

// The reply read strictly, else its repaired form; the strict read's error otherwise.
core::Result<ExploreResponse> parse_explore(std::string_view reply);
// The analysis value read and normalised: blank kind "other", at most eight accepted actions
// with snake_case names (first of a name wins), goals filled in, inputs deduplicated by id.
core::Result<AnalysisResult> parse_analysis(Json value);
// The action name as analysis keeps it: ASCII letters lower-cased and digits kept, any other
// run of characters one "_", no "_" at either end; empty for a name without Latin letters.
std::string normalize_action_name(std::string_view name);
// "Page title: {}\nVisible sections/nav: {}", or "" when the page script fails.
std::string page_context(cdp::CdpBackend& browser);
// usage "work": no; "social": yes; else kind "social" or "messenger".
bool is_social(const webapp::WebApp& app);

// The whole analysis run in the app's headless browser; "cancelled by user" when the abort
// flag is seen at the start of a cycle or before the final request.
core::Result<AnalysisResult> analyze(app_state::AppState& state, const webapp::WebApp& app,
                                     const std::optional<session::LiveMessage>& live, const AbortFlag& abort,
                                     const drive::Waits& waits = {});

// The prompts, for the tests that read what the model got.
std::string analysis_system_prompt();
std::string cycle_prompt(const webapp::WebApp& app, const std::string& context, const std::string& notes,
                         const std::string& snapshot);
std::string final_prompt(const webapp::WebApp& app, const std::string& notes, const std::string& snapshot);

}  // namespace secretary::pipeline
