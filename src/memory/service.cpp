/*
 * Keeps memory entries in an ordered list of folders and offers reading, ranked search, adding,
 * changing and clean-up over them. Lookups and sweeps start from load_all, where an earlier folder
 * hides the same id in a later one; search applies the same rule to indexed entries. That load
 * takes no folder lock, so get, update and the merge in add_ext lock the folder, read the entry
 * again and only then save it. Recalls, salience and the updated time link the parts: get raises
 * them, and hygiene_prune and clean_expired judge entries by them.
 */
#include "memory/service.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <unordered_set>

#include "core/unicode.hpp"
#include "memory/index.hpp"
#include "memory/scopes.hpp"
#include "stores/companies.hpp"

namespace memory {

namespace fs = std::filesystem;

namespace {

constexpr float kMaxSalience = 5.0f;
constexpr float kNearDuplicate = 0.8f;

std::string lock_key(const fs::path& folder) {
  std::error_code ec;
  fs::path abs = fs::absolute(folder, ec);
  // Makes relative and dotted spellings of a folder share one key, as "/d/x/../m" and "/d/m" do.
  // The clean-up is textual, so symbolic links are not followed.
  return (ec ? folder : abs).lexically_normal().string();
}

// The id of a new entry: milliseconds, then up to five tokens of the body.
std::string new_id(int64_t ms, std::string_view body) {
  auto toks = tokenize(body);
  std::string joined;
  for (size_t i = 0; i < toks.size() && i < 5; ++i) {
    if (i) joined += "-";
    joined += toks[i];
  }
  std::string head(core::text::take_chars(joined, 40));
  std::string tail = safe_file_stem(head);
  return std::to_string(ms < 0 ? 0 : ms) + "-" + (tail.empty() ? std::string("mem") : tail);
}

}  // namespace

std::mutex& folder_lock(const fs::path& folder) {
  static std::mutex registry_mu;
  // Slots are never erased and each mutex sits behind its own pointer, so the returned reference
  // stays valid while the map grows. registry_mu guards only the map and is released on return,
  // before the caller locks the folder. The locks are not recursive and work within this process
  // only.
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard g(registry_mu);
  auto& slot = locks[lock_key(folder)];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

MemoryService MemoryService::open_for(const Path& data_dir, std::string_view company_id) {
  return MemoryService({companies::company_memory_dir(data_dir, company_id)});
}

MemoryService MemoryService::for_workspace(const Path& data_dir, const std::optional<Path>& folder) {
  if (!folder) return open_for(data_dir, companies::default_company_id());
  // The workspace folder comes first, so its entries win over the company's when both hold the
  // same id.
  return MemoryService({workspace_memory_dir(data_dir, *folder),
                        companies::company_memory_dir(
                            data_dir, companies::company_for_workspace_path(data_dir, folder->string()))});
}

MemoryService MemoryService::for_channel(const Path& data_dir, std::string_view channel_id) {
  return MemoryService({channel_memory_dir(data_dir, channel_id),
                        companies::company_memory_dir(data_dir, companies::company_for_channel(data_dir, channel_id))});
}

MemoryService MemoryService::from_roots(std::vector<Path> roots) { return MemoryService(std::move(roots)); }

int64_t MemoryService::now_ms() const {
  if (wall_) return wall_();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

uint64_t MemoryService::now() const {
  int64_t ms = now_ms();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms / 1000);
}

std::vector<std::pair<fs::path, MemoryEntry>> MemoryService::load_all() const {
  std::vector<std::pair<Path, MemoryEntry>> out;
  std::unordered_set<std::string> seen;
  // The files of every folder are read as one list (side by side when it is long); their
  // entries are then taken in folder order, so an earlier folder still hides the same id.
  std::vector<Path> files;
  std::vector<size_t> ends;  // one past each folder's last file in `files`
  for (const auto& root : roots_) {
    auto listed = MemoryStore::entry_files(root);
    files.insert(files.end(), std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()));
    ends.push_back(files.size());
  }
  auto entries = MemoryStore::read_files(files);
  out.reserve(files.size());
  // The inner step is a while, not an if, because a folder may be empty: with 2, 0 and 3 files
  // ends is 2, 2, 5, and index 2 must skip two folders to reach the third. This relies on
  // read_files giving one slot per path in order; an empty slot is passed over.
  for (size_t i = 0, root = 0; i < entries.size(); ++i) {
    while (i >= ends[root]) ++root;
    if (entries[i] && seen.insert(entries[i]->id).second) out.emplace_back(roots_[root], std::move(*entries[i]));
  }
  return out;
}

std::vector<MemoryEntry> MemoryService::list() const {
  std::vector<MemoryEntry> out;
  for (auto& [_, e] : load_all()) out.push_back(std::move(e));
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.updated > b.updated; });
  return out;
}

std::vector<std::pair<fs::path, MemoryEntry>> MemoryService::list_with_scope() const {
  auto out = load_all();
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.second.updated > b.second.updated; });
  return out;
}

std::optional<std::pair<fs::path, MemoryEntry>> MemoryService::find(std::string_view id) const {
  for (auto& pair : load_all())
    if (pair.second.id == id) return std::move(pair);
  return std::nullopt;
}

// Reading counts as use: a call adds a recall, lifts salience by 0.2 up to 5.0 (4.9 becomes 5.0)
// and renews the updated time. Once saved, that moves the entry up in list and protects it from
// hygiene_prune, so code that only looks should use find.
std::optional<MemoryEntry> MemoryService::get(std::string_view id) const {
  auto found = find(id);
  if (!found) return std::nullopt;
  std::lock_guard g(folder_lock(found->first));
  // Read again under the lock so that a concurrent recall is not lost.
  MemoryEntry e = MemoryStore::load_one(found->first, found->second.id).value_or(found->second);
  e.recalls += 1;
  e.salience = std::min(e.salience + 0.2f, kMaxSalience);
  e.updated = now();
  (void)MemoryStore::save(found->first, e);  // the recall is answered even when it cannot be kept
  return e;
}

std::vector<std::pair<MemoryEntry, float>> MemoryService::search(std::string_view query, size_t limit) const {
  // The entries of load_all, each file parsed and tokenized once while it stays unchanged.
  IndexedEntries entries;
  std::unordered_set<std::string_view> seen;
  std::vector<IndexedEntries> per_root;
  per_root.reserve(roots_.size());
  for (const auto& root : roots_) {
    per_root.push_back(load_dir_indexed(root));
    // Ids are file names: unique within one folder, so only later folders need the check.
    if (roots_.size() == 1) {
      entries = per_root.back();
      break;
    }
    for (const auto& e : per_root.back())
      if (seen.insert(e->entry.id).second) entries.push_back(e);
  }
  std::vector<std::pair<MemoryEntry, float>> out;
  if (limit == 0) return out;
  // The ranking returns positions in entries, so entries must not be reordered before they are
  // read back, and the cut at limit relies on the best coming first. Unlike get, a search does not
  // count as a recall.
  for (const auto& [i, score] : rank_indexed(retriever_, query, entries, now())) {
    if (out.size() >= limit) break;
    out.emplace_back(entries[i]->entry, score);
  }
  return out;
}

std::string MemoryService::stats() const {
  auto all = load_all();
  uint64_t recalls = 0;
  std::vector<std::pair<std::string, size_t>> kinds;
  for (const auto& [_, e] : all) {
    recalls += e.recalls;
    auto it = std::find_if(kinds.begin(), kinds.end(), [&](const auto& k) { return k.first == e.kind; });
    if (it == kinds.end()) kinds.emplace_back(e.kind, 1);
    else ++it->second;
  }
  std::stable_sort(kinds.begin(), kinds.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string out = "count: " + std::to_string(all.size()) + "  total_recalls: " + std::to_string(recalls);
  for (const auto& [k, n] : kinds) out += "\n  " + k + ": " + std::to_string(n);
  return out;
}

size_t MemoryService::count_by_tag(std::string_view tag) const {
  size_t n = 0;
  for (const auto& [_, e] : load_all())
    if (std::find(e.tags.begin(), e.tags.end(), tag) != e.tags.end()) ++n;
  return n;
}

std::optional<std::pair<fs::path, MemoryEntry>> MemoryService::near_duplicate(std::string_view text) const {
  // Takes the first entry at 0.8 or more, not the closest one, so an earlier folder wins.
  for (auto& pair : load_all())
    if (jaccard(pair.second.body, text) >= kNearDuplicate) return std::move(pair);
  return std::nullopt;
}

std::vector<std::pair<MemoryEntry, float>> MemoryService::merge_candidates(std::string_view text, size_t limit,
                                                                           float min_score) const {
  // Capping the floor at 0.8 keeps the range half open: with min_score 0.5 a similarity of 0.5 or
  // 0.79 passes, while 0.8 is left to near_duplicate. A min_score of 0.8 or more leaves no
  // candidates.
  const float floor = std::min(min_score, kNearDuplicate);
  std::vector<std::pair<MemoryEntry, float>> out;
  for (auto& [_, e] : load_all()) {
    float sim = jaccard(e.body, text);
    if (sim >= floor && sim < kNearDuplicate) out.emplace_back(std::move(e), sim);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (out.size() > limit) out.resize(limit);
  return out;
}

core::Result<std::pair<MemoryEntry, bool>> MemoryService::add_ext(std::string_view kind,
                                                                  const std::vector<std::string>& tags,
                                                                  std::string_view body, float salience,
                                                                  bool dedupe) const {
  // A near duplicate is strengthened, not rewritten: it gains the new tags, 0.3 salience and a
  // fresh time, while its own body and kind stay and the salience passed in is ignored. The bool
  // in the result tells a merge (true) from a new entry (false).
  if (dedupe) {
    if (auto dup = near_duplicate(body)) {
      std::lock_guard g(folder_lock(dup->first));
      MemoryEntry e = MemoryStore::load_one(dup->first, dup->second.id).value_or(dup->second);
      for (const auto& t : tags)
        if (std::find(e.tags.begin(), e.tags.end(), t) == e.tags.end()) e.tags.push_back(t);
      e.salience = std::min(e.salience + 0.3f, kMaxSalience);
      e.updated = now();
      if (auto st = MemoryStore::save(dup->first, e); !st.ok()) return std::move(st).error();
      return std::pair{std::move(e), true};
    }
  }
  const int64_t ms = now_ms();
  MemoryEntry e;
  e.kind = normalize_kind(kind);
  e.tags = tags;
  e.body = std::string(body);
  e.created = e.updated = now();
  e.recalls = 0;
  e.salience = std::clamp(salience, 0.0f, kMaxSalience);
  if (salience != salience) e.salience = 0.0f;  // not a number
  e.links = body_links(body);
  // Held from the choice of the id to the save, so another add in this process cannot take the
  // same free name in between. The second entry with one base gets base-2, the third base-3.
  std::lock_guard g(folder_lock(primary()));
  // Two adds in the same millisecond with the same opening words would share an id: the
  // later one gets the first free numbered suffix instead of replacing the earlier file.
  const std::string base = new_id(ms, body);
  e.id = base;
  std::error_code ec;
  for (int n = 2; fs::exists(MemoryStore::file_of(primary(), e.id), ec); ++n) e.id = base + "-" + std::to_string(n);
  if (auto st = MemoryStore::save(primary(), e); !st.ok()) return std::move(st).error();
  return std::pair{std::move(e), false};
}

std::optional<MemoryEntry> MemoryService::update(std::string_view id, const std::optional<std::string>& body,
                                                 const std::optional<std::vector<std::string>>& tags,
                                                 const std::optional<std::string>& kind) const {
  auto found = find(id);
  if (!found) return std::nullopt;
  std::lock_guard g(folder_lock(found->first));
  MemoryEntry e = MemoryStore::load_one(found->first, found->second.id).value_or(found->second);
  // A blank body is ignored and cannot empty an entry, but a given tag list replaces the old one,
  // even with an empty list.
  if (body && !core::text::is_blank(*body)) e.body = std::string(core::text::trim(*body));
  if (tags) e.tags = *tags;
  if (kind) e.kind = normalize_kind(*kind);
  e.updated = now();
  (void)MemoryStore::save(found->first, e);  // the change is answered even when it cannot be kept
  return e;
}

bool MemoryService::remove_locked(const Path& root, std::string_view id) const {
  // A std::mutex must not be locked twice by one thread, so this has to be called without holding
  // the folder's lock.
  std::lock_guard g(folder_lock(root));
  return MemoryStore::remove(root, id);
}

bool MemoryService::forget(std::string_view id) const {
  auto found = find(id);
  return found && remove_locked(found->first, found->second.id);
}

bool MemoryService::remove_everywhere(std::string_view id) const {
  bool removed = false;
  // The removal stands left of ||, so it runs for each folder; the other way round, the loop would
  // stop deleting after the first success.
  for (const auto& root : roots_) removed = remove_locked(root, id) || removed;
  return removed;
}

size_t MemoryService::forget_by_tags(const std::vector<std::string>& tags) const {
  size_t n = 0;
  for (const auto& [root, e] : load_all()) {
    bool all = std::all_of(tags.begin(), tags.end(), [&](const std::string& t) {
      return std::find(e.tags.begin(), e.tags.end(), t) != e.tags.end();
    });
    if (all && remove_locked(root, e.id)) ++n;
  }
  return n;
}

size_t MemoryService::hygiene_prune() const {
  if (now_ms() < 0) return 0;
  const uint64_t t = now();
  size_t n = 0;
  for (const auto& [root, e] : load_all()) {
    const uint64_t age = t > e.updated ? t - e.updated : 0;
    // 2'678'399 is 31 days in seconds less one, so an entry qualifies from a full 31 days on. It
    // must also be unrecalled and below 0.5 salience; an updated time in the future counts as age
    // 0.
    if (e.recalls == 0 && e.salience < 0.5f && age > 2'678'399 && remove_locked(root, e.id)) ++n;
  }
  return n;
}

size_t MemoryService::clean_expired(uint64_t days, size_t keep) const {
  if (days == 0) return 0;
  // Guards the product against overflow; at the largest value no age can exceed it, so nothing
  // expires. 30 days give 2,592,000 seconds.
  const uint64_t max_age = days > UINT64_MAX / 86400 ? UINT64_MAX : days * 86400;
  const uint64_t t = now();
  auto all = load_all();
  std::vector<const std::pair<Path, MemoryEntry>*> expired;
  for (const auto& pair : all) {
    const uint64_t age = t > pair.second.updated ? t - pair.second.updated : 0;
    if (age > max_age) expired.push_back(&pair);
  }
  // The least valuable memories go first, so the ones the keep limit saves are the most salient.
  std::stable_sort(expired.begin(), expired.end(),
                   [](const auto* a, const auto* b) { return a->second.salience < b->second.salience; });
  size_t deleted = 0;
  for (const auto* pair : expired) {
    // keep counts all remaining entries, not just expired ones: with 10 entries, 4 of them expired
    // and keep 8, the two least salient expired ones go. Failed removals are not counted.
    if (all.size() - deleted <= keep) break;
    if (remove_locked(pair->first, pair->second.id)) ++deleted;
  }
  return deleted;
}

}  // namespace memory
