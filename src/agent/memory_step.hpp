// One entry of an agent run's step memory: the task, a model step (code action or native
// tool calls), provider-executed tool blocks, an injected note, or a compaction summary.
// Every model request of a run is rebuilt from the whole memory.
#pragma once

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "llm/types.hpp"

namespace agent {

struct TaskStep {
  std::string text;                 // as the user wrote it
  std::vector<std::string> images;  // data URLs
};

struct ActionStep {
  std::string model_output;
  std::string code;  // empty when none ran
  std::string observation;
  std::string reasoning;
  std::vector<std::string> images;
  size_t step_number = 0;
  bool is_final_answer = false;
};

struct ToolCallsStep {
  std::string model_output;
  std::vector<llm::ToolCallRef> tool_calls;
  std::vector<std::string> results;  // results[i] answers tool_calls[i]
  std::string reasoning;
  std::vector<std::string> images;
  size_t step_number = 0;
};

struct ProviderBlocksStep {
  std::vector<core::json::Json> blocks;
  size_t step_number = 0;
};

struct NoteStep {
  std::string text;
};

struct SummaryStep {
  std::string text;
};

using MemoryStep = std::variant<TaskStep, ActionStep, ToolCallsStep, ProviderBlocksStep, NoteStep, SummaryStep>;

}  // namespace agent
