// The office board's time rules and JSON views: how a board time reads, the local date of a
// time, and the views of a task and an event that the rooms' API lists.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "groups/types.hpp"
#include "tools/group_tools.hpp"

namespace groups::office {

using tools::parse_when;

inline constexpr std::string_view default_status = "open";
inline constexpr std::string_view default_priority = "normal";

// "%Y-%m-%d" of the time in local time, or the text's first ten characters when it does not read.
std::string local_date_of(std::string_view text);
// The same for an instant.
std::string local_date(std::chrono::system_clock::time_point t);

// The views add the room's title (`group`), and for a task whether it is overdue now.
core::json::Json task_json(const types::GroupStore& store, const tools::OfficeTask& task);
core::json::Json event_json(const types::GroupStore& store, const tools::OfficeEvent& event);

}  // namespace groups::office
