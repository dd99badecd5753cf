// The agent's `skill` tool: status, load, call, embed, output and publish over the skills
// of the run's company, and the small helpers it uses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/json.hpp"
#include "skills/types.hpp"

namespace app_state { struct AppState; }

namespace skills {

struct SkillRunContext {
  std::string session_id;
  std::string message_id;
  std::string agent;  // the run's agent; the tool does not read it
  std::string company_id;
  std::shared_ptr<app_state::AppState> app;
};

// Bounds of what the tool reads: a call's answer body and an output file.
inline constexpr size_t kCallBodyLimit = 8u << 20;
inline constexpr uintmax_t kOutputFileLimit = 20u << 20;

// Runs "skill_<operation>"; answers the text for the model and, for load, embed and
// output, the message part it announced on the session's stream.
std::pair<std::string, std::optional<core::json::Json>> run_skill_tool(const std::string& tool_name,
                                                                       const core::json::Json& args,
                                                                       const SkillRunContext& ctx);

}  // namespace skills

namespace skills::util {

// The saved configuration as a block for the loaded instructions; none without values.
std::optional<std::string> skill_config_block(const types::Skill& skill);
// The MIME type of the path's extension (compared exactly).
std::string mime_from_ext(const std::filesystem::path& path);
// Whether the skill is switched off in the workspace of the context's session.
bool skill_disabled_for(const SkillRunContext& ctx, const std::string& name);
// The workspace of the context's session; empty when the session is not known.
std::string workspace_id_for_session(const SkillRunContext& ctx);

}  // namespace skills::util
