/*
 * Asks a plugin tool for the phone's messages and turns its JSON reply into pairs. A missing
 * plugin service and an unusable reply both give an empty list, so the caller cannot tell them
 * from a phone without texts.
 */
#include "secretary/ops/login_texts.hpp"

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "secretary/login/codes.hpp"
#include "tools/channel_seams.hpp"

namespace secretary::login {

std::vector<std::pair<std::string, std::string>> phone_recent_texts(app_state::AppState& state, int64_t since_ms,
                                                                    size_t limit) {
  auto plugins = state.services.get<tools::PluginTools>(tools::seam_name::plugin_tools);
  if (!plugins) return {};
  nlohmann::ordered_json args{{"limit", limit}};
  // Zero or a negative value leaves the key out, so the tool gets the limit alone.
  if (since_ms > 0) args["since_ms"] = since_ms;
  const std::string reply = plugins->dispatch_tool("mobile_recent_texts", args);
  auto v = core::json::parse(core::text::trim(reply));
  if (!v || !v->is_object()) return {};
  auto texts = v->find("texts");
  if (texts == v->end() || !texts->is_array()) return {};
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& t : *texts)
    if (auto pair = recent_text_pair(t)) out.push_back(std::move(*pair));
  return out;
}

}  // namespace secretary::login
