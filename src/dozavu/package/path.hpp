// Part names from references written relative to a source part. A reference never climbs
// above the package root; percent-encoded separators and dot segments are refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "dozavu/error.hpp"

namespace dozavu::package::path {

struct Target {
  std::string path;                     // part name, no leading '/'
  std::optional<std::string> fragment;  // after the first '#'
};

Result<Target> resolve(std::string_view base, std::string_view reference);

}  // namespace dozavu::package::path
