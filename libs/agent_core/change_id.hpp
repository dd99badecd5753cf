// The change identity carried by an agent commit's "Change-Id: " trailer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace agent_core::change_id {

struct ChangeId {
  std::string value;
  bool operator==(const ChangeId&) const = default;
  // A new random identity (hyphenated lowercase version-4 UUID).
  static ChangeId generate();
  // The identity of one "Change-Id: <value>" line, blanks allowed around each part.
  static std::optional<ChangeId> parse_trailer(std::string_view line);
};

}  // namespace agent_core::change_id
