/*
 * Lists, creates, changes, deletes and starts routines kept in a list under the data directory.
 * Writers work in a callback given to rt::update_list, which returns whether the list changed;
 * they look the routine up again there and copy the result out, because pointers into the list are
 * good only inside the callback. After a successful change they call
 * settings::sync_system_workflows and answer from the copy. Starting a run goes through
 * spawn_routine_run, whose refusal becomes a 409.
 */
#include <chrono>
#include <filesystem>

#include "api/companies/companies.hpp"
#include "api/http/json_body.hpp"
#include "api/routines/routines.hpp"
#include "api/settings/settings.hpp"
#include "app_state/app_state.hpp"
#include "core/unicode.hpp"
#include "routines/tasks.hpp"
#include "stores/json_files.hpp"
#include "workflows/scheduler/cron.hpp"

namespace api::routines {

namespace rt = ::routines;
namespace text = core::text;
using core::json::Need;

namespace {

// An empty result means the expression gave no next time, which the create and update handlers use
// as their test for a valid cron.
std::string next_fire(const std::string& cron) {
  return workflows::scheduler::next_fire_iso(cron, std::chrono::system_clock::now()).value_or("");
}

// The body of create and update, also accepted as an array in field order.
struct RoutineRequest {
  // These initial values stand for members the body leaves out, so a routine is enabled unless the
  // request says otherwise.
  std::string title, company_id, prompt, cron;
  bool enabled = true;
  std::string workspace_id, directory, script, notes;
  std::vector<Json> files;
  std::string provider_id, model_id;
};

// Returns nothing on success, with out filled; otherwise the refusal that the caller must send.
std::optional<Response> read_routine_request(const Request& req, RoutineRequest& out) {
  Json body;
  if (auto refused = read_json_body(req, body)) return refused;
  // The order gives array bodies their meaning, so it must stay in step with the fields read
  // below, and the length message with the number of keys.
  static const char* const kKeys[] = {"title", "company_id", "prompt", "cron", "enabled", "workspace_id",
                                      "directory", "script", "notes", "files", "provider_id", "model_id"};
  if (body.is_array()) {
    // This bound keeps the loop below from indexing past kKeys.
    if (body.size() > std::size(kKeys)) return unfit_body("invalid length " + std::to_string(body.size()) + ", expected at most 12 elements");
    Json obj = Json::object();
    // A shorter array fills only the leading members: ["Backup", "acme"] becomes a title and a
    // company_id. An empty array becomes an empty object and is then refused for its missing
    // title.
    for (size_t i = 0; i < body.size(); ++i) obj[kKeys[i]] = body[i];
    body = std::move(obj);
  }
  core::json::RecordReader r("RoutineRequest");
  r.field("title", out.title, Need::Required).field("company_id", out.company_id).field("prompt", out.prompt)
      .field("cron", out.cron).field("enabled", out.enabled).field("workspace_id", out.workspace_id)
      .field("directory", out.directory).field("script", out.script).field("notes", out.notes)
      .field("files", out.files).field("provider_id", out.provider_id).field("model_id", out.model_id);
  if (auto read = r.read(body); !read.ok()) return unfit_body(read.error().message);
  return std::nullopt;
}

Response not_found(const std::string& id) { return err(404, "routine '" + id + "' not found"); }

Response ok_session(const core::Result<std::string>& started) {
  if (!started) return err(409, started.error().message);
  Json out = Json::object();
  out["ok"] = true;
  out["session_id"] = *started;
  return Response::json(200, out);
}

}  // namespace

Response err(int status, const std::string& message) {
  Json body = Json::object();
  body["error"] = message;
  return Response::json(status, body);
}

std::string request_company(const ApiState& st, const Request& req, const std::string& fallback) {
  return api::request_company_with(st, req, {}, fallback);
}

Response list_routines(const ApiState& st, Request& req) {
  const std::string company = request_company(st, req, "");
  std::vector<rt::Routine> mine;
  // A routine stored without a company belongs to "default" and is listed only there.
  for (auto& r : rt::load(st.app->data_dir()))
    if ((r.company_id.empty() ? std::string("default") : r.company_id) == company) mine.push_back(std::move(r));
  // Newest first. Times are compared as text, which relies on created_at having one uniform ISO
  // format; equal times keep their stored order.
  std::stable_sort(mine.begin(), mine.end(),
                   [](const rt::Routine& a, const rt::Routine& b) { return a.created_at > b.created_at; });
  const auto now = std::chrono::system_clock::now();
  Json arr = Json::array();
  for (auto& r : mine) {
    // Computed afresh for the answer and not written back. A disabled or panicked routine shows no
    // next run, whatever is stored for it.
    r.next_run = r.enabled && !r.panicked ? workflows::scheduler::next_fire_iso(r.cron, now).value_or("") : "";
    arr.push_back(r.to_json());
  }
  Json out = Json::object();
  out["routines"] = std::move(arr);
  return Response::json(200, out);
}

Response create_routine(const ApiState& st, Request& req) {
  RoutineRequest body;
  if (auto refused = read_routine_request(req, body)) return *refused;
  app_state::AppState& app = *st.app;
  const std::string title(text::trim(body.title));
  if (title.empty()) return err(400, "title is required");
  // This value serves only as validation; the stored next_run is computed later from the trimmed
  // expression.
  const std::string next = body.cron.empty() ? "" : next_fire(body.cron);
  if (next.empty()) return err(400, "invalid cron expression: '" + body.cron + "'");

  std::string company;
  // A known workspace decides the company, even against a different company_id in the body. For an
  // unknown workspace the body's company_id is only the fallback handed to request_company.
  // Without a workspace, a company_id that is not blank is resolved by the store, and otherwise
  // the request alone decides.
  if (!body.workspace_id.empty()) {
    auto ws = app.workspaces.with([&](auto& s) { return s.get_workspace(body.workspace_id); });
    company = ws ? ::companies::workspace_company(ws->company_id) : request_company(st, req, body.company_id);
  } else if (!text::is_blank(body.company_id)) {
    company = app.companies.with([&](const ::companies::CompanyStore& s) { return s.resolve(body.company_id); });
  } else {
    company = request_company(st, req, "");
  }

  rt::Routine r;
  r.id = stores::new_id();
  r.title = title;
  r.company_id = company;
  r.prompt = body.prompt;
  r.cron = std::string(text::trim(body.cron));
  r.enabled = body.enabled;
  r.workspace_id = body.workspace_id;
  r.directory = body.directory;
  r.script = body.script;
  r.notes = body.notes;
  r.files = body.files;
  r.provider_id = std::string(text::trim(body.provider_id));
  r.model_id = std::string(text::trim(body.model_id));
  r.next_run = next_fire(r.cron);
  r.created_at = stores::now_iso();
  // Copied rather than read from the clock again, so both times of a new routine are equal.
  r.updated_at = r.created_at;

  std::error_code ec;
  // With the error code overload a failure to create the directory does not throw, and the routine
  // is still added to the list.
  std::filesystem::create_directories(r.dir(app.data_dir()), ec);
  rt::update_list(app.data_dir(), [&](std::vector<rt::Routine>& list) {
    list.push_back(r);
    return true;
  });
  settings::sync_system_workflows(st);
  return Response::json(201, r.to_json());
}

// Replaces the routine's editable fields rather than patching them: an omitted prompt becomes
// empty and an omitted enabled becomes true. Only a blank company_id keeps the old value. The id,
// creation time and run state, such as error_streak and panicked, are not touched.
Response update_routine(const ApiState& st, Request& req) {
  RoutineRequest body;
  if (auto refused = read_routine_request(req, body)) return *refused;
  if (body.cron.empty() || next_fire(body.cron).empty()) return err(400, "invalid cron expression: '" + body.cron + "'");
  app_state::AppState& app = *st.app;
  const std::string id = req.param("id");
  std::optional<rt::Routine> saved;
  rt::update_list(app.data_dir(), [&](std::vector<rt::Routine>& list) {
    rt::Routine* r = rt::find(list, id);
    if (!r) return false;
    const std::string cron(text::trim(body.cron));
    // Must be compared before r->cron is overwritten below.
    const bool cron_changed = cron != r->cron;
    r->title = std::string(text::trim(body.title));
    if (!text::is_blank(body.company_id))
      r->company_id = app.companies.with([&](const ::companies::CompanyStore& s) { return s.resolve(body.company_id); });
    if (text::is_blank(r->company_id)) r->company_id = "default";
    r->prompt = body.prompt;
    r->cron = cron;
    r->enabled = body.enabled;
    r->workspace_id = body.workspace_id;
    r->directory = body.directory;
    r->script = body.script;
    r->notes = body.notes;
    r->files = body.files;
    r->provider_id = std::string(text::trim(body.provider_id));
    r->model_id = std::string(text::trim(body.model_id));
    // An unchanged expression keeps its planned time, so editing the notes of a routine due at
    // 09:00 does not move that run.
    if (cron_changed || r->next_run.empty()) r->next_run = next_fire(cron);
    r->updated_at = stores::now_iso();
    saved = *r;
    return true;
  });
  if (!saved) return not_found(id);
  settings::sync_system_workflows(st);
  return Response::json(200, saved->to_json());
}

Response delete_routine(const ApiState& st, Request& req) {
  const std::string id = req.param("id");
  bool removed = false;
  rt::update_list(st.app->data_dir(), [&](std::vector<rt::Routine>& list) {
    auto before = list.size();
    std::erase_if(list, [&](const rt::Routine& r) { return r.id == id; });
    // Comparing sizes shows whether the id existed; if not, the callback returns false and the
    // answer is a 404. Only the list entry is removed here, not the directory made by
    // create_routine.
    removed = list.size() != before;
    return removed;
  });
  if (!removed) return not_found(id);
  settings::sync_system_workflows(st);
  Json ok = Json::object();
  ok["ok"] = true;
  return Response::json(200, ok);
}

Response set_routine_enabled(const ApiState& st, Request& req) {
  Json body;
  if (auto refused = read_json_body(req, body)) return *refused;
  bool enabled = false;
  core::json::RecordReader r("SetEnabledRequest");
  r.field("enabled", enabled, Need::Required);
  if (auto read = r.read(body); !read.ok()) return unfit_body(read.error().message);
  const std::string id = req.param("id");
  std::optional<rt::Routine> saved;
  rt::update_list(st.app->data_dir(), [&](std::vector<rt::Routine>& list) {
    rt::Routine* found = rt::find(list, id);
    if (!found) return false;
    found->enabled = enabled;
    // Counting from now means a time that passed while disabled is not made up: a daily 09:00
    // routine enabled at 10:00 is next due tomorrow. The panicked flag stays, so a panicked
    // routine is still listed without a next run until rerun_routine clears it.
    found->next_run = enabled ? next_fire(found->cron) : "";
    found->updated_at = stores::now_iso();
    saved = *found;
    return true;
  });
  if (!saved) return not_found(id);
  settings::sync_system_workflows(st);
  return Response::json(200, saved->to_json());
}

Response run_routine_now(const ApiState& st, Request& req) {
  bool initial = false;
  // The body is optional, and the header decides: without a content type it is not read and
  // initial stays false; with one, it must be valid JSON.
  if (req.header("content-type")) {
    Json body;
    if (auto refused = read_json_body(req, body)) return *refused;
    core::json::RecordReader r("RunNowRequest");
    r.field("initial", initial);
    if (auto read = r.read(body); !read.ok()) return unfit_body(read.error().message);
  }
  const std::string id = req.param("id");
  auto list = rt::load(st.app->data_dir());
  // Points into the local list, which therefore has to live until the run has been started. The
  // enabled flag is not consulted here, so a disabled routine can be started by hand.
  rt::Routine* found = rt::find(list, id);
  if (!found) return not_found(id);
  return ok_session(spawn_routine_run(st, *found, initial));
}

// Clears the failure state, announces it on the bus and then starts a run. The reset is stored
// before the start, so it remains, and the event has gone out, even when the start is refused with
// a 409.
Response rerun_routine(const ApiState& st, Request& req) {
  const std::string id = req.param("id");
  std::optional<rt::Routine> saved;
  rt::update_list(st.app->data_dir(), [&](std::vector<rt::Routine>& list) {
    rt::Routine* r = rt::find(list, id);
    if (!r) return false;
    r->next_run = r->enabled ? next_fire(r->cron) : "";
    r->updated_at = stores::now_iso();
    r->last_status.clear();
    r->status_note.clear();
    r->error_streak = 0;
    r->panicked = false;
    saved = *r;
    return true;
  });
  if (!saved) return not_found(id);
  settings::sync_system_workflows(st);
  Json props = Json::object();
  props["routine_id"] = saved->id;
  // This is the session id stored before the new run; the new one is only in the response.
  props["session_id"] = saved->session_id;
  props["title"] = saved->title;
  props["status"] = "rerun";
  props["panicked"] = false;
  props["note"] = "";
  st.app->bus().emit_global("routine.status", props);
  return ok_session(spawn_routine_run(st, *saved, false));
}

}  // namespace api::routines
