#include "agent/dispatch/native.hpp"

#include <cstdio>

#include "agent/args.hpp"
#include "agent/dispatch/builtin_tools.hpp"
#include "core/unicode.hpp"
#include "tools/tools.hpp"

namespace agent::dispatch {

namespace {

// The text between double quotes with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text) { return core::text::debug_quoted(text); }

}  // namespace

NativeResult exec_native_tool(const std::shared_ptr<tools::Tools>& tools,
                              const std::shared_ptr<std::atomic<bool>>& interrupt, const llm::ToolCallRef& call) {
  if (interrupt && interrupt->load()) return {"Agent interrupted.", std::nullopt};
  auto args = agent::args::parse_tool_args(call.arguments, call.name);
  if (!args)
    return {"The tool call `" + call.name +
                "` was NOT executed: its arguments were not valid JSON and could not be repaired (start of what was "
                "received: " +
                debug_quoted(core::text::take_chars(call.arguments, 120)) +
                "). Send the tool call again with properly-formatted JSON arguments.",
            std::nullopt};
  if (!tools || !is_builtin(call.name)) return {unknown_tool(call.name), std::nullopt};
  // The tools act on a copy that follows this run's abort flag, so a stop reaches a
  // running command even when the handle was made with another flag.
  tools::Tools copy = *tools;
  if (interrupt) copy.interrupt = interrupt;
  auto answer = run_builtin(copy, call.name, *args);
  return {answer.refused ? "Error: " + answer.text : answer.text, std::nullopt};
}

}  // namespace agent::dispatch
