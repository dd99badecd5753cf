// The room tools' texts: the board and calendar lines, the participants list and the time
// reading that marks overdue tasks. The operations themselves are `Tools::group_notes`,
// `group_tasks`, `group_events` and `office` (group_tools.cpp).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/board_time.hpp"
#include "tools/group_store.hpp"

namespace tools {

// Board times (core/board_time.hpp): RFC 3339, else a local date or date and time; a local
// time in a daylight-saving gap or fold reads as nothing.
using core::board_time::parse_rfc3339;
using core::board_time::parse_when;

// "[id] title — details → assignee (due …| ⚠️OVERDUE …) 🔴urgent [status]"; overdue is judged
// against `now` for open tasks only.
std::string task_line(const OfficeTask& task, std::chrono::system_clock::time_point now);

// "[id] start → title (notes) — participants @ location", empty parts left out.
std::string event_line(const OfficeEvent& event);

// Splits at commas, trims each piece and drops the empty ones.
std::vector<std::string> split_participants(std::string_view text);

}  // namespace tools
