// Turning a chat into skill work: the make-skill request that hands the skill-writing prompt
// to a chat's agent, and the two steps of improving an installed skill (a model's proposal,
// then applying the texts the user accepted).
#pragma once

#include <optional>
#include <string>

#include "api/http/http.hpp"
#include "api/state.hpp"
#include "core/result.hpp"
#include "llm/types.hpp"

namespace api {

struct MakeSkillRequest {
  std::string source_session_id;
  std::string target;
  std::string name;
  std::string instructions;
  bool generalize = true;
  std::optional<std::string> model_id;
  std::optional<std::string> provider;
  std::optional<std::string> provider_id;
  std::optional<std::string> api_key;
  std::optional<std::string> api_base;
  static core::Result<MakeSkillRequest> from_json(const Json& v);
};

struct ProposeSkillUpdateRequest {
  std::string focus;
  std::optional<std::string> model_id;
  std::optional<std::string> provider;
  std::optional<std::string> provider_id;
  std::optional<std::string> api_key;
  std::optional<std::string> api_base;
  static core::Result<ProposeSkillUpdateRequest> from_json(const Json& v);
};

struct ApplySkillUpdateRequest {
  std::string skl_md;
  std::optional<std::string> setup_md;
  static core::Result<ApplySkillUpdateRequest> from_json(const Json& v);
};

// The model configuration of a request that may name a stored provider: that provider's
// name replaces `provider`, and its key and address fill in what the request left out.
llm::LlmConfig resolve_request_llm(app_state::AppState& app, const std::optional<std::string>& model_id,
                                   std::optional<std::string> provider, const std::optional<std::string>& provider_id,
                                   std::optional<std::string> api_key, std::optional<std::string> api_base);

namespace skills {

Response make_skill(const ApiState& st, Request& req);
Response propose_skill_update(const ApiState& st, Request& req);
Response apply_skill_update(const ApiState& st, Request& req);

}  // namespace skills
}  // namespace api

namespace skills::update {

// Asks the model for an improved SKILL.md (and setup.md) of a skill of the chat's company;
// the proposal object, or the reason there is none. Writes nothing.
core::Result<core::json::Json> propose(const api::ApiState& st, const std::string& skill, const std::string& session_id,
                                       const std::string& focus, const llm::LlmConfig& config);
// Checks and writes the new texts of a skill of `company`, reloads, marks it installed and
// announces "skill.updated"; the answer object, or why nothing was applied.
core::Result<core::json::Json> apply(const api::ApiState& st, const std::string& company, const std::string& skill,
                                     const std::string& skl_md, const std::optional<std::string>& setup_md);

}  // namespace skills::update
