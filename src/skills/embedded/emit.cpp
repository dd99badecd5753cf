/*
 * Turns one event emitted by an endpoint into a call on the connector manager: a message, a typing
 * notice or a deletion. publish_channel_event parses the JSON, checks the sink and its gate, and
 * takes the first branch that fits; the helpers above it read fields leniently, so a missing or
 * mistyped one counts as absent.
 */
#include "skills/embedded/emit.hpp"

#include <cstdint>

#include "connectors/manager.hpp"
#include "core/json.hpp"
#include "stores/json_files.hpp"

namespace skills::embedded {

using core::json::Json;

namespace {

// The pointer leads into `obj` and is valid only while that value lives unchanged.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string str(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// A string as it is, or an integer (either sign, up to the unsigned 64-bit range) in decimal;
// anything else (a fraction included) counts as absent.
std::optional<std::string> str_or_int(const Json* v, bool allow_unsigned = true) {
  if (!v) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  // The unsigned test must come first, because is_number_integer is true for unsigned values too
  // and reading a large one as int64_t would change it. With allow_unsigned false,
  // 9223372036854775807 is kept and 9223372036854775808 refused.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (!allow_unsigned && u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return std::to_string(u);
  }
  if (v->is_number_integer()) return std::to_string(v->get<int64_t>());
  return std::nullopt;
}

}  // namespace

void publish_channel_event(const std::optional<EmitSink>& sink, std::string_view event_json) {
  Json ev = Json::object();
  // Malformed JSON leaves the empty object, which fits no branch below.
  if (auto p = core::json::parse(event_json); p.ok()) ev = std::move(p.value());
  if (!sink || !sink->channels) return;
  // Held until the function returns, so SinkGate::close waits for a delivery under way. The mutex
  // is not recursive: nothing called from here may close the same gate.
  std::lock_guard open(sink->gate->mu);
  if (sink->gate->closed) return;
  auto& manager = *sink->channels;
  std::string peer = str(ev, "peer");

  // An empty text is no message, so {"text":"","typing":true} goes on to the typing branch.
  if (const Json* t = member(ev, "text"); t && t->is_string() && !t->get<std::string>().empty()) {
    if (peer.empty()) return;
    std::string id = str_or_int(member(ev, "id"), false).value_or(stores::new_id());
    // A string message_id other than "0" takes precedence over id. On channel c1, id 42 alone
    // gives "c1:42"; with message_id "77" it is "c1:77". Without either, a new id is made.
    if (std::string m = str(ev, "message_id"); !m.empty() && m != "0") id = m;
    connectors::InboundMessage msg;
    msg.channel_id = sink->channel_id;
    msg.workspace = manager.with_store([&](auto& store) {
      auto ch = store.get(sink->channel_id);
      return ch ? ch->workspace : std::string();
    });
    msg.peer = peer;
    msg.text = t->get<std::string>();
    msg.platform_msg_id = sink->channel_id + ":" + id;
    msg.peer_title = str(ev, "peer_title");
    msg.peer_uid = str(ev, "peer_uid");
    if (const Json* a = member(ev, "peer_aliases"); a && a->is_array())
      for (const Json& x : *a)
        if (x.is_string()) msg.peer_aliases.push_back(x.get<std::string>());
    msg.sender_uid = str(ev, "sender_uid");
    msg.sender_title = str(ev, "sender_title");
    msg.peer_kind = str(ev, "peer_kind");
    msg.reply_to = str(ev, "reply_to");
    msg.reply_to_date = str_or_int(member(ev, "reply_to_date")).value_or("");
    msg.random_id = str_or_int(member(ev, "random_id")).value_or("");
    msg.date = str_or_int(member(ev, "date")).value_or("");
    const Json* mentioned = member(ev, "mentioned");
    msg.mentioned = mentioned && mentioned->is_boolean() && mentioned->get<bool>();
    manager.publish_inbound(std::move(msg));
    return;
  }
  if (const Json* typing = member(ev, "typing"); typing && typing->is_boolean()) {
    if (!peer.empty())
      if (auto pacer = manager.pacer()) pacer->note_typing(sink->channel_id, peer, typing->get<bool>());
    return;
  }
  if (const Json* del = member(ev, "delete_ids"); del && del->is_array()) {
    std::vector<std::string> ids;
    for (const Json& x : *del) {
      // [5,"7",0,"",1.5] leaves "5" and "7".
      auto id = str_or_int(&x);
      if (id && !id->empty() && *id != "0") ids.push_back(*id);
    }
    if (!peer.empty()) manager.publish_delete(sink->channel_id, peer, std::move(ids));
  }
}

}  // namespace skills::embedded
