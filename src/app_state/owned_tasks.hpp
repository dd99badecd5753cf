// Background tasks owned per application state: each task runs on a thread of its own; the
// first task of a state registers a service there whose stop requests every running task to
// end (through its stop token) and joins them, and no task starts for that state afterwards.
// Finished threads are joined when the next task starts. Subsystems whose work outlives a
// request (capability probes, account sign-in follow-ups) keep one process-wide instance.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app_state/app_state.hpp"

namespace app_state {

class OwnedTasks {
 public:
  // `service` names the registration made in each application state's services; `report`
  // says whether a task that throws is reported on standard error.
  OwnedTasks(std::string service, bool report) : service_(std::move(service)), report_(report) {}

  // Runs `job` on a thread of its own unless the tasks of `app` were stopped.
  void start(const std::shared_ptr<app_state::AppState>& app, std::function<void(std::stop_token)> job) {
    std::list<std::jthread> done;  // joined when this function returns, outside the lock
    std::lock_guard g(mu_);
    Group& group = groups_[app.get()];
    if (group.app.lock() != app) {  // first probe of this state (or of a new one at the same address)
      group = Group{};
      group.app = app;
      const void* key = app.get();
      auto added = app->services.add(app_state::Service{
          .name = service_, .stop = [this, key] { stop(key); }});
      group.stopped = !added.ok();  // refused only while the process is ending
    }
    if (group.stopped) return;
    done = take_finished(group);
    done.splice(done.end(), orphans_);
    ++group.running;
    const void* key = app.get();
    group.threads.emplace_back([this, key, job = std::move(job)](std::stop_token token) mutable {
      try {
        job(token);
      } catch (const std::exception& e) {
        if (report_) std::fprintf(stderr, "[tolvane] %s task failed: %s\n", service_.c_str(), e.what());
      } catch (...) {
        if (report_) std::fprintf(stderr, "[tolvane] %s task failed\n", service_.c_str());
      }
      job = nullptr;  // drop the task's state before it counts as finished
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
    // A task that held the last reference to its application state runs this stop itself,
    // from that state's destructor: its own thread cannot be joined here (it is past its task
    // and about to return), so it is kept and joined by a later start.
    for (auto it = threads.begin(); it != threads.end();) {
      if (it->get_id() != std::this_thread::get_id()) {
        ++it;
        continue;
      }
      auto self = it++;
      std::lock_guard g(mu_);
      orphans_.splice(orphans_.end(), threads, self);
    }
    threads.clear();  // joins each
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

  // Takes out the threads that have finished their task; the caller joins them after
  // releasing the lock (each is past its task and at most about to return).
  static std::list<std::jthread> take_finished(Group& group) {
    std::list<std::jthread> done;
    for (auto id : group.finished) {
      for (auto it = group.threads.begin(); it != group.threads.end(); ++it) {
        if (it->get_id() != id) continue;
        done.splice(done.end(), group.threads, it);
        break;
      }
    }
    group.finished.clear();
    return done;
  }

  std::string service_;
  bool report_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<const void*, Group> groups_;
  std::list<std::jthread> orphans_;  // threads that ran their own state's stop (see stop)
};

}  // namespace app_state
