/*
 * Builds the account requests and fetches the model list. The three account builders only fill in
 * a request against the maker's API base and leave sending to the caller, whereas
 * fetch_tolvane_models sends its own request, to the provider's base URL. Its reply goes through
 * model_from_listing one element at a time, where a member of the wrong type is treated as
 * missing, so one odd entry does not spoil the list.
 */
#include "auth_tolvane/client.hpp"

#include "auth_tolvane/maker.hpp"
#include "core/unicode.hpp"
#include "llm/errors.hpp"

namespace auth_tolvane {

using core::json::Json;

namespace {

void bearer(net::Request& req, const std::string& token) {
  req.headers.emplace_back("Authorization", "Bearer " + token);
}

// Skips elements that are not strings and keeps the order of the rest: ["low", 3, "high"] gives
// "low", "high".
std::vector<std::string> strings_of(const Json& list) {
  std::vector<std::string> out;
  for (const auto& e : list)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// Three outcomes: true, false, or nullopt when the listing does not say, so a missing capability
// is not taken for a denied one.
std::optional<bool> flag(const Json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace

// Carries no bearer header, since the exchange takes place before there is a token; the code and
// state in the body identify the sign-in.
net::Request exchange_request(const std::string& code, const std::string& state) {
  net::Request req;
  req.method = "POST";
  req.url = maker_api_base() + "/api/auth/device/exchange";
  req.headers.emplace_back("Content-Type", "application/json");
  Json body = Json::object();
  body["code"] = code;
  body["state"] = state;
  req.body = core::json::dump_compact(body);
  return req;
}

net::Request profile_request(const std::string& token) {
  net::Request req;
  req.method = "GET";
  req.url = maker_api_base() + "/api/auth/me";
  bearer(req, token);
  return req;
}

// Same URL as profile_request; the method and the body make it a change instead of a read.
net::Request language_request(const std::string& token, const std::string& language) {
  net::Request req;
  req.method = "PATCH";
  req.url = maker_api_base() + "/api/auth/me";
  bearer(req, token);
  req.headers.emplace_back("Content-Type", "application/json");
  Json body = Json::object();
  body["language"] = language;
  req.body = core::json::dump_compact(body);
  return req;
}

models::Model model_from_listing(const Json& item) {
  models::Model m;
  if (!item.is_object()) return m;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = item.find(key);
    if (it == item.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  m.id = text("id").value_or("");
  // Needs m.id to be set already, as the id stands in for a missing display name.
  m.name = text("display_name").value_or(m.id);
  m.tier = text("tier");
  m.supports_image = flag(item, "supports_image");
  m.supports_audio = flag(item, "supports_audio");
  m.supports_video = flag(item, "supports_video");
  if (auto it = item.find("reasoning_efforts"); it != item.end() && it->is_array()) {
    auto efforts = strings_of(*it);
    // An empty list leaves supported_efforts untouched, while an empty "tools" array below is
    // still assigned.
    if (!efforts.empty()) m.supported_efforts = std::move(efforts);
  }
  if (auto it = item.find("tools"); it != item.end() && it->is_array()) m.tools = strings_of(*it);
  return m;
}

core::Result<std::vector<models::Model>> fetch_tolvane_models(const models::Provider& provider, net::Cancel cancel) {
  std::string_view base = core::text::trim(provider.base_url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  net::Request req;
  req.method = "GET";
  req.url = std::string(base) + "/models";
  // Without a key the header is left out altogether, not sent with an empty token.
  if (!provider.api_key.empty()) bearer(req, provider.api_key);
  auto reply = net::perform(req, std::move(cancel));
  if (!reply.ok()) return core::fail(reply.error().message());
  const net::Response& r = reply.value();
  // Anything outside 2xx is an error, a 3xx reply included; the body is passed along for the error
  // text.
  if (r.status < 200 || r.status > 299)
    return core::fail(llm::http_error_message(static_cast<uint16_t>(r.status), r.body));
  auto doc = core::json::parse(r.body);
  if (!doc.ok()) return core::fail("Bad JSON: " + doc.error().message);
  std::vector<models::Model> out;
  const Json* data = doc->is_object() ? core::json::get(*doc, "data") : nullptr;
  if (!data || !data->is_array()) return out;
  for (const auto& item : *data) out.push_back(model_from_listing(item));
  return out;
}

}  // namespace auth_tolvane
