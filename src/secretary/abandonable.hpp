// Steps that may hang on a browser, run so that their caller can stop waiting for them: the
// login flows' time-limited browser steps. A step runs on a detached thread that holds what it
// captures, and a result that comes after the caller gave up is dropped. These threads are not
// core::background's on purpose: the program's end must not wait on a browser that hangs.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <stop_token>
#include <thread>
#include <type_traits>

#include "core/clock.hpp"

namespace secretary {

// Starts fn() on a detached thread of its own; the future holds its result.
template <class F>
std::future<std::invoke_result_t<F&>> start_abandonable(F fn) {
  auto promise = std::make_shared<std::promise<std::invoke_result_t<F&>>>();
  auto future = promise->get_future();
  std::thread([promise, fn = std::move(fn)]() mutable { promise->set_value(fn()); }).detach();
  return future;
}

// Waits for `future` until `limit` has passed on `clock` or `stop` is requested, looking every
// 20 ms so that a test's manual clock can let the limit pass at once; true when it is ready.
template <class T>
bool wait_on_clock(std::future<T>& future, const core::Clock& clock, const std::stop_token& stop,
                   std::chrono::milliseconds limit) {
  const auto deadline = clock.now() + limit;
  while (future.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
    if (clock.now() >= deadline || stop.stop_requested()) return false;
  return true;
}

}  // namespace secretary
