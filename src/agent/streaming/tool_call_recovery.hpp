// Recovers a tool call that a model wrote as a JSON object in its prose (bare, or inside
// <tool_call> tags) and turns it into one line of code for the code-action interpreter.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace agent::streaming {

struct RecoveredCall {
  std::optional<std::string> code;  // absent when the object is no usable call
  size_t start = 0;                 // byte offset of the object's "{"
  size_t end = 0;                   // byte offset just past its matching "}"
};

// The first JSON object in `reply` that parses decides; nothing when there is none.
std::optional<RecoveredCall> try_json_tool_call_recovery(std::string_view reply);

// `name(key=value, ...)` for an object naming a tool and its arguments, or nothing.
std::optional<std::string> json_object_to_call(const core::json::Json& object);

}  // namespace agent::streaming
