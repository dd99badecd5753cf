// What the workflow endpoints share: the answer bodies ({"ok": false, "error": …} for
// failures, an object that begins with "ok": true for successes) and joining texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/companies/companies.hpp"
#include "api/http/http.hpp"

namespace api::workflows {

inline Response failure(int status, const std::string& message) { return api::refusal(status, message); }

inline Json ok_body() {
  Json out = Json::object();
  out["ok"] = true;
  return out;
}

inline std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace api::workflows
