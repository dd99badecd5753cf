// API aliases of plugins: the path prefix under which a plugin offers its API. The router
// mounts each alias and the manager settles which plugin holds a contested one, both with
// this one normal form.
#pragma once

#include <string>
#include <string_view>

namespace plugins {

// Trimmed of white space; "" when nothing is left (no alias); then every trailing "/"
// removed ("/" when nothing is left) and a "/" put in front unless there is one already.
std::string normalize_alias(std::string_view alias);

// Both name the same alias, and it is not empty.
bool aliases_conflict(std::string_view a, std::string_view b);

}  // namespace plugins
