// The words the model reads about the agent's browser: one record per browser operation,
// the unified `browser` tool folded from them, the side-panel tab tool, the web tools, and
// the python-style signature block of the system prompt. `headless` selects the wording for
// a browser the user cannot see.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "llm/tool_def.hpp"

namespace browser_agent::prompts {

struct ToolSpec {
  std::string name;                  // "browser_open", "search_web", ...
  std::string description;           // for the user-visible browser
  std::string headless_description;  // for the headless browser
  std::string py_signature;          // "def search_web(query: string) -> string" (web tools only)
  core::json::Json parameters;

  llm::ToolDef to_tool_def(bool headless) const;
};

// The 24 browser operations, in operation order.
std::vector<ToolSpec> browser_tool_specs();
// search_web and web_fetch.
std::vector<ToolSpec> tab_tool_specs();

// The first sentence of a description (a prefix of `text`): up to the first "." that ends
// the text or is followed by a space or line feed (not after "e.g" / "i.e"), looking only
// at characters that start before byte 160; else at most 160 bytes on a character boundary.
std::string_view first_sentence(std::string_view text);

llm::ToolDef unified_browser_def(bool headless);
llm::ToolDef sidebar_tab_def(bool headless);
// "browser", "sidebar_tab", "search_web", "web_fetch".
std::vector<llm::ToolDef> browser_tool_defs(bool headless);
// The python-style signatures of those four tools for the system prompt.
std::string browser_python_block(bool headless);

}  // namespace browser_agent::prompts
