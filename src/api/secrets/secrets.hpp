// The secrets endpoints: list the stored names, store a value under a name, revoke a name
// (its value becomes ""). No answer ever carries a stored value.
#pragma once

#include "api/http/http.hpp"
#include "api/state.hpp"

namespace api::secrets {

// GET /api/secrets: {"keys": [names]}.
Response list_secrets(const ApiState& st, Request& req);
// PUT /api/secrets/{key}: the body's text `value` (else "") under the name.
Response set_secret(const ApiState& st, Request& req);
// DELETE /api/secrets/{key}: the name keeps an empty value.
Response delete_secret(const ApiState& st, Request& req);

}  // namespace api::secrets
