#include "models/session.hpp"

namespace models {

using core::json::Need;
using core::json::RecordReader;

std::string default_idle() { return "idle"; }

core::Result<Session> Session::from_json(const Json& v) {
  Session s;
  RecordReader r("Session");
  r.field("id", s.id, Need::Required)
      .field("title", s.title, Need::Required)
      .field("created_at", s.created_at, Need::Required)
      .field("updated_at", s.updated_at, Need::Required)
      .field("message_count", s.message_count)
      .field("state", s.state)
      .field("workspace_id", s.workspace_id, Need::Optional, {"project_id"})
      .field("directory", s.directory)
      .field("cost", s.cost)
      .field("agent", s.agent)
      .field("channel", s.channel)
      .field("peer", s.peer)
      .field("peer_title", s.peer_title)
      .field("kind", s.kind);
  TV_CHECK(r.read(v));
  return s;
}

Json Session::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["title"] = title;
  j["created_at"] = created_at;
  j["updated_at"] = updated_at;
  j["message_count"] = message_count;
  j["state"] = state;
  j["workspace_id"] = workspace_id;
  j["directory"] = directory;
  j["cost"] = cost;
  j["agent"] = agent;
  j["channel"] = channel;
  j["peer"] = peer;
  j["peer_title"] = peer_title;
  j["kind"] = kind;
  return j;
}

core::Result<MessageTokens> MessageTokens::from_json(const Json& v) {
  MessageTokens t;
  RecordReader r("MessageTokens");
  r.field("input", t.input)
      .field("output", t.output)
      .field("reasoning", t.reasoning)
      .field("cache_read", t.cache_read)
      .field("cache_write", t.cache_write);
  TV_CHECK(r.read(v));
  return t;
}

Json MessageTokens::to_json() const {
  Json j = Json::object();
  j["input"] = input;
  j["output"] = output;
  j["reasoning"] = reasoning;
  j["cache_read"] = cache_read;
  j["cache_write"] = cache_write;
  return j;
}

core::Result<Message> Message::from_json(const Json& v) {
  Message m;
  RecordReader r("Message");
  r.field("id", m.id, Need::Required)
      .field("session_id", m.session_id, Need::Required)
      .field("role", m.role, Need::Required)
      .field("content", m.content, Need::Required)
      .field("created_at", m.created_at, Need::Required)
      .field("completed_at", m.completed_at)
      .field("parts", m.parts)
      .field("tokens", m.tokens)
      .field("cost", m.cost)
      .field("provider_id", m.provider_id)
      .field("model_id", m.model_id)
      .field("context_limit", m.context_limit)
      .field("queued", m.queued)
      .field("agent", m.agent)
      .field("mode", m.mode)
      .field("origin_channel", m.origin_channel)
      .field("origin_peer", m.origin_peer)
      .field("origin_peer_title", m.origin_peer_title);
  TV_CHECK(r.read(v));
  return m;
}

Json Message::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["session_id"] = session_id;
  j["role"] = role;
  j["content"] = content;
  j["created_at"] = created_at;
  j["completed_at"] = completed_at;
  Json ps = Json::array();
  for (const auto& p : parts) ps.push_back(p);
  j["parts"] = std::move(ps);
  j["tokens"] = tokens.to_json();
  j["cost"] = cost;
  j["provider_id"] = provider_id;
  j["model_id"] = model_id;
  j["context_limit"] = context_limit;
  j["queued"] = queued;
  j["agent"] = agent;
  j["mode"] = mode;
  j["origin_channel"] = origin_channel;
  j["origin_peer"] = origin_peer;
  j["origin_peer_title"] = origin_peer_title;
  return j;
}

core::Result<Todo> Todo::from_json(const Json& v) {
  Todo t;
  RecordReader r("Todo");
  r.field("content", t.content, Need::Required).field("status", t.status).field("priority", t.priority);
  TV_CHECK(r.read(v));
  return t;
}

Json Todo::to_json() const {
  Json j = Json::object();
  j["content"] = content;
  j["status"] = status;
  j["priority"] = priority;
  return j;
}

}  // namespace models
