/*
 * Keeps model providers in a map by id, with a JSON file as its saved copy. The constructor loads
 * the map, folds together providers that share an endpoint, fills in automatic names, and saves
 * only when one of these changed something. Later calls change the map first and then write the
 * whole file through save, which does nothing for a store that does not own the file. The setters
 * for a single model share one helper that finds the model, runs a small change function and saves
 * only when that function returns true, so each must report its change exactly.
 */
#include "stores/providers.hpp"

#include <algorithm>
#include <sys/stat.h>

#include "core/unicode.hpp"
#include "stores/default_folder.hpp"
#include "stores/json_files.hpp"
#include "stores/url_host.hpp"

namespace stores::providers {

namespace fs = std::filesystem;

namespace {

// "Custom" in any letter case is treated like no name, so a host name may take its place.
bool is_automatic_name(std::string_view trimmed) {
  return trimmed.empty() || core::text::iequals_ascii(trimmed, "custom");
}

}  // namespace

std::string normalize_base_url(std::string_view base_url) {
  std::string_view s = core::text::trim(base_url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::optional<std::string> name_from_base_url(std::string_view base_url) {
  std::string candidate;
  if (auto host = url::whatwg_host(base_url)) {
    candidate = *host;
  } else {
    std::string_view s = base_url;
    if (size_t p = s.find("://"); p != std::string_view::npos) s.remove_prefix(p + 3);
    s = s.substr(0, s.find_first_of("/?#"));
    if (size_t at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
    candidate = std::string(core::text::trim(s));
  }
  if (candidate.empty()) return std::nullopt;
  return candidate;
}

ProviderStore::ProviderStore(std::optional<fs::path> folder, bool owns_file)
    : folder_(folder ? *folder : default_store_folder()), owns_file_(owns_file) {
  ensure_folder(folder_);
  providers_ = load_json_map<Provider>(file_path());
  // A damaged file is moved aside before the next save; it may hold keys, so it is
  // narrowed to owner-only first.
  if (is_noted_damaged(file_path())) ::chmod(file_path().c_str(), 0600);
  // Merging goes first: a kept provider with an empty name can then take its duplicate's name,
  // where repair_names would already have filled in the host.
  bool merged = merge_shared_endpoints();
  bool named = repair_names();
  if (merged || named) save();
}

void ProviderStore::save() const {
  if (!owns_file_) return;
  // A failed write is dropped by the file helper, so the map may then be ahead of the file.
  save_json_map(file_path(), providers_, WriteMode::OwnerOnly);
}

Provider* ProviderStore::find(std::string_view id) {
  auto it = providers_.find(std::string(id));
  return it == providers_.end() ? nullptr : &it->second;
}

bool ProviderStore::merge_shared_endpoints() {
  std::map<std::string, std::string> kept_by_endpoint;  // endpoint -> kept provider id
  // Collected first and erased in a second pass, because erasing the current entry inside the
  // range loop would invalidate its iterator.
  std::vector<std::pair<std::string, std::string>> duplicates;  // (duplicate id, kept id)
  for (const auto& [id, p] : providers_) {  // std::map walks keys in ascending byte order
    std::string endpoint = normalize_base_url(p.base_url);
    if (endpoint.empty()) continue;
    // The smallest id wins: with "a1", "b2" and "c3" on one endpoint, both later ones fold into
    // "a1". A kept id is never itself a duplicate, so the later at(kept_id) finds it.
    auto [it, inserted] = kept_by_endpoint.emplace(endpoint, id);
    if (!inserted) duplicates.emplace_back(id, it->second);
  }
  for (const auto& [dup_id, kept_id] : duplicates) {
    Provider dup = std::move(providers_.at(dup_id));
    providers_.erase(dup_id);
    Provider& kept = providers_.at(kept_id);
    // Only an empty name or key is filled from the duplicate; where both hold a value, that of the
    // kept provider stays.
    if (kept.name.empty() && !dup.name.empty()) kept.name = dup.name;
    if (kept.api_key.empty() && !dup.api_key.empty()) kept.api_key = dup.api_key;
    for (auto& m : dup.models) {
      bool present = std::any_of(kept.models.begin(), kept.models.end(),
                                 [&](const Model& k) { return k.id == m.id; });
      if (!present) kept.models.push_back(std::move(m));
    }
  }
  return !duplicates.empty();
}

bool ProviderStore::repair_names() {
  bool changed = false;
  for (auto& [id, p] : providers_) {
    if (!is_automatic_name(core::text::trim(p.name))) continue;
    if (auto name = name_from_base_url(p.base_url)) {
      p.name = *name;
      changed = true;
    }
  }
  return changed;
}

std::optional<Provider> ProviderStore::get_provider(std::string_view id) const {
  auto it = providers_.find(std::string(id));
  if (it == providers_.end()) return std::nullopt;
  return it->second;
}

std::vector<Provider> ProviderStore::list() const {
  std::vector<Provider> out;
  out.reserve(providers_.size());
  for (const auto& [id, p] : providers_) out.push_back(p);
  return out;
}

std::optional<std::pair<Provider, Model>> ProviderStore::default_model() const {
  // The first pass wants a default that is also enabled, in provider id order and then model
  // order; the second settles for the first enabled model.
  for (const auto& [id, p] : providers_)
    for (const auto& m : p.models)
      if (m.is_default && m.enabled) return std::pair{p, m};
  for (const auto& [id, p] : providers_)
    for (const auto& m : p.models)
      if (m.enabled) return std::pair{p, m};
  return std::nullopt;
}

Provider ProviderStore::create_provider(std::string_view name, std::string_view base_url,
                                        std::string_view api_key) {
  const std::string url = normalize_base_url(base_url);
  const std::string trimmed(core::text::trim(name));
  const bool automatic = is_automatic_name(trimmed);
  std::string final_name = trimmed;
  if (automatic) final_name = name_from_base_url(url).value_or(trimmed);

  if (!url.empty()) {
    for (const auto& [id, p] : providers_) {
      if (p.base_url != url) continue;
      FieldUpdates updates;
      // An automatic name is left out, so adding an endpoint again does not replace a name chosen
      // earlier.
      if (!automatic) updates.emplace_back("name", final_name);
      updates.emplace_back("base_url", url);
      updates.emplace_back("api_key", std::string(api_key));
      std::string found_id = id;
      // The id was just found in the map, so the result holds a value; update_provider also does
      // the saving.
      return *update_provider(found_id, updates);
    }
  }
  Provider p;
  p.id = new_id();
  p.name = final_name;
  p.base_url = url;
  p.api_key = std::string(api_key);
  providers_[p.id] = p;
  save();
  return p;
}

std::optional<Provider> ProviderStore::update_provider(std::string_view id, const FieldUpdates& updates) {
  Provider* p = find(id);
  if (!p) return std::nullopt;
  for (const auto& [field, value] : updates) {
    const bool text = value.is_string();
    if (field == "name") {
      if (text) p->name = value.get<std::string>();
    } else if (field == "api_key") {
      if (text) p->api_key = value.get<std::string>();
    } else if (field == "base_url") {
      // A value that is not text keeps the stored address but normalises it again.
      p->base_url = normalize_base_url(text ? value.get<std::string>() : p->base_url);
    } else if (field == "tools_base_url") {
      if (text) p->tools_base_url = value.get<std::string>();
    } else if (field == "tools_key") {
      if (text) p->tools_key = value.get<std::string>();
    }
  }
  save();
  return *p;
}

void ProviderStore::delete_provider(std::string_view id) {
  providers_.erase(std::string(id));
  save();
}

template <class F>
std::optional<Provider> ProviderStore::with_model(std::string_view provider_id, std::string_view model_id,
                                                  F change) {
  Provider* p = find(provider_id);
  if (!p) return std::nullopt;
  auto it = std::find_if(p->models.begin(), p->models.end(), [&](const Model& m) { return m.id == model_id; });
  // An unknown model is not an error here: the provider comes back unchanged and nothing is saved.
  if (it == p->models.end()) return *p;
  if (change(*it)) save();
  return *p;
}

std::optional<Provider> ProviderStore::add_model(std::string_view provider_id, std::string_view model_id,
                                                 std::string_view name) {
  Provider* p = find(provider_id);
  if (!p) return std::nullopt;
  // Model ids are kept unique within a provider; a repeat returns the provider as it is and
  // ignores the new name.
  for (const auto& m : p->models)
    if (m.id == model_id) return *p;
  Model m;
  m.id = std::string(model_id);
  m.name = name.empty() ? m.id : std::string(name);
  auto hint = models::model_modality_hint(model_id);
  m.supports_image = hint.image;
  m.supports_audio = hint.audio;
  m.supports_video = hint.video;
  p->models.push_back(std::move(m));
  save();
  return *p;
}

std::optional<Provider> ProviderStore::remove_model(std::string_view provider_id, std::string_view model_id) {
  Provider* p = find(provider_id);
  if (!p) return std::nullopt;
  size_t before = p->models.size();
  std::erase_if(p->models, [&](const Model& m) { return m.id == model_id; });
  if (p->models.size() != before) save();
  return *p;
}

std::optional<Provider> ProviderStore::prune_models(std::string_view provider_id,
                                                    const std::vector<std::string>& keep) {
  Provider* p = find(provider_id);
  if (!p) return std::nullopt;
  size_t before = p->models.size();
  std::erase_if(p->models, [&](const Model& m) { return std::find(keep.begin(), keep.end(), m.id) == keep.end(); });
  if (p->models.size() != before) save();
  return *p;
}

std::optional<Provider> ProviderStore::set_model_name(std::string_view provider_id, std::string_view model_id,
                                                      std::string_view name) {
  return with_model(provider_id, model_id, [&](Model& m) {
    if (m.name == name) return false;
    m.name = std::string(name);
    return true;
  });
}

std::optional<Provider> ProviderStore::set_model_tier(std::string_view provider_id, std::string_view model_id,
                                                      std::string_view tier) {
  return with_model(provider_id, model_id, [&](Model& m) {
    if (m.tier && *m.tier == tier) return false;
    m.tier = std::string(tier);
    return true;
  });
}

std::optional<Provider> ProviderStore::set_model_tools(std::string_view provider_id, std::string_view model_id,
                                                       const std::vector<std::string>& tools) {
  return with_model(provider_id, model_id, [&](Model& m) {
    if (m.tools == tools) return false;
    m.tools = tools;
    return true;
  });
}

std::optional<Provider> ProviderStore::set_model_enabled(std::string_view provider_id, std::string_view model_id,
                                                         bool enabled) {
  return with_model(provider_id, model_id, [&](Model& m) {
    // The default model cannot be turned off; such a request returns the provider unchanged.
    if ((!enabled && m.is_default) || m.enabled == enabled) return false;
    m.enabled = enabled;
    return true;
  });
}

namespace {

// Sets an optional to a value when it is unset or differs; true when it changed.
template <class T, class V>
bool set_if_differs(std::optional<T>& field, const V& value) {
  if (field && *field == value) return false;
  field = T(value);
  return true;
}

}  // namespace

std::optional<Provider> ProviderStore::set_model_thinking(std::string_view provider_id, std::string_view model_id,
                                                          bool on) {
  return with_model(provider_id, model_id, [&](Model& m) { return set_if_differs(m.supports_thinking, on); });
}

std::optional<Provider> ProviderStore::set_model_image_support(std::string_view provider_id,
                                                               std::string_view model_id, bool on) {
  return with_model(provider_id, model_id, [&](Model& m) { return set_if_differs(m.supports_image, on); });
}

std::optional<Provider> ProviderStore::set_model_modalities(std::string_view provider_id, std::string_view model_id,
                                                            bool image, bool audio, bool video) {
  return with_model(provider_id, model_id, [&](Model& m) {
    // An unset optional never equals a bool, so passing false for an unknown modality stores a
    // definite false and saves.
    if (m.supports_image == image && m.supports_audio == audio && m.supports_video == video) return false;
    m.supports_image = image;
    m.supports_audio = audio;
    m.supports_video = video;
    return true;
  });
}

std::optional<Provider> ProviderStore::set_model_effort_format(std::string_view provider_id,
                                                               std::string_view model_id, std::string_view format) {
  return with_model(provider_id, model_id, [&](Model& m) { return set_if_differs(m.effort_format, format); });
}

std::optional<Provider> ProviderStore::set_model_reasoning_effort(std::string_view provider_id,
                                                                  std::string_view model_id,
                                                                  std::string_view effort) {
  return with_model(provider_id, model_id, [&](Model& m) {
    bool changed = set_if_differs(m.reasoning_effort, effort);
    // A list created here is empty, so the search below finds nothing and the path ends in a save.
    if (!m.supported_efforts) m.supported_efforts.emplace();
    auto& list = *m.supported_efforts;
    if (std::find(list.begin(), list.end(), effort) != list.end()) {
      // Choosing an effort also switches thinking on, which is a change to save even when the
      // effort itself was already set.
      if (m.supports_thinking != true) {
        m.supports_thinking = true;
        return true;
      }
      return changed;
    }
    list.emplace_back(effort);
    // Kept sorted because set_model_supported_efforts compares the stored list with a sorted one.
    std::sort(list.begin(), list.end());
    m.supports_thinking = true;
    return true;
  });
}

std::optional<Provider> ProviderStore::set_model_supported_efforts(std::string_view provider_id,
                                                                   std::string_view model_id,
                                                                   const std::vector<std::string>& efforts) {
  return with_model(provider_id, model_id, [&](Model& m) {
    std::vector<std::string> sorted = efforts;
    std::sort(sorted.begin(), sorted.end());
    bool changed = set_if_differs(m.supported_efforts, sorted);
    // The |= form runs the call whatever changed holds; a || with changed on the left could skip
    // the assignment.
    changed |= set_if_differs(m.supports_thinking, !sorted.empty());
    std::optional<std::string> preferred;
    // The first match in this order wins: from low, medium and xhigh the choice is xhigh.
    for (const char* level : {"high", "xhigh", "medium", "low"}) {
      if (std::find(sorted.begin(), sorted.end(), level) != sorted.end()) {
        preferred = level;
        break;
      }
    }
    // The call stands first so that a true changed cannot skip it. It replaces an earlier effort,
    // even one that is still in the list.
    if (preferred) return set_if_differs(m.reasoning_effort, *preferred) || changed;
    // With none of the four levels present, as with an empty list, a stored effort is cleared.
    if (m.reasoning_effort) {
      m.reasoning_effort.reset();
      return true;
    }
    return changed;
  });
}

}  // namespace stores::providers
