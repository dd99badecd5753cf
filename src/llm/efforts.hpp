// Reasoning effort: the level scale, mapping a wished level onto a model's levels, the
// thinking/effort keys of OpenAI-compatible bodies and the probe that learns which format
// and levels a model accepts.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "llm/errors.hpp"
#include "llm/types.hpp"
#include "net/http.hpp"

namespace llm::efforts {

std::optional<std::string> map_reasoning_effort(const std::string& wish, const std::vector<std::string>& supported);
bool is_reasoning_effort_rejection(const errors::LlmError& error);
// Stable sort by level; strings that are not levels go last.
void sort_efforts(std::vector<std::string>& levels);

}  // namespace llm::efforts

namespace llm {

// Adds "reasoning_effort" or "chat_template_kwargs" to an OpenAI-compatible body.
void apply_thinking_params(Json& body, const LlmConfig& config);

// One probe request: true accepted, false rejected, nullopt inconclusive (a cancelled
// exchange included).
std::optional<bool> probe_one_effort_request(const std::string& url, const LlmConfig& config,
                                             const std::string& format, const std::string& level,
                                             net::Cancel cancel = {});
// The format ("reasoning_effort" or "chat_template_kwargs") and accepted levels of an
// OpenAI-compatible model, or nothing when the probe gives no clear answer or is cancelled.
std::optional<std::pair<std::string, std::vector<std::string>>> probe_supported_efforts(const LlmConfig& config,
                                                                                        net::Cancel cancel = {});

}  // namespace llm
