#include "secretary/ops/login_texts.hpp"

#include "core/json.hpp"
#include "tools/channel_seams.hpp"

namespace secretary::login {

std::vector<std::pair<std::string, std::string>> phone_recent_texts(app_state::AppState& state, int64_t since_ms,
                                                                    size_t limit) {
  auto plugins = state.services.get<tools::PluginTools>(tools::seam_name::plugin_tools);
  if (!plugins) return {};
  const std::string reply =
      plugins->dispatch_tool("mobile_recent_texts", nlohmann::ordered_json{{"since_ms", since_ms}, {"limit", limit}});
  auto v = core::json::parse(reply);
  if (!v || !v->is_object()) return {};
  auto texts = v->find("texts");
  if (texts == v->end() || !texts->is_array()) return {};
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& t : *texts) {
    if (!t.is_object()) continue;
    auto kind = t.find("kind"), text = t.find("text");
    if (kind != t.end() && kind->is_string() && text != t.end() && text->is_string())
      out.emplace_back(kind->get<std::string>(), text->get<std::string>());
  }
  return out;
}

}  // namespace secretary::login
