// write_file and edit_file. Both replace the file in one step (a temporary sibling renamed
// over it), put this run's secret placeholders back before writing, and leave a file diff
// entry in the run's diff box.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/unicode.hpp"
#include "tools/file_io.hpp"
#include "tools/files.hpp"
#include "tools/tools.hpp"

namespace tools {
namespace {

namespace fs = std::filesystem;

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The file's text when it exists and reads as UTF-8 within the size bound; "" when it is
// missing, unreadable or not UTF-8; nothing when it is too large to hold for a diff.
std::optional<std::string> previous_content(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::string();
  auto text = file_io::read_bounded(p, files::kWholeFileLimit);
  if (!text) {
    if (text.error().kind == file_io::kTooLarge) return std::nullopt;
    return std::string();
  }
  if (!core::text::is_valid_utf8(*text)) return std::string();
  return std::move(*text);
}

// The file's whole text for an edit, or the reason it cannot be had.
core::Result<std::string> read_for_edit(const fs::path& p) {
  auto text = file_io::read_bounded(p, files::kWholeFileLimit);
  if (!text) {
    if (text.error().kind == file_io::kTooLarge)
      return core::fail("the file is larger than " + std::to_string(files::kWholeFileLimit >> 20) +
                        " MiB, too large to edit in one piece");
    return std::move(text).error();
  }
  if (!core::text::is_valid_utf8(*text)) return core::fail(std::string(file_io::kNotUtf8Text));
  return std::move(*text);
}

// Pushes a file diff entry; what the model or the interface sees of it carries placeholders,
// never the secrets that were just written into the file.
void push_diff(const Tools& t, const char* id, const std::string& label, const std::string& before,
                      const std::string& after, const char* status) {
  if (!t.diff_box) return;
  auto hide = [&](const std::string& s) { return t.guard ? t.guard->hide(s) : s; };
  std::string shown_before = hide(before), shown_after = hide(after);
  std::string patch = files::unified_diff(shown_before, shown_after, label);
  auto [additions, deletions] = files::diff_stats(patch);
  Json entry = Json::object();
  entry["type"] = "file_diff";
  entry["id"] = id;
  entry["file"] = label;
  entry["patch"] = std::move(patch);
  entry["before"] = std::move(shown_before);
  entry["after"] = std::move(shown_after);
  entry["additions"] = additions;
  entry["deletions"] = deletions;
  entry["status"] = status;
  t.diff_box->push(std::move(entry));
}

}  // namespace

std::string Tools::write_file(const std::string& path, const std::string& content) const {
  if (core::text::is_blank(path))
    return "Error: write_file was called with an empty `path` argument, so nothing was written. Send the tool call "
           "again with a real file path (e.g. \"server/content.js\") and the file content.";
  auto gated = gate_path(guard::ActKind::Write, resolve_path(path));
  file_io::NoLinksScope no_links(gated.no_links);
  const fs::path& resolved = gated.path;
  if (is_dir(resolved))
    return "Error writing file: \"" + path + "\" resolves to " + resolved.string() +
           " which is a directory, not a file. Nothing was written. Remove that directory first (e.g. run_bash: rm "
           "-rf \"" +
           resolved.string() + "\") or write to a file path inside it.";
  if (gated.refusal) return *gated.refusal;

  std::string text = content;
  if (guard) {
    auto restored = guard->restore(content);
    if (!restored) return "Error writing file: " + restored.error().message;
    text = std::move(*restored);
  }
  auto previous = previous_content(resolved);

  std::error_code ec;
  if (resolved.has_parent_path()) fs::create_directories(resolved.parent_path(), ec);
  emit_tool_running("write_file", path);
  if (auto written = file_io::replace_file(resolved, text); !written) {
    if (is_dir(resolved))
      return "Error writing file: \"" + path + "\" resolved to " + resolved.string() +
             " which is a directory, not a file. Nothing was written. Remove that directory or write to a file path "
             "inside it.";
    return "Error writing file: " + written.error().message;
  }
  // A previous file too large to hold gets no diff entry rather than a wrong one.
  if (previous) push_diff(*this, "diff-write", path, *previous, text, previous->empty() ? "added" : "modified");
  return "Written " + std::to_string(text.size()) + " bytes to " + path;
}

std::string Tools::edit_file(const std::string& path, const std::string& old_text, const std::string& new_text) const {
  if (core::text::is_blank(path))
    return "Error: edit_file was called with an empty `path` argument, so nothing was edited. Send the tool call "
           "again with a real file path.";
  auto gated = gate_path(guard::ActKind::Write, resolve_path(path));
  file_io::NoLinksScope no_links(gated.no_links);
  const fs::path& resolved = gated.path;
  if (is_dir(resolved))
    return "Error editing file: \"" + path + "\" resolves to " + resolved.string() +
           " which is a directory, not a file. Nothing was edited.";
  if (gated.refusal) return *gated.refusal;
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) return "File not found: " + path;
  auto content = read_for_edit(resolved);
  if (!content) return "Error reading file: " + content.error().message;

  // The model saw this file with placeholders in place of its secrets, so both texts get
  // this run's secrets back before the old one is looked for and the new one written.
  std::string old_t = old_text, new_t = new_text;
  if (guard) {
    auto o = guard->restore(old_text);
    if (!o) return "Error editing file: " + o.error().message;
    auto n = guard->restore(new_text);
    if (!n) return "Error editing file: " + n.error().message;
    old_t = std::move(*o);
    new_t = std::move(*n);
  }
  size_t at = content->find(old_t);
  if (at == std::string::npos) return "Could not find the specified text to replace in " + path;
  std::string updated = *content;
  updated.replace(at, old_t.size(), new_t);

  emit_tool_running("edit_file", path);
  if (auto written = file_io::replace_file(resolved, updated); !written)
    return "Error editing file: " + written.error().message;
  push_diff(*this, "diff-edit", path, *content, updated, "modified");
  return "Edited " + path + " successfully";
}

}  // namespace tools
