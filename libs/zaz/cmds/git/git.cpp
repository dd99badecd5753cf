/*
 * Condenses a unified diff or a commit log into a short digest. The diff is read in one pass that
 * appends to a flat list of entries, while counters for the current file and hunk are shared by
 * the small closures that write them out. Pending counts are written at the next boundary, so the
 * closing calls after the loop matter as much as those inside it.
 */
#include "zaz/cmds/git/git.hpp"

#include <vector>

#include "core/unicode.hpp"
#include "zaz/core/utils.hpp"

namespace zaz::cmds::git::git {

using utils::starts_with;

// Width counts characters, not bytes: at width 80 a line of 81 characters keeps 77 plus the dots.
// The guard below keeps the unsigned subtraction from wrapping for widths under 3.
std::string truncate_line(std::string_view line, size_t width) {
  if (::core::text::char_count(line) <= width) return std::string(line);
  size_t keep = width >= 3 ? width - 3 : 0;
  return std::string(::core::text::take_chars(line, keep)) + "...";
}

std::string filter_log_output(std::string_view log, size_t limit) {
  std::string out;
  size_t n = 0;
  for (auto line : utils::split_lines(log)) {
    if (n == limit) break;
    if (n++) out += '\n';
    out += truncate_line(line, 80);
  }
  return out;
}

std::string compact_diff(std::string_view diff, size_t max_lines, std::string_view full_command) {
  std::vector<std::string> entries;
  std::string current;
  uint64_t added = 0, removed = 0, shown = 0, hidden = 0;
  bool in_hunk = false, truncated = false;
  auto flush_hunk = [&] {
    if (hidden > 0) {
      entries.push_back("  ... (" + std::to_string(hidden) + " lines truncated)");
      hidden = 0;
      truncated = true;
    }
  };
  // Relies on the counters still belonging to the previous file, so it must run before they are
  // reset for the next one.
  auto file_summary = [&] {
    if (!current.empty() && (added > 0 || removed > 0))
      entries.push_back("  +" + std::to_string(added) + " -" + std::to_string(removed));
  };
  // The per-file count rises even for lines past the cap: 130 additions in one hunk show 100,
  // report 30 truncated and still count as +130.
  auto change = [&](std::string_view line, uint64_t& count) {
    ++count;
    if (shown < 100) {
      entries.push_back("  " + std::string(line));
      ++shown;
    } else {
      ++hidden;
    }
  };
  for (auto line : utils::split_lines(diff)) {
    if (starts_with(line, "diff --git")) {
      flush_hunk();
      file_summary();
      size_t b = line.find(" b/");
      if (b == std::string_view::npos) {
        current = "unknown";
      } else {
        // The path runs from the first " b/" up to a second one, if any: "diff --git a/x.c b/x.c"
        // gives "x.c".
        size_t from = b + 3;
        size_t next = line.find(" b/", from);
        current = std::string(line.substr(from, next == std::string_view::npos ? std::string_view::npos : next - from));
      }
      entries.push_back("\n" + current);
      added = removed = shown = 0;
      in_hunk = false;
    } else if (starts_with(line, "@@")) {
      flush_hunk();
      entries.push_back("  " + std::string(line));
      shown = 0;
      in_hunk = true;
    } else if (in_hunk) {
      if (starts_with(line, "-") && !starts_with(line, "---")) {
        change(line, removed);
      } else if (starts_with(line, "+") && !starts_with(line, "+++")) {
        change(line, added);
      } else if (!starts_with(line, "\\") && shown >= 1 && shown < 100) {
        // Context is kept only after a change of the same hunk has been shown and while the cap
        // has room; dropped context is not counted as hidden.
        entries.push_back("  " + std::string(line));
        ++shown;
      }
    }
    // Tested after each input line, so this note and the closing entries come on top of max_lines.
    if (entries.size() >= max_lines) {
      entries.push_back("\n... (more changes truncated)");
      truncated = true;
      break;
    }
  }
  flush_hunk();
  file_summary();
  if (truncated) entries.push_back("[full diff: " + std::string(full_command) + "]");
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += '\n';
    out += entries[i];
  }
  return out;
}

}  // namespace zaz::cmds::git::git
