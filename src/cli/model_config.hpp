// The model choice of one terminal run: which model of which provider, with its key and
// endpoint. An absent key means that no model is usable.
#pragma once

#include <optional>
#include <string>

namespace app_state { struct AppState; }

namespace cli {

struct ModelConfig {
  std::string model;
  std::string provider;
  std::optional<std::string> api_key;
  std::optional<std::string> api_base;

  // The first provider (in the store's stable id order) that has an enabled model, with
  // its first enabled model; empty texts and no key when there is none. Never fails.
  static ModelConfig resolve(app_state::AppState& app);
};

}  // namespace cli
