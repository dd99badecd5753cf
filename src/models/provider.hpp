// A configured model endpoint (`Provider`) and one model offered there (`Model`). Their
// JSON form is the providers file's format and the form in which providers travel as JSON.
// The provider store owns them; everyone else holds copies.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace models {

using core::json::Json;

struct Model {
  std::string id;
  std::string name;
  std::optional<bool> supports_thinking;
  std::optional<std::string> reasoning_effort;
  std::optional<std::vector<std::string>> supported_efforts;  // kept sorted by the store
  std::optional<std::string> effort_format;
  std::optional<std::string> tier;
  bool is_default = false;
  std::optional<bool> supports_image;
  std::optional<bool> supports_audio;
  std::optional<bool> supports_video;
  bool enabled = true;  // a missing key means enabled
  std::vector<std::string> tools;

  static core::Result<Model> from_json(const Json& v);
  // Unset optionals and a false `is_default` are left out; `tools` is always written.
  Json to_json() const;
  bool operator==(const Model&) const = default;
};

struct Provider {
  std::string id;
  std::string name;
  std::string base_url;
  std::string api_key;
  std::vector<Model> models;  // display order; the default-model rule walks it in order
  std::string tools_base_url;
  std::string tools_key;

  static core::Result<Provider> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const Provider&) const = default;
};

// A guess at a model's input modalities from its identifier, used when a model is added.
struct ModalityHint {
  bool image = false;
  bool audio = false;
  bool video = false;
  bool operator==(const ModalityHint&) const = default;
};
ModalityHint model_modality_hint(std::string_view model_id);

}  // namespace models
