// The plain value types every caller of a model uses: the settings of one call, the
// messages and tool definitions it sends, and the tool calls and token counts it gets back.
// Kept light (no HTTP, no parser) so tool catalogues and stores can include it freely.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "llm/usage.hpp"

namespace llm {

using Json = core::json::Json;

// The settings of one model call (who, where, with which key, and body options).
struct LlmConfig {
  std::string provider;
  std::string model;
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> effort_format;
  std::optional<uint32_t> max_tokens;
  bool thinking = false;
  bool prompt_cache = false;
};

// One tool call the model asked for; `arguments` is the JSON text exactly as received.
struct ToolCallRef {
  std::string id;
  std::string name;
  std::string arguments;
  bool server_tool = false;  // the provider ran the tool itself

  static ToolCallRef make(std::string id, std::string name, std::string arguments) {
    return ToolCallRef{std::move(id), std::move(name), std::move(arguments), false};
  }
  bool operator==(const ToolCallRef&) const = default;
};

// One tool offered to a model: its name, description and JSON Schema of the arguments.
struct ToolDef {
  std::string name;
  std::string description;
  Json parameters;
};

// One message sent to a model.
struct ChatRequestMessage {
  std::string role;     // "system", "user", "assistant", "tool" (others pass through)
  std::string content;  // for "tool": the tool result
  std::vector<std::string> images;  // data URLs or plain URLs
  std::optional<std::vector<ToolCallRef>> tool_calls;
  std::optional<std::string> tool_call_id;
  std::optional<std::vector<Json>> provider_blocks;  // earlier Anthropic blocks, sent back as they came
  std::optional<std::string> reasoning;

  static ChatRequestMessage simple(std::string role, std::string content) {
    ChatRequestMessage m;
    m.role = std::move(role);
    m.content = std::move(content);
    return m;
  }
};

// The caller's interrupt switch: set it to true to cancel a call.
using InterruptFlag = std::shared_ptr<std::atomic<bool>>;

}  // namespace llm
