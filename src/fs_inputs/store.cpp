/*
 * Keeps the records in a vector and rewrites the whole JSON file after a change. load fills the
 * vector; the editing methods look a record up by id, change it in memory and end in save, and
 * apart from put they skip the save when nothing changed. Nothing here takes the mutex of
 * SharedStore, so two unlocked callers could change the vector under each other. The ignore test
 * and the channel listing only read the records.
 */
#include "fs_inputs/store.hpp"

#include "app_state/services.hpp"
#include "core/record.hpp"
#include "core/unicode.hpp"
#include "stores/json_files.hpp"

namespace fs_inputs {

namespace fs = std::filesystem;
using core::record::field;
using core::record::Required;

namespace {

// The two tables drive both reading and writing, so a struct field that is not listed in its table
// is neither loaded nor saved.
constexpr auto kIgnored = core::record::table<IgnoredFile>(
    "IgnoredFile", field<&IgnoredFile::pattern>("pattern", Required), field<&IgnoredFile::at>("at"));

constexpr auto kEntry = core::record::table<FsInputEntry>(
    "FsInputEntry", field<&FsInputEntry::id>("id", Required), field<&FsInputEntry::kind>("kind"),
    field<&FsInputEntry::title>("title"), field<&FsInputEntry::workspace>("workspace"),
    field<&FsInputEntry::path>("path"), field<&FsInputEntry::interval_secs>("interval_secs"),
    field<&FsInputEntry::track_new>("track_new"), field<&FsInputEntry::track_modified>("track_modified"),
    field<&FsInputEntry::track_deleted>("track_deleted"), field<&FsInputEntry::ignore>("ignore"),
    field<&FsInputEntry::enabled>("enabled"), field<&FsInputEntry::last_event_at>("last_event_at"),
    field<&FsInputEntry::last_event_kind>("last_event_kind"),
    field<&FsInputEntry::last_event_path>("last_event_path"), field<&FsInputEntry::created_at>("created_at"),
    field<&FsInputEntry::updated_at>("updated_at"));

// The loop has no step of its own: next_code_point moves i past the character it returns.
std::u32string code_points(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) out.push_back(core::text::next_code_point(s, i));
  return out;
}

}  // namespace

core::Result<IgnoredFile> IgnoredFile::from_json(const Json& v) { return kIgnored.read(v); }
Json IgnoredFile::to_json() const { return kIgnored.write(*this); }
core::Result<FsInputEntry> FsInputEntry::from_json(const Json& v) { return kEntry.read(v); }
Json FsInputEntry::to_json() const { return kEntry.write(*this); }

// Walks both texts once and remembers only the latest star. With "*.tmp" and "a.tmp.tmp" the first
// ".tmp" uses up the pattern at index 5 while the name goes on, so the star takes in more
// characters until the second ".tmp" ends both together.
bool pattern_matches(std::string_view pattern_text, std::string_view name_text) {
  const std::u32string p = code_points(pattern_text), n = code_points(name_text);
  size_t pi = 0, ni = 0, mark = 0;
  std::optional<size_t> star;
  while (ni < n.size()) {
    // Tested before the literal comparison; otherwise a "*" in the name would use up the wildcard
    // as an ordinary character.
    if (pi < p.size() && p[pi] == U'*') {
      star = pi++;
      mark = ni;
    } else if (pi < p.size() && (p[pi] == U'?' || p[pi] == n[ni])) {
      ++pi;
      ++ni;
    } else if (star) {
      // Mismatch after a star: the star swallows one more character of the name and the pattern
      // resumes just behind it.
      pi = *star + 1;
      ni = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  // Once the name is used up only stars may remain: "a*" matches "a", "a?" does not. An empty
  // pattern matches only an empty name.
  return pi == p.size();
}

bool FsInputEntry::is_ignored(std::string_view name) const {
  for (const auto& i : ignore)
    if (pattern_matches(i.pattern, name)) return true;
  return false;
}

FsInputStore FsInputStore::load(const fs::path& data_dir) {
  FsInputStore s;
  s.path_ = data_dir / "data" / "fs_inputs.json";
  auto text = stores::read_store_text(s.path_);
  // The path is already set, so a store that starts empty still saves to the right place.
  if (text.state != stores::FileState::Ok) return s;
  auto json = core::json::parse_strict(text.text);
  // Decoded into a local first, so a list that fails halfway leaves no partial records in the
  // store.
  std::vector<FsInputEntry> entries;
  if (!json || !core::json::read_value(*json, entries).ok()) {
    // Kept aside by the next save instead of being replaced by the empty list.
    stores::note_damaged(s.path_);
    return s;
  }
  s.entries_ = std::move(entries);
  return s;
}

void FsInputStore::save() const {
  Json arr = Json::array();
  for (const auto& e : entries_) arr.push_back(e.to_json());
  stores::atomic_write_text(path_, arr.empty() ? std::string("[]") : core::json::dump_pretty(arr));
}

// The pointer goes into entries_ and is valid only until a record is added or removed.
FsInputEntry* FsInputStore::first(const std::string& id) {
  for (auto& e : entries_)
    if (e.id == id) return &e;
  return nullptr;
}

void FsInputStore::put(FsInputEntry entry) {
  const std::string now = stores::now_iso();
  entry.updated_at = now;
  if (FsInputEntry* old = first(entry.id)) {
    entry.created_at = old->created_at;
    // An empty list means "not given", so put cannot clear the patterns; clear_ignores does that.
    if (entry.ignore.empty()) entry.ignore = old->ignore;
    // The three last-event fields move together, decided by last_event_at alone, so they keep
    // describing one event.
    if (entry.last_event_at.empty()) {
      entry.last_event_at = old->last_event_at;
      entry.last_event_kind = old->last_event_kind;
      entry.last_event_path = old->last_event_path;
    }
    *old = std::move(entry);
  } else {
    entry.created_at = now;
    entries_.push_back(std::move(entry));
  }
  save();
}

bool FsInputStore::remove(const std::string& id) {
  const size_t before = entries_.size();
  // Erases every record with this id, while the other methods act on the first one.
  std::erase_if(entries_, [&](const FsInputEntry& e) { return e.id == id; });
  if (entries_.size() == before) return false;
  save();
  return true;
}

IgnoreOutcome FsInputStore::ignore_file(const std::string& id, const std::string& pattern) {
  FsInputEntry* e = first(id);
  if (!e) return IgnoreOutcome::NoRecord;
  // Patterns are compared as text, not by what they match: "*.tmp" and "a.tmp" can both be listed.
  for (const auto& i : e->ignore)
    if (i.pattern == pattern) return IgnoreOutcome::AlreadyListed;
  const std::string now = stores::now_iso();
  e->ignore.push_back(IgnoredFile{pattern, now});
  e->updated_at = now;
  save();
  return IgnoreOutcome::Added;
}

bool FsInputStore::unignore_file(const std::string& id, const std::string& pattern) {
  FsInputEntry* e = first(id);
  if (!e) return false;
  const size_t before = e->ignore.size();
  std::erase_if(e->ignore, [&](const IgnoredFile& i) { return i.pattern == pattern; });
  if (e->ignore.size() == before) return false;
  e->updated_at = stores::now_iso();
  save();
  return true;
}

// No value means there is no such record; 0 means its list was already empty, and then neither
// updated_at nor the file is touched.
std::optional<size_t> FsInputStore::clear_ignores(const std::string& id) {
  FsInputEntry* e = first(id);
  if (!e) return std::nullopt;
  const size_t n = e->ignore.size();
  if (n == 0) return 0;
  e->ignore.clear();
  e->updated_at = stores::now_iso();
  save();
  return n;
}

void FsInputStore::record_events(const std::vector<FsEvent>& events) {
  const std::string now = stores::now_iso();
  bool changed = false;
  for (const auto& ev : events) {
    FsInputEntry* e = first(ev.entry_id);
    // The record may have been removed since the event was found; its event is then dropped.
    if (!e) continue;
    e->last_event_at = now;
    e->last_event_kind = ev.kind;
    e->last_event_path = ev.path;
    changed = true;
  }
  if (changed) save();
}

std::shared_ptr<SharedStore> of(const app_state::Services& services) {
  return services.get<SharedStore>(kServiceName);
}

// Disabled records are listed too, since enabled is not consulted here.
connectors::types::Channel builtin_channel(const std::vector<FsInputEntry>& entries) {
  connectors::types::Channel ch;
  ch.id = "files";
  ch.connector = "builtin";
  ch.title = "Files & Folders";
  ch.enabled = true;
  ch.builtin = true;
  for (const auto& e : entries) {
    connectors::Capability c;
    c.id = e.id;
    c.title = e.title.empty() ? e.id : e.title;
    c.description = std::string(e.kind == "file" ? "file" : "folder") + " " + e.path;
    c.interface = "fs_input";
    ch.capabilities.inputs.push_back(std::move(c));
  }
  return ch;
}

}  // namespace fs_inputs
