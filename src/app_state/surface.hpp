// Which front end drives the process, how the built-in browser engine is shown, and the
// body of an agent persona write. Small parsers the process shell and the API use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace app_state {

enum class Surface { Desktop, Web, Cli, Manager };
namespace surface {
// "web", "cli", "manager" (trimmed, ASCII case folded); anything else is desktop.
Surface parse(std::string_view text);
std::string_view name(Surface s);
}  // namespace surface

enum class BrowserDisplay { Docked, Hidden, Window };
namespace browser_display {
std::optional<BrowserDisplay> parse(std::string_view text);
std::string_view name(BrowserDisplay d);
}  // namespace browser_display

// The JSON body of POST /api/agents.
struct AgentWriteRequest {
  std::string name;
  std::string title;
  std::string description;
  std::string mode;
  std::string body;

  static core::Result<AgentWriteRequest> from_json(const core::json::Json& v);
};

}  // namespace app_state
