#include "skills/setup.hpp"

#include <mutex>

#include "skills/manager.hpp"

namespace skills::setup {

namespace {
std::mutex& runner_mu() {
  static std::mutex mu;
  return mu;
}
Runner& runner() {
  static Runner r;
  return r;
}
Runner& agent() {
  static Runner a;
  return a;
}
}  // namespace

void set_agent(Runner a) {
  std::lock_guard g(runner_mu());
  agent() = std::move(a);
}

void set_runner(Runner r) {
  std::lock_guard g(runner_mu());
  runner() = std::move(r);
}

void run_setup(std::shared_ptr<app_state::AppState> app, std::shared_ptr<SkillManager> manager,
               const std::string& name, const llm::LlmConfig& config) {
  Runner r;
  {
    std::lock_guard g(runner_mu());
    r = runner() ? runner() : agent();
  }
  if (r) {
    r(std::move(app), manager, name, config);
    return;
  }
  // A process without the setup agent (a tool that only reads skills) ends the setup at once
  // as a failed one, and the skill says why.
  manager->set_status(name, "error", std::string(kSetupUnavailable));
}

}  // namespace skills::setup
