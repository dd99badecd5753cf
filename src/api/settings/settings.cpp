/*
 * Answers reads and partial updates of the wisdom, module, development and debug settings, all
 * held by the application's one settings store. An update is parsed and checked before the store
 * is entered, so a refused body changes nothing. Answers are built from what the store holds or
 * returns after the change, not from the request. A module change is also announced on the bus,
 * after the store call has ended.
 */
#include "api/settings/settings.hpp"

#include <algorithm>

#include "api/http/json_body.hpp"
#include "core/record.hpp"

namespace api {

using namespace core::record;

namespace {

// A new wisdom setting needs a line here and a step in patch_wisdom_settings; with the line alone
// it would be read and then dropped.
constexpr auto kWisdomPatch = table<WisdomSettingsPatch>("WisdomSettingsPatch",
    field<&WisdomSettingsPatch::enabled>("enabled"),
    field<&WisdomSettingsPatch::auto_apply>("auto_apply"),
    field<&WisdomSettingsPatch::min_repetitions>("min_repetitions"),
    field<&WisdomSettingsPatch::retro_enabled>("retro_enabled"),
    field<&WisdomSettingsPatch::retro_min_turns>("retro_min_turns"),
    field<&WisdomSettingsPatch::retro_cooldown_secs>("retro_cooldown_secs"),
    field<&WisdomSettingsPatch::workspace_rules_enabled>("workspace_rules_enabled"),
    field<&WisdomSettingsPatch::review_model_id>("review_model_id"),
    field<&WisdomSettingsPatch::review_provider_id>("review_provider_id"));

constexpr auto kDevelopmentPatch = table<settings::DevelopmentSettingsPatch>("DevelopmentSettingsPatch",
    field<&settings::DevelopmentSettingsPatch::mode>("mode"));

}  // namespace

core::Result<WisdomSettingsPatch> WisdomSettingsPatch::from_json(const Json& v) { return kWisdomPatch.read(v); }
core::Result<settings::DevelopmentSettingsPatch> settings::DevelopmentSettingsPatch::from_json(const Json& v) {
  return kDevelopmentPatch.read(v);
}

namespace settings {

namespace {

using Store = stores::settings::SettingsStore;
constexpr const char* kModuleNames[] = {"groups_enabled", "workflows_enabled", "experimental_enabled",
                                        "companies_enabled"};

// Returns the refusal to send, or nullopt once `out` is filled; on a refusal `out` is left as it
// was. T must offer a static from_json that returns a result.
template <class T>
std::optional<Response> read_body(const Request& req, T& out) {
  Json body;
  if (auto refused = read_json_body(req, body)) return refused;
  auto read = T::from_json(body);
  if (!read.ok()) return unfit_body(read.error().message);
  out = std::move(read.value());
  return std::nullopt;
}

// The last return takes every name not matched above, so a name added to kModuleNames needs its
// own branch here or it would switch companies_enabled.
bool* module_switch(stores::settings::ModulesSettings& m, std::string_view name) {
  if (name == "groups_enabled") return &m.groups_enabled;
  if (name == "workflows_enabled") return &m.workflows_enabled;
  if (name == "experimental_enabled") return &m.experimental_enabled;
  return &m.companies_enabled;
}

Json modules_answer(const stores::settings::ModulesSettings& m) {
  Json body = Json::object();
  body["modules"] = m.to_json();
  return body;
}

}  // namespace

Response get_wisdom_settings(const ApiState& st, Request&) {
  return Response::json(200, st.app->settings.with([](Store& s) { return s.settings().wisdom.to_json(); }));
}

// Absent members keep their stored values. The review model and provider are set as a pair: when
// only one is given, the other is passed on with its current value.
Response patch_wisdom_settings(const ApiState& st, Request& req) {
  WisdomSettingsPatch p;
  if (auto refused = read_body(req, p)) return *refused;
  Json answer = st.app->settings.with([&](Store& s) {
    auto& w = s.settings().wisdom;
    // Each given member is stored with its bounds and written at once, in table order.
    auto apply = [&](const auto& given, auto& member, auto clamp) {
      if (!given) return;
      member = clamp(*given);
      s.save();
    };
    auto same = [](auto v) { return v; };
    apply(p.enabled, w.enabled, same);
    apply(p.auto_apply, w.auto_apply, same);
    // Out-of-range numbers are pulled to the nearest bound, not refused: 0 is stored as 1 and 25
    // as 10.
    apply(p.min_repetitions, w.min_repetitions, [](uint32_t v) { return std::clamp<uint32_t>(v, 1, 10); });
    apply(p.retro_enabled, w.retro_enabled, same);
    apply(p.retro_min_turns, w.retro_min_turns, [](uint32_t v) { return std::clamp<uint32_t>(v, 2, 100); });
    // Only the upper end is bounded: 100000 becomes 86400, while 0 stays 0.
    apply(p.retro_cooldown_secs, w.retro_cooldown_secs, [](uint64_t v) { return std::min<uint64_t>(v, 86400); });
    apply(p.workspace_rules_enabled, w.workspace_rules_enabled, same);
    if (p.review_model_id || p.review_provider_id)
      s.set_review_model(p.review_model_id.value_or(w.review_model_id),
                         p.review_provider_id.value_or(w.review_provider_id));
    // Read back after the changes, so the caller sees the bounded values and not the ones it sent.
    return s.settings().wisdom.to_json();
  });
  return Response::json(200, answer);
}

Response get_modules_settings(const ApiState& st, Request&) {
  return Response::json(200, modules_answer(st.app->settings.with([](Store& s) { return s.settings().modules; })));
}

// Does nothing when no workflows service is found.
void sync_system_workflows(const ApiState& st) {
  if (auto workflows = st.app->services.get<SystemWorkflows>(kWorkflowsService)) workflows->sync_all();
}

Response patch_modules_settings(const ApiState& st, Request& req) {
  Json body;
  if (auto refused = read_json_body(req, body)) return *refused;
  // The names are views of the literals in kModuleNames, so they stay valid without the body.
  std::vector<std::pair<std::string_view, bool>> given;
  if (body.is_object())
    for (const char* name : kModuleNames) {
      const Json* v = core::json::get(body, name);
      // A flag that is not a boolean is skipped without an error: {"groups_enabled": true,
      // "workflows_enabled": "yes"} changes groups_enabled alone.
      if (v && v->is_boolean()) given.emplace_back(name, v->get<bool>());
    }
  // Also reached when the body is not an object or holds only unknown names.
  if (given.empty()) {
    Json refused = Json::object();
    refused["ok"] = false;
    refused["error"] = "no module flags given";
    return Response::json(400, refused);
  }
  // All given flags are set before the single save, and the lambda returns a copy, so the steps
  // below work on the values as they were saved.
  auto modules = st.app->settings.with([&](Store& s) {
    for (auto [name, value] : given) *module_switch(s.settings().modules, name) = value;
    s.save();
    return s.settings().modules;
  });
  // Being named in the request is enough: the sync runs even when groups_enabled already had the
  // given value.
  bool groups_given = std::any_of(given.begin(), given.end(), [](auto& g) { return g.first == "groups_enabled"; });
  if (groups_given) sync_system_workflows(st);
  st.app->bus().emit_global("modules.updated", modules_answer(modules));
  Json answer = Json::object();
  answer["ok"] = true;
  answer["modules"] = modules.to_json();
  return Response::json(200, answer);
}

Response get_development_settings(const ApiState& st, Request&) {
  Json body = Json::object();
  body["mode"] = st.app->settings.with([](Store& s) { return s.settings().development.mode; });
  return Response::json(200, body);
}

Response patch_development_settings(const ApiState& st, Request& req) {
  DevelopmentSettingsPatch p;
  if (auto refused = read_body(req, p)) return *refused;
  Json body = Json::object();
  body["mode"] = st.app->settings.with([&](Store& s) {
    // The answer carries what set_dev_mode returns, not the requested text. Both returns must have
    // the same type, as the lambda's return type is deduced.
    if (p.mode) return s.set_dev_mode(*p.mode);
    return s.settings().development.mode;
  });
  return Response::json(200, body);
}

Response get_debug_settings(const ApiState& st, Request&) {
  Json body = Json::object();
  body["dev"] = kDevelopmentBuild;
  body["debug"] = st.app->settings.with([](Store& s) { return s.settings().debug.to_json(); });
  return Response::json(200, body);
}

Response patch_debug_settings(const ApiState&, Request& req) {
  Json body;
  // The body is read first, so an unreadable one gets the usual refusal of read_json_body; any
  // other gets the 403, and the store is not touched.
  if (auto refused = read_json_body(req, body)) return *refused;
  Json answer = Json::object();
  answer["ok"] = false;
  answer["error"] = "debug settings are only available in development builds";
  return Response::json(403, answer);
}

}  // namespace settings
}  // namespace api
