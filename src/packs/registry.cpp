/*
 * Keeps the install records in one JSON file that is read and rewritten as a whole. Loading is all
 * or nothing: either every member reads as a record or the caller gets an empty registry and the
 * file is noted damaged. Adding a record runs load, insert and save under a mutex, while listing
 * loads a fresh copy without it.
 */
#include "packs/registry.hpp"

#include <algorithm>
#include <mutex>

#include "stores/json_files.hpp"

namespace packs {

namespace fs = std::filesystem;

fs::path registry_path(const fs::path& data_dir) { return data_dir / "data" / "packs.json"; }

Registry load_registry(const fs::path& data_dir) {
  const fs::path path = registry_path(data_dir);
  Registry out;
  auto value = stores::read_store_json(path);  // notes a file that does not parse
  // Covers a missing file too, the normal state before the first install, so no damage is noted
  // here.
  if (!value) return out;
  if (!value->is_object()) {
    stores::note_damaged(path);
    return out;
  }
  for (const auto& [id, member] : value->items()) {
    auto rec = PackInstallRecord::from_json(member);
    if (!rec.ok()) {
      stores::note_damaged(path);
      // Drops the records read so far as well. A partial registry would look complete to the
      // caller, and the next save would write it without the unreadable record.
      return {};
    }
    out[id] = std::move(*rec);
  }
  return out;
}

void save_registry(const fs::path& data_dir, const Registry& registry) {
  std::error_code ec;
  // The error code overload keeps a failure from throwing; `ec` is not looked at, and the write
  // below is still tried.
  fs::create_directories(data_dir / "data", ec);
  Json j = Json::object();
  for (const auto& [id, rec] : registry) j[id] = rec.to_json();
  stores::atomic_write_text(registry_path(data_dir), core::json::dump_pretty(j));
}

std::vector<std::pair<std::string, PackInstallRecord>> list_installed_for(const fs::path& data_dir,
                                                                          const std::string& company_id) {
  std::vector<std::pair<std::string, PackInstallRecord>> out;
  for (auto& [id, rec] : load_registry(data_dir))
    if (rec.company_id == company_id) out.emplace_back(id, std::move(rec));
  // `installed_at` is compared as text, so the order follows time only while all stamps share one
  // format that sorts as text. Equal stamps stay in install id order, which the map supplied.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.second.installed_at > b.second.installed_at; });
  return out;
}

void add_install_record(const fs::path& data_dir, const std::string& install_id, PackInstallRecord record) {
  static std::mutex registry_mu;
  std::lock_guard lock(registry_mu);
  Registry registry = load_registry(data_dir);
  // An id that is already present has its record replaced.
  registry[install_id] = std::move(record);
  save_registry(data_dir, registry);
}

}  // namespace packs
