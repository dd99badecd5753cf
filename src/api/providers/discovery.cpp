// Model discovery: a provider's own model list in its dialect, the read-only and automatic
// discovery endpoints, the suggested catalogue and the once-per-process backfill gate.
#include <algorithm>
#include <mutex>
#include <set>

#include "api/providers/providers.hpp"
#include "core/unicode.hpp"
#include "llm/errors.hpp"
#include "llm/provider.hpp"
#include "net/http.hpp"

namespace api {

// Answers true the first time a provider and model pair is seen in this process and false
// afterwards. The pair is marked before the caller probes, so a probe that fails is not tried
// again through this gate until a restart.
bool probe_backfill_should_attempt(std::string_view provider_id, std::string_view model_id) {
  static std::mutex mu;
  static std::set<std::string>* attempted = new std::set<std::string>;  // lives as long as the process
  std::string key;
  key.reserve(provider_id.size() + 1 + model_id.size());
  key.append(provider_id).append(":").append(model_id);
  // The key is built before locking, so the mutex covers only the shared set. Lookup and marking
  // are one insert, hence two threads asking about the same pair cannot both get true.
  std::lock_guard g(mu);
  return attempted->insert(std::move(key)).second;
}

namespace providers {

namespace {

// Gives the member only when the element is an object and the value is a JSON string. A number or
// null counts as absent, so the get below cannot throw on a wrong type.
std::optional<std::string> text_member(const Json& element, const char* key) {
  if (!element.is_object()) return std::nullopt;
  auto it = element.find(key);
  if (it == element.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Turns one element of a provider's list into a model. The capability flags are hints drawn from
// the id alone, not measured, and nothing is stored here.
models::Model listed_model(const Json& element, const std::string& kind) {
  models::Model m;
  m.id = text_member(element, kind == "ollama" ? "name" : "id").value_or("");
  m.name = m.id;
  // Only this dialect is asked for a separate display name; elsewhere, or when it is absent, the
  // id doubles as the name.
  if (kind == "anthropic")
    if (auto shown = text_member(element, "display_name")) m.name = *shown;
  auto hint = models::model_modality_hint(m.id);
  m.supports_image = hint.image;
  m.supports_audio = hint.audio;
  m.supports_video = hint.video;
  m.enabled = true;
  m.is_default = false;
  return m;
}

Json models_json(const std::vector<models::Model>& list) {
  Json out = Json::array();
  for (const auto& m : list) out.push_back(m.to_json());
  return out;
}

// The provider is returned by value, so callers can go on to slow network requests without holding
// the store.
std::optional<models::Provider> find_provider(const ApiState& st, const std::string& pid) {
  return st.app->providers.with([&](stores::providers::ProviderStore& s) { return s.get_provider(pid); });
}

// A failed fetch becomes a 502, which keeps trouble at the provider's end apart from the 404 for
// an unknown provider id.
Response listing_answer(const std::string& pid, const core::Result<std::vector<models::Model>>& found) {
  if (!found.ok()) return Response::error(502, found.error().message);
  Json out = Json::object();
  out["provider_id"] = pid;
  out["models"] = models_json(found.value());
  return Response::json(200, out);
}

}  // namespace

// The name, trimmed and lower-cased, selects the dialect: " Anthropic " becomes "anthropic".
// Renaming a provider can therefore change the URL and headers used for discovery.
std::string provider_kind(const models::Provider& provider) {
  return core::text::to_lower(core::text::trim(provider.name));
}

// Sends one GET and reads the reply in the provider's dialect. Transport errors, statuses outside
// 200 to 299 and unparsable JSON are failures, while valid JSON without the expected array is a
// success with an empty list.
core::Result<std::vector<models::Model>> fetch_provider_models(const models::Provider& provider) {
  const std::string kind = provider_kind(provider);
  const std::string base = llm::provider::provider_base(provider.name, provider.base_url);
  net::Request req;
  req.method = "GET";
  const bool keyed = !provider.api_key.empty();
  if (kind == "ollama") {
    req.url = base + "/api/tags";
  } else if (kind == "anthropic") {
    req.url = base + "/v1/models";
    // Key headers are left out when no key is stored, so a server that needs none gets a plain
    // request rather than an empty credential.
    if (keyed) {
      req.headers.emplace_back("x-api-key", provider.api_key);
      req.headers.emplace_back("anthropic-version", "2023-06-01");
    }
  } else {
    req.url = base + "/models";
    if (keyed) req.headers.emplace_back("Authorization", "Bearer " + provider.api_key);
  }
  auto reply = net::perform(req);
  if (!reply.ok()) return core::fail(reply.error().message());
  const net::Response& r = reply.value();
  if (r.status < 200 || r.status > 299) return core::fail(llm::http_error_message(static_cast<uint16_t>(r.status), r.body));
  auto doc = core::json::parse(r.body);
  if (!doc.ok()) return core::fail("Bad JSON: " + doc.error().message);
  const Json& body = doc.value();
  std::vector<models::Model> out;
  // The array's name must match the dialect chosen for the URL above: "models" for ollama, "data"
  // for the others.
  const char* member = kind == "ollama" ? "models" : "data";
  if (!body.is_object()) return out;
  auto list = body.find(member);
  if (list == body.end() || !list->is_array()) return out;
  for (const auto& element : *list) out.push_back(listed_model(element, kind));
  return out;
}

// Fetches the list, keeps at most five models, adds them to the store and then probes them. The
// returned models still carry the hints from their ids, because the probe results are not copied
// back into them.
core::Result<std::vector<models::Model>> auto_discover_provider_models(const ApiState& st,
                                                                       const models::Provider& provider) {
  auto found = fetch_provider_models(provider);
  if (!found.ok()) return found;
  std::vector<models::Model> kept = std::move(found.value());
  // Higher thinking hints come first and ties keep the provider's order. With hints 0, 1, 0, 1 for
  // a, b, c, d the result is b, d, a, c. Sorting must precede the cut to five, or a later model
  // with a high hint could be lost.
  std::stable_sort(kept.begin(), kept.end(), [](const models::Model& a, const models::Model& b) {
    return model_thinking_hint(a.id) > model_thinking_hint(b.id);
  });
  if (kept.size() > 5) kept.resize(5);
  if (kept.empty()) return kept;
  st.app->providers.with([&](stores::providers::ProviderStore& s) {
    for (const auto& m : kept) (void)s.add_model(provider.id, m.id, m.name);
  });
  // Probing starts only after the store call has returned, so the models are already added and the
  // store is not held meanwhile.
  for (const auto& m : kept) {
    probe_model_reasoning_effort(st, provider.id, m.id, provider);
    probe_model_image_support(st, provider.id, m.id, provider);
  }
  return kept;
}

Json suggested_catalogue() {
  struct Entry {
    const char* id;
    const char* name;
    std::vector<std::pair<const char*, const char*>> models;
  };
  // The table is built once on first use; the JSON is assembled afresh for each call, so a caller
  // may change its copy freely.
  static const std::vector<Entry> entries = {
      {"openai", "OpenAI",
       {{"gpt-4o", "GPT-4o"}, {"gpt-4o-mini", "GPT-4o Mini"}, {"o1", "o1"}, {"o3-mini", "o3-mini"}}},
      {"anthropic", "Anthropic",
       {{"claude-sonnet-4-20250514", "Claude Sonnet 4"},
        {"claude-3-5-sonnet-20241022", "Claude 3.5 Sonnet"},
        {"claude-3-5-haiku-20241022", "Claude 3.5 Haiku"}}},
      {"ollama", "Ollama (Local)",
       {{"llama3.1", "Llama 3.1"}, {"qwen2.5-coder", "Qwen 2.5 Coder"}, {"deepseek-coder-v2", "DeepSeek Coder V2"}}},
  };
  Json providers = Json::array();
  for (const auto& e : entries) {
    Json p = Json::object();
    p["id"] = e.id;
    p["name"] = e.name;
    Json list = Json::array();
    for (const auto& [id, name] : e.models) {
      Json m = Json::object();
      m["id"] = id;
      m["name"] = name;
      list.push_back(std::move(m));
    }
    p["models"] = std::move(list);
    providers.push_back(std::move(p));
  }
  Json out = Json::object();
  out["providers"] = std::move(providers);
  return out;
}

Response list_models(const ApiState&, Request&) { return Response::json(200, suggested_catalogue()); }

// Shows what the provider offers without adding anything to the store or probing; the automatic
// variant below does both.
Response discover_models(const ApiState& st, Request& req) {
  const std::string pid = req.param("pid");
  auto provider = find_provider(st, pid);
  if (!provider) return Response::error(404, "Provider not found");
  return listing_answer(pid, fetch_provider_models(*provider));
}

Response auto_discover_models(const ApiState& st, Request& req) {
  const std::string pid = req.param("pid");
  auto provider = find_provider(st, pid);
  if (!provider) return Response::error(404, "Provider not found");
  return listing_answer(pid, auto_discover_provider_models(st, *provider));
}

}  // namespace providers
}  // namespace api
