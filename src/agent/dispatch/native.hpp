// The native tool dispatcher: one provider tool call of a model reply run on the run's tool
// handle. Checks the abort flag first, repairs the arguments, and answers every problem as
// text for the model, never as a failure of the run.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "llm/types.hpp"

namespace tools { class Tools; }

namespace agent::dispatch {

struct NativeResult {
  std::string text;
  std::optional<core::json::Json> part;  // a record of the tool's own, stored after its tool part
};

// `tools` may be absent (a run without tools): every name then answers "Unknown tool: {}".
NativeResult exec_native_tool(const std::shared_ptr<tools::Tools>& tools,
                              const std::shared_ptr<std::atomic<bool>>& interrupt, const llm::ToolCallRef& call);

}  // namespace agent::dispatch
