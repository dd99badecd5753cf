// The workflow endpoints: drafts and published versions of a workspace under the company
// rule of the API, publishing, the dry run and manual triggers, the run records, and the
// workflow assistant that designs a graph from the user's chat with a model, has a second
// call explain it and a third check it against the request. The agent's `start_workflow`
// tool reaches the engine through `workflow_runner`.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/companies/companies.hpp"
#include "api/http/http.hpp"
#include "api/state.hpp"
#include "core/result.hpp"
#include "llm/types.hpp"
#include "secretary/drive/model.hpp"
#include "tools/tools.hpp"

namespace api::workflows {

// The company a request acts for: the API's one rule (first x-company-id value, printable
// ASCII and tabs only, trimmed, a stored company, else "default").
using api::request_company;

// Nothing when the request may edit workspace `wid` (no such workspace, or its company is the
// request's), else the finished 409 answer "workspace belongs to another company".
std::optional<Response> company_guard(const ApiState& st, const Request& req, const std::string& wid);

// Drafts and published versions.
Response list_workflows(const ApiState& st, Request& req);
Response create_workflow(const ApiState& st, Request& req);
Response get_workflow(const ApiState& st, Request& req);
Response update_workflow(const ApiState& st, Request& req);
Response delete_workflow(const ApiState& st, Request& req);
Response set_workflow_enabled(const ApiState& st, Request& req);

// Publishing, the dry run and manual triggers.
Response publish_workflow(const ApiState& st, Request& req);
Response dry_run_workflow(const ApiState& st, Request& req);
Response trigger_workflow(const ApiState& st, Request& req);
// Runs the published workflow for agents: (workspace, workflow, trigger, input) → run id or
// the engine's refusal. No company check; it keeps a copy of `st`.
tools::WorkflowRunner workflow_runner(const ApiState& st);

// Run records.
Response list_runs(const ApiState& st, Request& req);
Response get_run(const ApiState& st, Request& req);
Response get_run_report(const ApiState& st, Request& req);

// ---- the workflow assistant ----

struct AssistantMessage {
  std::string role;
  std::string content;
  static core::Result<AssistantMessage> from_json(const Json& v);
};

struct AssistantRequest {
  std::vector<AssistantMessage> messages;
  std::optional<Json> workflow;  // none when absent or null
  // A body that is not an object counts as one without members; `messages` null, a message
  // without `role` or `content`, or a member given twice is refused (the 422 reason).
  static core::Result<AssistantRequest> from_json(const Json& v);
};

// What the designer's reply yields.
struct AssistantOutput {
  std::string reply;
  std::vector<std::string> errors;
  std::optional<Json> workflow;  // exactly as the designer returned it
  bool parsed = false;
};

struct GraphVerdict {
  bool matched = false;
  std::string reason;
};

inline constexpr uint32_t kDesignerTokens = 16000;
inline constexpr uint32_t kVerifierTokens = 300;
inline constexpr uint32_t kExplainerTokens = 600;
inline constexpr int kDesignAttempts = 3;
inline constexpr size_t kHistoryWindow = 12;
inline constexpr int kModelCallTries = 4;

Response workflows_assistant(const ApiState& st, Request& req);
Response describe_workflow(const ApiState& st, Request& req);

// One designer or verifier call through the Zaderurud's gated model call: up to four tries
// while the failure looks transient ("429", "Concurrency limit", "503", "502"), waiting 3, 6
// and 9 s on `st.assistant_clock`; the reply, or "LLM call failed: …".
core::Result<std::string> call_assistant_llm(const ApiState& st, const std::vector<llm::ChatRequestMessage>& messages,
                                             uint32_t max_tokens);
AssistantOutput parse_assistant_output(const ApiState& st, const std::string& text);
// The first JSON value inside a ```json (or bare ```) fenced block that reads.
std::optional<Json> extract_fenced_json(std::string_view text);
// The explainer's plain-words summary of a graph; empty on any failure. Runs as a task of its
// own that the caller awaits.
std::string describe_graph_info(const std::string& graph_json, const std::string& lang_hint, app_state::AppState& app,
                                const secretary::drive::Waits& waits = {});
GraphVerdict verify_graph_info(const ApiState& st, const std::string& user_request, const std::string& description,
                               const std::string& graph_json);
// An object gets `description` set (in place, or appended); anything else comes back as it was.
std::optional<Json> inject_description(std::optional<Json> workflow, const std::string& description);
// The one-line reply for a designer answer that held a workflow and no words.
std::string fallback_assistant_reply(const std::string& user_request, const Json& workflow);

// The designer's system prompt and the office context it lists (prompt.cpp).
std::string assistant_system_prompt(const std::string& workspace_id, const std::string& office_context, bool editing,
                                    const std::string& current_workflow_json, const std::string& feedback);
std::string assistant_office_context(const ApiState& st, const std::string& workspace_id);

// The names of every staff member of every company and the ids of every channel, each store
// locked alone while it is listed (what a graph may name).
std::vector<std::string> all_staff_names(app_state::AppState& app);
std::vector<std::string> all_channel_ids(app_state::AppState& app);

}  // namespace api::workflows
