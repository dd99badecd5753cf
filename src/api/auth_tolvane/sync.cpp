// The maker's model list held as the provider "Tolvane": created or updated with the model
// service's address and the account's token, its models added, updated and pruned to the
// list in one hold of the provider store, staff re-pointed, the probes started for what the
// service leaves open, and "tolvane-models-synced" sent straight on the global broadcast
// (never into the stream capture).
#include <set>

#include "api/auth_tolvane/auth_tolvane.hpp"
#include "api/providers/providers.hpp"
#include "auth_tolvane/client.hpp"
#include "auth_tolvane/maker.hpp"

namespace api::auth_tolvane {

using Store = stores::providers::ProviderStore;

core::Result<size_t> sync_tolvane_models(const ApiState& st, std::stop_token stop) {
  app_state::AppState& app = *st.app;
  const TolvaneAuth auth = ::auth_tolvane::load_auth(app.data_dir());
  if (!auth.signed_in()) return core::fail("Not logged in");

  // The token goes back to the model service of the sign-in that issued it.
  const std::string base = auth.base_url.empty() ? ::auth_tolvane::maker_model_base() : auth.base_url;
  const std::string id =
      app.providers.with([&](Store& s) { return s.create_provider(kProviderName, base, auth.api_token).id; });
  auto provider = app.providers.with([&](Store& s) { return s.get_provider(id); });
  if (!provider) return core::fail("Provider not found after creation");

  auto listed = ::auth_tolvane::fetch_tolvane_models(*provider, net::Cancel{.token = stop});
  if (!listed) return core::fail(listed.error().message);
  const std::vector<models::Model>& list = *listed;

  size_t added = 0;
  app.providers.with([&](Store& s) {
    for (const auto& m : list) {
      auto current = s.get_provider(id);
      bool known = current && std::any_of(current->models.begin(), current->models.end(),
                                          [&](const models::Model& have) { return have.id == m.id; });
      if (!known) ++added;
      (void)s.add_model(id, m.id, m.name);
      (void)s.set_model_name(id, m.id, m.name);
      if (m.tier) (void)s.set_model_tier(id, m.id, *m.tier);
      (void)s.set_model_tools(id, m.id, m.tools);
      if (m.supports_image && m.supports_audio && m.supports_video)
        (void)s.set_model_modalities(id, m.id, *m.supports_image, *m.supports_audio, *m.supports_video);
      if (m.supported_efforts) (void)s.set_model_supported_efforts(id, m.id, *m.supported_efforts);
    }
    std::vector<std::string> keep;
    for (const auto& m : list) keep.push_back(m.id);
    (void)s.prune_models(id, keep);
  });

  api::providers::repoint_staff_models(app);

  for (const auto& m : list) {
    api::providers::probe_model_reasoning_effort(st, id, m.id, *provider);
    if (!m.supports_image && !m.supports_audio && !m.supports_video)
      api::providers::probe_model_image_support(st, id, m.id, *provider);
  }

  Json props = Json::object();
  props["added"] = added;
  props["total"] = list.size();
  app.bus().broadcast("tolvane-models-synced", props);
  return added;
}

Response tolvane_refresh_models(const ApiState& st, Request&) {
  auto synced = sync_tolvane_models(st);
  if (!synced) return Response::error(502, synced.error().message);
  Json body = Json::object();
  body["ok"] = true;
  body["added"] = *synced;
  return Response::json(200, body);
}

}  // namespace api::auth_tolvane
