/*
 * Rebuilds a file from its old lines, with each given hunk's old lines replaced by its new ones,
 * so leaving a hunk out keeps the old text there.
 */
#include "agent_core/hunks.hpp"

#include "agent_core/line_diff.hpp"

namespace agent_core::hunks {

core::Result<std::string> apply_hunks(std::string_view old_text, std::string_view new_text,
                                      const std::vector<types::HunkHeader>& hunks) {
  auto old_lines = line_diff::split_lines(old_text);
  auto new_lines = line_diff::split_lines(new_text);
  std::string out;
  out.reserve(std::max(old_text.size(), new_text.size()));
  size_t old_pos = 0, new_pos = 0;  // readers, 0-based line indexes
  uint64_t old_cursor = 1, new_cursor = 1;
  for (const auto& h : hunks) {
    if (h.old_start < old_cursor)
      return core::fail("`old_skips = start(" + std::to_string(h.old_start) + ") - cursor(" +
                        std::to_string(old_cursor) + ")` must be >= 0, hunk = " + h.debug());
    for (uint64_t k = 0; k < h.old_start - old_cursor && old_pos < old_lines.size(); ++k)
      out.append(old_lines[old_pos++]);
    for (uint64_t k = 0; k < h.old_lines && old_pos < old_lines.size(); ++k) ++old_pos;
    old_cursor = uint64_t{h.old_start} + h.old_lines;
    if (h.new_start < new_cursor) return core::fail("hunks for new lines must be in order");
    for (uint64_t k = 0; k < h.new_start - new_cursor && new_pos < new_lines.size(); ++k) ++new_pos;
    for (uint64_t k = 0; k < h.new_lines && new_pos < new_lines.size(); ++k) out.append(new_lines[new_pos++]);
    new_cursor = uint64_t{h.new_start} + h.new_lines;
  }
  while (old_pos < old_lines.size()) out.append(old_lines[old_pos++]);
  return out;
}

}  // namespace agent_core::hunks
