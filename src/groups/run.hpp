// The members' round of a room, started after a post. The group engine that runs it is not
// part of this build: the call reports that on standard error and starts nothing.
#pragma once

#include "api/state.hpp"
#include "groups/types.hpp"

namespace groups::run {

void spawn_member_turns(const api::ApiState& st, const types::Group& group, const types::GroupMessage& message);

}  // namespace groups::run
