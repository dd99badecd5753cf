// The provider endpoints and what they share with the rest of the system: the provider and
// model endpoints, model discovery in the three wire dialects (OpenAI-compatible,
// Anthropic-style, Ollama-style), the background capability probes (image input and
// reasoning-effort levels), and the small capability helpers.
//
// The probes run on threads owned by one process-wide owner; each application state
// registers a "provider-probes" service whose stop cancels and joins its probes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http/http.hpp"
#include "api/state.hpp"
#include "core/result.hpp"
#include "models/provider.hpp"

namespace api {

// Request bodies of the provider endpoints.
struct CreateProviderRequest {
  std::string name;
  std::string base_url;
  std::string api_key;
  static core::Result<CreateProviderRequest> from_json(const Json& v);
  Json to_json() const;
};

struct UpdateProviderRequest {
  std::optional<std::string> name;
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
  static core::Result<UpdateProviderRequest> from_json(const Json& v);
  Json to_json() const;
};

struct AddModelRequest {
  std::string model_id;
  std::string name;
  static core::Result<AddModelRequest> from_json(const Json& v);
  Json to_json() const;
};

struct SetModelEnabledRequest {
  bool enabled = false;
  static core::Result<SetModelEnabledRequest> from_json(const Json& v);
  Json to_json() const;
};

struct BulkAddModelsRequest {
  std::vector<std::string> model_ids;
  static core::Result<BulkAddModelsRequest> from_json(const Json& v);
  Json to_json() const;
};

// True exactly the first time this process asks for the pair. The key is the two ids joined
// by ":" without escaping.
bool probe_backfill_should_attempt(std::string_view provider_id, std::string_view model_id);

namespace providers {

// ---- capability helpers

std::string default_model();     // "gpt-4o"
std::string default_provider();  // "openai"
// 2 for reasoning models ("reasoner", "deepseek-v4"), 1 for likely thinkers ("thinking",
// "o1" anywhere, "o3" at the start, "gemini-2.5"), else 0; on the lower-cased id.
uint8_t model_thinking_hint(std::string_view model_id);
// Whether the model accepts image input: the named provider's model decides, else the first
// model with that id across all providers.
bool model_supports_image(app_state::AppState& app, std::string_view provider_id, std::string_view model_id);

// What re-pointing needs from the staff store, which registers itself in the application
// state's services under kStaffService: every member whose model is set and not
// `available` gets `fallback` and is saved; returns how many moved.
class StaffModels {
 public:
  virtual ~StaffModels() = default;
  virtual size_t repoint_stale_models(const std::string& fallback,
                                      const std::function<bool(const std::string&)>& available) = 0;
};
inline constexpr std::string_view kStaffService = "staff";

// Moves staff members whose model is no longer enabled under any provider to the store's
// default model ("" when none is enabled). The caller holds neither store's mutex.
void repoint_staff_models(app_state::AppState& app);

// ---- discovery

// The text of a provider's dialect: its name trimmed and lower-cased.
std::string provider_kind(const models::Provider& provider);
// The provider's own model list, read-only.
core::Result<std::vector<models::Model>> fetch_provider_models(const models::Provider& provider);
// Lists the provider's models, keeps the best five (reasoning models first, then reply
// order), adds them to the provider in the store and starts both probes for each.
core::Result<std::vector<models::Model>> auto_discover_provider_models(const ApiState& st,
                                                                       const models::Provider& provider);
// The constant catalogue of suggested providers and models.
Json suggested_catalogue();

// ---- probes

// Starts the background image-input probe (nothing for a blank model id).
void probe_model_image_support(const ApiState& st, const std::string& provider_id, const std::string& model_id,
                               const models::Provider& provider);
// Starts the background effort probe unless the model already has an effort list.
void probe_model_reasoning_effort(const ApiState& st, const std::string& provider_id, const std::string& model_id,
                                  const models::Provider& provider);
// Waits until no probe of this application state runs; false when `limit` passed first.
bool wait_probes_idle(const app_state::AppState& app, std::chrono::milliseconds limit);
// Cancels and joins the probes of this application state; later starts are refused.
void stop_probes(const app_state::AppState& app);

// ---- endpoints

// An answered key: "" for "", eight asterisks and the last four characters for a key longer
// than eight characters, eight asterisks otherwise.
std::string mask_key(std::string_view key);
// The provider as answered: the stored record with both keys masked.
Json provider_answer(const models::Provider& provider);

Response list_models(const ApiState& st, Request& req);
Response discover_models(const ApiState& st, Request& req);
Response auto_discover_models(const ApiState& st, Request& req);

Response list_providers(const ApiState& st, Request& req);
Response create_provider(const ApiState& st, Request& req);
Response get_provider(const ApiState& st, Request& req);
Response update_provider(const ApiState& st, Request& req);
Response delete_provider(const ApiState& st, Request& req);
Response add_model(const ApiState& st, Request& req);
Response remove_model(const ApiState& st, Request& req);
Response set_model_enabled(const ApiState& st, Request& req);
Response bulk_add_models(const ApiState& st, Request& req);

}  // namespace providers
}  // namespace api
