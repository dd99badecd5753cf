/*
 * Fills in the parts of a request that depend on the protocol: authentication headers and tool
 * definitions. Both functions compare the protocol string exactly, so a name they do not recognise
 * gets the bearer header and the function form.
 */
#include "llm/request.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace llm::request {

namespace {

constexpr std::array<std::string_view, 20> kAlwaysLoaded = {
    "git", "memory", "browser", "run_bash", "ask_user", "datetime", "computer", "read_file",
    "edit_file", "todowrite", "web_fetch", "write_file", "search_web", "final_answer",
    "read_document", "list_directory", "persian_entities", "persian_finglish",
    "persian_validators", "persian_date_convert"};

bool always_loaded(const std::string& name) {
  // Exact match on the tool name; a tool missing from the list can be deferred.
  return std::find(kAlwaysLoaded.begin(), kAlwaysLoaded.end(), name) != kAlwaysLoaded.end();
}

}  // namespace

net::Request add_headers(net::Request req, const std::string& protocol, const std::optional<std::string>& api_key) {
  if (protocol == "ollama" || !api_key) return req;
  // Headers are appended and do not replace earlier ones, so a caller that already set a content
  // type would send two here.
  if (protocol == "anthropic") {
    req.headers.emplace_back("x-api-key", *api_key);
    req.headers.emplace_back("anthropic-version", "2023-06-01");
    req.headers.emplace_back("content-type", "application/json");
  } else {
    req.headers.emplace_back("Authorization", "Bearer " + *api_key);
  }
  return req;
}

Json tools_json(const std::vector<ToolDef>& tools, const std::string& protocol, bool defer_loading) {
  Json out = Json::array();
  for (const auto& t : tools) {
    Json o = Json::object();
    if (protocol == "anthropic") {
      o["name"] = t.name;
      o["description"] = t.description;
      o["input_schema"] = t.parameters;
      // The member is written only when true; a tool that loads at once carries no flag.
      if (defer_loading && !always_loaded(t.name)) o["defer_loading"] = true;
    } else {
      // The same three values sit one level deeper here, and the schema is called "parameters"
      // instead of "input_schema".
      Json f = Json::object();
      f["name"] = t.name;
      f["description"] = t.description;
      f["parameters"] = t.parameters;
      o["type"] = "function";
      o["function"] = std::move(f);
    }
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace llm::request
