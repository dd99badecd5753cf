/*
 * Takes inbound events from the connector manager to whatever answers them, in two stages.
 * handle_event, run by the dispatcher task, drops duplicates, echoes, pairing codes and messages
 * the channel does not admit, and gives the rest to the pacer. The pacer's enqueue hook puts
 * messages on the channel queue, whose worker calls dispatch to choose a team, workflow or staff
 * desk. Refusals and choices are written to the decision trail. Long-lived callbacks hold the
 * application state weakly and lock it for each use.
 */
#include "connectors/routing/routing.hpp"

#include <cstdio>

#include "api/sessions/sessions.hpp"
#include "api/subagents/subagents.hpp"
#include "app_state/app_state.hpp"
#include "connectors/pacer.hpp"
#include "connectors/routing/guards.hpp"
#include "connectors/routing/pairing.hpp"
#include "core/background.hpp"
#include "core/unicode.hpp"
#include "groups/out.hpp"
#include "input_rules/entries.hpp"
#include "input_rules/lookups.hpp"
#include "input_rules/trail.hpp"
#include "secretary/ops/state.hpp"
#include "staff/run/run.hpp"
#include "tools/group_store.hpp"
#include "workflows/engine/registry.hpp"

namespace connectors::routing {

using core::json::Json;

namespace {

constexpr std::string_view kTwinPrefix = "secretary_";
constexpr std::string_view kGroupsHeading = "Groups on duty (id · proposal · open tasks):";

// The prefix is ten characters long, so the bare prefix already counts as a feed.
bool is_filtered_feed(const std::string& id) { return id.size() >= 10 && id.starts_with(kTwinPrefix); }

// Without a trail service the entry is skipped and routing goes on as usual.
void trail(const api::ApiState& st, const InboundMessage& msg, const std::string& decision, const std::string& note,
           std::vector<std::string> targets = {}) {
  if (auto t = input_rules::trail_of(*st.app)) t->record(*st.app, msg, decision, note, std::move(targets));
}

std::string attachment_names(const InboundMessage& msg) {
  std::string out;
  for (size_t i = 0; i < msg.attachments.size(); ++i) {
    if (i) out += "\n";
    out += msg.attachments[i].filename;
  }
  return out;
}

// These keys are what an entry workflow can read about a message, so renaming one breaks workflows
// that use it. Attachment names form one string with a line per file: "a.pdf" and "b.png" become
// two lines, with a count of 2.
Json message_variables(const api::ApiState& st, const InboundMessage& msg) {
  Json v = Json::object();
  v["peer"] = msg.peer;
  v["peer_title"] = msg.peer_title;
  v["sender_uid"] = msg.sender_uid;
  v["sender_title"] = msg.sender_title;
  v["sender_label"] = input_rules::sender_label(*st.app, msg);
  v["peer_kind"] = msg.peer_kind;
  v["mentioned"] = msg.mentioned;
  v["reply_to"] = msg.reply_to;
  v["reply_to_date"] = msg.reply_to_date;
  v["random_id"] = msg.random_id;
  v["date_ms"] = msg.date;
  v["text"] = msg.text;
  v["history"] = input_rules::peer_history(*st.app, msg.channel_id, msg.peer, 8);
  v["channel"] = msg.channel_id;
  v["workspace"] = msg.workspace;
  v["platform_msg_id"] = msg.platform_msg_id;
  v["message_id"] = msg.message_id;
  v["attachment_names"] = attachment_names(msg);
  v["attachment_count"] = msg.attachments.size();
  v["has_attachments"] = !msg.attachments.empty();
  return v;
}

std::vector<input_rules::FiredEntryWorkflow> fire_entry_workflows(const api::ApiState& st, const std::string& entry,
                                                                 Json vars) {
  return input_rules::fire_entry_workflows(*st.app, entry, "channel_message", std::move(vars), true, true);
}

// The feed's own id serves as both channel and entry, and the variables leave out the sender
// fields and the history that message_variables adds. A fired workflow without a group adds no
// target, so the trail's wording depends on the groups alone.
void deliver_filtered(const api::ApiState& st, const InboundMessage& msg) {
  Json v = Json::object();
  v["peer"] = msg.peer;
  v["peer_title"] = msg.peer_title;
  v["text"] = msg.text;
  v["channel"] = msg.channel_id;
  v["entry"] = msg.channel_id;
  v["workspace"] = msg.workspace;
  v["platform_msg_id"] = msg.platform_msg_id;
  v["message_id"] = msg.message_id;
  v["attachment_names"] = attachment_names(msg);
  v["attachment_count"] = msg.attachments.size();
  v["has_attachments"] = !msg.attachments.empty();
  std::vector<std::string> groups;
  for (const auto& f : fire_entry_workflows(st, msg.channel_id, std::move(v)))
    if (f.group) groups.push_back(f.group->first);
  trail(st, msg,
        "filtered", groups.empty() ? "secretary published; no listening team matched yet"
                                   : "secretary published to the listening teams",
        groups);
}

void post_to_group(const api::ApiState& st, const std::string& group, const InboundMessage& msg) {
  const std::string label = input_rules::sender_label(*st.app, msg);
  Json meta = Json::object();
  meta["peer"] = msg.peer;
  meta["peer_title"] = msg.peer_title;
  meta["sender_uid"] = msg.sender_uid;
  meta["sender_title"] = msg.sender_title;
  meta["sender_label"] = label;
  meta["peer_kind"] = msg.peer_kind;
  meta["mentioned"] = msg.mentioned;
  meta["reply_to"] = msg.reply_to;
  meta["reply_to_date"] = msg.reply_to_date;
  meta["random_id"] = msg.random_id;
  meta["date_ms"] = msg.date;
  meta["history"] = input_rules::peer_history(*st.app, msg.channel_id, msg.peer, 8);
  // Here message_id holds the platform's id, whereas message_variables puts the message's own id
  // under that name and the platform's under platform_msg_id.
  meta["message_id"] = msg.platform_msg_id;
  meta["channel"] = msg.channel_id;
  meta["filtered"] = false;
  // The label names the author of the room post; when it is empty the peer id stands in, so the
  // post still shows where it came from.
  auto posted = groups::out::post_message(st, group, "channel", label.empty() ? msg.peer : label, msg.text,
                                          std::move(meta));
  (void)posted;  // the room reports its own failures
  trail(st, msg, "direct", "sent to team", {group});
}

void run_staff_turn(const api::ApiState& st, const InboundMessage& msg, const Channel& channel,
                    const std::string& name) {
  auto member = staff::run::with_store(*st.app, [&](staff::StaffStore& s) { return s.get(name); });
  // Two things can be missing here, the store's answer and the member inside it, and both end in
  // the same drop.
  if (!member || !*member) {
    drop_event(st, msg, "staff '" + name + "' not found");
    return;
  }
  // Staff "ann" on channel "c1" with peer "42" gives the key "staff:ann:c1:42", so each member has
  // a separate key for each conversation.
  std::string key = "staff:" + name + ":" + msg.channel_id + ":" + msg.peer;
  std::string session = st.app->sessions.with([&](auto& sessions) {
    // A desk session already known for this channel and peer is continued, and the key is bound to
    // it so that both lead to the same session. Otherwise the key itself serves as the session id.
    if (auto sid = sessions.find_desk_by_identity(msg.channel_id, msg.peer, msg.peer_title)) {
      sessions.bind_key(key, *sid);
      return *sid;
    }
    return key;
  });
  staff::run::TurnOrigin origin{msg.channel_id, channel.title, msg.peer, msg.peer_title};
  auto r = staff::run::run_turn_sync(st, **member, msg.workspace, session, staff_prompt(msg, channel.title), origin);
  (void)r;  // the member answers through its own channel tool; the reply is not sent from here
}

// The reason depends on whether teams listen on the filtered counterpart of the channel, which
// tells the reader if a filter workflow or a team entry is lacking. Two trail entries result:
// "dropped" from drop_event with the detailed reason, then "no-match".
void nothing_routed(const api::ApiState& st, const InboundMessage& msg, const std::string& channel_id) {
  auto teams = input_rules::twin_listeners(*st.app, channel_id);
  std::string reason;
  if (!teams.empty()) {
    std::string ids;
    for (size_t i = 0; i < teams.size(); ++i) ids += (i ? ", " : "") + teams[i];
    reason = "teams (" + ids +
             ") listen on the secretary-filtered feed but no filter workflow published this message — add a "
             "start.channel → act.agent flow to vet it, or subscribe the teams direct";
  } else {
    reason = "no team entry matches this input — set one up in Teams (direct or secretary-filtered)";
  }
  drop_event(st, msg, reason);
  trail(st, msg, "no-match", "no team entry matches this input");
}

// Returns a copy taken inside with_store, so callers can route on it without holding the store. An
// absent manager and an unknown id both give nothing.
std::optional<Channel> channel_copy(const api::ApiState& st, const std::string& id) {
  auto mgr = manager::of(st.app->services);
  if (!mgr) return std::nullopt;
  return mgr->with_store([&](auto& s) { return s.get(id); });
}

std::optional<std::string> first_ignored(const Channel& ch, const InboundMessage& msg) {
  for (const auto& id : msg.identity_candidates())
    if (ch.is_ignored(id)) return id;
  return std::nullopt;
}

}  // namespace

void drop_event(const api::ApiState& st, const InboundMessage& msg, const std::string& reason) {
  trail(st, msg, "dropped", reason);
  Json props = Json::object();
  props["channel"] = msg.channel_id;
  props["peer"] = msg.peer;
  props["reason"] = reason;
  // After the trail entry, on the caller's thread (see DecisionTrail::record).
  st.app->bus().emit_global("channel.inbound.dropped", props);
}

// A reply needs the random id, so without one there is no hint at all; the date is added only when
// present. With random id "77" and date "1700" the line ends in reply_to="77" reply_date="1700".
std::string reply_hint_line(const InboundMessage& msg) {
  const auto rid = core::text::trim(msg.random_id);
  if (rid.empty()) return "";
  std::string line = "\nMsg id: " + std::string(core::text::trim(msg.platform_msg_id)) +
                     " — to reply quoting THIS message, send on the channel with reply_to=\"" + std::string(rid) + "\"";
  if (auto d = core::text::trim(msg.date); !d.empty()) line += " reply_date=\"" + std::string(d) + "\"";
  return line;
}

// The opening words are also what refresh_groups_on_duty looks for, so the two must change
// together. A peer "42" titled "Ann" appears as "42 (display name: Ann)", and without a title as
// "42".
std::string staff_prompt(const InboundMessage& msg, const std::string& channel_title) {
  std::string from = msg.peer_title.empty() ? msg.peer : msg.peer + " (display name: " + msg.peer_title + ")";
  return "New inbound message\nFrom: " + from + "\nOn: channel \"" + channel_title + "\" (channel id: " +
         msg.channel_id + ")" + reply_hint_line(msg) + "\n\n" + msg.text + "\n\n";
}

namespace {

// The handler state without its hold on the application state: the long-lived tasks (the
// dispatcher, the pacer's hooks, queue workers) keep this, so an application state that is
// let go (a test's) is destroyed and closes the inbound broadcast.
class WeakState {
 public:
  // The copied state brings its own strong pointer to the application, which must be reset, or the
  // weak pointer beside it would have no effect.
  explicit WeakState(const api::ApiState& st) : app_(st.app), rest_(st) { rest_.app.reset(); }
  // The returned state owns the application again, so it stays alive for as long as the caller
  // keeps the result.
  std::optional<api::ApiState> lock() const {
    auto app = app_.lock();
    if (!app) return std::nullopt;
    api::ApiState st = rest_;
    st.app = std::move(app);
    return st;
  }

 private:
  std::weak_ptr<app_state::AppState> app_;
  api::ApiState rest_;
};

}  // namespace

std::optional<std::string> enqueue(const api::ApiState& st, InboundMessage msg) {
  auto mgr = manager::of(st.app->services);
  if (!mgr) return std::string("channel queue is closed");
  // A message whose turn comes after the application state is gone is discarded without a trail
  // entry, as there is nothing left to record it in.
  return mgr->queue().enqueue(std::move(msg), [weak = WeakState(st)](InboundMessage m) {
    if (auto st = weak.lock()) dispatch(*st, m);
  });
}

// Runs on the channel's queue worker, so the next message of that channel waits until this
// returns. The order decides who gets a message: filtered feed, then group mode, then entry
// workflows, then the workflow or staff mode, and nothing_routed for what is left.
void dispatch(const api::ApiState& st, const InboundMessage& msg) {
  if (is_filtered_feed(msg.channel_id)) {
    deliver_filtered(st, msg);
    return;
  }
  // The channel is read again although handle_event has checked it, because it may have been
  // removed or changed while the message waited. Feeds are handled above this lookup and need no
  // stored channel.
  auto ch = channel_copy(st, msg.channel_id);
  if (!ch) {
    drop_event(st, msg, "unknown channel");
    return;
  }
  if (first_ignored(*ch, msg)) {
    drop_event(st, msg, "peer is on the channel ignore list (muted while queued)");
    return;
  }
  const auto& routing = ch->routing;
  // Group mode returns in both cases, so a channel tied to a room never fires entry workflows.
  if (routing.mode == "group") {
    if (routing.group.empty()) return nothing_routed(st, msg, ch->id);
    return post_to_group(st, routing.group, msg);
  }
  // One fired workflow is enough to end the routing here; the channel's workflow and staff modes
  // serve only messages that no entry took.
  auto fired = fire_entry_workflows(st, ch->id, message_variables(st, msg));
  if (!fired.empty()) {
    std::vector<std::string> groups, names, ids;
    for (const auto& f : fired) {
      if (f.group) groups.push_back(f.group->first);
      else names.push_back(f.name);
      ids.push_back(f.id);
    }
    // When at least one fired workflow has a group, the trail lists the groups alone. The workflow
    // names and ids are recorded only when none has one.
    if (!groups.empty()) {
      trail(st, msg, "direct", "sent to team", groups);
    } else {
      std::string joined;
      for (size_t i = 0; i < names.size(); ++i) joined += (i ? ", " : "") + names[i];
      trail(st, msg, "direct", "workflow " + joined, ids);
    }
    return;
  }
  if (routing.mode == "workflow") {
    if (routing.workflow.empty()) return nothing_routed(st, msg, ch->id);
    trail(st, msg, "direct", "workflow " + routing.workflow, {routing.workflow});
    // A routed workflow receives just the peer and the text, not the full set that entry workflows
    // get from message_variables.
    Json vars = Json::object();
    vars["peer"] = msg.peer;
    vars["text"] = msg.text;
    input_rules::run_triggered(*st.app, msg.workspace, routing.workflow, "channel_message", std::move(vars));
    return;
  }
  if (routing.mode == "staff") {
    std::string name = routing.default_staff;
    // An entry for the peer overrides the default: with default "ann" and peer "42" mapped to
    // "bob", a message from "42" goes to bob and one from "43" to ann. The name "secretary" is no
    // staff desk and counts as unrouted.
    if (auto it = routing.peers.find(msg.peer); it != routing.peers.end()) name = it->second;
    if (name.empty() || name == "secretary") return nothing_routed(st, msg, ch->id);
    trail(st, msg, "direct", "desk of " + name);
    run_staff_turn(st, msg, *ch, name);
    return;
  }
  nothing_routed(st, msg, ch->id);
}

// Lengths are counted in characters after trimming, so a multi-byte character is not cut in half.
// A title of 80 stays whole; one of 81 becomes its first 77 plus three dots, again 80.
std::string truncate_task(std::string_view title) {
  const auto t = core::text::trim(title);
  if (core::text::char_count(t) <= 80) return std::string(t);
  return std::string(core::text::take_chars(t, 77)) + "...";
}

std::string groups_on_duty(const api::ApiState& st) {
  std::string out = std::string(kGroupsHeading) + "\n";
  // If either the rooms or their store is absent, the block still comes out, with its heading and
  // the line for no groups.
  auto rooms = groups::out::groups_of(*st.app);
  auto store = groups::out::store_of(*st.app);
  bool any = false;
  if (rooms && store) {
    std::vector<groups::types::Group> all;
    {
      std::lock_guard g(*rooms->lock);
      all = store->list_for(std::nullopt);
    }
    for (const auto& grp : all) {
      // Disabled groups are passed over before the flag is set, so an office with only disabled
      // groups also gets the "none yet" line.
      if (!grp.enabled) continue;
      std::vector<tools::OfficeTask> tasks;
      {
        // The lock is taken anew for each group's tasks and released before the text is built, so
        // other users of the store wait only for one short read at a time.
        std::lock_guard g(*rooms->lock);
        tasks = store->list_tasks(grp.id);
      }
      const auto prop = core::text::trim(grp.proposition);
      out += "- `" + grp.id + "` \"" + grp.title + "\" — " +
             (prop.empty() ? std::string("(no proposal written)") : std::string(prop)) + "\n";
      std::string open;
      for (const auto& t : tasks)
        if (t.status == "open") open += (open.empty() ? "" : "; ") + truncate_task(t.title);
      if (!open.empty()) out += "  open tasks: " + open + "\n";
      any = true;
    }
  }
  if (!any) out += "- (none yet — until the boss creates a group with a matching proposal, stay silent)\n";
  return out;
}

// Replaces an earlier groups block with a current one, so repeated calls do not pile up blocks.
// Prompts that do not start as an inbound message come back unchanged.
std::string refresh_groups_on_duty(const api::ApiState& st, const std::string& prompt) {
  if (prompt.empty()) return prompt;
  if (prompt.size() < 19 || !prompt.starts_with("New inbound message")) return prompt;
  // The block is always appended last, so the last heading line starts it; a peer's text that
  // quotes the heading stays whole.
  std::string head = prompt;
  if (auto at = prompt.rfind("\n\n" + std::string(kGroupsHeading)); at != std::string::npos) head = prompt.substr(0, at);
  // staff_prompt ends in blank lines; trimming them leaves exactly one blank line before the
  // block, which is also the separator the next refresh searches for.
  head = std::string(core::text::trim_end(head));
  return head + "\n\n" + groups_on_duty(st);
}

void install_pacer_hooks(const api::ApiState& st) {
  auto pacer = st.app->services.get<pacer::ConvoPacer>(app_state::service_name::pacer);
  if (!pacer) return;
  pacer::Hooks h;
  const WeakState weak(st);
  h.abort_previous = [weak](const std::string& channel_id, const std::string& peer) -> std::pair<bool, size_t> {
    auto locked = weak.lock();
    if (!locked) return {false, 0};
    const api::ApiState& st = *locked;
    // The ids are gathered first and the sessions are stopped after the callback has ended, so the
    // abort calls do not run inside the access to the session table.
    std::vector<std::string> ids;
    st.app->sessions.with([&](auto& sessions) {
      for (const auto& s : sessions.list_sessions(""))
        if (s.channel == channel_id && s.peer == peer) ids.push_back(s.id);
    });
    bool aborted = false;
    for (const auto& sid : ids) {
      // The result is true if at least one session took the abort flag, but interruption and
      // subagent cancelling are done for every matching session either way. The second value of
      // the pair is what cancel_convo returned for the conversation's workflow runs.
      if (api::sessions::raise_abort_flag(st, sid)) aborted = true;
      api::sessions::interrupt_session(st, sid);
      api::subagents::cancel_running_for_session(st, sid);
    }
    return {aborted, st.app->workflow_runs->cancel_convo(channel_id, peer)};
  };
  h.record = [weak](const InboundMessage& m, const std::string& d, const std::string& n) {
    if (auto st = weak.lock()) trail(*st, m, d, n);
  };
  h.enqueue = [weak](InboundMessage m) -> std::optional<std::string> {
    auto st = weak.lock();
    if (!st) return std::string("channel queue is closed");
    return enqueue(*st, std::move(m));
  };
  h.drop = [weak](const InboundMessage& m, const std::string& r) {
    if (auto st = weak.lock()) drop_event(*st, m, r);
  };
  pacer->set_hooks(std::move(h));
}

void handle_event(const api::ApiState& st, const manager::InboundEvent& event) {
  auto pacer = st.app->services.get<pacer::ConvoPacer>(app_state::service_name::pacer);
  if (const auto* del = std::get_if<manager::InboundDeleted>(&event)) {
    if (del->message_ids.empty() || !pacer) return;
    // Suppose three fragments are held and one is deleted: the drop is announced with a count of
    // 1, and the two left keep the conversation pending, so nothing is aborted. If none was held,
    // or none remains, the work already started for that conversation is aborted.
    const size_t n = pacer->retract(del->channel_id, del->peer, del->message_ids);
    if (n > 0) {
      InboundMessage placeholder;
      placeholder.channel_id = del->channel_id;
      placeholder.peer = del->peer;
      drop_event(st, placeholder,
                 "message deleted by author before firing (" + std::to_string(n) + " fragment(s) retracted)");
      if (pacer->has_pending(del->channel_id, del->peer)) return;
    }
    pacer->abort_previous(del->channel_id, del->peer);
    return;
  }
  const auto& msg = std::get<InboundMessage>(event);
  // A repeat is written to the trail but not announced on the bus, unlike the refusals that go
  // through drop_event.
  if (!dedup_ok(*st.app, msg.platform_msg_id)) {
    trail(st, msg, "dropped", "duplicate platform message id (dedup)");
    return;
  }
  if (is_own_echo(*st.app, msg.channel_id, msg.peer, msg.peer_title, msg.text)) {
    drop_event(st, msg, "own outgoing message echoed back");
    return;
  }
  if (!is_filtered_feed(msg.channel_id)) {
    auto ch = channel_copy(st, msg.channel_id);
    if (!ch) return drop_event(st, msg, "unknown channel");
    // One reading of the clock serves both the code's expiry and the quiet window.
    const int64_t now = unix_now_secs();
    // Pairing comes before the enabled, allowlist and ignore checks, so an owner can pair through
    // a channel that would refuse their ordinary messages. The message with the code goes no
    // further.
    if (capture_pairing(*st.app, *ch, msg, network_skill_calls(), now))
      return drop_event(st, msg, "captured: manager pairing code");
    if (ch->connector == "secretary-webapp") {
      const auto [company, app_id] = secretary::channel_owner(*st.app, *ch);
      if (office_recently_active(*st.app, company, app_id, now))
        return drop_event(st, msg, "office quiet window: the app is being driven by the secretary");
    }
    if (!ch->enabled) return drop_event(st, msg, "channel is disabled");
    // An empty allowlist admits every peer. A filled one is compared with the peer id alone, while
    // the ignore list below is tried against all of the message's identity candidates.
    if (!ch->allow_from.empty() &&
        std::find(ch->allow_from.begin(), ch->allow_from.end(), msg.peer) == ch->allow_from.end())
      return drop_event(st, msg, "peer not in allowlist");
    if (first_ignored(*ch, msg)) return drop_event(st, msg, "peer is on the channel ignore list");
  }
  // Nothing is dispatched from here: the pacer holds the message, and its enqueue hook leads on to
  // the channel queue.
  if (pacer) pacer->hold(msg);
}

void spawn_dispatcher(const api::ApiState& st) {
  auto mgr = manager::of(st.app->services);
  if (!mgr) return;
  // The hooks go in before the subscription, so the first event handed to the pacer already finds
  // them.
  install_pacer_hooks(st);
  auto rx = std::make_shared<core::BroadcastReceiver<manager::InboundEvent>>(mgr->subscribe_inbound());
  core::background::spawn([weak = WeakState(st), rx] {
    const auto stop = core::background::stop_token();
    while (!stop.stop_requested()) {
      auto r = rx->recv(stop);
      using Kind = core::BroadcastRecv<manager::InboundEvent>::Kind;
      if (r.kind == Kind::Closed || r.kind == Kind::Empty) return;
      // Skipped events cannot be fetched again; the loop reports how many were lost and goes on
      // with the next one.
      if (r.kind == Kind::Lagged) {
        std::fprintf(stderr, "[inbound] the dispatcher fell behind: %llu inbound events were skipped\n",
                     static_cast<unsigned long long>(r.skipped));
        continue;
      }
      // The state is locked anew for each event and let go at the end of the round, so waiting in
      // recv does not keep the application alive.
      auto st = weak.lock();
      if (!st) return;
      // A failure stays with its own event: it is printed, and the loop takes the next one.
      try {
        handle_event(*st, *r.value);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[inbound] an inbound event failed: %s\n", e.what());
      }
    }
  });
}

}  // namespace connectors::routing
