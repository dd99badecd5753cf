// Request bodies of the whole and the streamed call in the three wire formats.
#include "llm/anthropic.hpp"
#include "llm/efforts.hpp"
#include "llm/generate.hpp"
#include "llm/openai.hpp"
#include "llm/provider.hpp"
#include "llm/request.hpp"

namespace llm::generate {

namespace {

// The pointer refers into the caller's vector and stays valid only while that vector is unchanged;
// null means there is no system message. Later system messages are not looked at.
const ChatRequestMessage* first_system(const std::vector<ChatRequestMessage>& messages) {
  for (const auto& m : messages)
    if (m.role == "system") return &m;
  return nullptr;
}

Json string_array(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// Puts the first system message in front of the encoded turns, even when its content is empty.
// Without one, the encoded array is returned as it is.
Json openai_message_array(const std::vector<ChatRequestMessage>& messages, const LlmConfig& config) {
  Json encoded = openai::openai_messages(messages, config.thinking);
  const ChatRequestMessage* sys = first_system(messages);
  if (!sys) return encoded;
  Json out = Json::array();
  Json s = Json::object();
  s["role"] = "system";
  s["content"] = sys->content;
  out.push_back(std::move(s));
  for (auto& m : encoded) out.push_back(std::move(m));
  return out;
}

// Sets `system` and `messages` of an Anthropic body; true when cache marks were applied.
bool anthropic_system_and_messages(Json& body, const std::vector<ChatRequestMessage>& messages,
                                   const LlmConfig& config) {
  const ChatRequestMessage* sys = first_system(messages);
  // The turns are encoded before the cache decision because the mark is written into the encoded
  // array, which is moved into the body only at the end.
  Json encoded = anthropic::anthropic_messages(messages, config.thinking);
  bool marked = false;
  // An empty system text sets no "system" key and also rules out the marks, since the decision
  // depends on that text.
  if (sys && !sys->content.empty()) {
    marked = anthropic::should_apply_anthropic_cache_control(config, sys->content);
    // The system field and the last message are marked together or not at all; the returned flag
    // lets build_stream_body bring the tools into line.
    if (marked) {
      body["system"] = anthropic::system_with_cache_control(sys->content);
      anthropic::mark_last_block_cacheable(encoded);
    } else {
      body["system"] = sys->content;
    }
  }
  body["messages"] = std::move(encoded);
  return marked;
}

}  // namespace

// The anthropic flag is tested first, so protocol matters only when it is false, and any protocol
// other than "ollama" gets the OpenAI shape. The stop list changes its place with the format:
// "stop_sequences", "options.stop" or "stop", and an empty list adds no key.
Json build_body(bool anthropic, const std::string& protocol, const std::vector<ChatRequestMessage>& messages,
                const LlmConfig& config, const std::vector<std::string>& stop) {
  Json body = Json::object();
  body["model"] = config.model;
  if (anthropic) {
    // The Anthropic messages API requires max_tokens, so an unset limit becomes 4096.
    body["max_tokens"] = config.max_tokens.value_or(4096);
    // The result is dropped because this body carries no tools that would need a mark.
    anthropic_system_and_messages(body, messages, config);
    if (!stop.empty()) body["stop_sequences"] = string_array(stop);
  } else if (protocol == "ollama") {
    body["messages"] = ollama_messages(messages);
    // Ollama streams its answer unless told otherwise, so the whole call has to say false.
    body["stream"] = false;
    if (!stop.empty()) body["options"] = Json::object({{"stop", string_array(stop)}});
  } else {
    body["messages"] = openai_message_array(messages, config);
    if (!stop.empty()) body["stop"] = string_array(stop);
    apply_thinking_params(body, config);
  }
  return body;
}

// Encodes the caller's tools for the protocol in effect; the result is meant as tools_in of
// build_stream_body. For DeepSeek a web_search tool is appended last, so the array then holds an
// entry even when the caller passed no tools.
Json stream_tools(const LlmConfig& config, const std::vector<ToolDef>& tools) {
  std::string protocol = provider::effective_protocol(config);
  bool defer = provider::normalized_name(config.provider) == "anthropic";
  Json arr = request::tools_json(tools, protocol, defer);
  if (provider::is_deepseek(config)) {
    Json query = Json::object();
    query["type"] = "string";
    query["description"] = "The search query";
    Json props = Json::object();
    props["query"] = std::move(query);
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(props);
    schema["required"] = Json::array({"query"});
    Json ws = Json::object();
    ws["name"] = "web_search";
    ws["description"] =
        "Search the web. Use this when you need current, up-to-date information or answers to questions about "
        "recent events.";
    ws["input_schema"] = std::move(schema);
    arr.push_back(std::move(ws));
  }
  return arr;
}

// Streamed counterpart of build_body. Whether "tools" is sent depends on has_tools, not on the
// array being empty, so the caller has to keep the two in step.
Json build_stream_body(bool anthropic, const std::string& protocol, const std::vector<ChatRequestMessage>& messages,
                       const LlmConfig& config, const Json& tools_in, bool has_tools,
                       const std::vector<std::string>& stop) {
  Json tools = tools_in;  // each body gets its own copy: a cache mark never carries over
  Json body = Json::object();
  body["model"] = config.model;
  if (anthropic) {
    uint32_t max_tokens = config.max_tokens.value_or(4096);
    body["max_tokens"] = max_tokens;
    body["stream"] = true;
    // Has to run before the tools are added, because its result decides whether the last tool is
    // marked. One mark on the last entry covers the tools before it, as an Anthropic cache mark
    // closes the prefix that leads up to it.
    bool marked = anthropic_system_and_messages(body, messages, config);
    if (has_tools) {
      if (marked && tools.is_array() && !tools.empty() && tools.back().is_object())
        tools.back()["cache_control"] = anthropic::cache_mark();
      body["tools"] = std::move(tools);
    }
    if (!stop.empty()) body["stop_sequences"] = string_array(stop);
    if (config.thinking) {
      // The provider refuses a budget that is not below max_tokens, and one under 1024: a
      // small max_tokens lowers the budget, and one too small for any budget sends none.
      uint32_t budget = kThinkingBudget;
      // When max_tokens does not exceed kThinkingBudget, 2000 gives a budget of 1999 and 1025
      // gives 1024, the smallest one allowed; 1024 gives 0, and the "thinking" key is then left
      // out although config.thinking is set.
      if (max_tokens <= kThinkingBudget) budget = max_tokens > 1024 ? max_tokens - 1 : 0;
      if (budget > 0) {
        Json th = Json::object();
        th["type"] = "enabled";
        th["budget_tokens"] = budget;
        body["thinking"] = std::move(th);
      }
    }
  } else if (protocol == "ollama") {
    body["messages"] = ollama_messages(messages);
    body["stream"] = true;
    if (has_tools) body["tools"] = std::move(tools);
    if (!stop.empty()) body["options"] = Json::object({{"stop", string_array(stop)}});
  } else {
    body["messages"] = openai_message_array(messages, config);
    body["stream"] = true;
    // Sent only when configured, unlike the Anthropic branch, which falls back to 4096.
    if (config.max_tokens) body["max_tokens"] = *config.max_tokens;
    // OpenAI-style streams report token usage only when the request asks for it.
    body["stream_options"] = Json::object({{"include_usage", true}});
    if (has_tools) body["tools"] = std::move(tools);
    if (!stop.empty()) body["stop"] = string_array(stop);
    apply_thinking_params(body, config);
  }
  return body;
}

}  // namespace llm::generate
