// The capability helpers shared with the rest of the system: request defaults, the thinking
// hint of a model id, the image-input lookup and the re-pointing of staff models.
#include <set>

#include "api/providers/providers.hpp"
#include "core/unicode.hpp"

namespace api::providers {

std::string default_model() { return "gpt-4o"; }
std::string default_provider() { return "openai"; }

uint8_t model_thinking_hint(std::string_view model_id) {
  const std::string id = core::text::to_lower(model_id);
  auto has = [&](std::string_view s) { return id.find(s) != std::string::npos; };
  if (has("reasoner") || has("deepseek-v4")) return 2;
  if (has("thinking") || has("o1") || id.starts_with("o3") || has("gemini-2.5")) return 1;
  return 0;
}

bool model_supports_image(app_state::AppState& app, std::string_view provider_id, std::string_view model_id) {
  if (core::text::is_blank(model_id)) return false;
  return app.providers.with([&](stores::providers::ProviderStore& s) {
    auto decide = [&](const models::Provider& p) -> std::optional<bool> {
      for (const auto& m : p.models)
        if (m.id == model_id) return m.supports_image.value_or(false);
      return std::nullopt;
    };
    if (!core::text::is_blank(provider_id)) {
      if (auto p = s.get_provider(provider_id))
        if (auto d = decide(*p)) return *d;
    }
    for (const auto& p : s.list())
      if (auto d = decide(p)) return *d;
    return false;
  });
}

void repoint_staff_models(app_state::AppState& app) {
  std::set<std::string> enabled;
  std::string fallback;
  app.providers.with([&](stores::providers::ProviderStore& s) {
    for (const auto& p : s.list())
      for (const auto& m : p.models)
        if (m.enabled) enabled.insert(m.id);
    if (auto d = s.default_model()) fallback = d->second.id;
  });
  // The provider store's mutex is released here, before the staff store is touched.
  auto staff = app.services.get<StaffModels>(kStaffService);
  if (!staff) return;  // no staff store in this process: nobody to re-point
  (void)staff->repoint_stale_models(fallback, [&](const std::string& id) { return enabled.count(id) > 0; });
}

}  // namespace api::providers
