// The native tool dispatcher: one provider tool call of a model reply run on the run's tool
// handle. Checks the abort flag first, repairs the arguments, matches the name (skill,
// ask_user, the memory switch, the built-in table, tool servers, plugins, the speech tools)
// and answers every problem as text for the model, never as a failure of the run.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/dispatch/builtin_tools.hpp"
#include "agent/runner/types.hpp"
#include "core/json.hpp"
#include "llm/types.hpp"

namespace tools { class Tools; }

namespace agent::speech_tools { struct SpeechResult; }

namespace agent::dispatch {

struct NativeResult {
  std::string text;
  std::optional<core::json::Json> part;  // a record of the tool's own, stored after its tool part
};

// What the dispatcher reads of its run.
struct NativeRun {
  std::shared_ptr<tools::Tools> tools;  // absent (a run without tools): every tool is unknown
  std::shared_ptr<std::atomic<bool>> interrupt;
  bool enabled_memory = true;
  bool headless_browser = false;
  std::string agent = "main";
  // The run's provider record and model, for the speech gateway of the speech tools.
  std::string provider_id;
  std::string model_id;
  // The tool-server and plugin hooks of the run (absent: no such manager).
  decltype(runner::RunHooks::mcp_call_tool) mcp_call_tool;
  decltype(runner::RunHooks::plugin_call_tool) plugin_call_tool;
  // The tools that act on the run itself (lessons, persona switching); absent: the tool is
  // not available to this run.
  std::function<std::string(const core::json::Json& args)> learn_lesson;
  std::function<std::string(const core::json::Json& args)> switch_persona;
  // Serves the table's operations; absent: the run's tool handle. Tests put a double here.
  std::shared_ptr<ToolOps> ops;
};

// One speech or vision tool (text_to_speech, transcribe_audio, ocr_image, generate_image) on
// the gateway of the run's provider; the argument names of each tool's two texts.
speech_tools::SpeechResult run_speech_tool(const tools::Tools& tools, const std::string& provider_id,
                                           const std::string& model_id, const std::string& tool,
                                           const std::string& first, const std::string& second);
const char* speech_first(const std::string& tool);
const char* speech_second(const std::string& tool);

NativeResult exec_native_tool(const NativeRun& run, const llm::ToolCallRef& call);

}  // namespace agent::dispatch
