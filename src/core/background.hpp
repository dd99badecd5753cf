// Threads for work that outlives the call that starts it (a turn, a side model call, a
// stream reader, an announcement). Each one is owned here rather than detached: a finished
// thread is joined by the next spawn or join, and the program joins what is left before it
// ends, so nothing still runs while static objects are destroyed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>

namespace core::background {

// Runs body on a thread of its own. An exception escaping body is reported on standard
// error and ends only that thread.
void spawn(std::function<void()> body);

// Waits up to `limit` for every thread started by spawn to end and joins them; true when
// none is left running.
bool join_all(std::chrono::milliseconds limit);

// Requested when the program ends: a task that would otherwise run until then (a server)
// ends on it.
std::stop_token stop_token();

// Threads started by spawn that have not ended yet.
size_t running();

// Requests stop_token, then joins the threads started by spawn and the blocking pool's
// (waiting up to `limit` in all); true when none is left running.
bool stop_and_join(std::chrono::milliseconds limit);

// The end of the program: requests stop_token, joins what is left (waiting up to `limit`), flushes the C
// streams and returns `status` for a normal exit. When a thread is still running after the
// wait, the process ends at once with `status` instead of destroying static objects under it.
int finish_process(int status, std::chrono::milliseconds limit);

}  // namespace core::background
