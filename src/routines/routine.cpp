/*
 * Stores routines as one JSON array and works out where each one runs. A change goes through
 * update_list, which loads the array, lets the callback edit it and saves it while holding one
 * mutex. load and save take no lock themselves, so a separate load and save can overwrite another
 * thread's change.
 */
#include "routines/routine.hpp"

#include <mutex>

#include "core/record.hpp"
#include "core/unicode.hpp"
#include "stores/json_files.hpp"

namespace routines {

namespace fs = std::filesystem;
using core::record::field;
using core::record::Required;

namespace {

// Reading and writing share this table, so a member of Routine without an entry here is neither
// loaded nor saved.
constexpr auto kRoutine = core::record::table<Routine>(
    "Routine", field<&Routine::id>("id", Required), field<&Routine::title>("title", Required),
    field<&Routine::company_id>("company_id"), field<&Routine::prompt>("prompt"), field<&Routine::cron>("cron"),
    field<&Routine::enabled>("enabled"), field<&Routine::workspace_id>("workspace_id"),
    field<&Routine::directory>("directory"), field<&Routine::session_id>("session_id"),
    field<&Routine::script>("script"), field<&Routine::notes>("notes"), field<&Routine::files>("files"),
    field<&Routine::provider_id>("provider_id"), field<&Routine::model_id>("model_id"),
    field<&Routine::last_run>("last_run"), field<&Routine::next_run>("next_run"),
    field<&Routine::created_at>("created_at"), field<&Routine::updated_at>("updated_at"),
    field<&Routine::last_status>("last_status"), field<&Routine::status_note>("status_note"),
    field<&Routine::panicked>("panicked"), field<&Routine::error_streak>("error_streak"));

// A function-local static is built on first use, and C++ makes that initialization thread-safe.
std::mutex& list_lock() {
  static std::mutex mu;
  return mu;
}

}  // namespace

core::Result<Routine> Routine::from_json(const Json& v) { return kRoutine.read(v); }
Json Routine::to_json() const { return kRoutine.write(*this); }

fs::path Routine::dir(const fs::path& data_dir) const { return data_dir / "data" / "routines" / fs::path(id); }

std::string Routine::working_dir(const fs::path& data_dir, const std::string& workspace_path) const {
  if (!core::text::is_blank(directory)) return directory;
  if (!core::text::is_blank(workspace_id) && !core::text::is_blank(workspace_path))
    return std::string(core::text::trim(workspace_path));
  fs::path folder = dir(data_dir);
  // A creation failure is ignored here, and the path is returned either way.
  std::error_code ec;
  fs::create_directories(folder, ec);
  return core::text::repair_utf8(folder.string());
}

fs::path list_path(const fs::path& data_dir) { return data_dir / "data" / "routines.json"; }

std::vector<Routine> load(const fs::path& data_dir) {
  const fs::path path = list_path(data_dir);
  auto value = stores::read_store_json(path);
  if (!value) return {};
  if (!value->is_array()) {
    stores::note_damaged(path);
    return {};
  }
  std::vector<Routine> out;
  out.reserve(value->size());
  for (const auto& item : *value) {
    auto r = Routine::from_json(item);
    // One bad item discards the whole result. Returning only the good ones would let the next
    // update_list save drop the others unnoticed.
    if (!r) {
      stores::note_damaged(path);
      return {};
    }
    out.push_back(std::move(*r));
  }
  return out;
}

void save(const fs::path& data_dir, const std::vector<Routine>& list) {
  Json arr = Json::array();
  for (const auto& r : list) arr.push_back(r.to_json());
  stores::atomic_write_text(list_path(data_dir), core::json::dump_pretty(arr));
}

// The load must happen under the lock, or two callers could start from the same list and the later
// save would undo the earlier one. The mutex is not recursive, so `change` must not call
// update_list again.
void update_list(const fs::path& data_dir, const std::function<bool(std::vector<Routine>&)>& change) {
  std::lock_guard g(list_lock());
  auto list = load(data_dir);
  if (change(list)) save(data_dir, list);
}

// The pointer refers into `list` and becomes invalid once the vector reallocates or that element
// is erased. Null means no match.
Routine* find(std::vector<Routine>& list, const std::string& id) {
  for (auto& r : list)
    if (r.id == id) return &r;
  return nullptr;
}

}  // namespace routines
