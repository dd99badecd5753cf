// The two addresses of the maker's online service, read in this one place: the API base URL
// (scheme and host; the model service is that base followed by "/v1") and the web address
// of the sign-in page. Each has a built-in default and is overridden by an environment
// variable: TOLVANE_MAKER_API_URL and TOLVANE_MAKER_WEB_URL (tests point both at a fake).
#pragma once

#include <string>

namespace auth_tolvane {

inline constexpr const char* kDefaultMakerApiUrl = "https://api.tolvane.com";
inline constexpr const char* kDefaultMakerWebUrl = "https://tolvane.com";

// The API base URL: the variable's value (trimmed, without trailing "/", ASCII lower-cased)
// when set and not blank, else the default.
std::string maker_api_base();
// The web address, read the same way from TOLVANE_MAKER_WEB_URL.
std::string maker_web_address();
// The maker's model service: the API base URL followed by "/v1".
std::string maker_model_base();

}  // namespace auth_tolvane
