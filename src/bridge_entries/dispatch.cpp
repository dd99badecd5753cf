// The receiving side of a relay session: each frame handed to its handler by `type`.
#include "bridge_entries/session_parts.hpp"
#include "stores/json_files.hpp"

namespace bridge_entries {

using bridge_config::BridgeConfig;

namespace {

// Removes the relay under `upstream_id` and aborts it.
void abort_relay(BridgeRegistry& reg, const std::string& upstream_id) {
  std::shared_ptr<std::stop_source> handle;
  // The handle is copied out under the map's lock and stopped after it is released: request_stop
  // runs registered callbacks on the calling thread, and a relay that is ending takes this same
  // lock to remove itself. An unknown id does nothing.
  reg.relays.with([&](auto& m) {
    auto it = m.find(upstream_id);
    if (it == m.end()) return;
    handle = it->second;
    m.erase(it);
  });
  if (handle) handle->request_stop();
}

void on_error(const Json& frame) {
  log_line("bridge refused session: " + str_member(frame, "error", "unknown"));
}

void on_entry_assigned(SessionCtx& ctx, const Json& frame) {
  std::string name = str_member(frame, "name");
  std::string entry = str_member(frame, "entry_id");
  // The name is looked up among the requested entries under their lock; the answer is used only
  // for "api" and "stream", as other names match no branch below.
  bool asked = ctx.reg.requested_entries.with([&](auto& s) { return s.count(name) > 0; });
  // Only an entry this session asked for, with an id, is recorded: anything listening on the
  // relay's address could otherwise name the entry whose traffic the proxy replays locally.
  if ((name == "api" || name == "stream") && (!asked || entry.empty())) {
    log_line("ignored assignment of unrequested entry '" + name + "'");
  } else if (name == "api") {
    ctx.reg.api_entry.set(entry);
    log_line("app-API webhook entry assigned: " + entry);
  } else if (name == "stream") {
    ctx.reg.stream_entry.set(entry);
    log_line("app-API stream entry assigned: " + entry);
  }
  // Runs after every assignment frame, even an ignored one, and reads the settings afresh so that
  // a change made during the session counts.
  if (wants_app_api(BridgeConfig::load(ctx.st.app->data_dir()))) publish_share(ctx.st, ctx.reg);
}

void on_stream_frame(SessionCtx& ctx, const Json& frame, const std::string& entry_id) {
  // A missing or non-object body becomes an empty object, so the member reads below have an object
  // to work on.
  Json body = frame.contains("body") && frame["body"].is_object() ? frame["body"] : Json::object();
  log_line("stream subscribe frame: entry=" + entry_id + " body=" + core::json::dump_compact(body));
  std::string upstream = str_member(frame, "upstream_id");
  std::string kind = str_member(body, "type");
  // Unsubscribing needs only the upstream id. A kind that is neither this nor a subscription is
  // dropped before any running relay is touched.
  if (kind == "unsubscribe") return abort_relay(ctx.reg, upstream);
  if (kind != "subscribe" && kind != "subscribe_global") return;
  // A repeated subscribe under one upstream id replaces the relay running under it.
  abort_relay(ctx.reg, upstream);
  bool global = kind == "subscribe_global";
  std::string sid = str_member(body, "sid");
  auto handle = std::make_shared<std::stop_source>();
  // Stored before the task starts, so that an unsubscribe or "entry.upstream.down" frame arriving
  // right after this one finds a handle to stop.
  ctx.reg.relays.with([&](auto& m) { m[upstream] = handle; });
  BridgeRegistry* reg = &ctx.reg;
  // The task copies what it needs, since the frame and context are only borrowed here. The
  // registry is held by plain pointer and must outlive the task.
  ctx.reg.tasks.start([st = ctx.st, out = ctx.out, entry_id, upstream, sid, global, handle,
                       reg](std::stop_token stop) {
    // Links two ways of stopping: the task's own token stops this handle, while abort_relay stops
    // the handle directly. The relay then has to watch only the handle's token.
    std::stop_callback abort_on_stop(stop, [handle] { handle->request_stop(); });
    relay_sse_to_upstream(st, out, entry_id, upstream, sid, global, handle->get_token());
    // A relay that ended by itself leaves the map (unless a later one took its place).
    reg->relays.with([&](auto& m) {
      // Comparing handles, not just ids, matters after a repeated subscribe: the old relay may
      // finish late and would otherwise erase its successor's entry, leaving that one beyond the
      // reach of abort_relay.
      auto it = m.find(upstream);
      if (it != m.end() && it->second == handle) m.erase(it);
    });
  });
}

void on_channel_message(SessionCtx& ctx, const Json& frame) {
  std::string channel_id = str_member(frame, "channel_id");
  Json body = frame.contains("body") && frame["body"].is_object() ? frame["body"] : Json::object();
  auto channels = ctx.reg.channels.get();
  auto first = channels->get(channel_id);
  if (!first) {
    log_line("inbound for unknown channel " + channel_id);
    return;
  }
  // The fresh token is generated on each message but kept only if the channel has no secret. A
  // sender cannot know one minted just now, so the message that causes the minting is rejected
  // below.
  auto secret = channels->secret_or_mint(channel_id, bridge_config::generate_token());
  // The channel can disappear between the lookup above and this step; the message is then dropped
  // without a log line.
  if (!secret) return;
  if (secret->minted) log_line("minted inbound secret token for /" + channel_id);
  std::string presented = str_member(body, "token", str_member(body, "secret"));
  // A channel whose secret is still empty never accepts a message (two empty values match).
  if (secret->value.empty() || !bridge_config::token_compare(presented, secret->value)) {
    log_line("rejected inbound for /" + channel_id + ": bad token");
    return;
  }
  InboundMessage m;
  m.channel_id = channel_id;
  m.workspace = first->workspace;
  m.peer_id = str_member(body, "from", str_member(body, "peer", "bridge"));
  m.text = str_member(body, "text", str_member(body, "body"));
  // Prefixing the channel id keeps equal message ids from different channels apart: id "42" on
  // channel "a" becomes "a:42". A message without an id gets a new one.
  m.platform_message_id = channel_id + ":" + str_member(body, "id", stores::new_id());
  // Presence decides, not content: an empty "from_name" still wins over "peer_title".
  if (body.contains("from_name")) m.peer_title = str_member(body, "from_name");
  else m.peer_title = str_member(body, "peer_title");
  channels->publish_inbound(m);
}

void on_channel_inbound(SessionCtx& ctx, const Json& frame) {
  std::string transport = str_member(frame, "transport");
  std::string entry_id = str_member(frame, "entry_id");
  auto api = ctx.reg.api_entry.get();
  auto stream = ctx.reg.stream_entry.get();
  // Transport and entry id must both match the assigned entry. Before an assignment nothing
  // matches, and the frame is treated as a channel message at the end.
  if (transport == "webhook" && api && *api == entry_id) {
    // The frame is copied into the task because the reference belongs to the caller and may be
    // gone when the task runs.
    ctx.reg.tasks.start([st = ctx.st, out = ctx.out, frame](std::stop_token stop) {
      proxy_webhook_to_local(st, out, frame, stop);
    });
    return;
  }
  if (transport == "socket" && stream && *stream == entry_id) return on_stream_frame(ctx, frame, entry_id);
  on_channel_message(ctx, frame);
}

}  // namespace

// The frame must be an object whose "type" is a string; that is not checked here. False tells the
// caller to end the session, which only an "error" frame does.
bool dispatch_frame(SessionCtx& ctx, const Json& frame) {
  const std::string& type = frame["type"].get_ref<const std::string&>();
  if (type == "error") {
    on_error(frame);
    ctx.alive = false;
    return false;
  }
  if (type == "entry.assigned") {
    on_entry_assigned(ctx, frame);
  } else if (type == "entry.registered") {
    log_line("bridge confirmed entry /" + str_member(frame, "channel_id"));
  } else if (type == "entry.upstream.down") {
    abort_relay(ctx.reg, str_member(frame, "upstream_id"));
  } else if (type == "channel.inbound") {
    on_channel_inbound(ctx, frame);
  } else {
    // Any type not recognised above, including an unknown one, goes to the share handler and does
    // not end the session.
    handle_share_frame(ctx, type, frame);
  }
  return true;
}

}  // namespace bridge_entries
