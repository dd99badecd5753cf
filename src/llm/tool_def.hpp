// A tool offered to a model: its name, a description and the JSON Schema of its parameters.
#pragma once

#include <string>

#include "core/json.hpp"

namespace llm {

struct ToolDef {
  std::string name;
  std::string description;
  core::json::Json parameters;  // always a JSON Schema object; key order is significant

  bool operator==(const ToolDef& o) const {
    return name == o.name && description == o.description && parameters == o.parameters;
  }
};

}  // namespace llm
