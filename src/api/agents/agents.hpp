// The agent endpoints: the list of selectable agents, saving and deleting the user's own
// persona files, and opening their folder in the desktop's file manager.
#pragma once

#include <string>
#include <string_view>

#include "api/http/http.hpp"
#include "api/state.hpp"

namespace api::agents {

// The file-name form of a requested name: zero-width characters removed, runs of white
// space turned into single "-", nothing else changed.
std::string agent_slug_normalize(std::string_view name);
// Whether a slug may name a persona file: 1 to 64 characters, not a built-in word, letters,
// digits, "-" and "_" only, with at least one letter or digit.
bool agent_slug_valid(std::string_view slug);
// The text of a persona file.
std::string persona_file_text(std::string_view slug, std::string_view title, std::string_view description,
                              std::string_view mode, std::string_view body);

Response list_agents(const ApiState& st, Request& req);
Response save_agent(const ApiState& st, Request& req);
Response delete_agent(const ApiState& st, Request& req);
Response open_agents_folder(const ApiState& st, Request& req);

}  // namespace api::agents
