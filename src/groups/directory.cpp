/*
 * Answers room lookups and listings from the room store, reducing each stored group to its id,
 * title and automatic output; an unknown id gives nullopt.
 */
#include "groups/directory.hpp"

namespace groups {

namespace {
tools::RoomInfo info_of(const types::Group& g) { return tools::RoomInfo{g.id, g.title, g.auto_output}; }
}  // namespace

std::optional<tools::RoomInfo> RoomDirectory::get(const std::string& id) {
  auto g = store_->get(id);
  if (!g) return std::nullopt;
  return info_of(*g);
}

std::vector<tools::RoomInfo> RoomDirectory::list_all() {
  std::vector<tools::RoomInfo> out;
  for (const auto& g : store_->list_for(std::nullopt)) out.push_back(info_of(g));
  return out;
}

}  // namespace groups
