// Part records: the JSON objects an assistant message is stored and streamed as (one per
// piece of output), their ids carrying the step number, the conversion of a finished code
// step into records, agent/tool tagging, and the compaction instruction text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace agent {

using core::json::Json;

// Adds "agent" (when absent) and, for tool work, "tool" to a record; non-objects unchanged.
Json tag_part(Json record, std::string_view agent_name);

// The first dash-separated component of a part id that is an unsigned decimal number.
std::optional<size_t> part_step_number(std::string_view id);

// The instruction for the model call that writes (or updates) a compaction summary.
std::string compaction_instruction(const std::optional<std::string>& previous_summary);

}  // namespace agent

namespace agent::parts {

// The records of a finished code-action step, in order: narration, reasoning, then for a
// final step its answer, else the step's file diffs (already drained from the run's diff box,
// null when the step has none) and the code with its output.
std::vector<Json> step_to_parts(std::string_view code, std::string_view output, bool is_final, size_t step,
                                const std::optional<std::string>& reasoning,
                                const std::optional<std::string>& narration,
                                const std::optional<std::string>& final_answer, const std::vector<Json>* diffs,
                                std::string_view agent_name);

}  // namespace agent::parts
