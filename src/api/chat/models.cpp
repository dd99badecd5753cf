// Model choices outside the chat endpoint's own: the configuration of one-off model calls
// and the default model's id.
#include <algorithm>

#include "api/chat/chat.hpp"
#include "core/unicode.hpp"
#include "app_state/app_state.hpp"

namespace api {

namespace {

// An empty stored string becomes nullopt, so a provider record without a key or address leaves
// that field of the config unset instead of set to "".
std::optional<std::string> non_empty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

llm::LlmConfig config_of(const models::Provider& p, const models::Model& m) {
  llm::LlmConfig c;
  c.provider = p.name;
  c.model = m.id;
  c.api_key = non_empty(p.api_key);
  c.base_url = non_empty(p.base_url);
  return c;
}

}  // namespace

llm::LlmConfig resolve_llm_config(app_state::AppState& app, const std::optional<std::string>& model,
                                  const std::optional<std::string>& provider, const std::optional<std::string>& api_key,
                                  const std::optional<std::string>& api_base) {
  // An explicit model settles the matter without a look at the store: the caller's key and address
  // go in as given, and a missing or empty provider name falls back to the default provider.
  if (model && !model->empty()) {
    llm::LlmConfig c;
    c.provider = provider && !provider->empty() ? *provider : providers::default_provider();
    c.model = *model;
    c.api_key = api_key;
    c.base_url = api_base;
    return c;
  }
  auto chosen = app.providers.with([&](stores::providers::ProviderStore& s)
                                       -> std::optional<std::pair<models::Provider, models::Model>> {
    if (auto d = s.default_model()) return d;
    std::vector<std::pair<models::Provider, models::Model>> pairs;
    // Without a stored default, each listed model becomes a candidate paired with its provider, so
    // the winner brings its own key and address. Models with an empty id are left out, since there
    // would be nothing to request.
    for (const auto& p : s.list())
      for (const auto& m : p.models)
        if (!m.id.empty()) pairs.emplace_back(p, m);
    // The sort must be stable: free models (key 0) move ahead of the rest (key 1), and store order
    // decides within each group. With tiers paid, free, free in the list, the second entry is
    // chosen.
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
      auto key = [](const models::Model& m) { return m.tier == std::optional<std::string>("free") ? 0 : 1; };
      return key(a.second) < key(b.second);
    });
    if (pairs.empty()) return std::nullopt;
    return pairs.front();
  });
  if (chosen) return config_of(chosen->first, chosen->second);
  llm::LlmConfig c;
  c.provider = providers::default_provider();
  c.model = providers::default_model();
  c.api_key = api_key;
  c.base_url = api_base;
  return c;
}

// Gives "" when the store has no default. Unlike resolve_llm_config, it does not go on to search
// the listed models.
std::string providers_default_model_id(app_state::AppState& app) {
  auto d = app.providers.with([](stores::providers::ProviderStore& s) { return s.default_model(); });
  return d ? d->second.id : std::string();
}

}  // namespace api
