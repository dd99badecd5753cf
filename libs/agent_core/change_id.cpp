/*
 * Makes a change identity from a random UUID, or reads one from a line whose key matches in exact
 * letter case.
 */
#include "agent_core/change_id.hpp"

#include "agent_core/text_util.hpp"
#include "core/random.hpp"

namespace agent_core::change_id {

ChangeId ChangeId::generate() { return ChangeId{core::uuid_v4()}; }

std::optional<ChangeId> ChangeId::parse_trailer(std::string_view line) {
  auto t = text::trim(line);
  if (t.size() < 9 || t.substr(0, 9) != "Change-Id") return std::nullopt;
  auto rest = text::trim(t.substr(9));
  // Trimming before the colon check lets "Change-Id : abc" give "abc".
  if (rest.empty() || rest[0] != ':') return std::nullopt;
  auto value = text::trim(rest.substr(1));
  if (value.empty()) return std::nullopt;
  return ChangeId{text::lossy_utf8(value)};
}

}  // namespace agent_core::change_id
