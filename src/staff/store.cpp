/*
 * Keeps staff members in a map loaded from their manifests and changes them by rewriting files. A
 * method that edits a member takes a copy with get, alters it, saves the manifest, then reloads
 * the map and returns what was read back, so the result is the member as the disk holds it.
 * Deleting a member and re-pointing models change the map directly instead of reloading. Apart
 * from repoint_stale_models no method here locks the mutex, so the caller must hold it around the
 * other operations.
 */
#include "staff/store.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "core/record.hpp"
#include "core/unicode.hpp"
#include "staff/positional.hpp"
#include "stores/companies.hpp"
#include "stores/json_files.hpp"

namespace staff {

namespace fs = std::filesystem;
using core::record::field;
using core::record::Required;

namespace {

// The position of a field here is its position in the array form of the request, so moving one
// changes what existing arrays mean.
constexpr auto kRequest = core::record::table<StaffWriteRequest>(
    "StaffWriteRequest", field<&StaffWriteRequest::name>("name", Required), field<&StaffWriteRequest::title>("title"),
    field<&StaffWriteRequest::company>("company"), field<&StaffWriteRequest::model>("model"),
    field<&StaffWriteRequest::skills>("skills"), field<&StaffWriteRequest::assignments>("assignments"),
    field<&StaffWriteRequest::enabled>("enabled"), field<&StaffWriteRequest::guard_scope>("guard_scope"),
    field<&StaffWriteRequest::confirm_on>("confirm_on"), field<&StaffWriteRequest::persona>("persona"),
    field<&StaffWriteRequest::brief>("brief"));

constexpr std::string_view kInvalidName =
    "invalid staff name — use letters (any language), numbers, '-' or '_' (built-in names are reserved)";

std::string trimmed(std::string_view s) { return std::string(core::text::trim(s)); }

// A text that is written when given: not blank and not the "<keep>" marker.
bool writes_text(const std::string& s) {
  const std::string t = trimmed(s);
  return !t.empty() && t != "<keep>";
}

core::Status write_file(const fs::path& path, const std::string& text, std::string_view what) {
  if (auto r = stores::write_text_atomically(path, text); !r.ok())
    return core::fail("cannot write " + std::string(what) + ": " + r.error().message);
  return {};
}

// Whether `folder` holds a readable manifest of a member named other than `name`: such a
// folder belongs to someone else even when the map does not know them.
bool folder_of_another(const fs::path& folder, const std::string& name) {
  // A missing or unreadable manifest gives false, so create may take over such a folder for a new
  // member.
  auto m = load_manifest(folder / "staff.toml");
  return m && m->name != name;
}

}  // namespace

core::Result<StaffWriteRequest> StaffWriteRequest::from_json(const Json& v) {
  return read_object_or_array(kRequest, v, 1);
}

std::string staff_slug_normalize(std::string_view text) {
  std::string cleaned;
  const std::string first = trimmed(text);
  for (size_t i = 0; i < first.size();) {
    const size_t at = i;
    const char32_t cp = core::text::next_code_point(first, i);
    if (cp == 0x200B || cp == 0x200C || cp == 0x200D || cp == 0xFEFF) continue;
    cleaned.append(first, at, i - at);
  }
  // A zero-width character at an edge can shield the spaces behind it from the first trim; once it
  // is dropped they are exposed, so the text is trimmed again.
  const std::string body = trimmed(cleaned);
  std::string out;
  bool in_space = false;
  for (size_t i = 0; i < body.size();) {
    const size_t at = i;
    const char32_t cp = core::text::next_code_point(body, i);
    if (core::text::is_white_space(cp)) {
      in_space = true;
      continue;
    }
    // A run of white space is only remembered, and the hyphen is added when the next character
    // comes, so "Ana  Maria" with two spaces becomes Ana-Maria.
    if (in_space && !out.empty()) out += '-';
    in_space = false;
    out.append(body, at, i - at);
  }
  return out;
}

StaffStore::StaffStore(fs::path data_dir) : data_dir_(std::move(data_dir)) { reload(); }

// Members are keyed by the name in the manifest, not by the folder's name. A folder without a
// readable manifest is left out, and a missing staff folder gives an empty map. An error while
// walking ends the loop with the members found so far.
void StaffStore::reload() {
  members_.clear();
  std::error_code ec;
  for (fs::directory_iterator it(staff_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    if (auto m = load_manifest(it->path() / "staff.toml")) members_[m->name] = std::move(*m);
  }
}

std::optional<Staff> StaffStore::get(const std::string& name) const {
  auto it = members_.find(name);
  if (it == members_.end()) return std::nullopt;
  return it->second;
}

std::vector<Staff> StaffStore::list_for(const std::optional<std::string>& company) const {
  std::vector<Staff> out;
  for (const auto& [name, m] : members_) {
    const std::string& c = m.company.empty() ? std::string("default") : m.company;
    if (!company || c == *company) out.push_back(m);
  }
  // The hash map yields members in no fixed order, so they are sorted by name for a stable
  // listing.
  std::stable_sort(out.begin(), out.end(), [](const Staff& a, const Staff& b) { return a.name < b.name; });
  return out;
}

core::Result<Staff> StaffStore::create(const StaffWriteRequest& req) {
  const std::string base = core::text::is_blank(req.name) ? req.title : req.name;
  const std::string derived = staff_slug_normalize(base);
  std::string name = derived;
  // A taken name gets a number: with Ana and Ana-2 present the new member becomes Ana-3, built
  // from the first form and not from Ana-2. An empty name skips the folder test, since its folder
  // would be the staff folder itself, and is refused by valid_name just below. That check runs
  // after numbering, so a taken name of 64 characters fails because "-2" makes it 66.
  for (unsigned n = 2; members_.count(name) || (!name.empty() && folder_of_another(staff_dir() / name, name)); ++n)
    name = derived + "-" + std::to_string(n);
  if (!valid_name(name)) return core::fail(std::string(kInvalidName));

  const fs::path folder = staff_dir() / name;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return core::fail("cannot create staff dir: " + ec.message());
  fs::create_directories(folder / "state", ec);
  if (ec) return core::fail("cannot create state dir: " + ec.message());

  Staff s;
  s.name = name;
  s.title = trimmed(req.title);
  if (s.title.empty()) s.title = name;
  s.company = companies::normalize_company_id(req.company);
  s.model = trimmed(req.model);
  s.skills = req.skills;
  s.assignments = req.assignments;
  s.brief = default_brief();
  s.enabled = req.enabled;
  s.guard.scope = req.guard_scope;
  s.guard.confirm_on = req.confirm_on;
  s.dir = folder;
  TV_CHECK(save_manifest(s));

  // A persona given at creation is written as an update writes it; otherwise a new folder
  // gets the default persona and a reused folder keeps its own.
  if (writes_text(req.persona)) {
    TV_CHECK(write_file(folder / "persona.md", req.persona, "persona.md"));
  } else if (!fs::exists(folder / "persona.md", ec)) {
    TV_CHECK(write_file(folder / "persona.md", default_persona(s), "persona.md"));
  }
  TV_CHECK(write_file(folder / "brief.md", core::text::is_blank(req.brief) ? default_brief_text(s) : req.brief,
                      "brief.md"));
  reload();
  auto out = get(name);
  if (!out) return core::fail("staff created but not found after reload");
  return *out;
}

// An empty field in the request means no change, so lists cannot be emptied this way. The
// request's enabled is not read here; set_enabled changes that.
core::Result<Staff> StaffStore::update(const std::string& name, const StaffWriteRequest& req) {
  auto cur = get(name);
  if (!cur) return core::fail("staff '" + name + "' not found");
  Staff s = std::move(*cur);
  if (!req.title.empty()) s.title = trimmed(req.title);
  // A model of spaces only is not empty and trims to an empty one, which stands for the default
  // model.
  if (!req.model.empty()) s.model = trimmed(req.model);
  if (!req.skills.empty()) s.skills = req.skills;
  if (!req.assignments.empty()) s.assignments = req.assignments;
  if (!req.guard_scope.empty()) s.guard.scope = req.guard_scope;
  if (!req.confirm_on.empty()) s.guard.confirm_on = req.confirm_on;
  if (!core::text::is_blank(req.company)) s.company = companies::normalize_company_id(req.company);
  if (s.company.empty()) s.company = companies::default_company_id();
  if (writes_text(req.persona)) TV_CHECK(write_file(s.dir / "persona.md", req.persona, "persona.md"));
  // A member may name another file for its orders, so the path comes from brief_path and not from
  // a fixed brief.md.
  if (writes_text(req.brief)) TV_CHECK(write_file(s.brief_path(), req.brief, "brief.md"));
  TV_CHECK(save_manifest(s));
  reload();
  auto out = get(name);
  if (!out) return core::fail("staff updated but not found after reload");
  return *out;
}

core::Status StaffStore::remove(const std::string& name) {
  auto cur = get(name);
  if (!cur) return core::fail("staff '" + name + "' not found");
  std::error_code ec;
  // Deletes the whole folder, persona and state included. On an error the map entry stays,
  // although some files may already be gone.
  fs::remove_all(cur->dir, ec);
  if (ec) return core::fail("cannot remove staff dir: " + ec.message());
  members_.erase(name);
  return {};
}

core::Result<Staff> StaffStore::set_enabled(const std::string& name, bool enabled) {
  auto cur = get(name);
  if (!cur) return core::fail("staff '" + name + "' not found");
  cur->enabled = enabled;
  TV_CHECK(save_manifest(*cur));
  reload();
  auto out = get(name);
  if (!out) return core::fail("staff '" + name + "' not found after reload");
  return *out;
}

core::Result<Staff> StaffStore::assign_workspace(const std::string& name, const std::string& workspace_id,
                                                 const std::string& task, const std::vector<std::string>& channels,
                                                 bool enabled) {
  auto cur = get(name);
  if (!cur) return core::fail("staff '" + name + "' not found");
  if (core::text::is_blank(workspace_id)) return core::fail("workspace id is required");
  // An assignment already there is changed in place, so its position, and with it the primary
  // assignment, stays the same. A new one goes to the end and is primary only when the list was
  // empty.
  auto it = std::find_if(cur->assignments.begin(), cur->assignments.end(),
                         [&](const StaffAssignment& a) { return a.workspace == workspace_id; });
  if (it != cur->assignments.end()) {
    it->task = trimmed(task);
    it->channels = channels;
    it->enabled = enabled;
  } else {
    cur->assignments.push_back(StaffAssignment{workspace_id, trimmed(task), channels, enabled});
  }
  TV_CHECK(save_manifest(*cur));
  reload();
  auto out = get(name);
  if (!out) return core::fail("staff '" + name + "' not found after reload");
  return *out;
}

size_t StaffStore::repoint_stale_models_unlocked(const std::string& new_model,
                                                 const std::function<bool(const std::string&)>& stale) {
  std::vector<std::string> names;
  for (const auto& [n, m] : members_) names.push_back(n);
  size_t moved = 0;
  for (const auto& n : names) {
    // The change is made on a copy, which enters the map only after the save. A member whose save
    // reports a failure keeps its old model in memory, is logged and is not counted.
    Staff s = members_.at(n);
    if (s.model.empty() || !stale(s.model)) continue;
    const std::string old = s.model;
    s.model = new_model;
    if (auto r = save_manifest(s); !r.ok()) {
      std::fprintf(stderr, "[staff] failed to re-point '%s' to default: %s\n", n.c_str(), r.error().message.c_str());
      continue;
    }
    std::fprintf(stderr, "[staff] model '%s' no longer available — staff '%s' re-pointed to default '%s'\n",
                 old.c_str(), n.c_str(), new_model.c_str());
    members_[n] = std::move(s);
    ++moved;
  }
  return moved;
}

size_t StaffStore::repoint_stale_models(const std::string& fallback,
                                        const std::function<bool(const std::string&)>& available) {
  // The mutex is not recursive: a caller that already holds it must use the unlocked form, or it
  // would block itself.
  std::lock_guard g(mu_);
  return repoint_stale_models_unlocked(fallback, [&](const std::string& id) { return !available(id); });
}

}  // namespace staff
