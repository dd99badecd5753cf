// A side model call (the controller review, the memory summary) bounded by a time limit on
// the run's clock. The call runs on its own thread; when the limit passes first, its cancel
// flag is set (a streamed call then stops reading) and its late result is dropped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/background.hpp"
#include "core/clock.hpp"
#include "llm/types.hpp"

namespace agent::runner {

template <class T>
std::optional<T> run_bounded(core::Clock& clock, core::Clock::duration limit,
                             std::function<std::optional<T>(const llm::InterruptFlag& cancel)> fn) {
  struct Shared {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
    std::optional<T> value;
    llm::InterruptFlag cancel = std::make_shared<std::atomic<bool>>(false);
  };
  auto shared = std::make_shared<Shared>();
  const auto deadline = clock.now() + limit;
  core::background::spawn([shared, fn = std::move(fn)] {
    std::optional<T> v;
    try {
      v = fn(shared->cancel);
    } catch (...) {
      v.reset();
    }
    {
      std::lock_guard g(shared->mu);
      shared->value = std::move(v);
      shared->done = true;
    }
    shared->cv.notify_all();
  });
  std::unique_lock lock(shared->mu);
  if (!clock.wait_until(shared->cv, lock, {}, deadline, [&] { return shared->done; })) {
    shared->cancel->store(true);
    return std::nullopt;
  }
  return std::move(shared->value);
}

// The text itself when it has at most n characters, else its first n characters and "…".
std::string truncate_chars(std::string_view text, size_t n);

}  // namespace agent::runner
