/*
 * Runs a tool body on the blocking pool while watching the interrupt flag, and turns stop, failure
 * or text into one result.
 */
#include "agent/host/drive.hpp"

#include "core/blocking_pool.hpp"

namespace agent::host {

core::Result<std::string> drive(const std::shared_ptr<std::atomic<bool>>& interrupt,
                                std::function<std::string()> body) {
  auto stopped = [&interrupt] { return interrupt && interrupt->load(); };
  auto r = core::blocking::run_until(std::move(body), stopped);
  // Tested first, so a stop outranks the body's text or failure.
  if (stopped()) return core::Error("Agent interrupted.");
  if (!r) return core::Error("tool task failed: " + r.error().message);
  return r;
}

}  // namespace agent::host
