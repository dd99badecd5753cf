// The records that carry a chat through the system: a session, its messages (with their
// token counts), its to-do items, and the queued send of a message that waits while the
// session's turn runs. Their JSON form is the one used in session files, API answers and
// events: the writers emit every member in declaration order, the readers are lenient
// (few required members, defaults for the rest, unknown keys ignored).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace models {

using core::json::Json;

// The state of a session whose file does not say: no turn runs.
std::string default_idle();

struct Session {
  std::string id;
  std::string title;
  std::string created_at;
  std::string updated_at;
  uint64_t message_count = 0;
  std::string state = default_idle();  // "idle" or "working"
  std::string workspace_id;            // read also from the older key `project_id`
  std::string directory;
  double cost = 0;  // sum of the messages' costs
  std::string agent;
  std::string channel;
  std::string peer;
  std::string peer_title;
  std::string kind;  // "" ordinary, "memory", "workflow", ...

  static core::Result<Session> from_json(const Json& v);
  Json to_json() const;
};

struct MessageTokens {
  uint64_t input = 0;
  uint64_t output = 0;
  uint64_t reasoning = 0;
  uint64_t cache_read = 0;
  uint64_t cache_write = 0;

  static core::Result<MessageTokens> from_json(const Json& v);
  Json to_json() const;
};

struct Message {
  std::string id;
  std::string session_id;
  std::string role;  // "user" or "assistant"
  std::string content;
  std::string created_at;
  std::string completed_at;
  std::vector<Json> parts;  // objects with a `type`, kept exactly as given
  MessageTokens tokens;
  double cost = 0;
  std::string provider_id;
  std::string model_id;
  uint64_t context_limit = 0;
  bool queued = false;  // waits in the session's send queue
  std::string agent;
  std::string mode;
  std::string origin_channel;
  std::string origin_peer;
  std::string origin_peer_title;

  static core::Result<Message> from_json(const Json& v);
  Json to_json() const;
};

struct Todo {
  std::string content;
  std::string status = "pending";  // pending, in_progress, completed, cancelled
  std::string priority = "medium"; // high, medium, low

  static core::Result<Todo> from_json(const Json& v);
  Json to_json() const;
};

// A user message waiting behind a running turn, with the choices of the chat request it
// came with so the deferred turn starts as the request asked. Kept in memory only; the
// session store reads nothing of it but `message_id`.
struct QueuedSend {
  std::string message_id;
  std::string text;
  std::string model_id;
  std::string provider;
  std::optional<std::string> api_key;
  std::optional<std::string> api_base;
  std::string provider_id;
  bool thinking = false;
  std::optional<std::string> reasoning_effort;
  std::string directory;
  std::vector<Json> attachments;
  std::string mode;
  std::string agent;
  std::string guard;
  bool memory = false;
  std::string surface;  // the front end that sent it: desktop, web, cli or manager
};

}  // namespace models
