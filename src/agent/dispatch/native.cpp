/*
 * Answers one tool call of a model reply with text and, for some tools, a record to store beside
 * it. exec_native_tool takes the call through ordered checks and the first that applies returns:
 * abort flag, argument parsing, memory switch, the run's two callbacks, built-in table, mcp_
 * names, plugin tools, speech tools. That order decides who serves a name two groups share, so a
 * built-in row wins over a plugin tool when the run has a handle or ops. The speech helpers turn a
 * tool name into its gateway kind and argument keys.
 */
#include "agent/dispatch/native.hpp"

#include "agent/args.hpp"
#include "core/unicode.hpp"
#include "agent/speech_tools/speech_tools.hpp"
#include "app_state/app_state.hpp"
#include "tools/tools.hpp"

namespace agent::dispatch {

namespace {

// A new speech tool needs a case here and in speech_first, speech_second and run_speech_tool,
// whose last branches otherwise treat it as image generation.
bool is_speech(const std::string& name) {
  return name == "text_to_speech" || name == "transcribe_audio" || name == "ocr_image" || name == "generate_image";
}

std::string text_arg(const core::json::Json& args, const char* key) {
  if (!args.is_object()) return "";
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

const char* speech_first(const std::string& tool) {
  if (tool == "text_to_speech") return "text";
  if (tool == "transcribe_audio") return "audio_url";
  if (tool == "ocr_image") return "image_url";
  return "prompt";
}
const char* speech_second(const std::string& tool) {
  if (tool == "text_to_speech") return "voice";
  if (tool == "generate_image") return "size";
  return "";
}

speech_tools::SpeechResult run_speech_tool(const tools::Tools& tools, const std::string& provider_id,
                                           const std::string& model_id, const std::string& tool,
                                           const std::string& first, const std::string& second) {
  const std::string kind = tool == "text_to_speech"     ? "tts"
                           : tool == "transcribe_audio" ? "asr"
                           : tool == "ocr_image"        ? "ocr"
                                                        : "image_generation";
  // Stays empty when the handle has no application state, and run_speech is still called. The
  // lambda returns by value, so the record outlives the access to the providers.
  std::optional<models::Provider> provider;
  if (tools.state)
    provider = tools.state->providers.with([&](auto& s) { return s.get_provider(provider_id); });
  return speech_tools::run_speech(provider, model_id, kind, first, second, tools);
}

NativeResult exec_native_tool(const NativeRun& run, const llm::ToolCallRef& call) {
  if (run.interrupt && run.interrupt->load()) return {"Agent interrupted.", std::nullopt};
  // An empty result means the text could not be repaired. The reply quotes at most 120 characters
  // of it, so a long broken payload does not go back whole.
  auto args = agent::args::parse_tool_args(call.arguments, call.name);
  if (!args)
    return {"The tool call `" + call.name +
                "` was NOT executed: its arguments were not valid JSON and could not be repaired (start of what was "
                "received: " +
                core::text::debug_quoted(core::text::take_chars(call.arguments, 120)) +
                "). Send the tool call again with properly-formatted JSON arguments.",
            std::nullopt};
  if (call.name == "memory" && !run.enabled_memory)
    return {"Error: the memory system is disabled for this session (enabled_memory is off). Continue without stored "
            "memories.",
            std::nullopt};

  // Calling an empty std::function throws, so an unset callback is turned into text here.
  if (call.name == "learn_lesson")
    return {run.learn_lesson ? run.learn_lesson(*args) : not_available(call.name), std::nullopt};
  if (call.name == "switch_persona")
    return {run.switch_persona ? run.switch_persona(*args) : not_available(call.name), std::nullopt};

  const RunFlags flags{run.headless_browser};
  // With neither ops nor a handle, a built-in name falls through to the later branches and, if
  // none matches, ends as unknown.
  if (is_builtin(call.name) && (run.ops || run.tools)) {
    ToolAnswer answer;
    if (run.ops) {
      answer = run_builtin(*run.ops, call.name, *args, flags);
    } else {
      // The tools act on a copy that follows this run's abort flag, so a stop reaches a
      // running command even when the handle was made with another flag.
      tools::Tools copy = *run.tools;
      // A run without a flag leaves the copy on the flag its handle came with.
      if (run.interrupt) copy.interrupt = run.interrupt;
      answer = run_builtin(copy, call.name, *args, flags, run.agent);
    }
    // A refusal reading "no" reaches the model as "Error: no"; other answers pass unchanged, and
    // the part goes along either way.
    return {answer.refused ? "Error: " + answer.text : std::move(answer.text), std::move(answer.part)};
  }
  if (call.name.starts_with("mcp_")) {
    if (!run.mcp_call_tool) return {"MCP is not available for this run.", std::nullopt};
    std::optional<core::json::Json> mcp_args;
    // JSON null is sent as no arguments at all, while an empty object stays an empty object.
    if (!args->is_null()) mcp_args = *args;
    auto r = run.mcp_call_tool(call.name, mcp_args);
    if (!r) return {"MCP tool '" + call.name + "' failed: " + r.error().message, std::nullopt};
    return {std::move(*r), std::nullopt};
  }
  if (agent::args::plugin_declares_tool(call.name)) {
    if (!run.plugin_call_tool)
      return {"Error: the plugin tool " + call.name + " cannot run: no plugin manager serves this run.", std::nullopt};
    // Without a handle the hook receives a null guard and Policy::Allow, so it has to cope with a
    // null pointer.
    std::shared_ptr<const guard::Guard> guard = run.tools ? run.tools->guard : nullptr;
    guard::Policy policy = run.tools ? run.tools->policy : guard::Policy::Allow;
    return {run.plugin_call_tool(call.name, *args, guard, policy), std::nullopt};
  }
  if (is_speech(call.name)) {
    if (!run.tools) return {unknown_tool(call.name), std::nullopt};
    auto r = run_speech_tool(*run.tools, run.provider_id, run.model_id, call.name, text_arg(*args, speech_first(call.name)),
                             text_arg(*args, speech_second(call.name)));
    return {std::move(r.text), std::move(r.part)};
  }
  return {unknown_tool(call.name), std::nullopt};
}

}  // namespace agent::dispatch
