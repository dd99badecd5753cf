// The background capability probes. Each probe is one task on a thread of its own, owned by
// a process-wide owner that groups the tasks by application state. The first probe of an
// application state registers a "provider-probes" service there, whose stop cancels that
// state's running probes (their requests end at once) and joins them; after that stop no
// new probe starts for it.
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "api/providers/providers.hpp"
#include "app_state/owned_tasks.hpp"
#include "core/unicode.hpp"
#include "llm/efforts.hpp"
#include "llm/probe.hpp"

namespace api::providers {

namespace {

constexpr std::string_view kProbeService = "provider-probes";

// Never destroyed: a task may still be finishing when static destructors run.
app_state::OwnedTasks& owner() {
  static auto* o = new app_state::OwnedTasks(std::string(kProbeService), false);
  return *o;
}

llm::LlmConfig probe_config(const models::Provider& provider, const std::string& model_id) {
  llm::LlmConfig c;
  c.provider = provider.name;
  c.model = model_id;
  if (!provider.api_key.empty()) c.api_key = provider.api_key;
  if (!provider.base_url.empty()) c.base_url = provider.base_url;
  return c;
}

}  // namespace

void probe_model_image_support(const ApiState& st, const std::string& provider_id, const std::string& model_id,
                               const models::Provider& provider) {
  if (core::text::is_blank(model_id)) return;
  auto app = st.app;
  owner().start(app, [app, provider_id, model_id, config = probe_config(provider, model_id)](std::stop_token token) {
    auto verdict = llm::probe::probe_image_support(config, net::Cancel{.token = token});
    if (!verdict || token.stop_requested()) return;
    app->providers.with([&](stores::providers::ProviderStore& s) {
      (void)s.set_model_image_support(provider_id, model_id, *verdict);
    });
  });
}

void probe_model_reasoning_effort(const ApiState& st, const std::string& provider_id, const std::string& model_id,
                                  const models::Provider& provider) {
  if (core::text::is_blank(model_id)) return;
  bool known = st.app->providers.with([&](stores::providers::ProviderStore& s) {
    auto p = s.get_provider(provider_id);
    if (!p) return false;
    for (const auto& m : p->models)
      if (m.id == model_id) return m.supported_efforts.has_value();
    return false;
  });
  if (known) return;
  auto app = st.app;
  owner().start(app, [app, provider_id, model_id, config = probe_config(provider, model_id)](std::stop_token token) {
    auto found = llm::probe_supported_efforts(config, net::Cancel{.token = token});
    if (token.stop_requested()) return;  // cancelled: no verdict, and no fallback either
    using Store = stores::providers::ProviderStore;
    if (found) {
      app->providers.with([&](Store& s) { (void)s.set_model_effort_format(provider_id, model_id, found->first); });
      app->providers.with(
          [&](Store& s) { (void)s.set_model_supported_efforts(provider_id, model_id, found->second); });
      return;
    }
    // No verdict: the model's stored default level becomes its only known level.
    std::optional<std::string> level = app->providers.with([&](Store& s) -> std::optional<std::string> {
      auto p = s.get_provider(provider_id);
      if (!p) return std::nullopt;
      for (const auto& m : p->models)
        if (m.id == model_id) {
          if (m.reasoning_effort && !core::text::is_blank(*m.reasoning_effort)) return m.reasoning_effort;
          return std::nullopt;
        }
      return std::nullopt;
    });
    if (!level) return;
    app->providers.with([&](Store& s) { (void)s.set_model_supported_efforts(provider_id, model_id, {*level}); });
  });
}

bool wait_probes_idle(const app_state::AppState& app, std::chrono::milliseconds limit) {
  return owner().wait_idle(&app, limit);
}

void stop_probes(const app_state::AppState& app) { owner().stop(&app); }

}  // namespace api::providers
