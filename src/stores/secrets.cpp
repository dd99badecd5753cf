/*
 * Holds named texts in a map and mirrors them to one JSON file: loading fills the map once, each
 * set rewrites the whole file, and lookups answer from memory alone. References found in other
 * configuration values are resolved through the abstract store interface, not this class.
 */
#include "stores/secrets.hpp"

#include <sys/stat.h>

#include "stores/json_files.hpp"

namespace secrets {

namespace fs = std::filesystem;

FileSecrets FileSecrets::load(const fs::path& data_dir) {
  FileSecrets s;
  s.path_ = data_dir / "config" / "secrets.json";
  if (auto doc = stores::read_store_json(s.path_)) {
    // A repeated name keeps its last value; any value that is not a text fails the file.
    std::map<std::string, std::string> entries;
    // Reading goes into a separate map, so a document that fails halfway leaves the store empty
    // rather than partly filled.
    if (core::json::read_value(*doc, entries).ok()) {
      s.entries_ = std::move(entries);
    } else {
      stores::note_damaged(s.path_);
    }
  }
  ::chmod(s.path_.c_str(), 0600);
  return s;
}

std::optional<std::string> FileSecrets::get(std::string_view name) const {
  auto it = entries_.find(std::string(name));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void FileSecrets::set(std::string_view name, std::string_view value) {
  entries_.insert_or_assign(std::string(name), std::string(value));
  save();
}

void FileSecrets::save() const {
  stores::save_json_file(path_, core::json::write_value(entries_), stores::WriteMode::OwnerOnly);
  ::chmod(path_.c_str(), 0600);
}

std::vector<std::string> FileSecrets::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [name, value] : entries_) out.push_back(name);
  return out;
}

std::optional<std::string_view> secret_ref_name(std::string_view value) {
  constexpr std::string_view prefix = "secret:";
  if (value.size() < prefix.size() || value.substr(0, prefix.size()) != prefix) return std::nullopt;
  return value.substr(prefix.size());
}

std::optional<std::string> resolve_secret_ref(const SecretsStore& store, std::string_view value) {
  // Only the exact prefix counts: "secret:mail" looks up "mail", "secret:" looks up the empty
  // name, and "Secret:mail" comes back unchanged.
  if (auto name = secret_ref_name(value)) return store.get(*name);
  return std::string(value);
}

}  // namespace secrets
