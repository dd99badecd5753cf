// Room records: listing, reading, creating, replacing and deleting rooms; the two switches;
// firing a trigger and running an interaction by hand.
#include <filesystem>
#include <limits>
#include <unordered_set>

#include "api/companies/companies.hpp"
#include "api/groups/common.hpp"
#include "api/groups/groups.hpp"
#include "api/settings/settings.hpp"
#include "app_state/app_state.hpp"
#include "core/record.hpp"
#include "core/unicode.hpp"
#include "groups/out.hpp"
#include "groups/run/fire.hpp"
#include "groups/run/interactions.hpp"
#include "secretary/config.hpp"
#include "secretary/manager.hpp"
#include "stores/companies.hpp"
#include "stores/json_files.hpp"

namespace api {

// A multi-byte UTF-8 character gives one "-": its lead byte is replaced and its continuation bytes
// are skipped. "Équipe 1" becomes "-quipe-1". Different requests can meet in one id ("a b" and
// "a-b" both give "a-b"), so create_group still has to check whether the id is taken.
std::string sanitize_id(std::string_view requested) {
  std::string out;
  out.reserve(requested.size());
  // Read as unsigned char, because the range tests need values up to 0xFF and std::isalnum is
  // undefined for negative ones.
  for (unsigned char c : requested) {
    if (c >= 0x80 && c < 0xC0) continue;  // a continuation byte: its character is already counted
    const bool keep = (c < 0x80) && (std::isalnum(c) || c == '_' || c == '-');
    out += keep ? static_cast<char>(c) : '-';
  }
  return out.empty() ? "group" : out;
}

}  // namespace api

namespace api::groups {

namespace detail {

std::shared_ptr<::groups::types::GroupStore> store(const ApiState& st) { return ::groups::out::store_of(*st.app); }

Response failure(int status, const std::string& message) {
  Json out = Json::object();
  out["ok"] = false;
  out["error"] = message;
  return Response::json(status, out);
}

// The value is dropped along with an empty key, so done() answers a bare {"ok": true}, as
// delete_group does.
Response done(const std::string& key, const Json& value) {
  Json out = Json::object();
  out["ok"] = true;
  if (!key.empty()) out[key] = value;
  return Response::json(200, out);
}

Response answer(const std::string& key, const Json& value) {
  Json out = Json::object();
  out[key] = value;
  return Response::json(200, out);
}

// The key "group:" + gid is the one stream_group_events subscribes to, so the two must be changed
// together.
void emit_room(const ApiState& st, const std::string& gid, const std::string& type, const Json& props) {
  st.app->bus().emit("group:" + gid, type, props);
  st.app->bus().emit_global(type, props);
}

}  // namespace detail

namespace {

using ::groups::types::Group;
using ::groups::types::GroupInteraction;
using ::groups::types::GroupTrigger;
using ::groups::types::is_plain_id;
using core::record::field;
using namespace detail;

const std::string kNotFound = "group not found";

// The body of both create_group and update_group. None of its fields is marked Required in
// kPayload, so the initial values here matter: a room is enabled and has no auto output unless the
// body says otherwise.
struct GroupPayload {
  std::string id;
  std::string title;
  std::string company_id;
  std::string proposition;
  std::string workspace;
  std::vector<Json> members;
  std::map<std::string, int32_t> member_priorities;
  std::vector<GroupTrigger> triggers;
  std::vector<GroupInteraction> interactions;
  bool auto_output = false;
  bool enabled = true;
};

constexpr auto kPayload = core::record::table<GroupPayload>(
    "GroupPayload", field<&GroupPayload::id>("id"), field<&GroupPayload::title>("title"),
    field<&GroupPayload::company_id>("company_id"), field<&GroupPayload::proposition>("proposition"),
    field<&GroupPayload::workspace>("workspace"), field<&GroupPayload::members>("members"),
    field<&GroupPayload::member_priorities>("member_priorities"), field<&GroupPayload::triggers>("triggers"),
    field<&GroupPayload::interactions>("interactions"), field<&GroupPayload::auto_output>("auto_output"),
    field<&GroupPayload::enabled>("enabled"));

// Unlike in GroupPayload, the flag is Required: a switch request that doesn't name its value is
// refused instead of silently switching the room off.
struct EnabledBody {
  bool enabled = false;
};
constexpr auto kEnabled =
    core::record::table<EnabledBody>("SetGroupEnabledRequest", field<&EnabledBody::enabled>("enabled", core::record::Required));
struct AutoOutputBody {
  bool auto_output = false;
};
constexpr auto kAutoOutput = core::record::table<AutoOutputBody>(
    "SetGroupAutoOutputRequest", field<&AutoOutputBody::auto_output>("auto_output", core::record::Required));

std::string resolve_company(const ApiState& st, const std::string& id) {
  return st.app->companies.with([&](const ::companies::CompanyStore& s) { return s.resolve(id); });
}

// The company's Zaderurud joins as "secretary" (priority 0 unless the map names it) when its
// settings say so. Without the Zaderurud records no company's settings exist: no auto-join.
void auto_join(const ApiState& st, const std::string& company, std::vector<std::string>& names,
               std::map<std::string, int32_t>& priorities) {
  auto sec = st.app->services.get<secretary::manager::SecretaryManager>(app_state::service_name::secretary);
  if (!sec || !sec->load_for(company).auto_join_groups) return;
  // A body that already lists the secretary keeps it at its own place, and the list gets no second
  // entry.
  if (std::find(names.begin(), names.end(), "secretary") != names.end()) return;
  names.push_back("secretary");
  // try_emplace leaves an existing entry alone: with {"secretary": 5} in the body's map the
  // priority stays 5.
  priorities.try_emplace("secretary", 0);
}

Json group_props(const Group& g) {
  Json props = Json::object();
  props["group"] = g.to_json();
  return props;
}

// A room read by its id under the store's lock (a path id that is no plain name reads none).
std::optional<Group> read_room(::groups::types::GroupStore& s, const std::string& gid) {
  // Tested before the id reaches the store. The room is returned by value, so the caller can use
  // it after the lock is released.
  if (!is_plain_id(gid)) return std::nullopt;
  std::lock_guard g(*s.lock());
  return s.get(gid);
}

// The common end of create, update and the switches, called after a successful save and outside
// the callers' lock block. The workflows are synced before the event goes out, so a listener that
// reacts to it doesn't run ahead of the sync.
Response changed_room(const ApiState& st, const Group& saved, bool sync) {
  if (sync) api::settings::sync_system_workflows(st);
  st.app->bus().emit_global("group.updated", group_props(saved));
  return done("group", saved.to_json());
}

// The switch: the room read, the flag set and saved under one hold of the lock.
template <class Body, class Table>
Response set_switch(const ApiState& st, Request& req, const Table& table, bool Body::*member, bool Group::*flag,
                    bool sync) {
  // The two member pointers choose which body flag is copied to which room flag, so both switches
  // share one path. `sync` is passed on to changed_room.
  Body body;
  if (auto refused = read_body(req, table, body)) return *refused;
  auto s = store(st);
  const std::string gid = req.param("gid");
  if (!s || !is_plain_id(gid)) return failure(404, kNotFound);
  Group room;
  {
    // One hold covers reading and saving, because the whole record is written back: a change saved
    // by another request in between would be overwritten with the older copy.
    std::lock_guard g(*s->lock());
    auto got = s->get(gid);
    if (!got) return failure(404, kNotFound);
    room = std::move(*got);
    room.*flag = body.*member;
    room.updated_at = stores::now_iso();
    // A failed save leaves here, before changed_room, so no event announces a change that was not
    // stored.
    if (auto saved = s->save(room); !saved) return failure(400, saved.error().message);
  }
  return changed_room(st, room, sync);
}

// The object member `key` of a fire or run body, or an empty object.
Json body_member(const Request& req, const char* key, std::optional<Response>& refused) {
  // The caller must look at `refused` before using the result, since a refused body returns a null
  // value. A body that isn't an object counts as one without the key, and a value that is found is
  // passed on whatever its JSON type.
  Json body;
  refused = read_json_body(req, body);
  if (refused) return {};
  if (body.is_object())
    if (auto it = body.find(key); it != body.end()) return *it;
  return Json::object();
}

}  // namespace

// Names are first collected with their repeats, then reduced. For [{"name":"a","priority":1},
// {"name":"b"}, {"name":"a","priority":3}] the names are a, b and the priorities a=3, b=0: the
// first occurrence decides the place, the last stated priority the number.
std::pair<std::vector<std::string>, std::map<std::string, int32_t>> parse_group_members(
    std::vector<Json> members, std::map<std::string, int32_t> priorities) {
  std::vector<std::string> names;
  for (Json& m : members) {
    if (m.is_string()) {
      // A plain string adds no priority entry. Readers have to allow for members missing from the
      // map, as get_group_turn does by taking 0.
      if (auto name = m.get<std::string>(); !name.empty()) names.push_back(std::move(name));
      continue;
    }
    if (!m.is_object()) continue;
    auto n = m.find("name");
    if (n == m.end() || !n->is_string()) continue;
    std::string name = n->get<std::string>();
    std::optional<int32_t> priority;
    if (auto p = m.find("priority"); p != m.end()) {
      // Unsigned is tested first because is_number_integer is true for unsigned numbers too.
      if (p->is_number_unsigned()) {
        const auto v = p->get<uint64_t>();
        // Values above the int64 range count as no priority. Others keep their low 32 bits:
        // 4294967301 becomes 5 and 3000000000 becomes -1294967296.
        if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
          priority = static_cast<int32_t>(static_cast<uint32_t>(v));
      } else if (p->is_number_integer()) {
        priority = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(p->get<int64_t>())));
      }
    }
    // A number in the member object overrides the body's map. Without one, a value from the map or
    // from an earlier repeat stays.
    if (priority)
      priorities[name] = *priority;
    else
      priorities.try_emplace(name, 0);
    // Moved last, since the map above still needs the name as its key.
    names.push_back(std::move(name));
  }
  std::vector<std::string> unique;
  std::unordered_set<std::string> seen;
  for (auto& n : names)
    if (seen.insert(n).second) unique.push_back(std::move(n));
  return {std::move(unique), std::move(priorities)};
}

// An existing workspace decides even when the body names another company. An unknown workspace is
// not an error: the choice falls through to the body and then to the request.
std::string resolve_group_company(const ApiState& st, const Headers& headers, const std::string& workspace,
                                  const std::string& company_id) {
  if (!workspace.empty()) {
    // The return type is spelled out because the lambda returns both nullopt and a string. An
    // empty optional means no such workspace, which differs from a workspace whose company id is
    // empty.
    auto owner = st.app->workspaces.with([&](const stores::workspaces::WorkspaceStore& w) -> std::optional<std::string> {
      auto ws = w.get_workspace(workspace);
      if (!ws) return std::nullopt;
      return ws->company_id;
    });
    if (owner) return ::companies::workspace_company(*owner);
  }
  if (!core::text::is_blank(company_id)) return resolve_company(st, company_id);
  // request_company takes a whole request, so the headers are put into an otherwise empty one. A
  // company given in the query or body therefore plays no part here.
  Request probe;
  probe.headers = headers;
  return api::request_company(probe, st);
}

Response list_groups(const ApiState& st, Request& req) {
  const std::string company = api::request_company(req, st);
  Json list = Json::array();
  // A process without a store answers an empty list, not a failure.
  if (auto s = store(st)) {
    std::lock_guard g(*s->lock());
    for (const auto& room : s->list_for(company)) list.push_back(room.to_json());
  }
  return answer("groups", list);
}

Response get_group(const ApiState& st, Request& req) {
  auto s = store(st);
  auto room = s ? read_room(*s, req.param("gid")) : std::nullopt;
  if (!room) return failure(404, kNotFound);
  return answer("group", room->to_json());
}

Response create_group(const ApiState& st, Request& req) {
  GroupPayload body;
  if (auto refused = read_body(req, kPayload, body)) return *refused;
  auto s = store(st);
  if (!s) return failure(400, std::string(kNoStore));
  Group room;
  // Only an empty id gets a generated one. An id of three spaces is not empty and becomes "---".
  room.id = body.id.empty() ? stores::new_id() : api::sanitize_id(body.id);
  room.created_at = room.updated_at = stores::now_iso();
  // The company is settled before auto_join, which reads that company's settings, and before
  // body.workspace is moved into the room below.
  room.company_id = resolve_group_company(st, req.headers, body.workspace, body.company_id);
  auto [names, priorities] = parse_group_members(std::move(body.members), std::move(body.member_priorities));
  auto_join(st, room.company_id, names, priorities);
  room.title = body.title.empty() ? room.id : body.title;
  room.proposition = std::move(body.proposition);
  room.workspace = std::move(body.workspace);
  room.members = std::move(names);
  room.member_priorities = std::move(priorities);
  room.triggers = std::move(body.triggers);
  room.interactions = std::move(body.interactions);
  room.auto_output = body.auto_output;
  room.enabled = body.enabled;
  {
    // The check for the id and the save share one hold; otherwise two requests with the same id
    // could both find it free and the second would overwrite the first.
    std::lock_guard g(*s->lock());
    // An id that already names a room is refused: its transcript, notes, board and calendar
    // live under the id and would pass silently to the new room.
    if (room.id != ::groups::types::kScheduleId && std::filesystem::exists(s->group_path(room.id)))
      return failure(409, "group '" + room.id + "' already exists");
    if (auto saved = s->save(room); !saved) return failure(400, saved.error().message);
  }
  return changed_room(st, room, true);
}

// Edits the stored record, so the id and created_at survive; an id in the body is ignored in
// favour of the path's. An empty title or a blank company keeps the old value, while the
// proposition, workspace, triggers, interactions, members and both flags are replaced, even by
// empty values. A client must therefore send the full room, not just what changed.
Response update_group(const ApiState& st, Request& req) {
  GroupPayload body;
  if (auto refused = read_body(req, kPayload, body)) return *refused;
  auto s = store(st);
  const std::string gid = req.param("gid");
  if (!s || !is_plain_id(gid)) return failure(404, kNotFound);
  Group room;
  {
    std::lock_guard g(*s->lock());
    auto got = s->get(gid);
    if (!got) return failure(404, kNotFound);
    room = std::move(*got);
    if (!body.title.empty()) room.title = body.title;
    if (!core::text::is_blank(body.company_id)) room.company_id = resolve_company(st, body.company_id);
    room.proposition = std::move(body.proposition);
    room.workspace = std::move(body.workspace);
    room.triggers = std::move(body.triggers);
    room.interactions = std::move(body.interactions);
    room.auto_output = body.auto_output;
    room.enabled = body.enabled;
    // Members and priorities are rebuilt from the body alone; priorities stored earlier are not
    // merged in.
    auto [names, priorities] = parse_group_members(std::move(body.members), std::move(body.member_priorities));
    auto_join(st, room.company_id, names, priorities);
    room.members = std::move(names);
    room.member_priorities = std::move(priorities);
    if (core::text::is_blank(room.company_id)) room.company_id = "default";
    room.updated_at = stores::now_iso();
    if (auto saved = s->save(room); !saved) return failure(400, saved.error().message);
  }
  return changed_room(st, room, true);
}

// Uses the same event type as a saved room, but with "removed" holding the id in place of "group",
// so listeners must tell the two apart by the key.
Response delete_group(const ApiState& st, Request& req) {
  auto s = store(st);
  const std::string gid = req.param("gid");
  if (!s || !is_plain_id(gid)) return failure(404, kNotFound);
  {
    std::lock_guard g(*s->lock());
    // Looked up first so that an unknown room gives 404 and neither a sync nor an event.
    if (!s->get(gid)) return failure(404, kNotFound);
    s->remove(gid);
  }
  api::settings::sync_system_workflows(st);
  Json props = Json::object();
  props["removed"] = gid;
  st.app->bus().emit_global("group.updated", props);
  return done();
}

Response set_group_enabled(const ApiState& st, Request& req) {
  // Passes true to have the system workflows synced after the save; the auto output switch passes
  // false and only sends the event.
  return set_switch<EnabledBody>(st, req, kEnabled, &EnabledBody::enabled, &Group::enabled, true);
}

Response set_group_auto_output(const ApiState& st, Request& req) {
  return set_switch<AutoOutputBody>(st, req, kAutoOutput, &AutoOutputBody::auto_output, &Group::auto_output, false);
}

Response fire_group_trigger(const ApiState& st, Request& req) {
  std::optional<Response> refused;
  Json input = body_member(req, "input", refused);
  if (refused) return *refused;
  // The path ids are handed on unchecked here, and whatever fire_trigger refuses comes back as 400
  // with its message, not as the 404 of the record endpoints.
  auto fired = ::groups::run::fire_trigger(st, req.param("gid"), req.param("tid"), std::move(input));
  if (!fired) return failure(400, fired.error().message);
  return done("message", fired->to_json());
}

Response run_group_interaction(const ApiState& st, Request& req) {
  std::optional<Response> refused;
  Json args = body_member(req, "args", refused);
  if (refused) return *refused;
  auto ran = ::groups::run::run_interaction(st, req.param("gid"), req.param("iid"), args, false);
  if (!ran) return failure(400, ran.error().message);
  return done("result", *ran);
}

}  // namespace api::groups
