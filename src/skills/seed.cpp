// Seeding the default company's skills folder from the sibling catalogue, and the file
// helpers it uses.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "core/unicode.hpp"
#include "skills/manager.hpp"
#include "skills/util.hpp"
#include "stores/json_files.hpp"

namespace skills {

namespace fs = std::filesystem;

namespace util {

// Copies the contents of `from` into `to`, going down folder by folder. `to` itself must already
// exist, since only subfolders are created here. The first failure ends the copy and is returned
// with the path it concerns.
core::Status copy_dir(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::directory_iterator it(from, ec), end;
  if (ec) return core::fail(from.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return core::fail(from.string() + ": " + ec.message());
    const fs::path src = it->path();
    const fs::path dst = to / src.filename();
    // The status is taken without following links, so a link to a folder does not count as a
    // folder here and cannot lead the recursion in a circle.
    auto st = it->symlink_status(ec);
    if (ec) return core::fail(src.string() + ": " + ec.message());
    if (fs::is_directory(st)) {
      if (src.filename() == "env") continue;  // a skill's own environment is never copied
      fs::create_directories(dst, ec);
      if (ec) return core::fail(dst.string() + ": " + ec.message());
      TV_CHECK(copy_dir(src, dst));
      continue;
    }
    // Regular files and links, links followed; a link to a folder fails the copy.
    if (fs::is_directory(src, ec)) return core::fail(src.string() + ": is a directory");
    fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
    if (ec) return core::fail(src.string() + ": " + ec.message());
  }
  // An increment that fails turns the iterator into the end iterator, so the loop simply stops;
  // this check is what reports the failure.
  if (ec) return core::fail(from.string() + ": " + ec.message());
  return {};
}

// Collects the words inside fenced blocks under the "## Dependencies" heading, each once and in
// order of first appearance. A fenced line `pip install requests "pandas",` gives requests and
// pandas: the words pip and install are stripped down to nothing and skipped, and the quotes and
// the comma are cut from the ends.
std::vector<std::string> extract_dependencies(std::string_view text) {
  std::vector<std::string> out;
  bool section = false, fence = false;
  size_t start = 0;
  // The bound includes size() so that a last line without a newline is still read. For "a\nb" the
  // starts are 0 and 2, then 4, which is past the size of 3 and ends the loop.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = core::text::trim(line);
    if (line.starts_with("## ")) {
      // Another "## " heading closes the section. A "### " heading does not match the prefix, so
      // subsections stay part of it.
      section = line == "## Dependencies";
      continue;
    }
    if (!section) continue;
    if (line.starts_with("```")) {
      fence = !fence;
      continue;
    }
    if (!fence) continue;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      size_t j = i;
      while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
      std::string_view piece = line.substr(i, j - i);
      i = j;
      auto strip = [](char c) { return c == '"' || c == '\'' || c == ','; };
      while (!piece.empty() && strip(piece.front())) piece.remove_prefix(1);
      while (!piece.empty() && strip(piece.back())) piece.remove_suffix(1);
      if (piece.empty()) continue;
      while (piece.starts_with("pip")) piece.remove_prefix(3);
      while (piece.starts_with("install")) piece.remove_prefix(7);
      piece = core::text::trim(piece);
      if (piece.empty()) continue;
      std::string word(piece);
      if (std::find(out.begin(), out.end(), word) == out.end()) out.push_back(std::move(word));
    }
  }
  return out;
}

// Builds the setup instructions from the text of SKILL.md. Dependencies found are joined by spaces
// into one pip line, so requests and pandas end up as `install --quiet requests pandas`; with none
// found, the text leaves it to the reader of SKILL.md to choose what to install.
std::string setup_md_text(std::string_view skill_md) {
  const auto deps = extract_dependencies(skill_md);
  if (!deps.empty()) {
    std::string joined;
    for (const auto& d : deps) joined += (joined.empty() ? "" : " ") + d;
    return "# Environment setup\n\nProvision an isolated Python environment for this skill inside this directory.\n"
           "Steps:\n1. `python3 -m venv env/.venv`\n2. `env/.venv/bin/pip install --quiet " +
           joined +
           "`\n3. Verify the installed modules import cleanly with env/.venv/bin/python.\n"
           "4. Finish with `final_answer(\"env ready\")`.";
  }
  return "# Environment setup\n\nNo Python/Node dependencies were detected in SKILL.md.\n"
         "Create the isolated environment for this skill inside this directory:\n"
         "1. `python3 -m venv env/.venv`\n2. Read SKILL.md and install any runtime the skill needs into the venv.\n"
         "3. Finish with `final_answer(\"env ready\")`.";
}

// Does nothing when SKILL.md cannot be read, and ignores a failed write, so a skill may be left
// without generated instructions.
void generate_setup_md(const fs::path& dir) {
  auto text = types::read_utf8(dir / "SKILL.md");
  if (!text) return;
  (void)stores::write_text_atomically(dir / "setup.md", setup_md_text(*text));
}

}  // namespace util

namespace {

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The environment variable wins when it names an existing folder in valid UTF-8. Otherwise the
// working directory, the program's folder and its parent are tried in that order, each with all
// four relative paths before the next base.
std::optional<fs::path> find_catalogue() {
  if (const char* env = std::getenv("TOLVANE_PLUMETH_SKILLS"); env && core::text::is_valid_utf8(env) && is_dir(env))
    return fs::path(env);
  std::vector<fs::path> bases;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  bases.push_back(ec ? fs::path() : cwd);
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty()) {
    bases.push_back(exe.parent_path());
    bases.push_back(exe.parent_path() / "..");
  }
  for (const auto& base : bases)
    for (const char* rel : {"plumeth/skills/skills", "../plumeth/skills/skills", "../../plumeth/skills/skills",
                            "zelmai/plumeth/skills/skills"})
      if (is_dir(base / rel)) return base / rel;
  return std::nullopt;
}

}  // namespace

size_t SkillManager::seed_plumeth(const fs::path& data_dir) {
  auto catalogue = find_catalogue();
  if (!catalogue) return 0;
  // Both paths are compared in normalized form without touching the disk. A manager over any other
  // folder, such as a company's own, copies nothing.
  if (dir_.lexically_normal() != (data_dir / "config" / "ai" / "skills").lexically_normal()) return 0;
  std::error_code ec;
  fs::directory_iterator it(*catalogue, ec), end;
  if (ec) return 0;
  size_t count = 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path src = it->path();
    const std::string name = src.filename().native();
    if (!is_dir(src) || !core::text::is_valid_utf8(name)) continue;
    const fs::path target = dir_ / name;
    std::error_code e2;
    if (fs::exists(target / "SKILL.md", e2)) continue;  // a skill in the folder is never overwritten
    fs::create_directories(target, e2);
    // A skill that fails to copy is not counted, and the loop goes on with the next one.
    if (!util::copy_dir(src, target).ok()) continue;
    util::generate_setup_md(target);
    ++count;
  }
  // The records in memory know nothing of the new folders until they are rebuilt.
  reload();
  return count;
}

}  // namespace skills
