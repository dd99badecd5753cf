// The process's pool for blocking work (files, processes, repositories, stores): a task runs
// on a pooled thread while its caller waits for the outcome. Threads are made when every
// existing one is busy and leave after a while without work, so a long task (a clone, a
// build) never holds up another one. A task owns what it needs; it runs to its end even when
// nobody is waiting for it any more.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/result.hpp"

namespace core::blocking {

// Runs `task` on the shared pool and waits for it. A task that throws ends without a value:
// the error then describes the failure ("panicked: <what>").
Result<std::string> run(std::function<std::string()> task);

// The same, but the wait also ends when `stop` answers true (asked every `poll`): the answer
// is then the error "stopped", and the task runs on to its end on its pooled thread.
Result<std::string> run_until(std::function<std::string()> task, const std::function<bool()>& stop,
                              std::chrono::milliseconds poll = std::chrono::milliseconds(20));

// Starts `task` on the shared pool and returns at once; nobody waits for it. A task that
// throws is ended quietly. Owners that must see such work finish track it themselves.
void spawn(std::function<void()> task);

// The end of the program: idle threads leave at once, busy ones after their task; waits up
// to `limit` and joins them. True when none is left. Work submitted afterwards still runs,
// each thread leaving as soon as the queue is empty.
bool shut_down(std::chrono::milliseconds limit);

}  // namespace core::blocking
