// The learning run of one web application: the existing-skill look-up (installed locally,
// published in the add-on store, installed with an adapter), the analysis with its fall-back
// to an adapter skill's contract, the training, the manager wiring, and the two tails (the
// store-skill tail and the learning tail with the skill generation and the self-check);
// re-analysis; and how the connect flow starts a run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "addonstore/webapp.hpp"
#include "api/state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "secretary/pipeline/chat.hpp"
#include "secretary/pipeline/stage.hpp"
#include "secretary/webapp.hpp"

namespace secretary::pipeline::run {

using Chat = std::optional<session::ChatSession>;

// Starts run_pipeline on a background task and returns at once. Runs of one application
// take their turns in the order of these calls.
void spawn_pipeline_with(const api::ApiState& st, const std::string& company_id, const std::string& app_id,
                         const Chat& chat, const std::string& lang, bool store_first);
// The run body (blocking).
void run_pipeline(const api::ApiState& st, const std::string& company_id, const std::string& app_id,
                  const Chat& chat, const std::string& lang, bool store_first);
// Runs started by spawn_pipeline_with (or an improvement) that have not ended.
size_t runs_in_flight();

// Forgets what was learnt, opens a new pipeline chat session and spawns a run:
// {"status": "analyzing", "session_id", "workspace_id"} or the refusal.
core::Result<core::json::Json> reanalyze(const api::ApiState& st, std::string_view company_id, std::string_view app_id,
                                         const std::optional<std::string>& lang, bool fresh);

// The tail of a run whose app already has a skill.
void run_store_tail(const api::ApiState& st, const std::string& app_id, webapp::WebApp app, const Chat& chat,
                    const std::string& lang, const addonstore::WebappSkillMatch& match, const session::AbortFlag& abort);
std::string store_summary(const webapp::WebApp& app, std::string_view lang, const addonstore::WebappSkillMatch& match);
// The tail of a learnt run: skill generation, summary, self-check.
void run_pipeline_tail(const api::ApiState& st, const std::string& app_id, webapp::WebApp app, const Chat& chat,
                       const std::string& lang, session::Todos todos, const session::AbortFlag& abort);

// The pieces the learning run and both tails share.
// The first to-do item: "Analyze {title} — discover pages & actions".
std::string analyze_todo(const webapp::WebApp& app);
// For a social app when the manager's number is known: the wiring's two items appended, the
// index of the first; else nothing (the list unchanged).
std::optional<size_t> add_manager_todos(session::Todos& todos, const webapp::WebApp& app, const std::string& mobile);
// Stage "wiring", the manager wired into `app` (to-do items `item` and `item + 1`), and the
// pairing and peer the wiring stored copied back into `app`; the caller saves the record.
void wire_and_take(app_state::AppState& state, const std::string& company, const std::string& app_id,
                   webapp::WebApp& app, const Chat& chat, session::Todos& todos, size_t item,
                   const std::string& mobile, const std::string& lang);

// The server's state, kept for the flows that only hold the application state (the connect
// flow): runs started from there register their stop flags where the session abort looks.
void attach_api_state(const api::ApiState& st);
std::optional<api::ApiState> api_state_for(app_state::AppState& state);
// The connect flow's start: stage "analyzing", the pipeline chat session, a store-first run.
// The session, or nothing when no run could be started.
Chat start_learning(app_state::AppState& state, const std::string& company_id, const std::string& app_id,
                    const std::string& lang);

// Counts a run from its request to its end.
class InFlight {
 public:
  InFlight();
  ~InFlight();
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
};

}  // namespace secretary::pipeline::run
