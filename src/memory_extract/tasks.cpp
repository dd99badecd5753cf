#include "memory_extract/tasks.hpp"

#include <vector>

namespace memory_extract {

void Tasks::reap_locked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load() && it->thread.get_id() != std::this_thread::get_id()) {
      it->thread.join();  // the task has returned; the join only collects its thread
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

bool Tasks::spawn(std::function<void(std::stop_token)> fn) {
  std::lock_guard g(mu_);
  if (stopping_) return false;
  reap_locked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::jthread([fn = std::move(fn), done](std::stop_token st) {
                          fn(st);
                          done->store(true);
                        }),
                        done});
  return true;
}

void Tasks::stop_all() {
  std::list<Task> all;
  {
    std::lock_guard g(mu_);
    stopping_ = true;
    all.swap(tasks_);
  }
  for (auto& t : all) t.thread.request_stop();
  // Tasks never stop their own owner, so none of these is the calling thread.
  for (auto& t : all)
    if (t.thread.joinable()) t.thread.join();
}

size_t Tasks::running() const {
  std::lock_guard g(mu_);
  size_t n = 0;
  for (const auto& t : tasks_) n += t.done->load() ? 0 : 1;
  return n;
}

}  // namespace memory_extract
