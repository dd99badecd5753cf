/*
 * Serves long-term memory over HTTP. A memory request is resolved to a company and then to a
 * service: the channel's or the workspace's if that belongs to the company, else the company's
 * own. Services list entries paired with their folder, and comparing folders by path components
 * tells company, channel and workspace entries apart, which drives the scope labels, the counts
 * and what a bulk deletion spares. Settings are changed and saved in one step on their store, and
 * the memory chat session is searched for and created under a lock per company.
 */
#include "api/memory/memory.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>

#include "api/companies/companies.hpp"
#include "api/http/json_body.hpp"
#include "core/parallel.hpp"
#include "core/record.hpp"
#include "core/unicode.hpp"
#include "memory_report/report.hpp"
#include "secretary/ops/state.hpp"
#include "stores/companies.hpp"

namespace api {

namespace fs = std::filesystem;
using core::record::field;
using ::memory::MemoryEntry;
using ::memory::MemoryService;

namespace {

// Ties the JSON keys to the members for `from_json` below; a member without a row here is not read
// from the body.
constexpr auto kDelete = core::record::table<DeleteMemoriesRequest>(
    "DeleteMemoriesRequest", field<&DeleteMemoriesRequest::workspace_id>("workspace_id"),
    field<&DeleteMemoriesRequest::channel_id>("channel_id"), field<&DeleteMemoriesRequest::ids>("ids"),
    field<&DeleteMemoriesRequest::all>("all"));

// A new patch member needs a row here and a `set` line in patch_memory_settings; with only one of
// the two, a value sent by the client has no effect.
constexpr auto kPatch = core::record::table<MemorySettingsPatch>(
    "MemorySettingsPatch", field<&MemorySettingsPatch::auto_extract_enabled>("auto_extract_enabled"),
    field<&MemorySettingsPatch::extract_every_n_turns>("extract_every_n_turns"),
    field<&MemorySettingsPatch::extract_idle_secs>("extract_idle_secs"),
    field<&MemorySettingsPatch::extract_min_turn_chars>("extract_min_turn_chars"),
    field<&MemorySettingsPatch::extract_max_memories>("extract_max_memories"),
    field<&MemorySettingsPatch::initial_salience>("initial_salience"),
    field<&MemorySettingsPatch::merge_enabled>("merge_enabled"),
    field<&MemorySettingsPatch::recall_inject_enabled>("recall_inject_enabled"),
    field<&MemorySettingsPatch::recall_top_k>("recall_top_k"),
    field<&MemorySettingsPatch::recall_max_chars>("recall_max_chars"),
    field<&MemorySettingsPatch::recall_min_score>("recall_min_score"),
    field<&MemorySettingsPatch::persona_enabled>("persona_enabled"),
    field<&MemorySettingsPatch::persona_trigger_every_n>("persona_trigger_every_n"),
    field<&MemorySettingsPatch::persona_max_chars>("persona_max_chars"),
    field<&MemorySettingsPatch::retention_days>("retention_days"),
    field<&MemorySettingsPatch::retention_min_keep_l1>("retention_min_keep_l1"),
    field<&MemorySettingsPatch::consolidate_enabled>("consolidate_enabled"));

// A folder as its components, so that "a//b/" and "a/b" compare equal.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  // Normalizing works on the text alone and follows no links: "a/./b/../c/" gives "a" and "c". A
  // trailing slash leaves an empty last component, which is dropped here.
  for (const auto& c : p.lexically_normal())
    if (!c.empty() && c != ".") out.push_back(c.string());
  return out;
}

// The left side comes already split, because callers compare one folder with many.
bool same_folder(const std::vector<std::string>& a, const fs::path& b) { return components(b) == a; }

// Comparing whole components keeps "data/channels2" out of "data/channels", which a plain text
// prefix would let in. A folder counts as inside itself. The size test must come first, or
// std::equal would read past the end of a shorter path.
bool inside(const std::vector<std::string>& outer, const fs::path& p) {
  auto c = components(p);
  return c.size() >= outer.size() && std::equal(outer.begin(), outer.end(), c.begin());
}

// A 32-bit value as the 64-bit number it converts to (0.6f is 0.6000000238418579), the way
// the memory view's answers carry them; null when it is not finite.
Json widened(float v) { return std::isfinite(v) ? Json(static_cast<double>(v)) : Json(nullptr); }

fs::path channels_dir(const ApiState& st) { return st.app->data_dir() / "ai" / "channels"; }

// The query record, or the refusal of a query naming one of its keys twice.
std::optional<Response> read_query(const Request& req, MemoryListQuery& q) {
  const std::pair<const char*, std::string*> keys[] = {{"workspace_id", &q.workspace_id}, {"channel_id", &q.channel_id},
                                                       {"query", &q.query},               {"kind", &q.kind},
                                                       {"tag", &q.tag},                   {"scope", &q.scope}};
  // Keys outside this table are ignored. A known key given twice, as in "kind=a&kind=b", is
  // refused with 400 even when both values agree.
  for (const auto& [key, out] : keys) {
    auto [lo, hi] = req.query.equal_range(key);
    if (lo == hi) continue;
    if (std::next(lo) != hi)
      return Response::text(400, std::string("Failed to deserialize query string: duplicate field `") + key + "`");
    *out = lo->second;
  }
  return std::nullopt;
}

Json entries_only(const char* key, Json value) {
  Json body = Json::object();
  body[key] = std::move(value);
  return body;
}

// One lock per company over the search and creation of its memory chat session.
std::mutex& memory_session_lock(const std::string& company) {
  // `guard` protects only the map and is released on return; the caller then locks the company's
  // own mutex. Entries are not erased, so the returned reference stays valid while other companies
  // are added.
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard g(guard);
  auto& m = locks[company];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

}  // namespace

core::Result<DeleteMemoriesRequest> DeleteMemoriesRequest::from_json(const Json& v) { return kDelete.read(v); }
core::Result<MemorySettingsPatch> MemorySettingsPatch::from_json(const Json& v) { return kPatch.read(v); }

// Works in three passes: folders are classified in sequence, records are built in parallel, and
// the filled slots are gathered in entry order. The threads only read the shared data and write to
// their own slot, so they need no lock and the output order does not depend on their timing.
Json memory_list_entries(const std::vector<std::pair<fs::path, MemoryEntry>>& entries, const MemoryListQuery& q,
                         const fs::path& company_dir, const fs::path& channels) {
  const auto company = components(company_dir);
  const auto chan = components(channels);
  // Entries come from a handful of folders: each folder is compared once.
  std::map<std::string, std::pair<bool, bool>> where;  // folder -> (company's, under channels)
  // Points into the values of `where`. A std::map leaves its elements in place as it grows; a
  // container that moves them would leave these pointers dangling.
  std::vector<const std::pair<bool, bool>*> place(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const fs::path& folder = entries[i].first;
    auto [at, fresh] = where.try_emplace(folder.native());
    if (fresh) at->second = {same_folder(company, folder), inside(chan, folder)};
    place[i] = &at->second;
  }
  // Each entry's filter and record are its own: a long list is shared out to threads, each
  // record landing in its entry's place.
  std::vector<std::optional<Json>> records(entries.size());
  auto one = [&](size_t i) {
    const MemoryEntry& e = entries[i].second;
    const auto [global, in_channels] = *place[i];
    // Only the value "workspace" narrows the list, and it still lets channel entries through; any
    // other scope changes nothing. Returning early leaves the slot empty, and the gathering pass
    // skips it.
    if (q.scope == "workspace" && global) return;
    if (!memory::memory_matches_filters(e, q.query, q.kind, q.tag)) return;
    // The entry's own keys in its JSON form's order, then the scope.
    Json j = Json::object();
    j["id"] = e.id;
    j["kind"] = e.kind;
    j["tags"] = e.tags;
    j["salience"] = widened(e.salience);
    j["created"] = e.created;
    j["updated"] = e.updated;
    j["recalls"] = e.recalls;
    j["links"] = e.links;
    j["body"] = e.body;
    // The company folder is tested first, so it would win if a folder met both conditions.
    j["scope"] = global ? "global" : in_channels ? "channel" : "workspace";
    records[i] = std::move(j);
  };
  core::parallel_for_many(entries.size(), one);
  Json out = Json::array();
  auto& list = out.get_ref<Json::array_t&>();
  list.reserve(entries.size());
  for (auto& r : records)
    if (r) list.push_back(std::move(*r));
  return out;
}

Response list_memories(const ApiState& st, Request& req) {
  MemoryListQuery q;
  if (auto refused = read_query(req, q)) return *refused;
  const std::string company = request_company(req, st);
  auto svc = memory::memory_service_for(st, q.workspace_id, q.channel_id, company);
  const fs::path company_dir = ::companies::company_memory_dir(st.app->data_dir(), company);
  return Response::json(
      200, entries_only("memories", memory_list_entries(svc.list_with_scope(), q, company_dir, channels_dir(st))));
}

// The filters come from the query string, `ids` and `all` from the JSON body. Workspace and
// channel may stand in either, and a non-empty value in the body wins.
Response delete_memories(const ApiState& st, Request& req) {
  MemoryListQuery q;
  if (auto refused = read_query(req, q)) return *refused;
  Json raw;
  if (auto refused = read_json_body(req, raw)) return *refused;
  auto read = DeleteMemoriesRequest::from_json(raw);
  if (!read.ok()) return unfit_body(read.error().message);
  const auto& body = read.value();
  const std::string company = request_company(req, st);
  auto svc = memory::memory_service_for(st, body.workspace_id.empty() ? q.workspace_id : body.workspace_id,
                                        body.channel_id.empty() ? q.channel_id : body.channel_id, company);
  size_t removed = 0;
  // Without `all` only the named ids go and the text, kind and tag filters play no part. An empty
  // id list removes nothing, and an id whose removal reports false is not counted.
  if (!body.all) {
    for (const auto& id : body.ids)
      if (svc.remove_everywhere(id)) ++removed;
  } else {
    // "Delete all" removes what the same query lists: with the scope "workspace" the
    // company's own entries were not shown, so they stay.
    const auto company_dir = components(::companies::company_memory_dir(st.app->data_dir(), company));
    // With no filters and a scope other than "workspace", this goes through everything the service
    // lists, company entries included.
    for (const auto& [folder, e] : svc.list_with_scope()) {
      if (!memory::memory_matches_filters(e, q.query, q.kind, q.tag)) continue;
      if (q.scope == "workspace" && same_folder(company_dir, folder)) continue;
      if (svc.remove_everywhere(e.id)) ++removed;
    }
  }
  return Response::json(200, entries_only("removed", removed));
}

namespace memory {

// A non-empty channel id settles the choice at once: if the channel belongs to another company,
// the company's own service is returned and the workspace id is not looked at. The company id is
// normalized first, so that the comparisons below are between like forms.
MemoryService memory_service_for(const ApiState& st, const std::string& workspace_id, const std::string& channel_id,
                                 const std::string& company_id) {
  const fs::path& data = st.app->data_dir();
  const std::string company = ::companies::normalize_company_id(company_id);
  if (!channel_id.empty()) {
    if (::companies::company_for_channel(data, channel_id) == company) return MemoryService::for_channel(data, channel_id);
    return MemoryService::open_for(data, company);
  }
  if (!workspace_id.empty()) {
    auto ws = st.app->workspaces.with([&](auto& s) { return s.get_workspace(workspace_id); });
    // An unknown workspace and one of another company both fall through to the company's own
    // service.
    if (ws && ::companies::workspace_company(ws->company_id) == company)
      return MemoryService::for_workspace(data, fs::path(ws->path));
  }
  return MemoryService::open_for(data, company);
}

// An entry must pass all the filters given. The text query ignores case and matches part of the
// body or of a tag, while kind and tag must match exactly: the query "cof" finds the tag "Coffee",
// but the tag filter "coffee" does not.
bool memory_matches_filters(const MemoryEntry& e, const std::string& query, const std::string& kind,
                            const std::string& tag) {
  if (!query.empty()) {
    const std::string q = core::text::to_lower(query);
    bool found = core::text::to_lower(e.body).find(q) != std::string::npos;
    for (size_t i = 0; !found && i < e.tags.size(); ++i)
      found = core::text::to_lower(e.tags[i]).find(q) != std::string::npos;
    if (!found) return false;
  }
  if (!kind.empty() && e.kind != kind) return false;
  if (!tag.empty() && std::find(e.tags.begin(), e.tags.end(), tag) == e.tags.end()) return false;
  return true;
}

// Starts from the settings' own JSON and replaces just the two float members, so another float
// setting would need its own line here to be answered in the same form.
Json memory_settings_value(const stores::settings::MemorySettings& s) {
  Json out = s.to_json();
  out["initial_salience"] = widened(s.initial_salience);
  out["recall_min_score"] = widened(s.recall_min_score);
  return out;
}

// Of the query only the workspace and channel ids are used. When nothing is removed the answer
// still has status 200, with `ok` false.
Response delete_memory(const ApiState& st, Request& req) {
  MemoryListQuery q;
  if (auto refused = read_query(req, q)) return *refused;
  auto svc = memory_service_for(st, q.workspace_id, q.channel_id, request_company(req, st));
  return Response::json(200, entries_only("ok", svc.remove_everywhere(req.param("id"))));
}

// Lists the company first, then its workspaces, then its channels. The company's row has an empty
// id, which as a workspace or channel id selects the company's own service again.
Response memory_scopes(const ApiState& st, Request& req) {
  const fs::path& data = st.app->data_dir();
  const std::string company = request_company(req, st);
  const auto company_dir = components(::companies::company_memory_dir(data, company));
  auto scope = [](const std::string& id, const char* kind, const std::string& label, size_t count) {
    Json s = Json::object();
    s["id"] = id;
    s["kind"] = kind;
    s["label"] = label;
    s["count"] = count;
    return s;
  };
  Json scopes = Json::array();
  scopes.push_back(scope("", "global", "General", MemoryService::open_for(data, company).list().size()));

  auto workspaces = st.app->workspaces.with([&](auto& s) { return s.list_workspaces_for(company); });
  for (const auto& ws : workspaces) {
    if (ws.path.empty()) continue;
    size_t own = 0;
    // A workspace's list can also hold company entries, which belong to the "General" row. With 5
    // entries, 3 of them from the company folder, the workspace counts 2.
    for (const auto& [folder, _] : MemoryService::for_workspace(data, fs::path(ws.path)).list_with_scope())
      if (!same_folder(company_dir, folder)) ++own;
    if (own > 0) scopes.push_back(scope(ws.id, "workspace", ws.name, own));
  }

  const fs::path channels = channels_dir(st);
  const auto chan = components(channels);
  std::error_code ec;
  // With the error code the iterator does not throw: if the channels folder is missing, the loop
  // is skipped and the rows gathered so far are still answered. An error midway ends the loop in
  // the same manner. The directory order is unspecified, so channels come in no fixed order.
  fs::directory_iterator it(channels, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // A code of its own, so that a failed test skips this one folder; writing to `ec` would end
    // the whole loop.
    std::error_code dir_ec;
    if (!fs::is_directory(it->path() / "memory", dir_ec)) continue;
    // A folder name may hold bytes that are not valid UTF-8, which JSON text requires.
    const std::string id = core::text::repair_utf8(it->path().filename().string());
    if (::companies::company_for_channel(data, id) != company) continue;
    size_t own = 0;
    for (const auto& [folder, _] : MemoryService::for_channel(data, id).list_with_scope())
      if (inside(chan, folder)) ++own;
    // Unlike a workspace, a channel is listed even with a count of 0, as long as its memory folder
    // exists.
    scopes.push_back(scope(id, "channel", id, own));
  }
  return Response::json(200, entries_only("scopes", std::move(scopes)));
}

Response memory_chat_session(const ApiState& st, Request& req) {
  const std::string company = request_company(req, st);
  const std::string builtin_id = ::companies::builtin_secretary_id(company);
  // Held over the search and the creation, which are separate calls on the store. Without it two
  // requests at once could both find nothing and create two sessions.
  std::lock_guard once(memory_session_lock(company));
  auto found = st.app->sessions.with([&](auto& s) {
    std::optional<models::Session> best;
    for (auto& session : s.list_sessions("")) {
      if (session.kind != "memory") continue;
      // A memory session without a workspace id counts as the default company's; other companies
      // pass it over.
      if (session.workspace_id != builtin_id && !(company == "default" && session.workspace_id.empty())) continue;
      // The latest update wins, and on equal times the one later in the list.
      if (!best || session.updated_at >= best->updated_at) best = std::move(session);
    }
    return best;
  });
  if (found) return Response::json(200, found->to_json());
  const fs::path folder = secretary::workspace::secretary_workspace_dir_for(*st.app, company);
  auto ws = st.app->workspaces.with([&](auto& s) { return s.builtin_secretary_workspace_for(folder, company); });
  auto session = st.app->sessions.with([&](auto& s) {
    auto created = s.create_session("Memory", ws.id, ws.path);
    // The search above looks for this kind; without it, the next request would create another
    // session.
    s.update_session(created.id, {{"kind", "memory"}});
    // Read back because `created` was taken before the update; it stands in if the session cannot
    // be found.
    return s.get_session(created.id).value_or(created);
  });
  return Response::json(200, session.to_json());
}

Response get_memory_settings(const ApiState& st, Request&) {
  return Response::json(200, memory_settings_value(st.app->settings.with([](auto& s) { return s.settings().memory; })));
}

// Numbers out of range are moved to the nearest bound and not refused, and the answer shows what
// was stored: a `recall_top_k` of 0 becomes 1, and 99 becomes 20.
Response patch_memory_settings(const ApiState& st, Request& req) {
  Json raw;
  if (auto refused = read_json_body(req, raw)) return *refused;
  auto read = MemorySettingsPatch::from_json(raw);
  if (!read.ok()) return unfit_body(read.error().message);
  const auto& p = read.value();
  auto stored = st.app->settings.with([&](auto& s) {
    auto& m = s.settings().memory;
    // A member absent from the patch leaves the stored value as it is.
    auto set = [](const auto& given, auto& member, auto clamp) {
      if (given) member = clamp(*given);
    };
    auto same = [](auto v) { return v; };
    // The explicit type makes the bound convert to the value's type; the bounds are 32-bit
    // literals, and deduction would fail for the 64-bit members.
    auto at_least = [](auto lo) { return [lo](auto v) { return std::max<decltype(v)>(v, lo); }; };
    auto between = [](auto lo, auto hi) { return [lo, hi](auto v) { return std::clamp<decltype(v)>(v, lo, hi); }; };
    set(p.auto_extract_enabled, m.auto_extract_enabled, same);
    set(p.extract_every_n_turns, m.extract_every_n_turns, at_least(1u));
    set(p.extract_idle_secs, m.extract_idle_secs, same);
    set(p.extract_min_turn_chars, m.extract_min_turn_chars, same);
    set(p.extract_max_memories, m.extract_max_memories, between(1u, 50u));
    set(p.initial_salience, m.initial_salience, between(0.0f, 5.0f));
    set(p.merge_enabled, m.merge_enabled, same);
    set(p.recall_inject_enabled, m.recall_inject_enabled, same);
    set(p.recall_top_k, m.recall_top_k, between(1u, 20u));
    set(p.recall_max_chars, m.recall_max_chars, between(200u, 100000u));
    set(p.recall_min_score, m.recall_min_score, between(0.0f, 1.0f));
    set(p.persona_enabled, m.persona_enabled, same);
    set(p.persona_trigger_every_n, m.persona_trigger_every_n, at_least(5u));
    set(p.persona_max_chars, m.persona_max_chars, between(500u, 20000u));
    set(p.retention_days, m.retention_days, same);
    set(p.retention_min_keep_l1, m.retention_min_keep_l1, same);
    set(p.consolidate_enabled, m.consolidate_enabled, same);
    // Saved once, after all members are set and within the same `with` call, so a patch is written
    // as a whole.
    s.save();
    // `m` is a reference, but the lambda's deduced return type is a value, so a copy leaves the
    // store.
    return m;
  });
  return Response::json(200, memory_settings_value(stored));
}

// The journal is loaded by data directory alone; the company of the request plays no part.
Response memory_change_reports(const ApiState& st, Request&) {
  Json body = Json::object();
  body["reports"] = core::json::write_value(memory_report::load(st.app->data_dir()));
  return Response::json(200, body);
}

}  // namespace memory
}  // namespace api
