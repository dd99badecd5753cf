// Instance sharing: advertising this installation, asking to join another one's share,
// answering requests, and the share frames the relay sends back.
#include "bridge_entries/session_parts.hpp"
#include "events/bus.hpp"

namespace bridge_entries {

using bridge_config::BridgeConfig;

// Fills in a missing share key and API secret before anything is sent; stored values are kept, so
// repeated calls advertise the same key. With sharing off the config is left alone and the frame
// still goes out, with shareable=false and without key, secret or entries.
void publish_share(const api::ApiState& st, BridgeRegistry& reg) {
  BridgeConfig cfg = bridge_config::update(st.app->data_dir(), [](BridgeConfig& c) {
    if (!c.share.enabled) return false;
    bool changed = false;
    if (c.share.key.empty()) c.share.key = bridge_config::generate_token(), changed = true;
    if (c.share.api_secret.empty()) c.share.api_secret = bridge_config::generate_token(), changed = true;
    return changed;
  });
  Identity id = identity_of(cfg, bridge_config::load_or_create_system_id(st.app->data_dir()));
  Json f = Json::object();
  f["type"] = "share.publish";
  f["service"] = id.service;
  f["name"] = id.name;
  f["device"] = id.device;
  f["tolvane_id"] = id.tolvane_id;
  f["instance_id"] = id.instance_id;
  f["shareable"] = cfg.share.enabled;
  if (cfg.share.enabled) {
    f["share_key"] = cfg.share.key;
    f["api_secret"] = cfg.share.api_secret;
    // An entry that is not set leaves its key out of the frame instead of sending null.
    if (auto e = reg.api_entry.get()) f["api_entry"] = *e;
    if (auto e = reg.stream_entry.get()) f["stream_entry"] = *e;
  }
  if (auto out = reg.outbound.get()) (*out)->push(core::json::dump_compact(f));
  log_line("advertised '" + id.name + "' (shareable=" + (cfg.share.enabled ? "true" : "false") + ")");
}

// The returned status is that of sending only. The answer comes later as a share.connect_granted
// or share.connect_denied frame in handle_share_frame, which takes one count off
// unanswered_connects through answer_connect.
core::Status request_connect(const api::ApiState& st, BridgeRegistry& reg, const std::string& share_key) {
  BridgeConfig cfg = BridgeConfig::load(st.app->data_dir());
  Identity id = identity_of(cfg, bridge_config::load_or_create_system_id(st.app->data_dir()));
  Json f = Json::object();
  f["type"] = "share.connect";
  f["share_key"] = share_key;
  f["requester_service"] = id.service;
  f["requester_name"] = id.name;
  f["requester_device"] = id.device;
  f["requester_instance_id"] = id.instance_id;
  f["requester_tolvane_id"] = id.tolvane_id;
  // Counted before it is queued, so that a quick grant always finds it open.
  ++reg.unanswered_connects;
  auto sent = send_frame(reg, f);
  // A frame that was not sent gets no answer, so its count is taken back; left in place, it would
  // let an unrequested grant switch remote mode on.
  if (!sent) --reg.unanswered_connects;
  return sent;
}

core::Status disconnect_remote(const api::ApiState&, BridgeRegistry& reg, const std::string& requester_service) {
  Json f = Json::object();
  f["type"] = "share.disconnect";
  f["requester_service"] = requester_service;
  return send_frame(reg, f);
}

core::Status confirm_connection(const api::ApiState&, BridgeRegistry& reg, const std::string& request_id,
                                bool approved) {
  Json f = Json::object();
  f["type"] = "share.connect_confirm";
  f["request_id"] = request_id;
  f["approved"] = approved;
  return send_frame(reg, f);
}

namespace {

// Gives an empty list for a missing key as well as for a value that is not an array. The elements
// are copied unchecked, so readers of the list must test their types themselves.
std::vector<Json> array_member(const Json& frame, const char* key) {
  auto it = frame.find(key);
  if (it == frame.end() || !it->is_array()) return {};
  return std::vector<Json>(it->begin(), it->end());
}

// Takes one open "share.connect" of this process as answered; false when none was open.
bool answer_connect(BridgeRegistry& reg) {
  // A failed exchange reloads `open`, so the loop ends with a successful decrement or at zero.
  // With one open connect and two answers racing, one swaps 1 for 0 and returns true; the other
  // then reads 0 and returns false.
  int open = reg.unanswered_connects.load();
  while (open > 0)
    if (reg.unanswered_connects.compare_exchange_weak(open, open - 1)) return true;
  return false;
}

void emit(SessionCtx& ctx, const char* type, const Json& props) { ctx.st.app->bus().emit_global(type, props); }

void on_connect_request(SessionCtx& ctx, const Json& frame) {
  Json entry = frame;
  entry.erase("type");
  // The return for a known id leaves only this callback, so a repeated request is kept once but
  // its event is still emitted below. Requests without a request_id compare as null, so only the
  // first of them stays in the list.
  ctx.reg.pending_requests.with([&](auto& list) {
    auto id_of = [](const Json& j) { return j.contains("request_id") ? j["request_id"] : Json(); };
    Json id = id_of(entry);
    for (const auto& e : list)
      if (id_of(e) == id) return;
    list.push_back(std::move(entry));
  });
  emit(ctx, "bridge.share.request", frame);
}

void on_connect_granted(SessionCtx& ctx, const Json& frame) {
  Json rec = Json::object();
  rec["service"] = str_member(frame, "owner_service");
  for (const char* k : {"name", "device", "tolvane_id", "instance_id", "api_entry", "stream_entry", "api_secret"})
    rec[k] = frame.contains(k) ? frame[k] : Json();
  std::string service = rec["service"].get<std::string>();
  ctx.reg.shares.with([&](auto& list) {
    // A renewed grant replaces the older record of the same service. The type tests are needed
    // because a share.list_reply can put elements of any shape into this list.
    std::erase_if(list, [&](const Json& e) {
      return e.is_object() && e.contains("service") && e["service"].is_string() && e["service"] == service;
    });
    list.push_back(rec);
  });
  // Remote mode turns every later call of the interface, secrets included, towards the
  // granted service: only a grant this process asked for may switch it on.
  if (answer_connect(ctx.reg)) ctx.st.app->active_remote.set(service);
  else log_line("grant for '" + service + "' without an open connect request: remote mode unchanged");
  Json props = Json::object();
  props["service"] = service;
  emit(ctx, "bridge.share.granted", props);
}

}  // namespace

bool handle_share_frame(SessionCtx& ctx, const std::string& type, const Json& frame) {
  if (type == "share.list_reply") {
    ctx.reg.shares.set(array_member(frame, "shares"));
  } else if (type == "share.connect_request") {
    on_connect_request(ctx, frame);
  } else if (type == "share.connect_pending") {
    emit(ctx, "bridge.share.pending", frame);
  } else if (type == "share.connect_granted") {
    on_connect_granted(ctx, frame);
  } else if (type == "share.connect_denied") {
    // A refusal uses up one open connect too; otherwise a later unrequested grant would pass as
    // its answer.
    answer_connect(ctx.reg);
    emit(ctx, "bridge.share.denied", frame);
  } else if (type == "share.connections_reply") {
    ctx.reg.connections.set(array_member(frame, "connections"));
    emit(ctx, "bridge.share.connections", frame);
  } else if (type == "share.connections_changed") {
    // The notice is answered with a request for the full list; the share.connections_reply that
    // follows stores it and emits the event.
    Json f = Json::object();
    f["type"] = "share.connections_list";
    ctx.out->push(core::json::dump_compact(f));
  } else if (type == "share.disconnected") {
    ctx.st.app->active_remote.set(std::nullopt);
    emit(ctx, "bridge.share.disconnected", frame);
  } else {
    return false;
  }
  return true;
}

}  // namespace bridge_entries
