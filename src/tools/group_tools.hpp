// The room tools' texts: the board and calendar lines, the participants list and the time
// reading that marks overdue tasks. The operations themselves are `Tools::group_notes`,
// `group_tasks`, `group_events` and `office` (group_tools.cpp).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/group_store.hpp"

namespace tools {

// A time text as the room board reads it: RFC 3339, else a local date (midnight), else a
// local date and time (%Y-%m-%dT%H:%M:%S, then %Y-%m-%dT%H:%M); surrounding blanks ignored.
// A local time that the clock skips (daylight-saving gap) or shows twice (fold) reads as nothing.
std::optional<std::chrono::system_clock::time_point> parse_when(std::string_view text);

// An RFC 3339 date-time with an offset (seconds required, a fraction allowed), read strictly.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

// "[id] title — details → assignee (due …| ⚠️OVERDUE …) 🔴urgent [status]"; overdue is judged
// against `now` for open tasks only.
std::string task_line(const OfficeTask& task, std::chrono::system_clock::time_point now);

// "[id] start → title (notes) — participants @ location", empty parts left out.
std::string event_line(const OfficeEvent& event);

// Splits at commas, trims each piece and drops the empty ones.
std::vector<std::string> split_participants(std::string_view text);

}  // namespace tools
