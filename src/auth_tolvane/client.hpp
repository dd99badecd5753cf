// The requests this program sends to the maker's online service: the sign-in code exchange,
// the profile read and language change, and the model list. Each builder returns the request
// for net::perform; the bearer token travels only in the Authorization header, whose value
// the HTTP client never logs.
#pragma once

#include <string>
#include <vector>

#include "core/result.hpp"
#include "models/provider.hpp"
#include "net/http.hpp"

namespace auth_tolvane {

// POST <api base>/api/auth/device/exchange with {"code", "state"}.
net::Request exchange_request(const std::string& code, const std::string& state);
// GET <api base>/api/auth/me.
net::Request profile_request(const std::string& token);
// PATCH <api base>/api/auth/me with {"language"}.
net::Request language_request(const std::string& token, const std::string& language);

// The maker's model list for the maker provider: GET <base_url>/models (white space and
// trailing "/" of the base removed), bearer key when the provider has one. Errors: the
// client's description of a transport failure, the model client's HTTP error text, or
// "Bad JSON: ..."; a reply without a "data" array is an empty list.
core::Result<std::vector<models::Model>> fetch_tolvane_models(const models::Provider& provider,
                                                              net::Cancel cancel = {});
// One element of the list's "data" as a model (the parser behind fetch_tolvane_models).
models::Model model_from_listing(const core::json::Json& item);

}  // namespace auth_tolvane
