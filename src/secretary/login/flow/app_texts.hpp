// Texts every login flow answers with when the app cannot be found.
#pragma once

#include <string>
#include <string_view>

namespace secretary::login {

// "unknown web app '{id}' in this company — add it first (POST /api/secretary/apps)"
inline std::string unknown_app_text(std::string_view app_id) {
  return "unknown web app '" + std::string(app_id) + "' in this company \u2014 add it first (POST /api/secretary/apps)";
}

}  // namespace secretary::login
