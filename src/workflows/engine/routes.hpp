// The two routing decisions of a run: a "route.condition" node matches a run variable
// against its pattern, a "route.time" node compares the local weekday and time of day with
// its day list and window. Each answers "in" or "out" and never fails.
#pragma once

#include <chrono>
#include <string>

#include "core/clock.hpp"
#include "workflows/document.hpp"
#include "workflows/engine/context_bag.hpp"

namespace workflows::engine {

// "in" when the node's `pattern` (an RE2 expression; one that does not compile gives "out")
// matches anywhere in the text variable named by its `field`; a variable that is missing or
// not a string counts as the empty text.
std::string condition_route(const Node& node, const ContextBag& bag);

// "in" unless the node's `days` list names none of today's weekday (by its first three
// letters, any case; an empty list names none) or the time of day ("%H:%M") sorts before
// the start or after the end of its `window` ("09:00-17:00", compared as text). Local time
// is that of the program's local zone (`TZ` first), at the wall-clock time of `clock`.
std::string time_route(const Node& node, const core::Clock& clock);

// The wall-clock time `clock` stands at: the system time moved by as much as `clock` is
// ahead of the steady clock, so the system clock gives the time now and a manual clock the
// time it was set to.
std::chrono::system_clock::time_point wall_now(const core::Clock& clock);

}  // namespace workflows::engine
