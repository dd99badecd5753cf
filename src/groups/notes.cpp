// A room's shared notes: the notes file (one member per note, deleted ones included) written
// whole, and the append-only revision log with one compact line per change.
#include <algorithm>

#include "core/record.hpp"
#include "core/unicode.hpp"
#include "groups/files.hpp"
#include "groups/types.hpp"
#include "stores/json_files.hpp"

namespace groups::types {

namespace fs = std::filesystem;
using core::record::field;
using core::record::Required;

namespace {

// One table serves both reading and writing, so a member name changed here no longer matches the
// notes already on disk.
constexpr auto kNote = core::record::table<GroupNote>(
    "GroupNote", field<&GroupNote::id>("id", Required), field<&GroupNote::group_id>("group_id", Required),
    field<&GroupNote::title>("title"), field<&GroupNote::content>("content"), field<&GroupNote::pinned>("pinned"),
    field<&GroupNote::deleted>("deleted"), field<&GroupNote::created_at>("created_at"),
    field<&GroupNote::updated_at>("updated_at"), field<&GroupNote::created_by>("created_by"),
    field<&GroupNote::updated_by>("updated_by"));

constexpr auto kRevision = core::record::table<NoteRevision>(
    "NoteRevision", field<&NoteRevision::id>("id", Required), field<&NoteRevision::note_id>("note_id", Required),
    field<&NoteRevision::group_id>("group_id", Required), field<&NoteRevision::change>("change", Required),
    field<&NoteRevision::title>("title"), field<&NoteRevision::content>("content"),
    field<&NoteRevision::pinned>("pinned"), field<&NoteRevision::changed_at>("changed_at"),
    field<&NoteRevision::changed_by>("changed_by"));

std::string not_found(const std::string& note_id) { return "note '" + note_id + "' not found"; }

// Copies the note as it stands after the change. Callers set updated_at first, because the
// revision takes it as its own time. The values are positional and must follow the member order of
// NoteRevision.
NoteRevision revision_of(const std::string& gid, const GroupNote& n, std::string change, const std::string& by) {
  return NoteRevision{stores::new_id(), n.id, gid, std::move(change), n.title, n.content, n.pinned, n.updated_at, by};
}

// The view may point into `title`, so it must not outlive that string.
std::string_view title_or_untitled(const std::string& title) {
  return title.empty() ? std::string_view("(untitled)") : std::string_view(title);
}

}  // namespace

core::Result<NoteRevision> NoteRevision::from_json(const Json& v) { return kRevision.read(v); }
Json NoteRevision::to_json() const { return kRevision.write(*this); }
Json note_to_json(const GroupNote& n) { return kNote.write(n); }
core::Result<GroupNote> note_from_json(const Json& v) { return kNote.read(v); }

std::map<std::string, GroupNote> GroupStore::load_notes(const std::string& gid) const {
  // The id becomes part of a file path, so one that is not plain is turned away before any path is
  // built and reads as a room without notes.
  if (!is_plain_id(gid)) return {};
  return files::load_map<GroupNote>(notes_path(gid), kNote);
}

void GroupStore::save_notes(const std::string& gid, const std::map<std::string, GroupNote>& notes) const {
  if (!is_plain_id(gid)) return;
  files::save_map(notes_path(gid), notes, kNote);
}

std::vector<GroupNote> GroupStore::list_notes(const std::string& gid) const {
  std::vector<GroupNote> out;
  for (auto& [id, note] : load_notes(gid))
    if (!note.deleted) out.push_back(std::move(note));
  // Pinned notes come first, and within each half the latest updated_at leads.
  std::stable_sort(out.begin(), out.end(), [](const GroupNote& a, const GroupNote& b) {
    if (a.pinned != b.pinned) return a.pinned;
    return a.updated_at > b.updated_at;
  });
  return out;
}

// Searches the stored map directly, so unlike list_notes it also finds notes marked deleted.
std::optional<GroupNote> GroupStore::get_note(const std::string& gid, const std::string& note_id) {
  return files::find(load_notes(gid), note_id);
}

// Creates or overwrites. Saving under the id of a deleted note brings it back, with its original
// creation time and creator. `change` names the revision only for a note that existed; a new one
// is logged as "created".
core::Result<GroupNote> GroupStore::save_note(const std::string& gid, const std::string& note_id,
                                              const std::string& title, const std::string& content,
                                              const std::string& by, const std::string& change) {
  auto notes = load_notes(gid);
  const std::string now = stores::now_iso();
  auto it = notes.find(note_id);
  const bool existed = it != notes.end();
  // The creation fields are set only here, so later saves leave them alone.
  if (!existed) {
    GroupNote fresh;
    fresh.id = note_id;
    fresh.group_id = gid;
    fresh.created_at = now;
    fresh.created_by = by;
    it = notes.emplace(note_id, std::move(fresh)).first;
  }
  GroupNote& note = it->second;
  note.title = title;
  note.content = content;
  note.deleted = false;
  note.updated_at = now;
  note.updated_by = by;
  GroupNote copy = note;
  // With an id that is not plain the filled-in note is returned, but nothing is written or logged.
  if (!is_plain_id(gid)) return copy;
  save_notes(gid, notes);
  // The log line follows the save, so the log does not announce a change before the notes file was
  // written.
  append_note_revision(revision_of(gid, copy, existed ? change : "created", by));
  return copy;
}

core::Result<void> GroupStore::delete_note(const std::string& gid, const std::string& note_id, const std::string& by) {
  auto notes = load_notes(gid);
  auto it = notes.find(note_id);
  if (it == notes.end()) return core::fail(not_found(note_id));
  GroupNote& note = it->second;
  // Only a mark: the record and its content stay in the file, list_notes skips it, and a later
  // save_note can clear the mark.
  note.deleted = true;
  note.updated_at = stores::now_iso();
  note.updated_by = by;
  save_notes(gid, notes);
  append_note_revision(revision_of(gid, note, "deleted", by));
  return {};
}

core::Result<GroupNote> GroupStore::set_note_pinned(const std::string& gid, const std::string& note_id, bool pinned,
                                                    const std::string& by) {
  auto notes = load_notes(gid);
  auto it = notes.find(note_id);
  if (it == notes.end()) return core::fail(not_found(note_id));
  GroupNote& note = it->second;
  note.pinned = pinned;
  // Pinning counts as an update, so it also moves the note up among those with the same pin state.
  note.updated_at = stores::now_iso();
  note.updated_by = by;
  GroupNote copy = note;
  save_notes(gid, notes);
  append_note_revision(revision_of(gid, copy, pinned ? "pinned" : "unpinned", by));
  return copy;
}

// A failed append is ignored: by then the note itself has been saved, and only its history lacks
// the entry.
void GroupStore::append_note_revision(const NoteRevision& r) const {
  if (!is_plain_id(r.group_id)) return;
  (void)files::append_line(note_revisions_path(r.group_id), core::json::dump_compact(r.to_json()) + "\n");
}

// Reads the room's whole log and keeps the lines of one note, in the order they were appended,
// oldest first. A log that cannot be read gives an empty history.
std::vector<NoteRevision> GroupStore::note_history(const std::string& gid, const std::string& note_id) const {
  std::vector<NoteRevision> out;
  if (!is_plain_id(gid)) return out;
  auto text = stores::read_store_text(note_revisions_path(gid));
  if (text.state != stores::FileState::Ok) return out;
  std::string_view rest = text.text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    // Without a line feed `nl` is npos, so substr takes all that remains and a last line without
    // its ending is still read.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto v = core::json::parse_strict(line);
    // A blank or half-written line is skipped alone; the revisions after it are still read.
    if (!v) continue;
    auto rev = NoteRevision::from_json(*v);
    if (rev && rev->note_id == note_id) out.push_back(std::move(*rev));
  }
  return out;
}

std::string GroupStore::notes_tool_get(const std::string& gid, const std::string& note_id) {
  auto note = get_note(gid, note_id);
  if (!note) return "Note '" + note_id + "' not found in this group.";
  std::string out = "Title: ";
  out += title_or_untitled(note->title);
  out += "\nPinned: ";
  out += note->pinned ? "true" : "false";
  out += "\nUpdated: " + note->updated_at + " by " + note->updated_by + "\n\n" + note->content;
  return out;
}

std::string GroupStore::notes_tool_list(const std::string& gid) {
  auto notes = list_notes(gid);
  if (notes.empty()) return "No notes in this group yet.";
  std::string out;
  for (const auto& n : notes) {
    out += "[" + n.id + "] ";
    out += n.pinned ? "📌" : "  ";
    out += ' ';
    out += title_or_untitled(n.title);
    out += " — ";
    // Counts characters, not bytes, so a multi-byte character is not cut. Content of 120
    // characters appears whole; 121 gives the first 120 and an ellipsis.
    out += core::text::take_chars(n.content, 120);
    if (core::text::char_count(n.content) > 120) out += "…";
    out += '\n';
  }
  return out;
}

}  // namespace groups::types
