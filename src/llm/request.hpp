// Request pieces shared by every call: the authentication headers of each protocol and the
// `tools` array of the three wire formats.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "llm/types.hpp"
#include "net/http.hpp"

namespace llm::request {

// "ollama": nothing; "anthropic": x-api-key, anthropic-version, content-type (only with a
// key); any other name: a bearer Authorization header (only with a key). Case-sensitive.
net::Request add_headers(net::Request req, const std::string& protocol, const std::optional<std::string>& api_key);

// The `tools` array: Anthropic form for "anthropic", function form for everything else.
// With `defer_loading`, Anthropic tools outside the always-loaded set are marked deferred.
Json tools_json(const std::vector<ToolDef>& tools, const std::string& protocol, bool defer_loading);

}  // namespace llm::request
