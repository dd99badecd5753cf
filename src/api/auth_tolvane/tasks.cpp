// The maker-account tasks: each runs on a thread of its own, grouped by application state.
// The first task of a state registers a "maker-account-tasks" service there whose stop
// requests every running task to end (their requests are cancelled) and joins them; no task
// starts for that state afterwards. Finished threads are joined when the next task starts.
#include <condition_variable>
#include <cstdio>
#include <list>
#include <map>
#include <thread>

#include "api/auth_tolvane/auth_tolvane.hpp"

namespace api::auth_tolvane {

namespace {

constexpr std::string_view kTaskService = "maker-account-tasks";

class TaskOwner {
 public:
  void start(const std::shared_ptr<app_state::AppState>& app, std::function<void(std::stop_token)> job) {
    std::list<std::jthread> done;  // joined after the lock is released
    std::lock_guard g(mu_);
    const void* key = app.get();
    Group& group = groups_[key];
    if (group.app.lock() != app) {
      group = Group{};
      group.app = app;
      auto added = app->services.add(app_state::Service{.name = std::string(kTaskService), .stop = [this, key] { stop(key); }});
      group.stopped = !added.ok();  // refused only while the process is ending
    }
    if (group.stopped) return;
    done = take_finished(group);
    ++group.running;
    group.threads.emplace_back([this, key, job = std::move(job)](std::stop_token token) mutable {
      try {
        job(token);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[tolvane] background task failed: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "[tolvane] background task failed\n");
      }
      job = nullptr;  // the task's copy of the state goes before it counts as finished
      std::lock_guard lock(mu_);
      Group& mine = groups_[key];
      --mine.running;
      mine.finished.push_back(std::this_thread::get_id());
      cv_.notify_all();
    });
  }

  void stop(const void* key) {
    std::list<std::jthread> threads;
    {
      std::lock_guard g(mu_);
      Group& group = groups_[key];
      group.stopped = true;
      threads.swap(group.threads);
      group.finished.clear();
    }
    for (auto& t : threads) t.request_stop();
    threads.clear();
  }

  bool wait_idle(const void* key, std::chrono::milliseconds limit) {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, limit, [&] { return groups_[key].running == 0; });
  }

 private:
  struct Group {
    std::weak_ptr<app_state::AppState> app;
    bool stopped = false;
    size_t running = 0;
    std::list<std::jthread> threads;
    std::vector<std::thread::id> finished;
  };

  static std::list<std::jthread> take_finished(Group& group) {
    std::list<std::jthread> done;
    for (auto id : group.finished)
      for (auto it = group.threads.begin(); it != group.threads.end(); ++it)
        if (it->get_id() == id) {
          done.splice(done.end(), group.threads, it);
          break;
        }
    group.finished.clear();
    return done;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<const void*, Group> groups_;
};

// Never destroyed: a task may still be finishing while static destructors run.
TaskOwner& owner() {
  static TaskOwner* o = new TaskOwner;
  return *o;
}

}  // namespace

void start_task(const ApiState& st, std::function<void(std::stop_token)> job) { owner().start(st.app, std::move(job)); }

bool wait_tasks_idle(const app_state::AppState& app, std::chrono::milliseconds limit) {
  return owner().wait_idle(&app, limit);
}

}  // namespace api::auth_tolvane
