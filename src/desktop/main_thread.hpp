// Running work on the desktop event loop's thread, which owns every GTK object. Used by
// the app-tab registry's window handles, which other threads call.
#pragma once

#include <chrono>
#include <functional>

namespace desktop {

// Marks the calling thread as the event-loop thread (called once by the desktop start).
void mark_main_thread();
bool on_main_thread();

// Queues `fn` on the event loop and returns at once.
void post_to_main(std::function<void()> fn);

// Runs `fn` on the event loop and waits for it (directly when already there). False when
// it did not run within `timeout` (the loop has ended or is blocked).
bool run_on_main(const std::function<void()>& fn, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace desktop
