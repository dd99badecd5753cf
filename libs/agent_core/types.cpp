/*
 * Turns shared records into text, classifies tree modes and places the Change-Id trailer in commit
 * messages. build_commit_message splits the message, asks find_trailer_start for the last trailer
 * block and inserts the new line before it, or opens a block at the end. entry_kind reduces raw
 * modes to the kinds that mode_change compares.
 */
#include "agent_core/types.hpp"

#include "agent_core/text_util.hpp"

namespace agent_core::types {

std::string HunkHeader::debug() const {
  return "HunkHeader(\"-" + std::to_string(old_start) + "," + std::to_string(old_lines) +
         "\", \"+" + std::to_string(new_start) + "," + std::to_string(new_lines) + "\")";
}

std::string worktree_branch_ref(const std::string& worktree_id, const std::string& branch) {
  return "refs/agent/worktrees/" + worktree_id + "/branches/" + branch;
}

// The views point into `message` and must not outlive its buffer. A final "\n" adds no empty line:
// "a\n" gives one line and "" gives none.
std::vector<std::string_view> message_lines(std::string_view message) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < message.size()) {
    size_t nl = message.find('\n', pos);
    std::string_view line =
        message.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

// Scans upwards. Lines below the lowest trailer are skipped whatever they hold; from there the
// block grows until a blank line or a line without a colon. For "Title", "", "A: 1", " more", "B:
// 2" the start moves from 4 to 2 and the blank line ends the scan.
std::optional<size_t> find_trailer_start(const std::vector<std::string_view>& lines) {
  bool in_block = false;
  std::optional<size_t> start;
  for (size_t k = lines.size(); k-- > 0;) {
    auto line = lines[k];
    auto trimmed = text::trim(line);
    bool blank = trimmed.empty();
    bool continuation = !blank && (line[0] == ' ' || line[0] == '\t');
    bool trailer = !blank && !continuation && trimmed.find(':') != std::string_view::npos;
    if (!in_block) {
      if (trailer) {
        in_block = true;
        start = k;
      }
      continue;
    }
    if (blank) break;
    // An indented line belongs to a trailer above it, so it moves the start only if that trailer
    // is found.
    if (continuation) continue;
    if (trailer) {
      start = k;
      continue;
    }
    break;
  }
  return start;
}

std::string build_commit_message(std::string_view m, std::string_view change_id) {
  // Lines split at each "\n"; a trailing "\n" gives a last empty line; "\r" stays.
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (true) {
    size_t nl = m.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(m.substr(pos));
      break;
    }
    lines.push_back(m.substr(pos, nl - pos));
    pos = nl + 1;
  }
  size_t offset = m.size();
  auto start = find_trailer_start(lines);
  // git never reads the title paragraph as trailers: a block that would begin there (a
  // one-line "fix: handle empty input") is no block, and the trailer starts a new one.
  if (start) {
    // `k` ends just past the title paragraph; for a one-line message it is 1, so a block starting
    // at 0 is dropped.
    size_t k = 0;
    while (k < lines.size() && text::trim(lines[k]).empty()) ++k;
    while (k < lines.size() && !text::trim(lines[k]).empty()) ++k;
    if (*start < k) start.reset();
  }
  if (start) {
    offset = 0;
    // The 1 is the "\n" removed by the split; a "\r" is still in the line and already counted.
    for (size_t k = 0; k < *start; ++k) offset += lines[k].size() + 1;
  }
  std::string out(m.substr(0, offset));
  // Sets the block apart by a blank line: "Title" gets two newlines, "Title\n" gets one.
  if (!out.empty() && !out.ends_with("\n\n")) out += out.back() == '\n' ? "\n" : "\n\n";
  out += "Change-Id: ";
  out += change_id;
  out += "\n";
  // The old trailers follow the new line; without a block the offset is the message size and
  // nothing is added.
  out += m.substr(offset);
  while (out.ends_with("\n\n")) out.pop_back();
  return out;
}

// Only the type bits and the owner's execute bit count: 0100664 is Blob, 0100755 is
// BlobExecutable. Unmatched types become Gitlink.
EntryKind entry_kind(uint32_t raw_mode) {
  uint32_t type = raw_mode & 0170000;
  if (type == 0040000 || type == 0140000) return EntryKind::Tree;
  if (type == 0100000) return (raw_mode & 0100) ? EntryKind::BlobExecutable : EntryKind::Blob;
  if (type == 0120000) return EntryKind::Link;
  return EntryKind::Gitlink;
}

std::optional<ModeChange> mode_change(EntryKind o, EntryKind n) {
  if (o == n) return std::nullopt;
  bool o_file = o == EntryKind::Blob || o == EntryKind::BlobExecutable;
  bool n_file = n == EntryKind::Blob || n == EntryKind::BlobExecutable;
  if (o == EntryKind::Blob && n == EntryKind::BlobExecutable) return ModeChange::ExecutableSet;
  if (o == EntryKind::BlobExecutable && n == EntryKind::Blob) return ModeChange::ExecutableCleared;
  if (o_file && n == EntryKind::Link) return ModeChange::FileBecameLink;
  if (o == EntryKind::Link && n_file) return ModeChange::LinkBecameFile;
  // What is left has a Tree or a Gitlink on at least one side.
  return ModeChange::KindChanged;
}

const char* TreeChange::letter() const {
  switch (kind) {
    case TreeStatusKind::Added: return "A";
    case TreeStatusKind::Deleted: return "D";
    case TreeStatusKind::Modified: return "M";
    case TreeStatusKind::Rename: return "R";
  }
  return "M";
}

}  // namespace agent_core::types
