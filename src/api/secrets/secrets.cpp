/*
 * Serves the names of the secret store and changes its values, reaching the store through `with`
 * on the shared application state; answers are built from names and flags, never from a value.
 */
#include "api/secrets/secrets.hpp"

#include "api/http/json_body.hpp"

namespace api::secrets {

namespace {

Json key_answer(const std::string& key) {
  Json out = Json::object();
  out["ok"] = true;
  out["key"] = key;
  return out;
}

}  // namespace

Response list_secrets(const ApiState& st, Request&) {
  Json keys = Json::array();
  for (auto& name : st.app->secrets.with([](::secrets::FileSecrets& s) { return s.names(); })) keys.push_back(name);
  Json out = Json::object();
  out["keys"] = std::move(keys);
  return Response::json(200, out);
}

Response set_secret(const ApiState& st, Request& req) {
  Json body;
  if (auto refused = read_json_body(req, body)) return *refused;
  std::string value;
  // A body that is no object, or whose `value` is not text, still writes: {"value": 5} stores "",
  // the same state that delete_secret leaves behind.
  if (body.is_object()) {
    auto it = body.find("value");
    if (it != body.end() && it->is_string()) value = it->get<std::string>();
  }
  const std::string key = req.param("key");
  st.app->secrets.with([&](::secrets::FileSecrets& s) { s.set(key, value); });
  return Response::json(200, key_answer(key));
}

Response delete_secret(const ApiState& st, Request& req) {
  const std::string key = req.param("key");
  // Revoking overwrites the value with an empty one through the same `set` call; the name is not
  // erased here.
  st.app->secrets.with([&](::secrets::FileSecrets& s) { s.set(key, ""); });
  Json out = key_answer(key);
  out["revoked"] = true;
  return Response::json(200, out);
}

}  // namespace api::secrets
