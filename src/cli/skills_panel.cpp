/*
 * Renders the skill list as panel text for a terminal. skills_panel_text calls the API handler
 * directly with a hand-built GET request, turns a failure into a sentence, and passes a good body
 * to skills_panel_from_json, which checks the shape itself because it can also be called alone.
 * Both return displayable text in each case, so a caller needs no error path.
 */
#include "cli/skills_panel.hpp"

#include "api/skills/skills.hpp"

namespace cli {

using core::json::Json;

namespace {
// A missing key and a value of another type both read as empty, so an incomplete entry still gets
// a row.
std::string member(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}
}  // namespace

std::string skills_panel_from_json(const Json& answer) {
  if (!answer.is_object() || !answer.contains("skills") || !answer["skills"].is_array())
    return "The skill list could not be read.";
  const Json& skills = answer["skills"];
  if (skills.empty()) return "No skills installed yet — add a skill under ~/.tolvane/ai/skills.";
  std::string rows;
  for (const auto& s : skills) {
    if (!s.is_object()) continue;
    // The line break goes before each row except the first, so the list does not end in a blank
    // line.
    if (!rows.empty()) rows += '\n';
    rows += "  " + member(s, "name") + "  " + member(s, "description") + "  [" + member(s, "status") + "]";
    if (auto err = member(s, "error"); !err.empty()) rows += "  " + err;
  }
  std::string out = "Skills (" + std::to_string(skills.size()) + "):\n" + rows;
  if (auto folder = member(answer, "folder"); !folder.empty()) out += "\nFolder: " + folder;
  return out;
}

std::string skills_panel_text(const api::ApiState& api) {
  if (!api.app) return "Skills are not available: no application state in this screen.";
  api::Request req;
  req.method = "GET";
  req.path = "/api/skills";
  req.target = "/api/skills";
  api::Response res = api::skills::list_skills(api, req);
  auto body = core::json::parse(res.body);
  // The body's own "error" text wins over the status number. Status 500 with {"error":"busy"} ends
  // in "busy"; with an unreadable body it ends in "status 500".
  if (res.status != 200 || !body.ok()) {
    auto detail = body.ok() && body->is_object() ? member(*body, "error") : std::string();
    return "Skills are not available: " + (detail.empty() ? "status " + std::to_string(res.status) : detail);
  }
  return skills_panel_from_json(*body);
}

}  // namespace cli
