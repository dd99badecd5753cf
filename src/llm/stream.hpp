// The stream parser: turns the lines of one streamed reply (OpenAI-compatible or Anthropic
// server-sent events, Ollama JSON lines) into StreamEvents, assembles tool calls from their
// fragments, adds reported token counts into the call's usage slot and previews answers and
// file writes while their arguments stream.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "llm/types.hpp"

namespace llm {

struct StreamEvent {
  struct Text { std::string text; };
  struct Reasoning { std::string text; };
  struct AnswerDelta { std::string text; };
  struct ToolDelta { std::string id, name, path, text; };
  struct ToolCall { ToolCallRef call; };
  struct ServerToolResult { std::string tool_use_id, name; Json content; };
  struct Error { std::string message; };

  std::variant<Text, Reasoning, AnswerDelta, ToolDelta, ToolCall, ServerToolResult, Error> v;

  template <class T>
  const T* as() const { return std::get_if<T>(&v); }
  template <class T>
  bool is() const { return std::holds_alternative<T>(v); }
};

// The call's usage: absent until the provider first reports counts.
struct UsageSlot {
  mutable std::mutex mu;
  std::optional<LlmUsage> value;
  std::optional<LlmUsage> get() const {
    std::lock_guard g(mu);
    return value;
  }
};
using SharedUsage = std::shared_ptr<UsageSlot>;

namespace generate {
// Adds `delta` to the slot (making it present).
void apply_usage(UsageSlot& slot, const LlmUsage& delta);
}  // namespace generate

namespace stream {

// The decoded value of the string member `key`, as far as the (incomplete) JSON text has it.
std::optional<std::string> partial_kv_string(std::string_view text, std::string_view key);
// The decoded value of the first member, when it is a string, as far as the text has it.
std::optional<std::string> partial_answer_value(std::string_view text);

class StreamParser {
 public:
  explicit StreamParser(std::string_view protocol);

  // One trimmed, non-empty line of the body; returns its events in order.
  std::vector<StreamEvent> feed(std::string_view line, UsageSlot& usage);
  // Tool calls that only the end of the stream completes, in the model's order.
  std::vector<StreamEvent> finish();
  // A reply that came as one whole JSON document (a provider that answered a streamed
  // request without streaming): the events a streamed reply with the same content gives,
  // in the same order, with its usage added to the slot. A document of the right shape
  // counts as the complete reply; an error object becomes one Error event.
  std::vector<StreamEvent> whole_reply(const Json& reply, UsageSlot& usage);
  // Whether the stream's own end marker ("[DONE]", "message_stop",
  // "done": true) has been seen: without it the reply is incomplete.
  bool complete() const { return complete_; }

  // Live previews of one tool call (keyed by fragment or block index).
  std::vector<StreamEvent> stream_final_answer(uint64_t key, std::string_view arguments);
  std::optional<StreamEvent> stream_write_delta(uint64_t key, const std::string& name, std::string_view arguments);

 private:
  void feed_openai(std::string_view line, UsageSlot& usage, std::vector<StreamEvent>& out);
  void feed_anthropic(std::string_view line, UsageSlot& usage, std::vector<StreamEvent>& out);
  void feed_ollama(std::string_view line, UsageSlot& usage, std::vector<StreamEvent>& out);
  void ollama_object(const Json& o, UsageSlot& usage, std::vector<StreamEvent>& out);
  void whole_openai(const Json& o, UsageSlot& usage, std::vector<StreamEvent>& out);
  void whole_anthropic(const Json& o, UsageSlot& usage, std::vector<StreamEvent>& out);
  void openai_usage(const Json& u, UsageSlot& usage);
  void preview(uint64_t key, const ToolCallRef& call, std::vector<StreamEvent>& out);

  enum class Kind { OpenAi, Anthropic, Ollama };
  std::string protocol_;
  Kind kind_;
  // Ordered maps: tool calls come out in the order of the stream's own index.
  std::map<uint64_t, ToolCallRef> openai_calls_;
  std::map<uint64_t, ToolCallRef> tool_uses_;
  std::map<uint64_t, ToolCallRef> server_tool_uses_;
  std::map<uint64_t, uint64_t> answer_progress_;
  std::map<uint64_t, uint64_t> write_progress_;
  uint64_t next_call_index_ = 0;
  uint64_t ollama_call_count_ = 0;
  bool complete_ = false;
};

}  // namespace stream
}  // namespace llm
