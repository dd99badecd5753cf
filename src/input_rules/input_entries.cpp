/*
 * Turns channels into a flat, sorted list of entries that teams and workflows can listen on.
 * list_entries drives the rest: for each channel that is not built in it takes the entries of
 * entries_from_channel and fills them through resolve_rules, then adds one entry per group for
 * social channels, looking first in the trail and then in the chat sessions. entry_from_channel is
 * the base that the other builders copy and adjust, so a change there reaches capability and group
 * entries too. peer_row_from_skill_state supplies group names and, for peers known only from
 * sessions, the proof that they are groups.
 */
#include "input_rules/input_entries.hpp"

#include <algorithm>
#include <set>

#include "app_state/app_state.hpp"
#include "connectors/manager.hpp"
#include "core/unicode.hpp"
#include "input_rules/lookups.hpp"
#include "input_rules/trail.hpp"
#include "secretary/adapter/session.hpp"
#include "secretary/ops/state.hpp"
#include "skills/embedded/state.hpp"
#include "skills/manager.hpp"
#include "stores/companies.hpp"
#include "workflows/store.hpp"

namespace input_rules {

using core::json::Json;

namespace {

// Limits how far back the trail is searched per channel; a group whose latest record lies beyond
// the newest 200 of its channel is not found this way.
constexpr size_t kGroupLookBack = 200;

// A configuration value when it is a string, else nothing.
std::optional<std::string> config_text(const connectors::Channel& ch, const char* key) {
  if (!ch.config.is_object()) return std::nullopt;
  auto it = ch.config.find(key);
  if (it == ch.config.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The secretary test comes first and wins over the connector name. A mobile or plugin channel
// whose input is neither "notification" nor "sms" falls through to "other", as it does with no
// input set.
std::string kind_of(const connectors::Channel& ch, const std::optional<std::string>& input) {
  if (is_secretary_channel(ch)) return "social";
  const std::string& c = ch.connector;
  if (c == "zelm-mobile" || c == "tolvane-mobile" || c.starts_with("plugin:")) {
    if (input == "notification") return "notification";
    if (input == "sms") return "social";
  }
  if (c == "email" || c == "whatsapp" || c == "zelm-email" || c == "zelm-whatsapp") return "social";
  return "other";
}

// A social entry can also be subscribed to under its filtered twin: "secretary-abc" gives the
// feeds "secretary-abc" and "secretary_abc".
std::vector<std::string> feeds_for(const std::string& id, const std::string& kind) {
  if (kind == "social") return {id, filtered_twin(id)};
  return {id};
}

// "<title> · <source>", the title alone when there is no source, the source alone without a title.
std::string prefixed_source(const std::string& title, const std::string& source) {
  if (title.empty()) return source;
  if (source.empty()) return title;
  return title + " · " + source;
}

// The app's inbox sender-id contract: what the inbox monitor of its installed web-app skill
// declares; undeclared without such a skill.
std::pair<std::string, bool> inbox_contract(app_state::AppState& app, const secretary::webapp::WebApp& wa) {
  if (auto skill = secretary::adapter::find_adapter_skill(app, wa)) return secretary::adapter::inbox_uid_contract(*skill);
  return {"undeclared", false};
}

// Replaces the channel's title with the group's, which is why it starts from base_entry_for: the
// channel title survives in the source. Both feeds are set without a kind test, since list_entries
// calls this for social channels only. Channel "tg" and peer "42" give the id "tg/group:42" and
// the feeds "tg/group:42" and "secretary_tg/group:42".
InputEntry group_entry(const connectors::Channel& ch, const std::string& peer, std::string title) {
  InputEntry e = base_entry_for(ch);
  e.id = ch.id + "/group:" + peer;
  e.channel = ch.id;
  e.title = std::move(title);
  e.feeds = {e.id, filtered_twin(e.id)};
  return e;
}

std::string text_of(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Json InputRule::to_json() const {
  Json j = Json::object();
  j["mode"] = mode;
  j["group_id"] = group_id;
  j["group_title"] = group_title;
  j["feed"] = feed;
  return j;
}

Json WorkflowRule::to_json() const {
  Json j = Json::object();
  j["workflow_id"] = workflow_id;
  j["workflow_name"] = workflow_name;
  j["workspace"] = workspace;
  return j;
}

Json InputEntry::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["channel"] = channel;
  j["kind"] = kind;
  j["title"] = title;
  j["source"] = source;
  j["workspace"] = workspace;
  j["enabled"] = enabled;
  j["filterable"] = filterable;
  j["feeds"] = feeds;
  // Starting from an explicit array makes an entry without rules serialise as an empty list rather
  // than null; the workflows and ignored lists below do the same.
  Json r = Json::array();
  for (const auto& x : rules) r.push_back(x.to_json());
  j["rules"] = std::move(r);
  Json w = Json::array();
  for (const auto& x : workflows) w.push_back(x.to_json());
  j["workflows"] = std::move(w);
  Json ign = Json::array();
  for (const auto& p : ignored) {
    Json o = Json::object();
    o["peer"] = p.peer;
    o["title"] = p.title;
    o["at"] = p.at;
    o["aliases"] = p.aliases;
    ign.push_back(std::move(o));
  }
  j["ignored"] = std::move(ign);
  j["allow_from"] = allow_from;
  j["uid"] = uid;
  j["uid_stable"] = uid_stable;
  return j;
}

bool is_secretary_channel(const connectors::Channel& ch) {
  return ch.connector == "secretary-webapp" || ch.id.starts_with("secretary-");
}

InputEntry entry_from_channel(const connectors::Channel& ch) {
  const std::string webapp = config_text(ch, "webapp").value_or("");
  const std::string device = config_text(ch, "device_id").value_or("");
  const auto input = config_text(ch, "input");
  InputEntry e;
  e.id = ch.id;
  e.channel = ch.id;
  e.kind = kind_of(ch, input);
  e.title = ch.title.empty() ? ch.id : ch.title;
  // The most specific origin wins: a channel with both a web app and a device shows the web app,
  // and the connector is named only when neither is set. With none of the three the source stays
  // empty.
  if (!webapp.empty()) e.source = "web app · " + webapp;
  else if (!device.empty()) e.source = "device · " + device;
  else if (!ch.connector.empty()) e.source = "connector · " + ch.connector;
  e.workspace = ch.workspace;
  e.enabled = ch.enabled;
  e.filterable = e.kind == "social";
  e.feeds = feeds_for(e.id, e.kind);
  e.ignored = ch.ignore;
  e.allow_from = ch.allow_from;
  const std::string& c = ch.connector;
  // The order of the tests matters, since a secretary channel is also "social" and must get its
  // own value first. Only that branch clears uid_stable; the others leave it true. The connector
  // is searched for a substring, so "zelm-whatsapp" yields "address".
  if (is_secretary_channel(ch)) e.uid = "name-hash", e.uid_stable = false;
  else if (e.kind == "social" && input == "sms") e.uid = "phone";
  else if (e.kind == "notification") e.uid = "package";
  else if (c.find("whatsapp") != std::string::npos || c.find("email") != std::string::npos) e.uid = "address";
  else if (c == "telegram-api") e.uid = "platform-id";
  else e.uid = "id";
  return e;
}

InputEntry base_entry_for(const connectors::Channel& ch) {
  InputEntry e = entry_from_channel(ch);
  e.source = prefixed_source(ch.title, e.source);
  return e;
}

std::vector<InputEntry> entries_from_channel(const connectors::Channel& ch) {
  InputEntry e = entry_from_channel(ch);
  const auto input = config_text(ch, "input");
  std::vector<const connectors::Capability*> selected;
  // Without an "input" setting every capability input is selected; with one, those whose id begins
  // with it, so "sms" selects both "sms" and "sms/in".
  for (const auto& cap : ch.capabilities.inputs)
    if (!input || cap.id.starts_with(*input)) selected.push_back(&cap);
  // A channel with no selected capability is still listed, as its single own entry.
  if (selected.empty()) return {std::move(e)};
  std::vector<InputEntry> out;
  for (size_t i = 0; i < selected.size(); ++i) {
    InputEntry x = e;
    // The first capability keeps the bare channel id, so listeners on the channel itself still
    // find an entry. Later ones get a suffix whose slashes become dots, so that it adds just one
    // slash to the id: "voice/in" on "tg" becomes "tg/voice.in".
    if (i == 0) {
      x.id = ch.id;
    } else {
      std::string part = selected[i]->id;
      std::replace(part.begin(), part.end(), '/', '.');
      x.id = ch.id + "/" + part;
    }
    x.channel = ch.id;
    x.title = selected[i]->title.empty() ? selected[i]->id : selected[i]->title;
    x.source = prefixed_source(ch.title, e.source);
    // The feeds copied from the base carry the channel's id, so they are rebuilt from the new one.
    x.feeds = feeds_for(x.id, x.kind);
    out.push_back(std::move(x));
  }
  return out;
}

void resolve_rules(app_state::AppState& app, InputEntry& entry) {
  const std::string twin = filtered_twin(entry.id);
  workflows::WorkflowStore store(app.data_dir());
  for (const auto& [workspace, pub] : store.all_published()) {
    const auto& doc = pub.doc;
    std::vector<std::string> named;
    for (const auto& node : doc.nodes) {
      if (node.kind != "start.channel") continue;
      const Json* v = node.setting("channel");
      const std::string value = v && v->is_string() ? v->get<std::string>() : std::string();
      // Only an exact name counts: a node on "tg/group:42" adds nothing to the entry "tg".
      if (value == entry.id || value == twin) named.push_back(value);
    }
    if (named.empty()) continue;
    if (doc.meta.system) {
      if (doc.disabled) continue;
      for (const auto& value : named) {
        const std::string mode = value == entry.id ? "direct" : "filtered";
        // Rules are unique per team and mode. A team with two workflows on the direct feed is
        // shown once, while a team listening on both feeds gets a "direct" and a "filtered" rule.
        const bool known = std::any_of(entry.rules.begin(), entry.rules.end(), [&](const InputRule& r) {
          return r.group_id == doc.meta.group && r.mode == mode;
        });
        if (!known) entry.rules.push_back({mode, doc.meta.group, doc.meta.group_title, value});
      }
      continue;
    }
    const bool known = std::any_of(entry.workflows.begin(), entry.workflows.end(),
                                   [&](const WorkflowRule& w) { return w.workflow_id == doc.id; });
    if (!known) entry.workflows.push_back({doc.id, doc.name, workspace});
  }
}

std::optional<PeerRow> peer_row_from_skill_state(app_state::AppState& app, const std::string& channel_id,
                                                 const std::string& webapp_id, const std::string& peer) {
  // Skills are looked up per company; "default" stands in when there is no manager, no stored
  // channel or no company setting.
  std::string company = "default";
  if (auto mgr = connectors::manager::of(app.services)) {
    auto ch = mgr->with_store([&](auto& s) { return s.get(channel_id); });
    if (ch) company = config_text(*ch, "company").value_or("default");
  }
  company = companies::normalize_company_id(company);
  auto skills = skills::skills_for_company(app, company);
  if (!skills) return std::nullopt;
  auto skill = skills->get("webapp-" + webapp_id);
  if (!skill) return std::nullopt;
  const Json state = skills::embedded::skill_state_load(*skill);
  const Json* at = &state;
  // Follows "ch:<channel>", "peers", then the peer id, by pointer into the local state instead of
  // copying each level. A missing key or a level that is not an object means nothing is recorded
  // for the peer.
  for (const std::string& step : {"ch:" + channel_id, std::string("peers"), peer}) {
    if (!at->is_object()) return std::nullopt;
    auto it = at->find(step);
    if (it == at->end()) return std::nullopt;
    at = &*it;
  }
  if (!at->is_object()) return std::nullopt;
  return PeerRow{text_of(*at, "name"), text_of(*at, "kind"), text_of(*at, "username")};
}

std::vector<InputEntry> list_entries(app_state::AppState& app) {
  std::vector<InputEntry> out;
  auto mgr = connectors::manager::of(app.services);
  if (!mgr) return out;
  auto channels = mgr->with_store([](auto& s) { return s.list(); });
  auto trail = trail_of(app);
  for (const auto& ch : channels) {
    if (ch.builtin) continue;
    for (auto& e : entries_from_channel(ch)) {
      // Replaces the uid values that entry_from_channel assumed with those of the application's
      // skill. A channel with no owning application keeps the assumed ones.
      if (e.kind == "social" && is_secretary_channel(ch))
        if (auto owner = secretary::app_for_channel(app, ch))
          std::tie(e.uid, e.uid_stable) = inbox_contract(app, *owner);
      resolve_rules(app, e);
      out.push_back(std::move(e));
    }
    if (entry_from_channel(ch).kind != "social") continue;
    const auto webapp = config_text(ch, "webapp");
    const bool has_app = webapp && !webapp->empty();
    // Shared by the trail pass and the session pass, so a group found in both is listed once, from
    // the trail.
    std::set<std::string> seen;
    auto add_group = [&](const std::string& peer, std::string title) {
      InputEntry g = group_entry(ch, peer, std::move(title));
      resolve_rules(app, g);
      out.push_back(std::move(g));
    };
    if (trail) {
      for (const auto& d : trail->recent(ch.id, kGroupLookBack)) {
        // The insert stands last so that only group peers are marked as seen; a peer skipped for
        // its kind can still be judged in the session pass.
        if (d.peer_kind != "group" || d.peer.empty() || !seen.insert(d.peer).second) continue;
        std::string title = "Group " + d.peer;
        if (has_app)
          if (auto row = peer_row_from_skill_state(app, ch.id, *webapp, d.peer); row && !row->name.empty())
            title = row->name;
        add_group(d.peer, std::move(title));
      }
    }
    if (!has_app) continue;
    std::vector<std::pair<std::string, std::string>> pairs;
    // The callback only copies the peers and titles out; the skill state lookups and rule
    // resolution run after it has returned.
    app.sessions.with([&](auto& sessions) {
      for (const auto& s : sessions.list_sessions(""))
        if (s.channel == ch.id)
          if (auto p = core::text::trim(s.peer); !p.empty())
            pairs.emplace_back(std::string(p), std::string(core::text::trim(s.peer_title)));
    });
    for (const auto& [peer, peer_title] : pairs) {
      if (!seen.insert(peer).second) continue;
      auto row = peer_row_from_skill_state(app, ch.id, *webapp, peer);
      // The session pass has no peer kind of its own, so a peer counts as a group only if the
      // skill state says so, and one without a row is left out.
      if (!row || row->kind != "group") continue;
      // Title by preference: the name in the skill state, the session's title, then a made-up one
      // such as "Group 42".
      add_group(peer, !row->name.empty() ? row->name : !peer_title.empty() ? peer_title : "Group " + peer);
    }
  }
  // The lower-case keys are computed once and indices are sorted in place of entries, so each key
  // keeps matching its entry while sorting. Being stable, the sort leaves entries with equal
  // channel and title in the order they were built. The entries are moved only afterwards.
  std::vector<std::pair<std::string, std::string>> keys;
  std::vector<size_t> order(out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    order[i] = i;
    keys.emplace_back(core::text::to_lower(out[i].channel), core::text::to_lower(out[i].title));
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  std::vector<InputEntry> sorted;
  sorted.reserve(out.size());
  for (size_t i : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

}  // namespace input_rules
