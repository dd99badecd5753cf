// The skill state file: one JSON file per skill name in <third ancestor>/skill-state,
// one namespace object per calling context. Every operation is silent on failure. Within
// the process, every load-merge-write of one file is serialised, so two writers of one
// skill never drop each other's keys.
#pragma once

#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "skills/types.hpp"

namespace skills::embedded {

std::filesystem::path skill_state_path(const types::Skill& skill);
// The stored value; an empty object when there is none or it cannot be read or parsed. The
// older server/state.json is moved to the new place when the new file does not exist yet.
core::json::Json skill_state_load(const types::Skill& skill);
// Merges the value's top-level members into the stored object and writes the file.
void skill_state_save(const types::Skill& skill, const core::json::Json& value);
// Sets (or, for null, removes) one key of one namespace and writes the file.
void skill_state_set_namespaced(const types::Skill& skill, const std::string& ns,
                                const std::string& key, core::json::Json value);

}  // namespace skills::embedded
