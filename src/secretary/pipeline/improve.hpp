// Improving one feature of a learnt skill on the user's request: the request check (a request
// for the whole app goes to a re-analysis), the run in its chat session (investigate the live
// app, author the adapter, register it), and the write of the plan into the skill folder
// between a git checkpoint and its restore.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api/state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "secretary/drive/model.hpp"
#include "secretary/pipeline/chat.hpp"
#include "secretary/pipeline/improve_plan.hpp"
#include "secretary/webapp.hpp"

namespace secretary::pipeline::improve {

inline constexpr size_t kInvestigateClicks = 7;
inline constexpr size_t kPromptSnapshotChars = 16'000;
inline constexpr size_t kTextSnapshotChars = 12'000;
inline constexpr size_t kClickChars = 160;
inline constexpr size_t kAdapterChars = 6'000;
inline constexpr uint32_t kImproveTokens = 16'384;

// {"status": "improving", "session_id", "workspace_id"}, a re-analysis answer for an
// app-wide request, or the refusal.
core::Result<core::json::Json> improve(const api::ApiState& st, std::string_view company_id, std::string_view app_id,
                                       std::string_view feature, const std::optional<std::string>& lang);
// The run body (blocking; improve runs it on a background task).
void run_improve(const api::ApiState& st, const std::string& company_id, const std::string& app_id,
                 const std::string& feature, const std::string& lang, const std::optional<session::ChatSession>& chat,
                 const drive::Waits& waits = {});
// The investigation text, or why it stopped.
core::Result<std::string> investigate_feature(app_state::AppState& state, const webapp::WebApp& app,
                                              const std::string& feature, const session::AbortFlag& abort,
                                              const drive::Waits& waits = {});
core::Result<ImprovePlan> author_adapter(app_state::AppState& state, const webapp::WebApp& app,
                                         const std::string& feature, const std::string& investigation,
                                         const drive::Waits& waits = {});
// The prompts, for tests that read what the model got.
std::string investigation_prompt();
std::string authoring_prompt();

// A commit of every pending change (the head when nothing changed); nothing when the folder
// cannot be made or the commit fails.
std::optional<std::string> checkpoint_skill_dir(const std::filesystem::path& dir, const std::string& message);
void restore_skill_dir(const std::filesystem::path& dir, const std::optional<std::string>& checkpoint);
// Registers the plan in "webapp-<id>": the skill name, or why it was refused (the folder back
// at its checkpoint when the written adapter.json does not load or validate).
core::Result<std::string> write_improved_skill(app_state::AppState& state, const webapp::WebApp& app,
                                               const ImprovePlan& plan);
// SKILL.md with the plan's section replaced or appended.
std::string updated_manual(std::string manual, const ImprovePlan& plan);

}  // namespace secretary::pipeline::improve
