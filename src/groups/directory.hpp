// The rooms as the channel tools read them (title and automatic output), over the room store.
// Callers hold the store lock (`tools::Groups::lock`) around every call, as for the store.
#pragma once

#include <memory>

#include "groups/types.hpp"
#include "tools/channel_seams.hpp"

namespace groups {

class RoomDirectory final : public tools::RoomDirectory {
 public:
  explicit RoomDirectory(std::shared_ptr<const types::GroupStore> store) : store_(std::move(store)) {}
  std::optional<tools::RoomInfo> get(const std::string& id) override;
  std::vector<tools::RoomInfo> list_all() override;

 private:
  std::shared_ptr<const types::GroupStore> store_;
};

}  // namespace groups
