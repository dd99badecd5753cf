/*
 * Maps the pack structs to and from JSON through constant field tables, one per struct, which pair
 * a member with its JSON key and mark some as Required. The from_json and to_json methods hold no
 * logic of their own: they hand the value to the read or write of their table. A change to a JSON
 * shape is therefore made in the struct and its table together. The text helpers at the end serve
 * read_json_text, which parses first, then reads the record, and adds a position to a record
 * error.
 */
#include "packs/records.hpp"

#include "core/record.hpp"

namespace packs {

using core::record::field;
using core::record::Required;

namespace {

// A JSON object kept as it is (member order included); another type is refused.
struct ObjectCodec {
  // The type check comes before the assignment, so a refused value leaves `out` as it was. An
  // array, a string or null all end in the "a map" error.
  static core::Status read(const Json& v, Json& out) {
    if (!v.is_object()) return core::json::invalid_type(v, "a map");
    out = v;
    return {};
  }
  // A settings value that is not an object, for example a Json set to null in code, is written as
  // {}. Without this the output could hold a value that read() above refuses.
  static Json write(const Json& v) { return v.is_object() ? v : Json::object(); }
};

// A PackSetting `default` takes any value; null counts as absent and stays null.
constexpr auto kWorkspace = core::record::table<PackWorkspace>(
    "PackWorkspace", field<&PackWorkspace::key>("key", Required), field<&PackWorkspace::name>("name", Required),
    field<&PackWorkspace::path>("path"));

// The key strings are the stored format, while the member pointers are only the C++ side: a member
// can be renamed freely, but a changed key no longer finds the value in existing JSON. The same
// holds for the other tables.
constexpr auto kRequirement = core::record::table<PackRequirement>(
    "PackRequirement", field<&PackRequirement::kind>("kind", Required), field<&PackRequirement::id>("id", Required),
    field<&PackRequirement::title>("title", Required), field<&PackRequirement::description>("description"),
    field<&PackRequirement::optional>("optional"));

// The member is called default_value because `default` is a C++ keyword; the JSON key keeps the
// plain word. `kind` is not Required, since the struct fills it from default_setting_type().
constexpr auto kSetting = core::record::table<PackSetting>(
    "PackSetting", field<&PackSetting::key>("key", Required), field<&PackSetting::label>("label", Required),
    field<&PackSetting::kind>("kind"), field<&PackSetting::options>("options"),
    field<&PackSetting::default_value>("default"));

// Only `format`, `id` and `name` must be present. The table carries `format` as a plain number and
// compares it with nothing, so reading a manifest does not tell whether its format is a supported
// one.
constexpr auto kManifest = core::record::table<PackManifest>(
    "PackManifest", field<&PackManifest::format>("format", Required), field<&PackManifest::id>("id", Required),
    field<&PackManifest::name>("name", Required), field<&PackManifest::description>("description"),
    field<&PackManifest::version>("version"), field<&PackManifest::author>("author"),
    field<&PackManifest::company_name>("company_name"), field<&PackManifest::workspaces>("workspaces"),
    field<&PackManifest::staff>("staff"), field<&PackManifest::requirements>("requirements"),
    field<&PackManifest::settings>("settings"));

// Both halves are Required because a pick names a workflow by its workspace together with its id.
constexpr auto kPick = core::record::table<PackWorkflowPick>(
    "PackWorkflowPick", field<&PackWorkflowPick::workspace>("workspace", Required),
    field<&PackWorkflowPick::id>("id", Required));

// No list is Required, because absence has a meaning here: an unset optional selects everything.
// An empty list is a different value from an unset one, so code that fills this struct must not
// swap one for the other.
constexpr auto kInclude = core::record::table<PackInclude>(
    "PackInclude", field<&PackInclude::workspaces>("workspaces"), field<&PackInclude::staff>("staff"),
    field<&PackInclude::groups>("groups"), field<&PackInclude::workflows>("workflows"));

// Nothing is Required, so the struct's initializers stand for whatever the answers leave out.
// `settings` names ObjectCodec explicitly, as its C++ type is plain Json and would not by itself
// demand an object.
constexpr auto kAnswers = core::record::table<PackInstallAnswers>(
    "PackInstallAnswers", field<&PackInstallAnswers::company_id>("company_id"),
    field<&PackInstallAnswers::new_company_name>("new_company_name"),
    field<&PackInstallAnswers::pack_root>("pack_root"), field<&PackInstallAnswers::placements>("placements"),
    field<&PackInstallAnswers::include>("include"),
    field<&PackInstallAnswers::requirements_done>("requirements_done"),
    field<&PackInstallAnswers::settings, ObjectCodec>("settings"));

constexpr auto kInstalledWorkspace = core::record::table<InstalledWorkspace>(
    "InstalledWorkspace", field<&InstalledWorkspace::key>("key"), field<&InstalledWorkspace::id>("id"),
    field<&InstalledWorkspace::name>("name"), field<&InstalledWorkspace::path>("path"));

constexpr auto kInstalledWorkflow = core::record::table<InstalledWorkflow>(
    "InstalledWorkflow", field<&InstalledWorkflow::id>("id"), field<&InstalledWorkflow::workspace>("workspace"),
    field<&InstalledWorkflow::published>("published"));

// Used for writing only: PackInstallResult has no from_json, so no field needs a Required mark.
constexpr auto kResult = core::record::table<PackInstallResult>(
    "PackInstallResult", field<&PackInstallResult::ok>("ok"), field<&PackInstallResult::instance_id>("instance_id"),
    field<&PackInstallResult::company_id>("company_id"), field<&PackInstallResult::company_name>("company_name"),
    field<&PackInstallResult::company_created>("company_created"),
    field<&PackInstallResult::workspaces>("workspaces"), field<&PackInstallResult::staff>("staff"),
    field<&PackInstallResult::groups>("groups"), field<&PackInstallResult::workflows>("workflows"),
    field<&PackInstallResult::warnings>("warnings"), field<&PackInstallResult::remaining>("remaining"));

// Adding a Required mark here affects registries already on disk: load_registry gives up the whole
// file when a single record fails to read. A new field should stay optional so that older records
// still load.
constexpr auto kRecord = core::record::table<PackInstallRecord>(
    "PackInstallRecord", field<&PackInstallRecord::pack>("pack", Required),
    field<&PackInstallRecord::name>("name", Required), field<&PackInstallRecord::version>("version"),
    field<&PackInstallRecord::company_id>("company_id", Required),
    field<&PackInstallRecord::installed_at>("installed_at"), field<&PackInstallRecord::workspaces>("workspaces"),
    field<&PackInstallRecord::staff>("staff"), field<&PackInstallRecord::groups>("groups"),
    field<&PackInstallRecord::workflows>("workflows"),
    field<&PackInstallRecord::requirements_done>("requirements_done"),
    field<&PackInstallRecord::settings, ObjectCodec>("settings"));

}  // namespace

// Evaluated for each PackSetting that is built without a kind, through the member initializer in
// the struct. A different word here changes the meaning of manifests that leave `kind` out.
std::string default_setting_type() { return "text"; }

core::Result<PackWorkspace> PackWorkspace::from_json(const Json& v) { return kWorkspace.read(v); }
Json PackWorkspace::to_json() const { return kWorkspace.write(*this); }
core::Result<PackRequirement> PackRequirement::from_json(const Json& v) { return kRequirement.read(v); }
Json PackRequirement::to_json() const { return kRequirement.write(*this); }
core::Result<PackSetting> PackSetting::from_json(const Json& v) { return kSetting.read(v); }
Json PackSetting::to_json() const { return kSetting.write(*this); }
core::Result<PackManifest> PackManifest::from_json(const Json& v) { return kManifest.read(v); }
Json PackManifest::to_json() const { return kManifest.write(*this); }
core::Result<PackWorkflowPick> PackWorkflowPick::from_json(const Json& v) { return kPick.read(v); }
Json PackWorkflowPick::to_json() const { return kPick.write(*this); }
core::Result<PackInclude> PackInclude::from_json(const Json& v) { return kInclude.read(v); }
Json PackInclude::to_json() const { return kInclude.write(*this); }
core::Result<PackInstallAnswers> PackInstallAnswers::from_json(const Json& v) { return kAnswers.read(v); }
Json PackInstallAnswers::to_json() const { return kAnswers.write(*this); }
core::Result<InstalledWorkspace> InstalledWorkspace::from_json(const Json& v) { return kInstalledWorkspace.read(v); }
Json InstalledWorkspace::to_json() const { return kInstalledWorkspace.write(*this); }
core::Result<InstalledWorkflow> InstalledWorkflow::from_json(const Json& v) { return kInstalledWorkflow.read(v); }
Json InstalledWorkflow::to_json() const { return kInstalledWorkflow.write(*this); }
Json PackInstallResult::to_json() const { return kResult.write(*this); }
core::Result<PackInstallRecord> PackInstallRecord::from_json(const Json& v) { return kRecord.read(v); }
Json PackInstallRecord::to_json() const { return kRecord.write(*this); }

// A parse error from here is returned by read_json_text as it stands; with_position is applied
// only to errors of the record reader, which knows no text offsets.
core::Result<Json> parse_json_text(std::string_view text) { return core::json::parse_strict(text); }

std::string with_position(std::string message, std::string_view text) {
  size_t end = text.find_last_not_of(" \t\r\n");
  end = end == std::string_view::npos ? 0 : end;
  size_t line = 1, column = 0;
  for (size_t i = 0; i <= end && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      // The newline itself takes no column, so the first byte after it becomes column 1.
      column = 0;
    } else {
      ++column;
    }
  }
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace packs
