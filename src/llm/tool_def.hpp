// A tool offered to a model (name, description, JSON Schema of the parameters): llm::ToolDef.
#pragma once

#include "llm/types.hpp"
