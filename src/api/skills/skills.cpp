/*
 * Answers the HTTP requests for skills: listing, installing, disabling, starting and stopping
 * them, storing their configuration, and letting a skill put messages into a chat session.
 * Handlers pick the skill manager of the request's company and return a 500 answer when there is
 * none, except the two session handlers, which work on the session store instead. Request bodies
 * pass through read_body and a record table, which accept an object or an array of values.
 * Feedback enters a session as a user message and starts or queues a model turn, whereas a push
 * only adds a finished assistant message. Several failures are answered with status 200 and "ok":
 * false, so a client has to look at that member.
 */
#include "api/skills/skills.hpp"

#include <filesystem>

#include "api/chat/chat.hpp"
#include "api/http/json_body.hpp"
#include "api/providers/providers.hpp"
#include "api/routines/routines.hpp"
#include "core/record.hpp"
#include "core/unicode.hpp"
#include "skills/authoring.hpp"
#include "skills/embedded/registry.hpp"
#include "skills/manager.hpp"
#include "skills/server.hpp"
#include "stores/json_files.hpp"

namespace api {

namespace fs = std::filesystem;
using core::record::field;
using core::record::Required;

namespace {

// A record given as an object, or as the array of its values in field order: missing
// trailing values keep their defaults, an array too short for a required field is refused.
template <class R, size_t N>
core::Result<R> read_object_or_array(const core::record::Table<R, N>& t, const Json& v) {
  if (!v.is_array()) return t.read(v);
  size_t need = 0;
  // The least length is set by the last required field, since positions before it cannot be left
  // out. With `values` required, SkillConfigSaveRequest needs one element and [] is refused.
  // InstallSkillRequest marks no field as required, so [] is accepted there.
  for (size_t i = 0; i < N; ++i)
    if (t.fields()[i].required) need = i + 1;
  if (v.size() < need || v.size() > N)
    return core::fail("invalid length " + std::to_string(v.size()) + ", expected struct " + std::string(t.name()) +
                      " with " + std::to_string(N) + (N == 1 ? " element" : " elements"));
  // The array is turned into an object so that both forms share the same field checks: ["m","p"]
  // for InstallSkillRequest becomes {"model_id":"m","provider":"p"}.
  Json obj = Json::object();
  for (size_t i = 0; i < v.size(); ++i) obj[std::string(t.fields()[i].key)] = v[i];
  return t.read(obj);
}

// In this and the following tables the order of the fields is part of the interface, because the
// array form assigns values by position. Add new fields at the end, or existing array bodies
// change meaning.
constexpr auto kInstall = core::record::table<InstallSkillRequest>(
    "InstallSkillRequest", field<&InstallSkillRequest::model_id>("model_id"),
    field<&InstallSkillRequest::provider>("provider"), field<&InstallSkillRequest::api_key>("api_key"),
    field<&InstallSkillRequest::api_base>("api_base"));

constexpr auto kConfigSave = core::record::table<SkillConfigSaveRequest>(
    "SkillConfigSaveRequest", field<&SkillConfigSaveRequest::values>("values", Required));

constexpr auto kFeedback = core::record::table<SkillFeedbackRequest>(
    "SkillFeedbackRequest", field<&SkillFeedbackRequest::part_id>("part_id"),
    field<&SkillFeedbackRequest::feedback_type>("feedback_type"), field<&SkillFeedbackRequest::text>("text"),
    field<&SkillFeedbackRequest::payload>("payload"));

// In an object body the kind may also be given as "type".
constexpr auto kPush = core::record::table<SkillPushRequest>(
    "SkillPushRequest", field<&SkillPushRequest::part_id>("part_id"),
    field<&SkillPushRequest::kind>("kind").or_alias("type"), field<&SkillPushRequest::url>("url"),
    field<&SkillPushRequest::data_url>("data_url"), field<&SkillPushRequest::text>("text"),
    field<&SkillPushRequest::embed>("embed"), field<&SkillPushRequest::height>("height"),
    field<&SkillPushRequest::caption>("caption"), field<&SkillPushRequest::title>("title"));

}  // namespace

core::Result<InstallSkillRequest> InstallSkillRequest::from_json(const Json& v) { return read_object_or_array(kInstall, v); }
core::Result<SkillConfigSaveRequest> SkillConfigSaveRequest::from_json(const Json& v) {
  return read_object_or_array(kConfigSave, v);
}
core::Result<SkillFeedbackRequest> SkillFeedbackRequest::from_json(const Json& v) {
  return read_object_or_array(kFeedback, v);
}
core::Result<SkillPushRequest> SkillPushRequest::from_json(const Json& v) { return read_object_or_array(kPush, v); }

// Fits a submitted value to the type its field declares, where a field without a type counts as a
// string. A value that does not fit gives the declared default, or null without one, and never an
// error. The default is returned as written, without being converted itself.
Json coerce_config_value(const Json& field, const Json& value) {
  std::string type = "string";
  if (field.is_object())
    if (auto it = field.find("type"); it != field.end() && it->is_string()) type = it->get<std::string>();
  const auto fallback = [&] {
    if (field.is_object())
      if (auto it = field.find("default"); it != field.end()) return *it;
    return Json(nullptr);
  };
  if (type == "boolean") {
    if (value.is_boolean()) return value;
    if (value.is_string()) {
      const std::string s = core::text::to_lower(value.get_ref<const std::string&>());
      // Text is compared without regard to case: "ON" gives true. Other text, such as "maybe",
      // gives false and not the default, which is kept for values that are neither boolean nor
      // text.
      return Json(s == "1" || s == "on" || s == "yes" || s == "true");
    }
    return fallback();
  }
  if (type == "number") {
    // Numbers are stored as floating point, so 3 becomes 3.0. The text "3" is not parsed and gives
    // the default.
    if (value.is_number()) return Json(value.get<double>());
    return fallback();
  }
  // From here on the type is "string" or an unknown one. Null counts as not given, and other
  // values are stored as their compact JSON text: 5 becomes "5" and [1,2] becomes "[1,2]".
  if (value.is_null()) return fallback();
  if (value.is_string()) return value;
  return Json(core::json::dump_compact(value));
}

namespace skills {

namespace {

using ::skills::SkillManager;

// The common error body, {"ok":false,"error":"..."}. The caller chooses the HTTP status
// separately.
Json failure(const std::string& error) {
  Json out = Json::object();
  out["ok"] = false;
  out["error"] = error;
  return out;
}

Json ok_named(const std::string& name) {
  Json out = Json::object();
  out["ok"] = true;
  out["name"] = name;
  return out;
}

std::string company_of(const ApiState& st, const Request& req) { return routines::request_company(st, req, "default"); }

// The leading :: is needed: inside api::skills a plain skills:: would find this namespace and not
// the global one that holds the manager. The result can be null, and callers must check it.
std::shared_ptr<SkillManager> manager_of(const ApiState& st, const std::string& company) {
  return ::skills::skills_for_company(*st.app, company);
}

// The manager of the request's company, or the answer when this process has none.
std::shared_ptr<SkillManager> manager_for(const ApiState& st, const Request& req) {
  return manager_of(st, company_of(st, req));
}

Response no_skills() { return Response::json(500, failure("Skills are not available in this process")); }

// Returns the answer to send when the body cannot be used and nothing when it can. `out` is
// assigned only on success, so a caller must return the refusal before it reads the body.
template <class R>
std::optional<Response> read_body(const Request& req, R& out) {
  Json body;
  if (auto refusal = read_json_body(req, body)) return refusal;
  auto r = R::from_json(body);
  if (!r.ok()) return unfit_body(r.error().message);
  out = std::move(r).value();
  return std::nullopt;
}

void emit_skill_event(const ApiState& st, const char* type, const std::string& name,
                      std::optional<std::string> url = std::nullopt) {
  Json props = Json::object();
  props["skill"] = name;
  // The url member is left out entirely, not set to null, when there is no url.
  if (url) props["url"] = *url;
  st.app->bus().emit_global(type, props);
}

// Ends both kinds of server of the skill and records that none runs.
void stop_servers(SkillManager& m, const std::string& name) {
  ::skills::embedded::stop(name);
  // Both kinds are stopped without asking which one the skill uses, so the caller need not know.
  m.kill_child(name);
  m.set_server(name, 0, std::nullopt);
}

// The parsed config.json of the folder; none when it is missing or not valid JSON.
std::optional<Json> read_schema(const fs::path& dir) {
  // A missing file, text that cannot be read and invalid JSON look the same to the callers, which
  // then go on as if the skill declared no fields. The parsed value may be something other than an
  // object, so a caller has to check before searching it.
  const fs::path p = dir / "config.json";
  if (!::skills::types::is_regular_file_at(p)) return std::nullopt;
  auto text = ::skills::types::read_utf8(p);
  if (!text) return std::nullopt;
  auto v = core::json::parse(*text);
  if (!v.ok()) return std::nullopt;
  return std::move(v).value();
}

std::optional<::skills::types::Skill> find_skill(SkillManager& m, const std::string& name) {
  // Reloading before the lookup lets the config handlers work from the manager's refreshed list.
  m.reload();
  return m.get(name);
}

}  // namespace

// Stores `text` as a user message and either queues it behind the running turn or starts a new
// turn for it. The result is the id of the user message, not of the reply, with true when it was
// queued. The only failure it reports itself is a session that does not exist.
core::Result<std::pair<std::string, bool>> ingest_skill_message(const ApiState& st, const std::string& sid,
                                                                const std::string& text, std::vector<Json> parts,
                                                                const llm::LlmConfig& config, const std::string& mode) {
  using Store = stores::sessions::SessionStore;
  app_state::AppState& app = *st.app;
  auto session = app.sessions.with([&](Store& s) { return s.get_session(sid); });
  if (!session) return core::fail("Session '" + sid + "' not found");
  const std::string workdir = !session->directory.empty() ? session->directory : current_dir_text();

  models::Message user = app.sessions.with([&](Store& s) {
    models::Message added = s.add_message(sid, "user", text, std::move(parts));
    // add_message takes no mode, so it is set in a second step and the message is read back.
    // Otherwise the event below would carry a message without its mode.
    s.update_message(sid, added.id, {{"mode", Json(mode)}});
    return s.get_message(sid, added.id).value_or(added);
  });
  app.bus().emit(sid, "message.created", user.to_json());

  // The session is read again because its state decides what happens next, and the copy fetched at
  // the start may be out of date by now.
  auto now = app.sessions.with([&](Store& s) { return s.get_session(sid); });
  const app_state::Surface surface = app.surface.get();
  if (now && now->state == "working") {
    // The queued entry carries the model, credentials, folder and mode along, so that the later
    // turn runs with the settings that held when the message was sent.
    models::QueuedSend q;
    q.message_id = user.id;
    q.text = text;
    q.model_id = config.model;
    q.provider = config.provider;
    q.directory = workdir;
    q.mode = mode;
    q.agent = "main";
    q.guard = "allow";
    q.api_key = config.api_key;
    q.api_base = config.base_url;
    q.memory = true;
    q.surface = std::string(app_state::surface::name(surface));
    auto queued = app.sessions.with([&](Store& s) {
      s.queue_message(sid, std::move(q));
      return s.get_message(sid, user.id);
    });
    // The message is announced again after queueing, read back from the store so that listeners
    // get its current form. If it is gone, there is no event, but the send still counts as queued.
    if (queued) {
      Json props = Json::object();
      props["message_id"] = user.id;
      props["message"] = queued->to_json();
      app.bus().emit(sid, "message.updated", props);
    }
    return std::make_pair(user.id, true);
  }

  // The state changes before the reply is created and the turn starts, so that a message arriving
  // from here on finds the session working and takes the queue branch above.
  app.sessions.with([&](Store& s) { s.update_session(sid, {{"state", Json("working")}, {"agent", Json("main")}}); });
  Json working = Json::object();
  working["id"] = sid;
  app.bus().emit(sid, "session.working", working);

  // The reply is stored empty first because the turn needs the id of a message to write into, and
  // listeners can already show it.
  models::Message reply = app.sessions.with([&](Store& s) {
    models::Message added = s.add_message(sid, "assistant", "", {});
    s.update_message(sid, added.id, {{"mode", Json(mode)}});
    return s.get_message(sid, added.id).value_or(added);
  });
  app.bus().emit(sid, "message.created", reply.to_json());

  TurnInput in;
  in.session_id = sid;
  in.message_id = reply.id;
  in.text = text;
  in.model_id = config.model;
  in.provider = config.provider;
  in.working_dir = workdir;
  in.mode = mode;
  in.guard = "allow";
  in.agent = "main";
  in.api_key = config.api_key;
  in.api_base = config.base_url;
  // The turn is registered before it is spawned, since the generation returned here has to travel
  // with its input.
  in.generation = register_turn(st, sid);
  in.image_input = providers::model_supports_image(app, "", config.model);
  in.enabled_memory = true;
  in.surface = surface;
  in.state = st;
  // The input is moved into the task, so nothing may read `in` after this line.
  spawn_agent_task(std::move(in));
  return std::make_pair(user.id, false);
}

Response list_skills(const ApiState& st, Request& req) {
  // The company is kept in a variable because the answer names it as well. The other handlers go
  // through manager_for.
  const std::string company = company_of(st, req);
  auto m = manager_of(st, company);
  if (!m) return no_skills();
  m->reload();
  Json skills = Json::array();
  for (auto& s : m->list_json()) skills.push_back(std::move(s));
  Json out = Json::object();
  out["skills"] = std::move(skills);
  // A folder path may hold bytes that are not UTF-8, which JSON text cannot carry, so they are
  // repaired for display.
  out["folder"] = core::text::repair_utf8(m->dir().string());
  out["company"] = company;
  return Response::json(200, out);
}

Response open_skills_folder(const ApiState& st, Request& req) {
  auto m = manager_for(st, req);
  if (!m) return no_skills();
  std::error_code ec;
  // The folder is created first so that there is something to open before a first skill exists. An
  // error here is not reported, and the answer depends on open_folder alone.
  fs::create_directories(m->dir(), ec);
  auto opened = ::skills::util::open_folder(m->dir());
  if (!opened.ok()) return Response::json(500, failure(opened.error().message));
  Json out = Json::object();
  out["ok"] = true;
  return Response::json(200, out);
}

Response install_skill(const ApiState& st, Request& req) {
  InstallSkillRequest body;
  if (auto refusal = read_body(req, body)) return *refusal;
  const std::string name = req.param("name");
  auto m = manager_for(st, req);
  if (!m) return no_skills();
  m->reload();
  // The model settings are resolved from the body's optional values before the install starts, so
  // the setup receives a finished configuration.
  auto config = resolve_llm_config(*st.app, body.model_id, body.provider, body.api_key, body.api_base);
  auto started = m->install(st.app, name, std::move(config));
  if (!started.ok()) return Response::json(400, failure(started.error().message));
  // This answer says that the install was accepted, not that it is done. The setup runs in the
  // background and reports its outcome through the manager's status and the skill.setup events.
  return Response::json(200, ok_named(name));
}

// Disables a skill by renaming its folder, so its files stay on disk: a folder "demo" becomes
// "demo.disabled".
Response uninstall_skill(const ApiState& st, Request& req) {
  const std::string name = req.param("name");
  auto m = manager_for(st, req);
  if (!m) return no_skills();
  auto skill = m->get(name);
  if (!skill) return Response::json(200, failure("Skill '" + name + "' not found"));
  // The servers go first because they belong to the folder that is about to change its name, and
  // they are stopped under the name the manager still knows.
  stop_servers(*m, name);
  fs::path target = skill->dir;
  target.replace_extension("disabled");
  std::error_code ec;
  // The names are equal when the folder already ends in .disabled. Then there is nothing to
  // rename, `ec` stays clear and the request succeeds.
  if (target != skill->dir) fs::rename(skill->dir, target, ec);
  // The list is refreshed before the error is examined, so it matches the disk whether or not the
  // rename worked.
  m->reload();
  // A folder that keeps its name (another one already holds the new name) would stay a
  // listed skill: say so instead of announcing a removal that did not happen.
  if (ec) return Response::json(200, failure("Could not disable skill folder: " + ec.message()));
  emit_skill_event(st, "skill.removed", name);
  return Response::json(200, ok_named(name));
}

Response start_skill(const ApiState& st, Request& req) {
  const std::string name = req.param("name");
  auto m = manager_for(st, req);
  if (!m) return no_skills();
  m->reload();
  // There are three outcomes: an error when starting failed, a success holding nothing when the
  // skill has no server, and a success holding the URL. Hence the two checks and the double
  // dereference below.
  auto url = ::skills::server::ensure_server(m, name);
  if (!url.ok()) return Response::json(200, failure(url.error().message));
  if (!*url) return Response::json(200, failure("Skill '" + name + "' has no server"));
  emit_skill_event(st, "skill.server.started", name, **url);
  Json out = ok_named(name);
  out["url"] = **url;
  return Response::json(200, out);
}

Response stop_skill(const ApiState& st, Request& req) {
  const std::string name = req.param("name");
  auto m = manager_for(st, req);
  if (!m) return no_skills();
  m->reload();
  // The skill is not looked up first, so the answer and the event are the same whether or not a
  // server was running.
  stop_servers(*m, name);
  emit_skill_event(st, "skill.server.stopped", name);
  return Response::json(200, ok_named(name));
}

Response skill_config_get(const ApiState& st, Request& req) {
  const std::string name = req.param("name");
  auto m = manager_for(st, req);
  if (!m) return no_skills();
  auto skill = find_skill(*m, name);
  if (!skill) return Response::json(404, failure("Skill '" + name + "' not found"));
  // A skill without a usable config.json gets {"fields":[]}, so that a client can build an empty
  // form without a special case.
  Json schema;
  if (auto doc = read_schema(skill->dir)) {
    schema = std::move(*doc);
  } else {
    schema = Json::object();
    schema["fields"] = Json::array();
  }
  Json out = ok_named(name);
  out["schema"] = std::move(schema);
  out["values"] = skill->config_values();
  return Response::json(200, out);
}

// Stores the submitted values that the skill's schema declares, each converted to its declared
// type. The file is rewritten from this request alone: a declared key missing from the body is not
// carried over from the earlier file.
Response skill_config_save(const ApiState& st, Request& req) {
  SkillConfigSaveRequest body;
  if (auto refusal = read_body(req, body)) return *refusal;
  const std::string name = req.param("name");
  auto m = manager_for(st, req);
  if (!m) return no_skills();
  auto skill = find_skill(*m, name);
  if (!skill) return Response::json(404, failure("Skill '" + name + "' not found"));
  Json fields = Json::array();
  // Without a usable schema the list stays empty, so no submitted value is kept and an empty
  // object is written.
  if (auto schema = read_schema(skill->dir); schema && schema->is_object())
    if (auto it = schema->find("fields"); it != schema->end() && it->is_array()) fields = *it;
  if (!body.values.is_object()) return Response::json(400, failure("values must be an object"));
  Json stored = Json::object();
  // The loop runs over the declarations and not over the submitted values, which is what drops
  // unknown keys. With {"key":"port","type":"number"} declared, a body of {"port":8080,"x":1}
  // stores only port, as 8080.0. Declarations without a text key are skipped.
  for (const auto& decl : fields) {
    if (!decl.is_object()) continue;
    auto key = decl.find("key");
    if (key == decl.end() || !key->is_string()) continue;
    const std::string& k = key->get_ref<const std::string&>();
    auto given = body.values.find(k);
    if (given == body.values.end()) continue;
    stored[k] = coerce_config_value(decl, *given);
  }
  // The values may hold passwords: the file is readable by its owner only.
  auto written = stores::write_text_atomically(skill->dir / "config.values.json", core::json::dump_pretty(stored),
                                               stores::WriteMode::OwnerOnly);
  if (!written.ok()) return Response::json(500, failure("Could not save config: " + written.error().message));
  Json out = ok_named(name);
  // The client gets the values as stored, so it can see what conversion and defaults made of its
  // input.
  out["values"] = std::move(stored);
  return Response::json(200, out);
}

Response skill_feedback(const ApiState& st, Request& req) {
  SkillFeedbackRequest body;
  if (auto refusal = read_body(req, body)) return *refusal;
  const std::string sid = req.param("sid");
  const std::string skill = req.param("skill");
  std::string text(core::text::trim(body.text));
  // The message needs some text for the model to read. A payload that is an object is only
  // announced here, since the part carries it in full, while another value is short enough to
  // quote: 5 gives "sent: 5".
  if (text.empty())
    text = body.payload.is_object() ? "Skill '" + skill + "' sent feedback."
                                    : "Skill '" + skill + "' sent: " + core::json::dump_compact(body.payload);
  Json part = Json::object();
  part["type"] = "skill_feedback";
  part["skill"] = skill;
  // Absent ids and types are written as null so that the part always has the same members.
  part["part_id"] = body.part_id ? Json(*body.part_id) : Json(nullptr);
  part["feedback_type"] = body.feedback_type ? Json(*body.feedback_type) : Json(nullptr);
  part["payload"] = body.payload;
  // Nothing is overridden here, so the turn uses whatever model the application's own settings
  // resolve to.
  auto config = resolve_llm_config(*st.app, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  auto ingested = ingest_skill_message(st, sid, text, {std::move(part)}, config, "build");
  // 404 fits because the missing session is the one failure ingest_skill_message returns.
  if (!ingested.ok()) return Response::json(404, failure(ingested.error().message));
  const auto& [message_id, queued] = *ingested;
  Json props = Json::object();
  props["session_id"] = sid;
  props["skill"] = skill;
  props["message_id"] = message_id;
  // Besides the session's own message events this one goes out globally, and so it has to name the
  // session in its properties.
  st.app->bus().emit_global("skill.feedback.received", props);
  Json out = Json::object();
  out["ok"] = true;
  out["message_id"] = message_id;
  out["queued"] = queued;
  return Response::json(200, out);
}

// Adds a complete assistant message on behalf of a skill. The session's state is not touched and
// no model turn starts. Listeners see three events in order: the empty message created, its part,
// and the completed message.
Response skill_push(const ApiState& st, Request& req) {
  using Store = stores::sessions::SessionStore;
  SkillPushRequest body;
  if (auto refusal = read_body(req, body)) return *refusal;
  const std::string sid = req.param("sid");
  const std::string skill = req.param("skill");
  app_state::AppState& app = *st.app;
  // A push for a session that does not exist would leave a message no session shows.
  if (!app.sessions.with([&](Store& s) { return s.get_session(sid).has_value(); }))
    return Response::json(404, failure("Session '" + sid + "' not found"));
  // The message is created empty before its part is built, because an embed part has to contain
  // the message's id.
  models::Message msg = app.sessions.with([&](Store& s) { return s.add_message(sid, "assistant", "", {}); });
  app.bus().emit(sid, "message.created", msg.to_json());

  // A caller that names its part keeps that id, and otherwise a fresh one is generated.
  const std::string id = body.part_id ? *body.part_id : "skill-push-" + stores::new_id();
  const std::string text = body.text.value_or("");
  const auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json part = Json::object();
  // An image and an embed are recognised by name. Any other kind, including a misspelt one, is
  // treated as text.
  if (body.kind == "image") {
    part["type"] = "skill_output";
    part["id"] = id;
    part["skill"] = skill;
    part["kind"] = "image";
    part["url"] = opt(body.url);
    part["dataUrl"] = opt(body.data_url);
    part["caption"] = opt(body.caption);
  } else if (body.kind == "embed") {
    part["type"] = "embed";
    part["id"] = id;
    part["skill"] = skill;
    part["url"] = opt(body.embed);
    // 400 is used when the request gives no height.
    part["height"] = body.height.value_or(400);
    part["title"] = opt(body.title);
    part["session_id"] = sid;
    part["message_id"] = msg.id;
  } else {
    part["type"] = "text";
    part["id"] = id;
    part["skill"] = skill;
    part["text"] = text;
  }
  // `text` is stored as the message content for images and embeds too, although their parts do not
  // contain it.
  app.sessions.with([&](Store& s) {
    Json parts = Json::array();
    parts.push_back(part);
    s.update_message(sid, msg.id, {{"parts", std::move(parts)}, {"content", Json(text)}});
  });
  app.bus().emit_message_part(sid, msg.id, part);
  // The completion event carries the message as read back from the store, with its part included,
  // because `msg` still holds the empty version.
  auto back = app.sessions.with([&](Store& s) { return s.get_message(sid, msg.id); });
  Json done = Json::object();
  done["message_id"] = msg.id;
  done["message"] = back ? back->to_json() : Json(nullptr);
  app.bus().emit(sid, "message.completed", done);
  Json out = Json::object();
  out["ok"] = true;
  out["message_id"] = msg.id;
  return Response::json(200, out);
}

}  // namespace skills
}  // namespace api
