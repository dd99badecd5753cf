// How the room board reads a time text: RFC 3339 with an offset, else a local date (midnight)
// or a local date and time (%Y-%m-%dT%H:%M:%S, then %Y-%m-%dT%H:%M) on the machine's time
// zone; surrounding blanks are ignored. A local time that the clock skips (daylight-saving
// gap) or shows twice (fold) reads as nothing. Both the room tools and the room store read
// board times through here.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace core::board_time {

std::optional<std::chrono::system_clock::time_point> parse_when(std::string_view text);
// An RFC 3339 date-time with an offset (seconds required, a fraction allowed), read strictly.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

}  // namespace core::board_time
