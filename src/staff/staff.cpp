/*
 * Moves staff members between manifest text, JSON and Staff records, and supplies the name rule
 * and default texts. Reading goes from file bytes to a TOML table and through toml_to_json to
 * JSON, so the same record tables check manifests and JSON bodies. Writing does not use those
 * tables: render_manifest lays out each key by hand, so a new manifest field needs an entry in
 * both places. A Staff needs its dir set before brief_path or save_manifest is used.
 */
#include "staff/staff.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <toml++/toml.h>

#include "core/record.hpp"
#include "core/unicode.hpp"
#include "executor/lexer.hpp"
#include "staff/positional.hpp"
#include "stores/json_files.hpp"

namespace staff {

namespace fs = std::filesystem;
using core::record::field;
using core::record::Required;

namespace {

// The JSON form may also be a positional array, whose values follow the order of the fields here,
// so reordering them changes what such an array means.
constexpr auto kAssignment = core::record::table<StaffAssignment>(
    "StaffAssignment", field<&StaffAssignment::workspace>("workspace", Required),
    field<&StaffAssignment::task>("task"), field<&StaffAssignment::channels>("channels"),
    field<&StaffAssignment::enabled>("enabled"));

constexpr auto kGuard = core::record::table<StaffGuard>("StaffGuard", field<&StaffGuard::scope>("scope"),
                                                        field<&StaffGuard::confirm_on>("confirm_on"));

constexpr auto kStaff = core::record::table<Staff>(
    "Staff", field<&Staff::name>("name", Required), field<&Staff::title>("title"), field<&Staff::company>("company"),
    field<&Staff::model>("model"), field<&Staff::skills>("skills"), field<&Staff::assignments>("assignments"),
    field<&Staff::brief>("brief"), field<&Staff::enabled>("enabled"), field<&Staff::guard>("guard"));

// TOML values as JSON for the record reader. Dates and times have no place in a manifest:
// they become a value no field accepts, so the manifest is refused like any wrong type.
Json toml_to_json(const toml::node& n) {
  if (auto* t = n.as_table()) {
    Json o = Json::object();
    for (const auto& [k, v] : *t) o[std::string(k.str())] = toml_to_json(v);
    return o;
  }
  if (auto* a = n.as_array()) {
    Json arr = Json::array();
    for (const auto& v : *a) arr.push_back(toml_to_json(v));
    return arr;
  }
  if (auto* s = n.as_string()) return Json(s->get());
  if (auto* i = n.as_integer()) return Json(i->get());
  if (auto* f = n.as_floating_point()) return Json(f->get());
  if (auto* b = n.as_boolean()) return Json(b->get());
  return Json::object({{"$toml_datetime", true}});
}

// A TOML basic string.
std::string quote(std::string_view s) { return core::text::toml_basic_string(s); }

// Arrays of no or one element on the key's line; longer ones one element per line.
std::string text_array(const std::vector<std::string>& items) {
  // Items a and b give an opening bracket, then "a", and "b", on lines indented by four spaces,
  // then the closing bracket. TOML allows the comma after the last element.
  if (items.empty()) return "[]";
  if (items.size() == 1) return "[" + quote(items[0]) + "]";
  std::string out = "[\n";
  for (const auto& i : items) out += "    " + quote(i) + ",\n";
  return out + "]";
}

std::string line(std::string_view key, std::string_view value) {
  return std::string(key) + " = " + std::string(value) + "\n";
}

std::string shown_title(const Staff& s) { return s.title.empty() ? s.name : s.title; }

}  // namespace

// The 1 goes with the one required key, workspace; StaffGuard has no required key and passes 0.
core::Result<StaffAssignment> StaffAssignment::from_json(const Json& v) {
  return read_object_or_array(kAssignment, v, 1);
}
Json StaffAssignment::to_json() const { return kAssignment.write(*this); }

core::Result<StaffGuard> StaffGuard::from_json(const Json& v) { return read_object_or_array(kGuard, v, 0); }
Json StaffGuard::to_json() const { return kGuard.write(*this); }

core::Result<Staff> Staff::from_json(const Json& v) { return kStaff.read(v); }
Json Staff::to_json() const { return kStaff.write(*this); }

// The pointer refers into assignments, so it is valid only while this Staff lives and the vector
// is not changed. With duplicate ids the first entry wins.
const StaffAssignment* Staff::assignment(std::string_view workspace_id) const {
  for (const auto& a : assignments)
    if (a.workspace == workspace_id) return &a;
  return nullptr;
}

std::vector<std::string> Staff::workspaces() const {
  std::vector<std::string> out;
  for (const auto& a : assignments) out.push_back(a.workspace);
  // std::unique drops only neighbouring duplicates, so the sort must come first: b, a, b becomes
  // a, b, b and then a, b.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<StaffAssignment> Staff::primary_assignment() const {
  if (assignments.empty()) return std::nullopt;
  return assignments.front();
}

fs::path Staff::brief_path() const {
  const fs::path rel(brief);
  // On Windows a path such as C:x or /x counts as relative although it has a root name or a root
  // directory, so both are ruled out separately.
  bool inside = !brief.empty() && rel.is_relative() && !rel.has_root_name() && !rel.has_root_directory();
  // Every component must be a plain name; "a//b" and "a/" give an empty component.
  if (inside) {
    std::string_view rest = brief;
    while (true) {
      const size_t slash = rest.find('/');
      const std::string_view part = rest.substr(0, slash);
      // notes/a.md passes with the parts notes and a.md, while notes/../x stops at the second
      // part. A backslash is refused because Windows treats it as a separator, which would hide
      // further components from this split on '/'.
      if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string_view::npos) {
        inside = false;
        break;
      }
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  return dir / (inside ? rel : fs::path(default_brief()));
}

std::string default_brief() { return "brief.md"; }

bool valid_name(std::string_view name) {
  if (name.empty() || core::text::char_count(name) > 64) return false;
  if (name == "plan" || name == "main" || name == "build" || name == "debug") return false;
  if (!core::text::is_valid_utf8(name)) return false;
  bool letter_or_number = false;
  // next_code_point moves i past the character it decodes, so the loop header has no increment.
  // Ana_2 passes; --- runs to the end but has no letter or number and is refused.
  for (size_t i = 0; i < name.size();) {
    const char32_t cp = core::text::next_code_point(name, i);
    if (executor::lexer::is_alphabetic(cp) || executor::lexer::is_numeric(cp)) {
      letter_or_number = true;
    } else if (cp != '-' && cp != '_') {
      return false;
    }
  }
  return letter_or_number;
}

std::string default_persona(const Staff& s) {
  const std::string t = shown_title(s);
  return "---\nname: " + s.name + "\ntitle: " + t + "\ndescription: Staff member\nmode: build\n---\n\n# " + t +
         "\n\nYou are " + t + " (" + s.name +
         "), a staff member of the company. Work in your workspace, use the provided tools to explore, act, and "
         "verify, and report honestly in Markdown.";
}

std::string default_brief_text(const Staff& s) {
  std::string list;
  for (const auto& w : s.workspaces()) list += (list.empty() ? "" : ", ") + w;
  if (list.empty()) list = "(unset)";
  return "# Standing orders for " + s.name + "\n\n- You work in the workspace(s): " + list +
         ".\n- You only take actions that are part of your assignments.\n- Report back honestly; never invent data.";
}

// Each failure gives the same empty result, so a caller cannot tell a missing file from a broken
// one. An empty file parses to an empty table and is then refused, because name is required.
std::optional<Staff> load_manifest(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  const std::string text = buf.str();
  if (!core::text::is_valid_utf8(text)) return std::nullopt;
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  auto s = Staff::from_json(toml_to_json(root));
  if (!s) return std::nullopt;
  Staff out = std::move(*s);
  out.dir = path.parent_path();
  return out;
}

core::Result<std::string> render_manifest(const Staff& s) {
  std::string out;
  out += line("name", quote(s.name));
  out += line("title", quote(s.title));
  out += line("company", quote(s.company));
  out += line("model", quote(s.model));
  out += line("skills", text_array(s.skills));
  // TOML keys after a table header belong to that table, so the top-level keys must all be written
  // before the first [[assignments]] or [guard] header. An empty list has no header to show it and
  // is written as a plain key here.
  if (s.assignments.empty()) out += line("assignments", "[]");
  out += line("brief", quote(s.brief));
  out += line("enabled", s.enabled ? "true" : "false");
  for (const auto& a : s.assignments) {
    out += "\n[[assignments]]\n";
    out += line("workspace", quote(a.workspace));
    out += line("task", quote(a.task));
    out += line("channels", text_array(a.channels));
    out += line("enabled", a.enabled ? "true" : "false");
  }
  out += "\n[guard]\n";
  out += line("scope", text_array(s.guard.scope));
  out += line("confirm_on", text_array(s.guard.confirm_on));
  return out;
}

core::Status save_manifest(const Staff& s) {
  auto text = render_manifest(s);
  if (!text) return core::fail("cannot serialize staff.toml: " + text.error().message);
  stores::atomic_write_text(s.dir / "staff.toml", *text);
  return {};
}

}  // namespace staff
