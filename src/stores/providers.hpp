// The configured model providers, in memory and in providers.json (owner-only, since it
// holds keys). One store per process, held by the application state behind a mutex that
// callers keep for a whole operation; every result is a copy.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "models/provider.hpp"

namespace stores::providers {

using models::Model;
using models::Provider;
using Json = core::json::Json;

// Changes to a provider as (field name, value) pairs, applied in order.
using FieldUpdates = std::vector<std::pair<std::string, Json>>;

// The host of the base URL when it parses as an absolute URL with a host, else the part of
// the text between "://" (or its start) and the first "/", "?" or "#", after the last "@".
std::optional<std::string> name_from_base_url(std::string_view base_url);

// Trimmed of white space, every trailing "/" removed.
std::string normalize_base_url(std::string_view base_url);

class ProviderStore {
 public:
  // Reads providers.json in `folder` (or the default folder), merges providers that share
  // an endpoint, names unnamed ones, and writes the file only when a repair changed it.
  // With owns_file false (a guest process beside the manager, which owns the file) the store
  // never writes providers.json: load-time repairs and later changes (model capabilities a
  // run learns) stay in this process's memory, so the guest cannot overwrite the manager's
  // newer file with its older copy.
  explicit ProviderStore(std::optional<std::filesystem::path> folder = std::nullopt, bool owns_file = true);

  std::filesystem::path file_path() const { return folder_ / "providers.json"; }

  std::optional<Provider> get_provider(std::string_view id) const;
  // All providers, sorted by id.
  std::vector<Provider> list() const;
  // The first enabled default model, else the first enabled model, walking providers by id.
  std::optional<std::pair<Provider, Model>> default_model() const;

  Provider create_provider(std::string_view name, std::string_view base_url, std::string_view api_key);
  std::optional<Provider> update_provider(std::string_view id, const FieldUpdates& updates);
  void delete_provider(std::string_view id);

  std::optional<Provider> add_model(std::string_view provider_id, std::string_view model_id, std::string_view name);
  std::optional<Provider> remove_model(std::string_view provider_id, std::string_view model_id);
  std::optional<Provider> prune_models(std::string_view provider_id, const std::vector<std::string>& keep);
  std::optional<Provider> set_model_name(std::string_view provider_id, std::string_view model_id,
                                         std::string_view name);
  std::optional<Provider> set_model_tier(std::string_view provider_id, std::string_view model_id,
                                         std::string_view tier);
  std::optional<Provider> set_model_tools(std::string_view provider_id, std::string_view model_id,
                                          const std::vector<std::string>& tools);
  std::optional<Provider> set_model_enabled(std::string_view provider_id, std::string_view model_id, bool enabled);
  std::optional<Provider> set_model_thinking(std::string_view provider_id, std::string_view model_id, bool on);
  std::optional<Provider> set_model_image_support(std::string_view provider_id, std::string_view model_id,
                                                  bool on);
  std::optional<Provider> set_model_modalities(std::string_view provider_id, std::string_view model_id,
                                               bool image, bool audio, bool video);
  std::optional<Provider> set_model_effort_format(std::string_view provider_id, std::string_view model_id,
                                                  std::string_view format);
  std::optional<Provider> set_model_reasoning_effort(std::string_view provider_id, std::string_view model_id,
                                                     std::string_view effort);
  std::optional<Provider> set_model_supported_efforts(std::string_view provider_id, std::string_view model_id,
                                                      const std::vector<std::string>& efforts);

 private:
  // Runs `change` on the first model with the id; writes when it reports a change.
  template <class F>
  std::optional<Provider> with_model(std::string_view provider_id, std::string_view model_id, F change);
  Provider* find(std::string_view id);
  void save() const;
  bool merge_shared_endpoints();
  bool repair_names();

  std::filesystem::path folder_;
  bool owns_file_ = true;
  std::map<std::string, Provider> providers_;
};

}  // namespace stores::providers
