/*
 * Turns plugin JSON files into records and back through constexpr tables, one per record type,
 * that pair each JSON key with a struct member. Text passes the strict parser first; a from_json
 * then hands the value and its table to read_record, and to_json runs the same table the other
 * way. A reading error travels up as a core::Result, so a caller gets a complete record or an
 * error, not a half-filled one. The order of fields in a table is part of the format, because a
 * record may also arrive as an array read by position.
 */
#include "plugins/records.hpp"

#include <limits>

#include "core/record.hpp"

namespace plugins {

namespace {

using core::record::field;
using core::record::Required;

// A 16-bit port: an integer from 0 to 65,535, nothing else.
struct U16Codec {
  // The integer test comes first, so 80.0 is a type error. Narrowing waits for the range check:
  // 65535 passes, while 65536 still fits `n` and is refused there instead of wrapping to 0.
  static core::Status read(const Json& v, uint16_t& out) {
    uint32_t n = 0;
    if (!v.is_number_integer()) return core::json::invalid_type(v, "u16");
    TV_CHECK(core::json::read_value(v, n));
    if (n > std::numeric_limits<uint16_t>::max())
      return core::Error("invalid value: " + core::json::describe(v) + ", expected u16");
    out = static_cast<uint16_t>(n);
    return {};
  }
  static Json write(uint16_t v) { return Json(v); }
};

// An object through the table; an array positionally, element i into field i, with the
// required fields beyond its end missing and elements past the last field refused.
template <class R, size_t N>
core::Result<R> read_record(const core::record::Table<R, N>& table, const Json& v) {
  if (!v.is_array()) return table.read(v);
  const auto& items = v.get_ref<const Json::array_t&>();
  // Too long an array fails before any element is read; a shorter one is judged field by field
  // below.
  if (items.size() > N)
    return core::Error("invalid length " + std::to_string(items.size()) + ", expected struct " +
                       std::string(table.name()) + " with " + std::to_string(N) + " elements");
  R out{};
  const auto& fields = table.fields();
  // With kTool, ["a"] gives a tool named a whose other three members keep their defaults, while []
  // fails with missing field `name`.
  for (size_t i = 0; i < N; ++i) {
    if (i >= items.size()) {
      if (fields[i].required) return core::Error("missing field `" + std::string(fields[i].key) + "`");
      continue;
    }
    if (fields[i].read) TV_CHECK(fields[i].read(items[i], out));
  }
  return out;
}

// An alias is a second name for the same slot, not a slot of its own. A new field belongs at the
// end: placed earlier, it would shift the meaning of every later array element.
constexpr auto kUi = core::record::table<PluginUiDecl>(
    "PluginUiDecl", field<&PluginUiDecl::route>("route"), field<&PluginUiDecl::label_key>("label_key").or_alias("labelKey"),
    field<&PluginUiDecl::label>("label"), field<&PluginUiDecl::icon>("icon"), field<&PluginUiDecl::after>("after"),
    field<&PluginUiDecl::page>("page"));

constexpr auto kRuntime = core::record::table<TolvaneRuntime>("TolvaneRuntime", field<&TolvaneRuntime::type>("type"),
                                                              field<&TolvaneRuntime::entry>("entry"));

constexpr auto kExt = core::record::table<TolvaneExt>(
    "TolvaneExt", field<&TolvaneExt::title>("title"), field<&TolvaneExt::runtime>("runtime"),
    field<&TolvaneExt::api_alias>("api_alias").or_alias("apiAlias"), field<&TolvaneExt::ui>("ui"));

constexpr auto kPluginJson = core::record::table<PluginJsonFile>(
    "PluginJsonFile", field<&PluginJsonFile::name>("name"), field<&PluginJsonFile::version>("version"),
    field<&PluginJsonFile::description>("description"), field<&PluginJsonFile::icon>("icon"),
    field<&PluginJsonFile::tolvane>("tolvane"));

constexpr auto kTool = core::record::table<PluginToolDef>(
    "PluginToolDef", field<&PluginToolDef::name>("name", Required), field<&PluginToolDef::description>("description"),
    field<&PluginToolDef::parameters>("parameters"), field<&PluginToolDef::sensitive>("sensitive"));

// `routes` is required and stands last, so the array form needs exactly seven elements: six fail
// with the missing field, eight with the length error.
constexpr auto kNode = core::record::table<PluginNodeDef>(
    "PluginNodeDef", field<&PluginNodeDef::kind>("kind", Required), field<&PluginNodeDef::title>("title"),
    field<&PluginNodeDef::category>("category"), field<&PluginNodeDef::icon>("icon"),
    field<&PluginNodeDef::fields>("fields"), field<&PluginNodeDef::defaults>("defaults"),
    field<&PluginNodeDef::routes>("routes", Required).or_alias("outputs"));

// The port goes through U16Codec both ways. No field is required, so even [] reads as a state:
// port 0, no pid, setup not done, enabled.
constexpr auto kState = core::record::table<PersistedState>(
    "PersistedState", field<&PersistedState::port, U16Codec>("port"), field<&PersistedState::pid>("pid"),
    field<&PersistedState::setup_done>("setup_done"), field<&PersistedState::enabled>("enabled"),
    field<&PersistedState::last_error>("last_error"));

template <class T>
core::Result<std::vector<T>> parse_list(std::string_view text) {
  Json v = TV_TRY(core::json::parse_strict(text));
  // Neither null nor a single object is taken for a list; only [] gives an empty one.
  if (!v.is_array()) return core::json::invalid_type(v, "a sequence");
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& e : v) out.push_back(TV_TRY(T::from_json(e)));
  return out;
}

}  // namespace

core::Result<PluginUiDecl> PluginUiDecl::from_json(const Json& v) { return read_record(kUi, v); }
Json PluginUiDecl::to_json() const { return kUi.write(*this); }
core::Result<TolvaneRuntime> TolvaneRuntime::from_json(const Json& v) { return read_record(kRuntime, v); }
Json TolvaneRuntime::to_json() const { return kRuntime.write(*this); }
core::Result<TolvaneExt> TolvaneExt::from_json(const Json& v) { return read_record(kExt, v); }
Json TolvaneExt::to_json() const { return kExt.write(*this); }
core::Result<PluginJsonFile> PluginJsonFile::from_json(const Json& v) { return read_record(kPluginJson, v); }
Json PluginJsonFile::to_json() const { return kPluginJson.write(*this); }
core::Result<PluginToolDef> PluginToolDef::from_json(const Json& v) { return read_record(kTool, v); }
core::Result<PluginNodeDef> PluginNodeDef::from_json(const Json& v) { return read_record(kNode, v); }
core::Result<PersistedState> PersistedState::from_json(const Json& v) { return read_record(kState, v); }
Json PersistedState::to_json() const { return kState.write(*this); }

core::Result<PluginJsonFile> parse_plugin_json(std::string_view text) {
  Json v = TV_TRY(core::json::parse_strict(text));
  return PluginJsonFile::from_json(v);
}

core::Result<std::vector<PluginToolDef>> parse_tools_json(std::string_view text) {
  return parse_list<PluginToolDef>(text);
}

core::Result<std::vector<PluginNodeDef>> parse_nodes_json(std::string_view text) {
  return parse_list<PluginNodeDef>(text);
}

core::Result<std::map<std::string, PersistedState>> parse_state_file(std::string_view text) {
  Json v = TV_TRY(core::json::parse_strict(text));
  std::map<std::string, PersistedState> out;
  // A failed read returns from here, so a partly filled map never reaches the caller.
  TV_CHECK(core::json::read_value(v, out));
  return out;
}

// An exception while building or dumping the JSON ends as an empty string. JSON text is never
// empty, not even for an empty map, so an empty result always means failure and should not be
// taken for the file's content.
std::string state_file_text(const std::map<std::string, PersistedState>& states) {
  try {
    return core::json::dump_pretty(core::json::write_value(states));
  } catch (...) {
    return {};
  }
}

}  // namespace plugins
