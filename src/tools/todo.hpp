// The to-do tool's way into the session store: the store behind the mutex its owner keeps it
// under, as tools::TodoStore. The turn runner attaches one to the tool handle.
#pragma once

#include <memory>
#include <mutex>

#include "models/session.hpp"
#include "stores/sessions.hpp"
#include "tools/tools.hpp"

namespace tools {

class LockedSessionTodos : public TodoStore {
 public:
  LockedSessionTodos(std::shared_ptr<std::mutex> mu, std::shared_ptr<stores::sessions::SessionStore> store)
      : mu_(std::move(mu)), store_(std::move(store)) {}

  std::vector<models::Todo> update_todos(const std::string& session_id, std::vector<models::Todo> todos) override {
    std::lock_guard lock(*mu_);
    return store_->update_todos(session_id, std::move(todos));
  }

 private:
  std::shared_ptr<std::mutex> mu_;
  std::shared_ptr<stores::sessions::SessionStore> store_;
};

}  // namespace tools
