// The skill endpoints: the list and the folder opener, install, uninstall, start and stop,
// the configuration page's values, skill output pushed into a session and widget feedback
// turned into a user message; with the request bodies they read and the ingestion that
// feedback and the make-skill request share.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/http/http.hpp"
#include "api/state.hpp"
#include "core/result.hpp"
#include "llm/types.hpp"

namespace api {

struct InstallSkillRequest {
  std::optional<std::string> model_id;
  std::optional<std::string> provider;
  std::optional<std::string> api_key;
  std::optional<std::string> api_base;
  static core::Result<InstallSkillRequest> from_json(const Json& v);
};

struct SkillConfigSaveRequest {
  Json values;
  static core::Result<SkillConfigSaveRequest> from_json(const Json& v);
};

struct SkillFeedbackRequest {
  std::optional<std::string> part_id;
  std::optional<std::string> feedback_type;
  std::string text;
  Json payload;
  static core::Result<SkillFeedbackRequest> from_json(const Json& v);
};

struct SkillPushRequest {
  std::optional<std::string> part_id;
  std::string kind;  // also read from "type"
  std::optional<std::string> url;
  std::optional<std::string> data_url;
  std::optional<std::string> text;
  std::optional<std::string> embed;
  std::optional<uint64_t> height;
  std::optional<std::string> caption;
  std::optional<std::string> title;
  static core::Result<SkillPushRequest> from_json(const Json& v);
};

// A submitted configuration value brought to the type its field declaration names.
Json coerce_config_value(const Json& field, const Json& value);

namespace skills {

// Stores `text` with `parts` as a user message of the session in `mode`, then queues it
// behind the running turn or starts a turn for it; (message id, queued), or
// "Session '{}' not found".
core::Result<std::pair<std::string, bool>> ingest_skill_message(const ApiState& st, const std::string& session_id,
                                                                const std::string& text, std::vector<Json> parts,
                                                                const llm::LlmConfig& config, const std::string& mode);

Response list_skills(const ApiState& st, Request& req);
Response open_skills_folder(const ApiState& st, Request& req);
Response install_skill(const ApiState& st, Request& req);
Response uninstall_skill(const ApiState& st, Request& req);
Response start_skill(const ApiState& st, Request& req);
Response stop_skill(const ApiState& st, Request& req);
Response skill_config_get(const ApiState& st, Request& req);
Response skill_config_save(const ApiState& st, Request& req);
Response skill_feedback(const ApiState& st, Request& req);
Response skill_push(const ApiState& st, Request& req);

}  // namespace skills
}  // namespace api
