/*
 * Guards three separate pieces of state, each with its own mutex: the store, the retrospective's
 * start time and the task list. A task thread reports its own id when it ends, and the next spawn
 * uses that to join it, while stop takes over whatever is left. registration ties the service to
 * agent runs and to shutdown through weak pointers.
 */
#include "wisdom/service.hpp"
#include "wisdom/lesson.hpp"

#include <cstdio>

#include "agent/runner/types.hpp"
#include "app_state/app_state.hpp"
#include "app_state/services.hpp"
#include "wisdom/rules.hpp"

namespace wisdom {

// Loading reads the member data_dir_, which is declared before store_ and so is already set; the
// parameter has been moved from.
WisdomService::WisdomService(std::filesystem::path data_dir, std::shared_ptr<core::Clock> clock)
    : data_dir_(std::move(data_dir)), clock_(std::move(clock)), store_(WisdomStore::load(data_dir_)) {}

// Joins before any member is destroyed, since ending tasks still use finished_ and the mutex.
WisdomService::~WisdomService() { stop(); }

WisdomStore WisdomService::snapshot() {
  std::lock_guard g(store_mu_);
  return store_;
}

bool WisdomService::claim_retro_start(uint64_t cooldown_secs) {
  std::lock_guard g(retro_mu_);
  const auto now = clock_->now();
  if (last_retro_) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *last_retro_).count();
    // Fractions are cut off: with a cool-down of 600, 599.9 seconds is refused. A clock set back
    // before the last start also refuses.
    if (elapsed < 0 || static_cast<uint64_t>(elapsed) < cooldown_secs) return false;
  }
  last_retro_ = now;
  return true;
}

bool WisdomService::spawn(std::function<void(std::stop_token)> job) {
  std::list<std::jthread> done;  // joined when this function returns, outside the lock
  std::lock_guard g(tasks_mu_);
  if (stopped_) return false;
  // Threads that have finished are joined here, so the list does not grow with every task.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto f = std::find(finished_.begin(), finished_.end(), it->get_id());
    if (f != finished_.end()) {
      // Erased so that a later thread given the same id is not taken for finished.
      finished_.erase(f);
      done.splice(done.end(), tasks_, it++);
    } else {
      ++it;
    }
  }
  // Counted before the thread exists, so wait_idle cannot miss a task that is just starting.
  ++running_;
  tasks_.emplace_back([this, job = std::move(job)](std::stop_token token) mutable {
    // An exception leaving a thread function would terminate the process.
    try {
      job(token);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[wisdom] background task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[wisdom] background task failed\n");
    }
    // Releases what the job captured before it counts as finished, and without the lock held.
    job = nullptr;
    std::lock_guard lock(tasks_mu_);
    --running_;
    finished_.push_back(std::this_thread::get_id());
    idle_cv_.notify_all();
  });
  return true;
}

void WisdomService::stop() {
  std::list<std::jthread> threads;
  {
    std::lock_guard g(tasks_mu_);
    stopped_ = true;
    // Joined outside the lock, because each ending task needs tasks_mu_.
    threads.swap(tasks_);
    finished_.clear();
  }
  for (auto& t : threads) t.request_stop();
  threads.clear();  // joins each
}

bool WisdomService::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock g(tasks_mu_);
  return idle_cv_.wait_for(g, limit, [&] { return running_ == 0; });
}

app_state::Service registration(std::shared_ptr<WisdomService> service) {
  auto s = app_state::Service::of(std::string(kServiceName), service);
  std::weak_ptr<WisdomService> weak = service;
  s.contribute = [weak](agent::runner::RunHooks& hooks) {
    auto w = weak.lock();
    if (!w) return;
    // The path is copied, so the rules hook works without the service.
    const std::filesystem::path dir = w->data_dir();
    hooks.wisdom_rules_hint = [dir](const std::string& agent) { return rules_system_hint(dir, agent); };
    hooks.learn_lesson = &learn_lesson;
  };
  s.stop = [weak] {
    if (auto w = weak.lock()) w->stop();
  };
  return s;
}

std::shared_ptr<WisdomService> service_of(const app_state::AppState& app) {
  return app.services.get<WisdomService>(kServiceName);
}

}  // namespace wisdom
