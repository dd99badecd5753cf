#include "skills/embedded/state.hpp"

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "core/json_order.hpp"
#include "stores/json_files.hpp"

namespace skills::embedded {

namespace fs = std::filesystem;
using core::json::Json;

namespace {

// One lock per state file path; a load-merge-write holds it from the read to the rename.
std::recursive_mutex& file_lock(const fs::path& path) {
  static std::mutex table_mu;
  static std::map<std::string, std::unique_ptr<std::recursive_mutex>> table;
  std::lock_guard lock(table_mu);
  auto& slot = table[path.lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::recursive_mutex>();
  return *slot;
}

std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

Json load_locked(const types::Skill& skill, const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) {
    fs::path old = skill.dir / "server" / "state.json";
    if (auto text = read_text(old)) {
      // The new file is written through a temporary sibling and a rename; the old one goes
      // only once that worked, so a failed move loses nothing.
      if (stores::write_text_atomically(path, *text).ok()) fs::remove(old, ec);
    }
  }
  auto text = read_text(path);
  if (!text) return Json::object();
  auto v = core::json::parse(*text);
  if (!v.ok()) return Json::object();
  return std::move(v.value());
}

void write_locked(const fs::path& path, const Json& current) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::string text;
  try {
    text = core::json::dump_pretty(current);
  } catch (...) {
    text.clear();
  }
  // Owner-only: a skill keeps session material here (a healed session's token).
  stores::atomic_write_text(path, text, stores::WriteMode::OwnerOnly);
}

void save_locked(const types::Skill& skill, const fs::path& path, const Json& value) {
  Json current = load_locked(skill, path);
  if (value.is_object() && current.is_object())
    for (auto it = value.begin(); it != value.end(); ++it) current[it.key()] = it.value();
  write_locked(path, current);
}

}  // namespace

fs::path skill_state_path(const types::Skill& skill) {
  fs::path base = skill.dir;
  fs::path p = skill.dir;
  bool enough = true;
  for (int i = 0; i < 3; ++i) {
    if (!p.has_relative_path() || p.parent_path() == p || !p.has_parent_path()) {
      enough = false;
      break;
    }
    p = p.parent_path();
  }
  if (enough) base = p;
  return base / "skill-state" / (skill.name + ".json");
}

Json skill_state_load(const types::Skill& skill) {
  fs::path path = skill_state_path(skill);
  std::lock_guard lock(file_lock(path));
  return load_locked(skill, path);
}

void skill_state_save(const types::Skill& skill, const Json& value) {
  fs::path path = skill_state_path(skill);
  std::lock_guard lock(file_lock(path));
  save_locked(skill, path, value);
}

void skill_state_set_namespaced(const types::Skill& skill, const std::string& ns,
                                const std::string& key, Json value) {
  fs::path path = skill_state_path(skill);
  std::lock_guard lock(file_lock(path));
  Json current = load_locked(skill, path);
  if (current.is_object()) {
    if (!current.contains(ns)) current[ns] = Json::object();
    Json& space = current[ns];
    if (space.is_object()) {
      if (value.is_null()) core::json::swap_remove(space, key);
      else space[key] = std::move(value);
    }
  }
  // The lock has been held since the load, so the value just read is the stored one and
  // merging it into a fresh read would change nothing: write it as it is.
  write_locked(path, current);
}

}  // namespace skills::embedded

