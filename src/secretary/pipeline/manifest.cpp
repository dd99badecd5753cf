/*
 * Cuts named pieces out of two kinds of text. Prompts take theirs from the manifest linked into
 * the program, where comment markers bound each section; skill manuals are split at their
 * level-three headings into a map. A missing section comes back as empty text or an absent key, so
 * callers get no error.
 */
#include "secretary/pipeline/manifest.hpp"

#include <optional>
#include <vector>

#include "core/unicode.hpp"

namespace embedded {
extern const std::string_view secretary_skill_manifest;
}

namespace secretary::pipeline {

std::string_view skill_manifest() { return embedded::secretary_skill_manifest; }

std::string_view manifest_section(std::string_view name) {
  const std::string_view text = skill_manifest();
  const std::string open = "<!-- section:" + std::string(name) + " -->";
  const size_t at = text.find(open);
  if (at == std::string_view::npos) return {};
  const size_t body = at + open.size();
  // The search starts after the opening marker, so an end marker placed earlier is ignored.
  const size_t end = text.find("<!-- /section:" + std::string(name) + " -->", body);
  return core::text::trim(text.substr(body, end == std::string_view::npos ? std::string_view::npos : end - body));
}

std::string with_manifest_section(std::string_view prompt, std::string_view name) {
  std::string out(prompt);
  out += "\n\n";
  out += manifest_section(name);
  return out;
}

namespace {
bool is_section_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  return true;
}
}  // namespace

std::map<std::string, std::string> skill_sections(std::string_view text) {
  std::map<std::string, std::string> out;
  std::optional<std::string> open;
  std::vector<std::string_view> lines;
  // Stores the gathered lines under the open name; with none open it does nothing.
  auto close = [&] {
    if (!open) return;
    std::string body;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) body += '\n';
      body += lines[i];
    }
    out[*open] = std::move(body);
    open.reset();
  };
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view trimmed = core::text::trim(line);
    // The line is already trimmed, so an indented heading counts, while a bare "###" has no space
    // left and stays body text.
    if (trimmed.size() > 3 && trimmed.starts_with("### ")) {
      close();
      lines.clear();
      std::string_view rest = trimmed.substr(4);
      const size_t stop = rest.find_first_of(" (");
      const std::string_view name = core::text::trim(rest.substr(0, stop));
      // A rejected name leaves nothing open, so lines up to the next heading are dropped. "###
      // send (text)" opens "send".
      if (is_section_name(name)) open = std::string(name);
    } else if (open) {
      lines.push_back(line);
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  close();
  // Blank bodies go only after duplicates are resolved: a later blank section removes an earlier
  // full one of the same name.
  for (auto it = out.begin(); it != out.end();)
    it = core::text::is_blank(it->second) ? out.erase(it) : std::next(it);
  return out;
}

}  // namespace secretary::pipeline
