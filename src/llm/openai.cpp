/*
 * Encodes chat messages as the JSON arrays two wire formats expect. The OpenAI encoder sends each
 * message through the first branch that fits, in the order tool result, tool calls, images,
 * assistant with thinking blocks, plain text. Whether thinking blocks are used depends on the
 * call's thinking flag and on a process-wide flag that is switched on after a provider demands
 * them. The Ollama encoder ignores both.
 */
#include "llm/openai.hpp"

#include "core/unicode.hpp"
#include "llm/anthropic.hpp"

namespace llm::openai {

namespace {

// A thinking block (reasoning or empty) followed by a text block when the text is not empty.
Json assistant_blocks(const ChatRequestMessage& m, const std::string& text) {
  Json blocks = Json::array();
  Json thinking = Json::object();
  thinking["type"] = "thinking";
  // The thinking block is present even without reasoning; missing or blank reasoning becomes an
  // empty string.
  thinking["thinking"] = (m.reasoning && !core::text::is_blank(*m.reasoning)) ? *m.reasoning : std::string();
  blocks.push_back(std::move(thinking));
  if (!text.empty()) {
    Json t = Json::object();
    t["type"] = "text";
    t["text"] = text;
    blocks.push_back(std::move(t));
  }
  return blocks;
}

// With thinking on, the field is always written, as "" when there is no reasoning; with it off,
// only reasoning that exists is sent.
void echo_reasoning(Json& o, const ChatRequestMessage& m, bool thinking) {
  if (thinking)
    o["reasoning_content"] = m.reasoning.value_or("");
  else if (m.reasoning)
    o["reasoning_content"] = *m.reasoning;
}

}  // namespace

Json openai_messages(const std::vector<ChatRequestMessage>& messages, bool thinking) {
  // Read once, so all messages of one array use the same style even if another thread sets the
  // flag meanwhile.
  const bool passback = anthropic::THINKING_PASSBACK_BLOCK_STYLE.load(std::memory_order_relaxed);
  Json out = Json::array();
  for (const auto& m : messages) {
    if (m.role == "system") continue;
    Json o = Json::object();
    if (m.role == "tool") {
      o["role"] = "tool";
      o["tool_call_id"] = m.tool_call_id.value_or("");
      o["content"] = m.content;
    } else if (m.tool_calls) {
      o["role"] = "assistant";
      o["content"] = nullptr;
      Json calls = Json::array();
      for (const auto& c : *m.tool_calls) {
        Json f = Json::object();
        f["name"] = c.name;
        f["arguments"] = c.arguments;
        Json e = Json::object();
        e["id"] = c.id;
        e["type"] = "function";
        e["function"] = std::move(f);
        calls.push_back(std::move(e));
      }
      o["tool_calls"] = std::move(calls);
      // Replaces the null content set above. The empty text means the array holds just the
      // thinking block.
      if (thinking && passback) o["content"] = assistant_blocks(m, "");
      echo_reasoning(o, m, thinking);
    } else if (!m.images.empty()) {
      Json parts = Json::array();
      // An image sent without words gets no text part at all, not an empty one.
      if (!core::text::is_blank(m.content)) {
        Json t = Json::object();
        t["type"] = "text";
        t["text"] = m.content;
        parts.push_back(std::move(t));
      }
      for (const auto& img : m.images) {
        Json url = Json::object();
        url["url"] = img;
        Json p = Json::object();
        p["type"] = "image_url";
        p["image_url"] = std::move(url);
        parts.push_back(std::move(p));
      }
      o["role"] = m.role;
      o["content"] = std::move(parts);
      if (m.reasoning) o["reasoning_content"] = *m.reasoning;
    } else if (m.role == "assistant" && thinking && passback) {
      o["role"] = "assistant";
      o["content"] = assistant_blocks(m, m.content);
      if (m.reasoning) o["reasoning_content"] = *m.reasoning;
    } else {
      o["role"] = m.role;
      o["content"] = m.content;
      // Other roles never carry reasoning in this branch, even if the field is set.
      if (m.role == "assistant") echo_reasoning(o, m, thinking);
    }
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace llm::openai

namespace llm {

// One output object per input message, in the same order; tool calls, images and reasoning are not
// encoded.
Json ollama_messages(const std::vector<ChatRequestMessage>& messages) {
  Json out = Json::array();
  for (const auto& m : messages) {
    Json o = Json::object();
    o["role"] = m.role;
    o["content"] = m.content;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace llm
