// An installed skill as the parts that run its files see it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "skills/adapter/adapter.hpp"

namespace skills {

// A skill's entry in the skills state file.
struct SkillState {
  uint16_t port = 0;  // the recorded server port; 0 when none
};

}  // namespace skills

namespace skills::types {

struct Skill {
  std::string name;
  std::filesystem::path folder;
  std::optional<adapter::WebAdapter> adapter;
  SkillState state;
};

}  // namespace skills::types
