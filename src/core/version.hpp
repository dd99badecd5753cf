// The program's own version, as the update feed and the package tools see it.
#pragma once

namespace core {

inline constexpr const char* kAppVersion = "1.20.0";

}  // namespace core
