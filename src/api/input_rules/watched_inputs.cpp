/*
 * Turns requests into edits of the shared watched-input store and broadcasts the changes. The
 * handlers reach the store through one helper that holds its mutex only while a callback runs;
 * JSON is built and events are sent after the lock is released. An event follows the edit it
 * reports, and the removing handlers send one only when something was removed.
 */
#include "api/input_rules/watched_inputs.hpp"

#include "api/companies/companies.hpp"
#include "api/http/json_body.hpp"
#include "core/unicode.hpp"
#include "fs_inputs/store.hpp"

namespace api {

namespace {

constexpr std::string_view kUpdated = "fs.inputs.updated";

// The shared store; it exists for the life of the state.
std::shared_ptr<fs_inputs::SharedStore> store_of(const ApiState& st) { return fs_inputs::of(st.app->services); }

// Runs `fn` on the store under its lock (and nothing else held).
template <class F>
auto with_store(const ApiState& st, F&& fn) {
  // The local pointer is declared before the guard, so the store outlives the unlocking. The plain
  // `auto` return type drops references, so the callback's result leaves as a value and not as a
  // reference into the unlocked store.
  auto shared = store_of(st);
  std::lock_guard lock(shared->mu);
  return fn(shared->store);
}

void announce(const ApiState& st, const Json& props) { st.app->bus().emit_global(kUpdated, props); }

Json with_id(const std::string& id) {
  Json props = Json::object();
  props["id"] = id;
  return props;
}

Response answer(Json body) { return Response::json(200, body); }

}  // namespace

Response list_fs_inputs(const ApiState& st, Request&) {
  auto entries = with_store(st, [](fs_inputs::FsInputStore& s) { return s.entries(); });
  Json inputs = Json::array();
  for (const auto& e : entries) inputs.push_back(e.to_json());
  Json out = Json::object();
  out["inputs"] = std::move(inputs);
  return answer(std::move(out));
}

Response upsert_fs_input(const ApiState& st, Request& req) {
  Json body;
  if (auto refused = read_json_body(req, body)) return *refused;
  auto parsed = fs_inputs::FsInputEntry::from_json(body);
  if (!parsed) return unfit_body(parsed.error().message);
  fs_inputs::FsInputEntry entry = std::move(*parsed);
  // These two refusals carry status 200, so the status alone does not tell a client that nothing
  // was stored.
  if (core::text::is_blank(entry.id)) return refusal(200, "input entry needs an id");
  if (core::text::is_blank(entry.path)) return refusal(200, "input entry needs a path");
  const std::string id = entry.id;
  // Passed without a move, since the lookup below may still have to return this entry.
  with_store(st, [&](fs_inputs::FsInputStore& s) { s.put(entry); });
  announce(st, with_id(id));
  // What the store kept (times, carried-over ignore list and last event); the request stands
  // in when another request removed the record meanwhile.
  auto kept = with_store(st, [&](fs_inputs::FsInputStore& s) {
    for (const auto& e : s.entries())
      if (e.id == id) return e;
    return entry;
  });
  Json out = Json::object();
  out["ok"] = true;
  out["input"] = kept.to_json();
  return answer(std::move(out));
}

Response delete_fs_input(const ApiState& st, Request& req) {
  const std::string id = req.param("id");
  bool removed = with_store(st, [&](fs_inputs::FsInputStore& s) { return s.remove(id); });
  // When nothing was removed no event goes out, and the answer is still ok, with `removed` false.
  if (removed) {
    Json props = with_id(id);
    props["deleted"] = true;
    announce(st, props);
  }
  Json out = Json::object();
  out["ok"] = true;
  out["removed"] = removed;
  return answer(std::move(out));
}

Response add_fs_input_ignore(const ApiState& st, Request& req) {
  Json body;
  if (auto refused = read_json_body(req, body)) return *refused;
  const std::string id = req.param("id");
  // Trimming comes before the test, so a pattern of blanks counts as missing: " a.txt " is stored
  // as "a.txt", while "   " is refused.
  std::string pattern(core::text::trim(core::json::get_string(body, "pattern").value_or("")));
  if (pattern.empty()) return refusal(400, "pattern is required");
  auto outcome = with_store(st, [&](fs_inputs::FsInputStore& s) { return s.ignore_file(id, pattern); });
  if (outcome == fs_inputs::IgnoreOutcome::NoRecord) return refusal(404, "unknown input entry '" + id + "'");
  Json props = with_id(id);
  props["ignore"] = pattern;
  // Sent for any outcome but NoRecord, even when `added` below is false.
  announce(st, props);
  Json out = Json::object();
  out["ok"] = true;
  out["added"] = outcome == fs_inputs::IgnoreOutcome::Added;
  return answer(std::move(out));
}

Response clear_fs_input_ignore(const ApiState& st, Request& req) {
  const std::string id = req.param("id");
  auto cleared = with_store(st, [&](fs_inputs::FsInputStore& s) { return s.clear_ignores(id); });
  // No count and a count of 0 both skip the event; the answer keeps them apart as null and 0.
  if (cleared && *cleared > 0) {
    Json props = with_id(id);
    props["cleared"] = *cleared;
    announce(st, props);
  }
  Json out = Json::object();
  out["ok"] = true;
  out["cleared"] = cleared ? Json(*cleared) : Json(nullptr);
  return answer(std::move(out));
}

Response remove_fs_input_ignore(const ApiState& st, Request& req) {
  const std::string id = req.param("id"), pattern = req.param("pattern");
  bool removed = with_store(st, [&](fs_inputs::FsInputStore& s) { return s.unignore_file(id, pattern); });
  if (removed) {
    Json props = with_id(id);
    props["unignore"] = pattern;
    announce(st, props);
  }
  Json out = Json::object();
  out["ok"] = true;
  out["removed"] = removed;
  return answer(std::move(out));
}

}  // namespace api
