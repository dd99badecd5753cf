// The file forms the room store shares: a map file of records (one member per record,
// written whole) and a line appended to a log.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "stores/json_files.hpp"

namespace groups::files {

// Every member must be a valid record, else the whole map reads as empty and the file is
// noted as damaged, so the next save keeps it aside instead of replacing it unseen.
template <class R, class Table>
std::map<std::string, R> load_map(const std::filesystem::path& path, const Table& table) {
  std::map<std::string, R> out;
  auto value = stores::read_store_json(path);
  if (!value) return out;
  if (!value->is_object()) {
    stores::note_damaged(path);
    return out;
  }
  for (const auto& [key, member] : value->items()) {
    auto rec = table.read(member);
    if (!rec) {
      stores::note_damaged(path);
      return {};
    }
    out.insert_or_assign(key, std::move(*rec));
  }
  return out;
}

template <class R, class Table>
void save_map(const std::filesystem::path& path, const std::map<std::string, R>& map, const Table& table) {
  core::json::Json all = core::json::Json::object();
  for (const auto& [id, rec] : map) all[id] = table.write(rec);
  stores::atomic_write_text(path, core::json::dump_pretty(all));
}

template <class R>
std::optional<R> find(const std::map<std::string, R>& map, const std::string& id) {
  auto it = map.find(id);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// Appends `line` (which carries its own line feed) to the file, creating it and its folder;
// 0, or the errno of the failure ("open" set when the file could not be opened).
int append_line(const std::filesystem::path& path, const std::string& line, bool* open_failed = nullptr);

}  // namespace groups::files
