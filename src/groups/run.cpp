/*
 * Answers a request for member turns with one diagnostic line naming the room.
 */
#include "groups/run.hpp"

#include <cstdio>

namespace groups::run {

void spawn_member_turns(const api::ApiState&, const types::Group& group, const types::GroupMessage&) {
  std::fprintf(stderr, "member turns are not available in this build (room %s)\n", group.id.c_str());
}

}  // namespace groups::run
