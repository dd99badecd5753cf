/*
 * Walks the chat history once and emits one message object for each turn that is neither a system
 * message nor a tool result, while tool results wait in a pending array until the next turn or the
 * end of the list flushes them. Cache marks are put on afterwards, on finished JSON:
 * mark_last_block_cacheable works on the array that anthropic_messages returned. The one piece of
 * shared state is THINKING_PASSBACK_BLOCK_STYLE, which turns thinking blocks on even when the
 * caller passes thinking as false.
 */
#include "llm/anthropic.hpp"

#include <optional>

#include "core/unicode.hpp"
#include "llm/provider.hpp"

namespace llm::anthropic {

std::atomic<bool> THINKING_PASSBACK_BLOCK_STYLE{false};

Json cache_mark() {
  Json m = Json::object();
  m["type"] = "ephemeral";
  return m;
}

namespace {

Json text_block(const std::string& text) {
  Json b = Json::object();
  b["type"] = "text";
  b["text"] = text;
  return b;
}

Json user_turn(Json blocks) {
  Json o = Json::object();
  o["role"] = "user";
  o["content"] = std::move(blocks);
  return o;
}

// Empty or unparsable argument text becomes JSON null, so one bad call record does not stop the
// rest of the history from being encoded.
Json parse_input(const std::string& arguments) {
  if (arguments.empty()) return nullptr;
  auto parsed = core::json::parse(arguments);
  if (!parsed) return nullptr;
  return std::move(*parsed);
}

}  // namespace

Json anthropic_image_blocks(const std::vector<std::string>& images) {
  Json out = Json::array();
  for (const auto& ref : images) {
    if (ref.size() <= 4 || ref.rfind("data:", 0) != 0) continue;
    // For "data:image/png;base64,AAAA", rest is "image/png;base64,AAAA", media is "image/png" and
    // data is "AAAA"; the 8 added below is the length of ";base64,". The views point into ref, so
    // both parts are copied into strings when they are stored.
    std::string_view rest = std::string_view(ref).substr(5);
    auto marker = rest.find(";base64,");
    if (marker == std::string_view::npos) continue;
    std::string_view media = rest.substr(0, marker);
    std::string_view data = rest.substr(marker + 8);
    if (media.empty() || data.empty()) continue;
    Json source = Json::object();
    source["type"] = "base64";
    source["media_type"] = std::string(media);
    source["data"] = std::string(data);
    Json b = Json::object();
    b["type"] = "image";
    b["source"] = std::move(source);
    out.push_back(std::move(b));
  }
  return out;
}

Json anthropic_messages(const std::vector<ChatRequestMessage>& messages, bool thinking) {
  // Read once per call, so every message of one body follows the same style even if the flag is
  // set meanwhile. Relaxed order is enough because the flag publishes no other data.
  const bool passback = THINKING_PASSBACK_BLOCK_STYLE.load(std::memory_order_relaxed);
  const bool thinking_blocks = thinking || passback;
  Json out = Json::array();
  Json pending = Json::array();
  for (const auto& m : messages) {
    // Skipped before the flush below, so a system message standing between two tool results does
    // not split them into two user turns.
    if (m.role == "system") continue;
    if (m.role == "tool") {
      Json b = Json::object();
      b["type"] = "tool_result";
      b["tool_use_id"] = m.tool_call_id.value_or("");
      b["content"] = m.content.empty() ? std::string("done") : m.content;
      pending.push_back(std::move(b));
      continue;
    }
    // Results must go out before the turn that follows them, in one user message: two tool
    // messages and then an assistant message give one user turn with two blocks, then the
    // assistant turn.
    if (!pending.empty()) {
      out.push_back(user_turn(std::move(pending)));
      pending = Json::array();
    }
    std::optional<Json> think;
    if (m.role == "assistant" && thinking_blocks) {
      if (m.reasoning && !core::text::is_blank(*m.reasoning)) {
        think = Json::object();
        (*think)["type"] = "thinking";
        (*think)["thinking"] = *m.reasoning;
      } else if (passback) {
        // In passback style an assistant turn without usable reasoning still gets a thinking
        // block, with empty text; with only the thinking argument set it gets none.
        think = Json::object();
        (*think)["type"] = "thinking";
        (*think)["thinking"] = "";
      }
    }
    Json o = Json::object();
    // Stored provider blocks win over tool_calls and are copied unchanged, in their order, behind
    // the thinking block.
    if (m.provider_blocks) {
      Json content = Json::array();
      if (think) content.push_back(*think);
      for (const auto& b : *m.provider_blocks) content.push_back(b);
      o["role"] = "assistant";
      o["content"] = std::move(content);
    } else if (m.tool_calls) {
      Json content = Json::array();
      if (think) content.push_back(*think);
      for (const auto& c : *m.tool_calls) {
        Json b = Json::object();
        b["type"] = c.server_tool ? "server_tool_use" : "tool_use";
        b["id"] = c.id;
        b["name"] = c.name;
        b["input"] = parse_input(c.arguments);
        content.push_back(std::move(b));
      }
      o["role"] = "assistant";
      o["content"] = std::move(content);
    } else if (think || !m.images.empty()) {
      Json content = Json::array();
      if (think) content.push_back(*think);
      // Text goes before the images, and blank text gives no block at all.
      if (!core::text::is_blank(m.content)) content.push_back(text_block(m.content));
      for (auto& b : anthropic_image_blocks(m.images)) content.push_back(std::move(b));
      o["role"] = m.role;
      o["content"] = std::move(content);
    } else {
      o["role"] = m.role;
      o["content"] = m.content;
    }
    out.push_back(std::move(o));
  }
  // A history that ends in tool results has no later turn to trigger the flush, so the last group
  // is sent here.
  if (!pending.empty()) out.push_back(user_turn(std::move(pending)));
  return out;
}

bool should_apply_anthropic_cache_control(const LlmConfig& config, const std::string& system_text) {
  if (!config.prompt_cache) return false;
  if (provider::normalized_name(config.provider) != "anthropic") return false;
  size_t chars = core::text::char_count(system_text);
  if (chars < 4096) return false;
  size_t limit = core::text::to_lower(config.model).find("opus") != std::string::npos ? 8192 : 2048;
  return chars / 4 < limit;
}

Json system_with_cache_control(const std::string& system_text) {
  Json b = text_block(system_text);
  b["cache_control"] = cache_mark();
  Json arr = Json::array();
  arr.push_back(std::move(b));
  return arr;
}

void mark_last_block_cacheable(Json& messages) {
  if (!messages.is_array() || messages.empty()) return;
  Json& last = messages.back();
  if (!last.is_object()) return;
  auto it = last.find("content");
  if (it == last.end()) return;
  if (it->is_string()) {
    // Copied out because assigning to last below destroys the string that the iterator refers to.
    // A plain string has no place for a mark, so the message is rebuilt with one text block; only
    // its role and content survive.
    const std::string text = it->get<std::string>();
    if (core::text::is_blank(text)) return;
    Json block = text_block(text);
    block["cache_control"] = cache_mark();
    Json replacement = Json::object();
    replacement["role"] = last.contains("role") ? last["role"] : Json(nullptr);
    replacement["content"] = Json::array({std::move(block)});
    last = std::move(replacement);
  } else if (it->is_array() && !it->empty() && it->back().is_object()) {
    it->back()["cache_control"] = cache_mark();
  }
}

}  // namespace llm::anthropic
