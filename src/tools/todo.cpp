// The todowrite tool: the session's whole to-do list replaced and announced.
#include "tools/todo.hpp"

#include <nlohmann/json.hpp>

namespace tools {

std::string Tools::todowrite(const Json& todos) const {
  std::vector<models::Todo> list;
  if (todos.is_array()) {
    // Items that do not read as a to-do are left out; the rest keep their order.
    for (const auto& item : todos)
      if (auto t = models::Todo::from_json(item)) list.push_back(std::move(*t));
  }
  if (!todo_store) return "Error: to-do list unavailable in this context";
  std::vector<models::Todo> stored = todo_store->update_todos(session_id, std::move(list));
  emit_todo_updated(stored);
  return "Updated " + std::to_string(stored.size()) + " todos";
}

}  // namespace tools
