/*
 * Serves the staff endpoints (listing, creating, reading, changing, enabling and deleting members,
 * and their briefs) and supplies the function through which tools give a member a task. Store
 * calls go through with_staff, which runs a callback under the store's lock and wraps its result
 * in an optional. Handlers therefore test two layers: first whether there is a store, then what
 * the store answered. Persona and brief texts are files, read and written outside that lock
 * through a copy of the member. Creating, updating and deleting also return the agents list, built
 * after the change.
 */
#include "api/staff/staff.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "agents/agents.hpp"
#include "api/companies/companies.hpp"
#include "api/http/json_body.hpp"
#include "app_state/app_state.hpp"
#include "core/unicode.hpp"
#include "staff/run/run.hpp"
#include "stores/companies.hpp"

namespace api::staff {

namespace {

namespace st_ = ::staff;
// The one member that delete_staff refuses to remove and set_staff_enabled refuses to turn off,
// matched by its exact name.
const std::string kSecretary = "secretary";

// A file that is missing, cannot be opened or is not valid UTF-8 gives "". The text goes into a
// JSON string, which has to be valid Unicode.
std::string read_text_or_empty(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "";
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return core::text::is_valid_utf8(text) ? text : "";
}

Json agents_json(const ApiState& st) {
  Json out = Json::array();
  for (const auto& a : agents::list(st.app->data_dir())) out.push_back(a.to_json());
  return out;
}

std::string not_found_text(const std::string& name) { return "staff '" + name + "' not found"; }

// The store call under its lock; a process without a staff store answers that no member exists.
template <class F>
auto with_staff(const ApiState& st, F&& f) {
  // For a callback that returns a Result, an empty optional means that there is no store, while a
  // filled one holding an error means that the store refused.
  return st_::run::with_store(*st.app, std::forward<F>(f));
}

std::optional<Response> read_write_request(const Request& req, st_::StaffWriteRequest& out) {
  Json body;
  if (auto refused = read_json_body(req, body)) return refused;
  // Valid JSON that is not an object, such as a list, is turned away here, before from_json sees
  // it. `out` changes only on success.
  if (!body.is_object()) return unfit_body("invalid type: expected struct StaffWriteRequest");
  auto parsed = st_::StaffWriteRequest::from_json(body);
  if (!parsed) return unfit_body(parsed.error().message);
  out = std::move(*parsed);
  return std::nullopt;
}

std::string resolve_company(const ApiState& st, const std::string& id) {
  return st.app->companies.with([&](const ::companies::CompanyStore& s) { return s.resolve(id); });
}

Response member_answer(const ApiState& st, const st_::Staff& member, bool with_agents) {
  Json out = Json::object();
  out["ok"] = true;
  out["staff"] = member.to_json();
  if (with_agents) out["agents"] = agents_json(st);
  return Response::json(200, out);
}

// Folds "no store" and "no such member" into one empty answer. The member is returned as a copy,
// so callers can use its paths after the lock is released.
std::optional<st_::Staff> find(const ApiState& st, const std::string& name) {
  auto got = with_staff(st, [&](st_::StaffStore& s) { return s.get(name); });
  if (!got) return std::nullopt;
  return *got;
}

}  // namespace

std::string request_company(const ApiState& st, const Request& req, const std::string& fallback) {
  return api::request_company_with(st, req, {}, fallback);
}

// Without a store the answer is still 200, with an empty list.
Response list_staff(const ApiState& st, Request& req) {
  const std::string company = request_company(st, req, "");
  Json list = Json::array();
  if (auto members = with_staff(st, [&](st_::StaffStore& s) { return s.list_for(company); }))
    for (const auto& m : *members) list.push_back(m.to_json());
  Json out = Json::object();
  out["staff"] = std::move(list);
  return Response::json(200, out);
}

Response create_staff(const ApiState& st, Request& req) {
  st_::StaffWriteRequest body;
  if (auto refused = read_write_request(req, body)) return *refused;
  // A company named in the body is resolved through the company store; a blank one is filled from
  // the request.
  body.company = core::text::is_blank(body.company) ? request_company(st, req, "") : resolve_company(st, body.company);
  auto made = with_staff(st, [&](st_::StaffStore& s) { return s.create(body); });
  // Creating has no existing name to report as not found, so a missing store gets its own message
  // here.
  if (!made) return refusal(400, "staff members are not available in this process");
  if (!*made) return refusal(400, made->error().message);
  return member_answer(st, **made, true);
}

Response get_staff(const ApiState& st, Request& req) {
  const std::string name = req.param("name");
  auto member = find(st, name);
  if (!member) return refusal(404, not_found_text(name));
  Json out = Json::object();
  out["staff"] = member->to_json();
  out["persona"] = read_text_or_empty(member->dir / "persona.md");
  out["brief"] = read_text_or_empty(member->brief_path());
  return Response::json(200, out);
}

Response update_staff(const ApiState& st, Request& req) {
  st_::StaffWriteRequest body;
  if (auto refused = read_write_request(req, body)) return *refused;
  // Unlike in create_staff, a blank company is passed on blank, so an edit does not pick up the
  // company the request was made under.
  if (!core::text::is_blank(body.company)) body.company = resolve_company(st, body.company);
  const std::string name = req.param("name");
  auto changed = with_staff(st, [&](st_::StaffStore& s) { return s.update(name, body); });
  // Reached only when there is no store; for an unknown name the store's own error is reported on
  // the next line. Both are 400, where the reading endpoints answer 404.
  if (!changed) return refusal(400, not_found_text(name));
  if (!*changed) return refusal(400, changed->error().message);
  return member_answer(st, **changed, true);
}

Response delete_staff(const ApiState& st, Request& req) {
  const std::string name = req.param("name");
  // Tested before the store is touched, so the refusal is the same with or without one.
  if (name == kSecretary) return refusal(400, "the Zaderurud is a permanent staff member and cannot be deleted");
  auto done = with_staff(st, [&](st_::StaffStore& s) { return s.remove(name); });
  if (!done) return refusal(400, not_found_text(name));
  if (!done->ok()) return refusal(400, done->error().message);
  Json out = Json::object();
  out["ok"] = true;
  out["agents"] = agents_json(st);
  return Response::json(200, out);
}

Response set_staff_enabled(const ApiState& st, Request& req) {
  Json body;
  if (auto refused = read_json_body(req, body)) return *refused;
  // Only a JSON boolean counts: {} and {"enabled": 0} both leave this at true.
  bool enabled = true;
  if (body.is_object())
    if (auto it = body.find("enabled"); it != body.end() && it->is_boolean()) enabled = it->get<bool>();
  const std::string name = req.param("name");
  // Only turning this member off is refused; a request to enable it goes on to the store.
  if (name == kSecretary && !enabled)
    return refusal(400,
                   "the Zaderurud is a permanent staff member — use the Enable Zaderurud switch in Settings → "
                   "Zaderurud to turn it off");
  auto changed = with_staff(st, [&](st_::StaffStore& s) { return s.set_enabled(name, enabled); });
  if (!changed) return refusal(400, not_found_text(name));
  if (!*changed) return refusal(400, changed->error().message);
  return member_answer(st, **changed, false);
}

Response get_staff_brief(const ApiState& st, Request& req) {
  const std::string name = req.param("name");
  auto member = find(st, name);
  if (!member) return refusal(404, not_found_text(name));
  Json out = Json::object();
  out["name"] = name;
  out["brief"] = read_text_or_empty(member->brief_path());
  return Response::json(200, out);
}

Response update_staff_brief(const ApiState& st, Request& req) {
  Json body;
  if (auto refused = read_json_body(req, body)) return *refused;
  // Stays empty when the body has no string "brief", and the file is then written empty.
  std::string text;
  if (body.is_object())
    if (auto it = body.find("brief"); it != body.end() && it->is_string()) text = it->get<std::string>();
  const std::string name = req.param("name");
  auto member = find(st, name);
  if (!member) return refusal(404, not_found_text(name));
  {
    // Replaced in place: the brief file keeps its identity (links, permissions).
    std::ofstream out(member->brief_path(), std::ios::binary | std::ios::trunc);
    // Each step runs only while the stream is good, so the last test covers opening, writing and
    // flushing. The flush is explicit because an error met in the destructor would go unseen and
    // the answer would still be ok.
    if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (out) out.flush();
    if (!out) return refusal(500, std::string("cannot write brief: ") + std::strerror(errno ? errno : EIO));
  }
  Json out = Json::object();
  out["ok"] = true;
  out["name"] = name;
  out["brief"] = text;
  return Response::json(200, out);
}

// The function holds its own copy of `st`, so it can be called after the reference given here is
// gone. The member is looked up at each call, so one deleted in the meantime is reported as not
// found. The final bool is ignored.
tools::StaffRunner staff_runner(const ApiState& st) {
  return [st](const std::string& name, const std::string& task, const std::string& session_key,
              bool) -> core::Result<std::string> {
    auto member = find(st, name);
    // Failures come back as ordinary text starting with "Error: ", not as a failed Result, so the
    // caller has to look at the text to tell them from a reply.
    if (!member) return "Error: " + not_found_text(name);
    auto reply = st_::run::run_turn_sync(st, *member, "", session_key, task, std::nullopt);
    if (reply) return std::move(*reply);
    const std::string& message = reply.error().message;
    // The prefix is added only once: "timed out" becomes "Error: timed out", and a message that
    // already starts that way is kept.
    return message.starts_with("Error: ") ? message : "Error: " + message;
  };
}

}  // namespace api::staff
