// The manager's own chat on a learnt application: found by number (network skill, the app's
// search, or saving the manager as a contact) and stored as the record's manager peer, the
// manager contract added (input manager.chat, actions message_manager and search_contact),
// pairing by one-time code as the fallback; then the self-check, a test message to the
// manager, whose row in the inbox gives the manager's stable peer id.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state/app_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "secretary/drive/model.hpp"
#include "secretary/pipeline/session.hpp"
#include "secretary/webapp.hpp"

namespace secretary::pipeline {

inline constexpr std::string_view kManagerContactName = "\u0645\u062f\u06cc\u0631";  // "manager" in Persian

// The company's user_mobile, or "(not set yet)".
std::string boss_number(app_state::AppState& state, const webapp::WebApp& app);
// The first number's normalised form is not empty and equals the second's.
bool same_number(std::string_view a, std::string_view b);
// At most five distinct forms under which the number is searched.
std::vector<std::string> number_search_forms(std::string_view number);
// The manager's peer in a lookup report (a JSON array of rows, else report lines), or nothing.
std::optional<std::string> pick_manager_hit(std::string_view report, std::string_view number);
// Adds the input manager.chat and the actions message_manager and search_contact when missing.
void ensure_manager_contract(webapp::WebApp& app);
// The test message of the self-check in "fa", "zh" or English.
std::string selfcheck_text(const webapp::WebApp& app, std::string_view lang);

// Starts the owner pairing of an app: its answer (with `code`, `expires_at`, `listener`) or
// the reason it cannot start.
using PairingStarter =
    std::function<core::Result<core::json::Json>(app_state::AppState&, const std::string& company, const std::string& app_id)>;
// The starter wiring uses; the owner pairing of this build is not connected yet, so the
// default answers kPairingUnavailable. Tests and the pairing service set their own.
void set_pairing_starter(PairingStarter starter);
inline constexpr std::string_view kPairingUnavailable = "owner pairing is not available in this build";

// The positions of wiring's two to-do items in the run's list.
struct WiringTodos {
  session::Todos* todos = nullptr;
  size_t search_item = 0;
  size_t contract_item = 0;
};

// Wires the manager into the record in memory; the caller stores the record.
void wire_manager(app_state::AppState& state, webapp::WebApp& app, const std::optional<session::ChatSession>& chat,
                  WiringTodos todos, const std::string& number, const std::string& lang,
                  const drive::Waits& waits = {});
// The self-check: the error text of a failed test message, or nothing.
std::optional<std::string> verify_with_manager(app_state::AppState& state,
                                               const std::optional<session::ChatSession>& chat,
                                               const webapp::WebApp& app, const std::string& lang,
                                               const drive::Waits& waits = {});

// The inner steps.
std::string search_app(app_state::AppState& state, const webapp::WebApp& app, const std::string& query,
                       const drive::Waits& waits = {});
std::optional<std::string> try_add_manager_contact(app_state::AppState& state, webapp::WebApp& app,
                                                   const std::optional<session::ChatSession>& chat,
                                                   const std::string& number, const std::string& lang,
                                                   const drive::Waits& waits = {});
void capture_manager_peer(app_state::AppState& state, const webapp::WebApp& app, const std::string& message,
                          const drive::Waits& waits = {});

}  // namespace secretary::pipeline
