// llm::ToolDef lives with the other LLM record types; this header stays for older includes.
#pragma once
#include "llm/types.hpp"
