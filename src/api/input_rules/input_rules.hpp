// The input entries of the interface (every place messages come from) and one entry's
// decision trail: the channel's recent routing decisions narrowed to what belongs to the entry.
#pragma once

#include <optional>
#include <string>

#include "api/http/http.hpp"
#include "api/state.hpp"
#include "input_rules/entries.hpp"
#include "input_rules/trail.hpp"

namespace api::input_rules {

// Whether a trail entry shows under an entry: the manager's own conversation (`manager_chat`),
// the whole channel (no refinement), one chat or one group.
bool trail_event_visible(bool manager_chat, const std::optional<::input_rules::EntryRefinement>& refinement,
                         const std::string& manager_uid, const ::input_rules::TrailEntry& entry);

Response list_input_entries(const ApiState& st, Request& req);
Response input_entry_trail(const ApiState& st, Request& req);

}  // namespace api::input_rules
