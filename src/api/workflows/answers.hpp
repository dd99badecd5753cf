// The answer bodies the workflow endpoints share: {"ok": false, "error": …} for failures
// and an object that begins with "ok": true for successes.
#pragma once

#include <string>

#include "api/companies/companies.hpp"
#include "api/http/http.hpp"

namespace api::workflows {

inline Response failure(int status, const std::string& message) { return api::refusal(status, message); }

inline Json ok_body() {
  Json out = Json::object();
  out["ok"] = true;
  return out;
}

}  // namespace api::workflows
