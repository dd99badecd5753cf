/*
 * Lists, stores and deletes channels and edits their ignore lists, working on the connector
 * manager's store. Each handler settles the request's company first where ownership matters,
 * because a web-application channel belongs to one company and is hidden from or refused to the
 * others. Store access goes through with_store, which also covers a state without a manager.
 * Channels leave through shown, which masks raw tokens, and the upsert turns that mask back into
 * the stored token. Changes to an ignore list are announced as "channels.updated" once the store
 * call has returned.
 */
#include "api/channels/channels.hpp"

#include <algorithm>

#include "api/companies/companies.hpp"
#include "api/http/json_body.hpp"
#include "app_state/app_state.hpp"
#include "connectors/manager.hpp"
#include "connectors/mod.hpp"
#include "core/unicode.hpp"
#include "fs_inputs/store.hpp"
#include "connectors/reader.hpp"
#include "connectors/runtime/network_skill.hpp"
#include "input_rules/lookups.hpp"
#include "secretary/keys.hpp"
#include "secretary/ops/state.hpp"
#include "stores/companies.hpp"

namespace api::channels {

namespace {

// A bot token typed straight into `token_ref` (rather than kept as "secret:<name>") is shown
// only by its last four characters; a channel read and written back with that mask keeps
// the stored token.
constexpr std::string_view kTokenMask = "********";

std::string masked_token(const std::string& raw) {
  std::string out(kTokenMask);
  // The tail is added just for tokens over 12 characters, so a short one is not largely given
  // away. "abcdefghijklWXYZ" shows as "********WXYZ", and a 12-character token as the mask alone.
  if (core::text::char_count(raw) > 12) out += raw.substr(raw.size() - 4);
  return out;
}

// A "secret:<name>" reference is a name and not the token itself, so it is shown unmasked.
bool is_raw_token(const std::optional<std::string>& ref) {
  return ref && !ref->empty() && !ref->starts_with("secret:");
}

// Masks a copy in JSON form, so the channel passed in keeps its real token. Answers should be
// built from this and not from to_json directly.
Json shown(const connectors::types::Channel& ch) {
  Json j = ch.to_json();
  auto ref = core::json::get_string(ch.config, "token_ref");
  if (is_raw_token(ref) && j.contains("config") && j["config"].is_object()) j["config"]["token_ref"] = masked_token(*ref);
  return j;
}

using connectors::Channel;
using connectors::store::ChannelStore;

std::shared_ptr<connectors::manager::ConnectorManager> manager_of(const ApiState& st) {
  return connectors::manager::of(st.app->services);
}

template <class F>
decltype(auto) with_store(const ApiState& st, F&& f) {
  auto m = manager_of(st);
  if (!m) {
    // Without a manager the function runs on a local, default-constructed store. Its result must
    // not refer into the store, because `none` is gone once this returns.
    ChannelStore none;
    return f(none);
  }
  return m->with_store(std::forward<F>(f));
}

// A channel that a web application of the Zaderurud drives: connector "secretary-webapp" with
// a non-empty string `webapp` in its configuration.
bool is_webapp_channel(const Channel& ch) {
  if (ch.connector != "secretary-webapp") return false;
  auto app = core::json::get_string(ch.config, "webapp");
  return app && !app->empty();
}

// The company that owns a web-application channel.
std::string owning_company(const ApiState& st, const Channel& ch) {
  // The sources are tried from the most to the least explicit: the company named in the
  // configuration, the one derived from the workspace, the one the secretary knows for the app,
  // then "default".
  if (auto c = core::json::get_string(ch.config, "company"); c && !c->empty())
    return ::companies::normalize_company_id(*c);
  if (auto c = secretary::company_of_workspace(ch.workspace)) return *c;
  const std::string app = core::json::get_string(ch.config, "webapp").value_or("");
  if (auto m = secretary::manager_of(*st.app))
    if (auto c = m->company_for_app(app)) return *c;
  return "default";
}

// True only for web-application channels. Any other channel is shared, so every company sees it
// and may change it.
bool foreign(const ApiState& st, const std::string& company, const Channel& ch) {
  return is_webapp_channel(ch) && owning_company(st, ch) != company;
}

Response refused(int status, const std::string& message) { return api::refusal(status, message); }

void stable_sort_by_id(Json& list) {
  // Channels without a text id compare as empty and come first. Equal ids keep the order in which
  // they were added.
  std::stable_sort(list.begin(), list.end(), [](const Json& a, const Json& b) {
    return core::json::get_string(a, "id").value_or("") < core::json::get_string(b, "id").value_or("");
  });
}

void channels_updated(const ApiState& st, const std::string& channel_id) {
  Json props = Json::object();
  props["channel"] = channel_id;
  st.app->bus().emit_global("channels.updated", props);
}

}  // namespace

Channel builtin_files_channel(const ApiState& st) {
  std::vector<fs_inputs::FsInputEntry> entries;
  if (auto inputs = fs_inputs::of(st.app->services)) {
    // The entries are copied under the lock and the channel is built after it is released.
    std::lock_guard lock(inputs->mu);
    entries = inputs->store.entries();
  }
  return fs_inputs::builtin_channel(entries);
}

std::vector<Channel> visible_channels(const ApiState& st, const std::string& company, std::vector<Channel> channels) {
  std::erase_if(channels, [&](const Channel& ch) { return foreign(st, company, ch); });
  return channels;
}

std::optional<Response> check_channel_company(const ApiState& st, const std::string& company,
                                              const std::string& channel_id) {
  auto ch = with_store(st, [&](const ChannelStore& s) { return s.get(channel_id); });
  // An unknown channel passes, so each caller decides for itself what a missing one means.
  if (!ch || !foreign(st, company, *ch)) return std::nullopt;
  return refused(409, "channel belongs to another company");
}

Response list_connectors(const ApiState& st, Request&) {
  Json connectors = Json::array();
  if (auto m = manager_of(st))
    for (const auto& def : m->list_connectors()) connectors.push_back(def.to_json());
  Json channels = Json::array();
  // This listing is not filtered by company, unlike list_channels.
  for (const auto& ch : with_store(st, [](const ChannelStore& s) { return s.list(); })) channels.push_back(shown(ch));
  Json body = Json::object();
  body["connectors"] = std::move(connectors);
  body["channels"] = std::move(channels);
  return Response::json(200, body);
}

Response connector_status(const ApiState& st, Request& req) {
  const std::string name = req.param("name");
  auto m = manager_of(st);
  std::optional<connectors::ConnectorConfig> def;
  if (m) def = m->get_connector(name);
  // A connector that is not installed is answered with status 200 and an `error` member, also when
  // there is no manager at all.
  if (!def) {
    Json body = Json::object();
    body["error"] = "connector '" + name + "' not installed";
    return Response::json(200, body);
  }
  Json channels = Json::array();
  for (const auto& ch : with_store(st, [](const ChannelStore& s) { return s.list(); }))
    if (ch.connector == name) channels.push_back(shown(ch));
  Json body = Json::object();
  body["connector"] = def->to_json();
  body["channels"] = std::move(channels);
  return Response::json(200, body);
}

Response list_channels(const ApiState& st, Request& req) {
  const std::string company = api::request_company(req, st);
  auto kept = with_store(st, [&](const ChannelStore& s) { return visible_channels(st, company, s.list()); });
  Json list = Json::array();
  for (const auto& ch : kept) {
    Json j = shown(ch);
    j["manager_peer"] = input_rules::manager_uid_for_channel(*st.app, ch.id);
    list.push_back(std::move(j));
  }
  // The built-in files channel is not in the store, so it is added after the company filter and
  // before sorting, which puts it in its place by id.
  Json files = builtin_files_channel(st).to_json();
  files["manager_peer"] = "";
  list.push_back(std::move(files));
  stable_sort_by_id(list);
  Json body = Json::object();
  body["channels"] = std::move(list);
  return Response::json(200, body);
}

Response upsert_channel(const ApiState& st, Request& req) {
  Json raw;
  if (auto bad = read_json_body(req, raw)) return *bad;
  // Parses the body a second time, now into a typed channel. The first read has already refused a
  // body that is not acceptable JSON.
  auto parsed = connectors::reader::read_body<Channel>(req.body);
  if (!parsed) return unfit_body(parsed.error().message);
  Channel ch = std::move(*parsed);
  // The store files a record found under "a/b" as "b" when it is next loaded.
  if (ch.id.find('/') != std::string::npos) return refused(400, "channel id must not contain '/'");
  const std::string company = api::request_company(req, st);
  if (foreign(st, company, ch)) return refused(409, "web app belongs to another company");
  if (ch.workspace.empty()) ch.workspace = req.param("wid");
  if (auto app = core::json::get_string(ch.config, "webapp"))
    if (connectors::network_skill::is_network_app(*st.app, company, *app)) ch.connector = "webapp-network";
  // Comes after the connector may have been switched to "webapp-network", because the capabilities
  // are worked out from the channel as it will be stored. Interfaces given by the client are kept.
  if (ch.capabilities.interfaces.empty()) ch.capabilities = connectors::discover_capabilities(ch);
  // Looking up the old token and storing the channel happen in one store call, so no other change
  // can slip in between them.
  Json stored = with_store(st, [&](ChannelStore& s) {
    // The masked token that a listing showed stands for the stored one.
    auto given = core::json::get_string(ch.config, "token_ref");
    if (given && given->starts_with(kTokenMask) && ch.config.is_object())
      if (auto old = s.get(ch.id)) {
        auto kept = core::json::get_string(old->config, "token_ref");
        // The mask must match the stored token's own. With a token ending in "WXYZ" stored,
        // "********WXYZ" brings it back, while "********ABCD" does not.
        if (is_raw_token(kept) && masked_token(*kept) == *given) ch.config["token_ref"] = *kept;
      }
    // Taken before the channel is moved into the store, and masked so the restored token is not
    // echoed to the client.
    Json j = shown(ch);
    s.put(std::move(ch));
    return j;
  });
  Json body = Json::object();
  body["ok"] = true;
  body["channel"] = std::move(stored);
  return Response::json(200, body);
}

Response delete_channel(const ApiState& st, Request& req) {
  const std::string company = api::request_company(req, st);
  const std::string id = req.param("id");
  if (auto no = check_channel_company(st, company, id)) return *no;
  with_store(st, [&](ChannelStore& s) {
    // Erasing works on the store's map directly, so save has to be called here to write the change
    // out. The answer is `ok` for an unknown id too.
    s.channels().erase(id);
    s.save();
  });
  Json body = Json::object();
  body["ok"] = true;
  return Response::json(200, body);
}

Response add_channel_ignore(const ApiState& st, Request& req) {
  const std::string company = api::request_company(req, st);
  const std::string id = req.param("id");
  if (auto no = check_channel_company(st, company, id)) return *no;
  Json raw;
  if (auto bad = read_json_body(req, raw)) return *bad;
  const std::string peer(core::text::trim(core::json::get_string(raw, "peer").value_or("")));
  if (peer.empty()) return refused(400, "peer is required");
  const std::string title(core::text::trim(core::json::get_string(raw, "title").value_or("")));
  // The result has three states: no value for an unknown channel, which becomes a 404, false for a
  // peer already covered, and true for a new entry.
  std::optional<bool> added = with_store(st, [&](ChannelStore& s) -> std::optional<bool> {
    auto ch = s.get(id);
    if (!ch) return std::nullopt;
    // A peer that already matches an entry leaves the stored list exactly as it was.
    Channel changed = *ch;
    if (!changed.ignore_peer_with_aliases(peer, title, {})) return false;
    s.put(std::move(changed));
    return true;
  });
  if (!added) return refused(404, "unknown channel '" + id + "'");
  // Announced after the store call has returned, and only for a real change, so listeners are not
  // made to reload for nothing.
  if (*added) channels_updated(st, id);
  Json body = Json::object();
  body["ok"] = true;
  body["added"] = *added;
  return Response::json(200, body);
}

Response clear_channel_ignore(const ApiState& st, Request& req) {
  const std::string company = api::request_company(req, st);
  const std::string id = req.param("id");
  if (auto no = check_channel_company(st, company, id)) return *no;
  // An unknown channel counts as 0 cleared entries and is not an error, unlike when a peer is
  // added.
  size_t cleared = with_store(st, [&](ChannelStore& s) -> size_t {
    auto ch = s.get(id);
    if (!ch) return 0;
    size_t n = ch->ignore.size();
    ch->ignore.clear();
    s.put(std::move(*ch));
    return n;
  });
  if (cleared > 0) channels_updated(st, id);
  Json body = Json::object();
  body["ok"] = true;
  body["cleared"] = cleared;
  return Response::json(200, body);
}

Response remove_channel_ignore(const ApiState& st, Request& req) {
  const std::string company = api::request_company(req, st);
  const std::string id = req.param("id");
  if (auto no = check_channel_company(st, company, id)) return *no;
  const std::string peer = req.param("peer");
  bool removed = with_store(st, [&](ChannelStore& s) {
    auto ch = s.get(id);
    if (!ch) return false;
    const size_t before = ch->ignore.size();
    ch->unignore_peer(peer);
    // The size shows whether an entry was removed. If none was, the channel is not stored again
    // and no update is announced.
    if (ch->ignore.size() == before) return false;
    s.put(std::move(*ch));
    return true;
  });
  if (removed) channels_updated(st, id);
  Json body = Json::object();
  body["ok"] = true;
  body["removed"] = removed;
  return Response::json(200, body);
}

}  // namespace api::channels
