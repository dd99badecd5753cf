// The trusted-input drain: while an adapter script runs, takes the clicks and keys it queued
// in the page (window.__tvRuns[run id]), performs them with the browser's own input commands
// (events the page sees as trusted) and writes each result back for the waiting script.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "secretary/cdp_backend.hpp"

namespace secretary::adapter {

using core::json::Json;

// Polls every 120 ms until the run's entry says done, 120 s have passed, 41 polls in a row
// failed or `stop` is requested. Debug lines on standard error when TV_DRAIN_DEBUG is "1".
void drain_trusted_input(const std::shared_ptr<cdp::CdpBackend>& backend, const std::string& run_id,
                         std::stop_token stop, core::Clock& clock);

// The page scripts of the drain.
std::string take_script(const std::string& run_id);
std::string result_script(const std::string& run_id, const std::string& op_id, const Json& result);
std::string confirm_script(const std::string& run_id, const std::string& op_id);
std::string put_back_script(const std::string& run_id, const Json& op);

// A click coordinate of an op: the member as a number truncated toward zero and saturated to
// 32 bits; 0 when missing, not a number or NaN.
int32_t op_coordinate(const Json& op, const char* key);
// The op's "vk" when an integer that fits 64 bits (then wrapped to 32 bits), else 0.
int32_t op_vk(const Json& op);

// Performs one op (click or key) on the page; the result record {"ok": ...}.
Json perform_op(cdp::CdpBackend& backend, const std::shared_ptr<dererir_ude::cdp::client::CdpClient>& client,
                const std::string& session_id, const Json& op);

}  // namespace secretary::adapter
