/*
 * Holds the process-wide sink in a shared pointer behind a mutex, so a message in progress keeps
 * its sink alive even if another thread replaces it.
 */
#include "core/log.hpp"

#include <memory>
#include <mutex>

namespace core::log {
namespace {
std::mutex g_mu;
std::shared_ptr<const Sink> g_sink;
}  // namespace

Sink set_sink(Sink sink) {
  std::lock_guard lock(g_mu);
  Sink previous = g_sink ? *g_sink : Sink{};
  g_sink = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  return previous;
}

void write(Level level, std::string_view target, std::string_view text) {
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(g_mu);
    sink = g_sink;
  }
  // Called after unlocking, so a sink that logs or replaces the sink does not deadlock.
  if (sink) (*sink)(level, target, text);
}

}  // namespace core::log
