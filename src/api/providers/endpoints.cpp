// The provider and model endpoints: list (with the effort backfill), read, create, change
// and delete providers; add, bulk-add, remove, enable and disable models. Keys are always
// answered masked.
#include "api/http/json_body.hpp"
#include "api/providers/providers.hpp"
#include "core/record.hpp"
#include "core/unicode.hpp"

namespace api {

using namespace core::record;

namespace {

constexpr auto kCreateProvider = table<CreateProviderRequest>("CreateProviderRequest",
    field<&CreateProviderRequest::name>("name", Required),
    field<&CreateProviderRequest::base_url>("base_url"),
    field<&CreateProviderRequest::api_key>("api_key"));

// These members are optionals: one left out of the body stays empty, and update_provider then
// leaves that field alone.
constexpr auto kUpdateProvider = table<UpdateProviderRequest>("UpdateProviderRequest",
    field<&UpdateProviderRequest::name>("name", OmitDefault),
    field<&UpdateProviderRequest::base_url>("base_url", OmitDefault),
    field<&UpdateProviderRequest::api_key>("api_key", OmitDefault));

constexpr auto kAddModel = table<AddModelRequest>("AddModelRequest",
    field<&AddModelRequest::model_id>("model_id", Required),
    field<&AddModelRequest::name>("name"));

constexpr auto kSetModelEnabled = table<SetModelEnabledRequest>("SetModelEnabledRequest",
    field<&SetModelEnabledRequest::enabled>("enabled", Required));

constexpr auto kBulkAddModels = table<BulkAddModelsRequest>("BulkAddModelsRequest",
    field<&BulkAddModelsRequest::model_ids>("model_ids"));

}  // namespace

// Reading and writing go through the same table, so a member added there is covered in both
// directions. read_body reaches these from_json functions through its type parameter.
core::Result<CreateProviderRequest> CreateProviderRequest::from_json(const Json& v) { return kCreateProvider.read(v); }
Json CreateProviderRequest::to_json() const { return kCreateProvider.write(*this); }
core::Result<UpdateProviderRequest> UpdateProviderRequest::from_json(const Json& v) { return kUpdateProvider.read(v); }
Json UpdateProviderRequest::to_json() const { return kUpdateProvider.write(*this); }
core::Result<AddModelRequest> AddModelRequest::from_json(const Json& v) { return kAddModel.read(v); }
Json AddModelRequest::to_json() const { return kAddModel.write(*this); }
core::Result<SetModelEnabledRequest> SetModelEnabledRequest::from_json(const Json& v) { return kSetModelEnabled.read(v); }
Json SetModelEnabledRequest::to_json() const { return kSetModelEnabled.write(*this); }
core::Result<BulkAddModelsRequest> BulkAddModelsRequest::from_json(const Json& v) { return kBulkAddModels.read(v); }
Json BulkAddModelsRequest::to_json() const { return kBulkAddModels.write(*this); }

namespace providers {

namespace {

using Store = stores::providers::ProviderStore;

// Reads the request body as T; the refusal to answer when it does not fit.
template <class T>
std::optional<Response> read_body(const Request& req, T& out) {
  // There are two stages of refusal: a body that cannot be read as JSON, then JSON that does not
  // fit T. The output is assigned only after both pass, so a refused request leaves it untouched.
  Json body;
  if (auto refused = read_json_body(req, body)) return refused;
  auto read = T::from_json(body);
  if (!read.ok()) return unfit_body(read.error().message);
  out = std::move(read.value());
  return std::nullopt;
}

Response not_found() { return Response::error(404, "Provider not found"); }

Response plain_success() {
  Json ok = Json::object();
  ok["ok"] = true;
  return Response::json(200, ok);
}

// Shared ending for handlers whose store call yields an optional provider: empty becomes the 404,
// anything else the masked answer.
Response provider_or_not_found(const std::optional<models::Provider>& p) {
  if (!p) return not_found();
  return Response::json(200, provider_answer(*p));
}

}  // namespace

// Shows that a key is set without revealing it. An empty key stays empty, one of up to eight
// characters becomes stars only, and a longer one keeps its last four: "abcdefgh1234" gives
// "********1234". The number of stars is fixed, so it does not tell the length. update_provider
// compares against this exact form.
std::string mask_key(std::string_view key) {
  if (key.empty()) return "";
  const size_t chars = core::text::char_count(key);
  if (chars <= 8) return "********";
  // The last four code points, found by walking back over UTF-8 continuation bytes.
  size_t start = key.size();
  for (int taken = 0; taken < 4 && start > 0;) {
    --start;
    // Only a byte that begins a code point is counted, so the cut never lands inside a multi-byte
    // character. A trailing two-byte letter moves start back by two but counts once.
    if ((static_cast<unsigned char>(key[start]) & 0xC0) != 0x80) ++taken;
  }
  return "********" + std::string(key.substr(start));
}

// to_json includes the real keys, so both are overwritten here before the object leaves. Handlers
// should answer with this rather than with to_json directly.
Json provider_answer(const models::Provider& provider) {
  Json out = provider.to_json();
  out["api_key"] = mask_key(provider.api_key);
  out["tools_key"] = mask_key(provider.tools_key);
  return out;
}

// Works on copies so that the probes run without holding the store. The answer is built from those
// same copies, so efforts found during this request appear only in a later one.
Response list_providers(const ApiState& st, Request&) {
  std::vector<models::Provider> copies = st.app->providers.with([](Store& s) { return s.list(); });
  for (const auto& p : copies) {
    for (const auto& m : p.models) {
      // The order of the tests matters: a model whose efforts are known skips the gate and does
      // not use up its single attempt for this process.
      if (m.supported_efforts || !probe_backfill_should_attempt(p.id, m.id)) continue;
      // A model marked as not thinking needs no request to the provider; an empty value is stored
      // for it straight away.
      if (m.supports_thinking == false) {
        st.app->providers.with([&](Store& s) { (void)s.set_model_supported_efforts(p.id, m.id, {}); });
      } else {
        probe_model_reasoning_effort(st, p.id, m.id, p);
      }
    }
  }
  Json out = Json::array();
  for (const auto& p : copies) out.push_back(provider_answer(p));
  return Response::json(200, out);
}

Response create_provider(const ApiState& st, Request& req) {
  CreateProviderRequest body;
  if (auto refused = read_body(req, body)) return *refused;
  models::Provider p =
      st.app->providers.with([&](Store& s) { return s.create_provider(body.name, body.base_url, body.api_key); });
  return Response::json(200, provider_answer(p));
}

Response get_provider(const ApiState& st, Request& req) {
  const std::string pid = req.param("pid");
  return provider_or_not_found(st.app->providers.with([&](Store& s) { return s.get_provider(pid); }));
}

Response update_provider(const ApiState& st, Request& req) {
  UpdateProviderRequest body;
  if (auto refused = read_body(req, body)) return *refused;
  const std::string pid = req.param("pid");
  // The key comparison and the update happen inside one store call, so the stored key cannot
  // change between them.
  auto updated = st.app->providers.with([&](Store& s) {
    stores::providers::FieldUpdates changes;
    if (body.name) changes.emplace_back("name", *body.name);
    if (body.base_url) changes.emplace_back("base_url", *body.base_url);
    if (body.api_key) {
      // The masked form sent back (an answer returned unchanged) keeps the stored key.
      auto current = s.get_provider(pid);
      // With a stored key ending in 1234, receiving "********1234" adds no key change, while any
      // other text, including an empty one, is passed on as the new key. An unknown provider also
      // passes through, and the result of update_provider decides the answer.
      if (!current || *body.api_key != mask_key(current->api_key)) changes.emplace_back("api_key", *body.api_key);
    }
    return s.update_provider(pid, changes);
  });
  return provider_or_not_found(updated);
}

// The store's outcome is not examined, so deleting an id that does not exist is answered with
// success as well.
Response delete_provider(const ApiState& st, Request& req) {
  const std::string pid = req.param("pid");
  st.app->providers.with([&](Store& s) { s.delete_provider(pid); });
  // Runs after the deletion and outside the store call, so it works from the providers that
  // remain.
  repoint_staff_models(*st.app);
  return plain_success();
}

Response add_model(const ApiState& st, Request& req) {
  AddModelRequest body;
  if (auto refused = read_body(req, body)) return *refused;
  const std::string pid = req.param("pid");
  auto p = st.app->providers.with([&](Store& s) { return s.add_model(pid, body.model_id, body.name); });
  if (!p) return not_found();
  // The probes come after the 404 check, since they need the provider returned by the store. That
  // copy predates them, so the answer below does not include their findings.
  probe_model_reasoning_effort(st, pid, body.model_id, *p);
  probe_model_image_support(st, pid, body.model_id, *p);
  return Response::json(200, provider_answer(*p));
}

Response remove_model(const ApiState& st, Request& req) {
  const std::string pid = req.param("pid");
  const std::string model_id = req.param("model_id");
  auto p = st.app->providers.with([&](Store& s) { return s.remove_model(pid, model_id); });
  // Called whether or not the provider was found; the 404 is decided only afterwards.
  repoint_staff_models(*st.app);
  return provider_or_not_found(p);
}

Response set_model_enabled(const ApiState& st, Request& req) {
  SetModelEnabledRequest body;
  if (auto refused = read_body(req, body)) return *refused;
  const std::string pid = req.param("pid");
  const std::string model_id = req.param("model_id");
  auto p = st.app->providers.with([&](Store& s) { return s.set_model_enabled(pid, model_id, body.enabled); });
  // Only disabling takes a model out of use, so enabling one skips this step.
  if (!body.enabled) repoint_staff_models(*st.app);
  return provider_or_not_found(p);
}

Response bulk_add_models(const ApiState& st, Request& req) {
  BulkAddModelsRequest body;
  if (auto refused = read_body(req, body)) return *refused;
  const std::string pid = req.param("pid");
  // One hold of the lock for the lookup and every addition.
  std::optional<models::Provider> before;
  uint64_t added = 0;
  // The provider is copied out before the additions, and an unknown id returns early with nothing
  // added, which becomes the 404 below.
  st.app->providers.with([&](Store& s) {
    before = s.get_provider(pid);
    if (!before) return;
    for (const auto& id : body.model_ids)
      if (s.add_model(pid, id, "")) ++added;
  });
  if (!before) return not_found();
  // Probing waits until the store is released and covers the whole requested list, so an id given
  // twice is probed twice. An empty list skips both loops and is answered with ok and added 0.
  for (const auto& id : body.model_ids) {
    probe_model_reasoning_effort(st, pid, id, *before);
    probe_model_image_support(st, pid, id, *before);
  }
  Json out = Json::object();
  out["ok"] = true;
  out["added"] = added;
  return Response::json(200, out);
}

}  // namespace providers
}  // namespace api
