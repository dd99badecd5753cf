// Pairing the owner's own account on a social app: a six-digit one-time code stored on the
// app's record for an hour (start, cancel), and the Zaderurud staff member added to a
// company's existing rooms when the company asks for it.
#pragma once

#include <memory>
#include <string_view>

#include "app_state/app_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace secretary::pairing {

inline constexpr uint64_t kCodeTtlSecs = 3600;

// {"ok": true, "code", "expires_at", "ttl_secs": 3600, "listener"} or the refusal text.
core::Result<core::json::Json> start_manager_pairing(const std::shared_ptr<app_state::AppState>& app,
                                                     std::string_view company_id, std::string_view app_id);
// Clears the pending code (empty, expiry 0); "web app '{}' not found" without the app.
core::Status cancel_manager_pairing(app_state::AppState& app, std::string_view company_id, std::string_view app_id);
// With the company's auto_join_groups on, "secretary" appended to every room of the company
// that lacks it (room store lock held throughout; a failed save is skipped).
void backfill_groups_for(app_state::AppState& app, std::string_view company_id);

}  // namespace secretary::pairing
