/*
 * Carries requests about subagent proposals to the subagent services and turns what comes back
 * into an HTTP response or into text for an agent's tool call. For accept and reject both ways in
 * build a Host with host_for, whose callbacks lead back into the HTTP layer: they start the
 * subagent's turn, raise its abort flag and dismiss its open questions. The callbacks hold their
 * own copy of ApiState, which shares the maps and locks of the original. Failures leave as a 400
 * body on the HTTP side and as text beginning "Error: " on the tool side.
 */
#include "api/subagents/subagents.hpp"

#include "api/chat/chat.hpp"
#include "api/http/json_body.hpp"
#include "api/providers/providers.hpp"
#include "guard/guard.hpp"
#include "questions/pending_questions.hpp"

namespace api::subagents {

namespace {

Json proposals_json(const std::vector<subagent::SubagentProposal>& list) {
  Json arr = Json::array();
  for (const auto& p : list) arr.push_back(p.to_json());
  return arr;
}

// The proposal with `id` in a fresh listing, or null.
Json listed(const subagent::SubagentRegistry& reg, const std::string& id) {
  // A linear search over a listing taken now, so a call made after an accept or reject shows the
  // proposal as it stands afterwards.
  for (const auto& p : reg.list())
    if (p.id == id) return p.to_json();
  return Json(nullptr);
}

// The answer to an accept: the merge commit, the paths whose subagent change lost a conflict
// to the main line (its commit kept under refs/agent/dropped/<id>), and the proposal.
Json accepted(const subagent::SubagentRegistry& reg, const std::string& id, const std::string& commit) {
  Json out = Json::object();
  out["ok"] = true;
  out["commit"] = commit;
  Json proposal = listed(reg, id);
  // Must be read before the move on the next line empties `proposal`; a proposal that is not
  // listed gives [] here and null there.
  out["dropped"] = proposal.is_object() ? proposal["dropped"] : Json::array();
  out["proposal"] = std::move(proposal);
  return out;
}

Response refused(const std::string& message) {
  Json out = Json::object();
  out["ok"] = false;
  out["error"] = message;
  return Response::json(400, out);
}

// Reads an optional text argument without throwing: arguments that are no object, a missing key
// and a non-string all give "", so {"task": 5} reads like no task.
std::string arg(const Json& args, const char* key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void run_subagent_turn(const ApiState& st, const subagent::TurnRequest& t) {
  app_state::AppState& app = *st.app;
  TurnInput in;
  in.session_id = t.session_id;
  in.message_id = t.message_id;
  in.text = t.task;
  // Without a default model the model and provider fields keep the defaults of TurnInput, and the
  // turn is started all the same.
  auto choice = app.providers.with([](stores::providers::ProviderStore& s) { return s.default_model(); });
  if (choice) {
    const auto& [provider, model] = *choice;
    in.model_id = model.id;
    in.provider = provider.name;
    in.provider_id = provider.id;
    if (!provider.api_key.empty()) in.api_key = provider.api_key;
    if (!provider.base_url.empty()) in.api_base = provider.base_url;
    in.image_input = providers::model_supports_image(app, provider.id, model.id);
  }
  in.working_dir = t.working_dir;
  in.mode = "build";
  in.guard = "confirm";
  in.agent = t.agent;
  // Subagents act inside their own worktree only.
  const guard::Guard base = st.guard ? *st.guard : guard::Guard();
  // Narrows a copy, so the guard held by the state stays as it is; a state without a guard starts
  // from a default-constructed one.
  in.guard_override =
      std::make_shared<const guard::Guard>(base.scoped(std::vector<guard::Path>{guard::Path(t.working_dir)}));
  in.surface = app.surface.get();
  in.state = st;
  in.generation = register_turn(st, t.session_id);
  (void)run_agent_task(std::move(in));
}

}  // namespace

subagent::Host host_for(const ApiState& st) {
  subagent::Host h;
  h.app = st.app;
  h.registry = subagent::registry_of(*st.app);
  h.run_turn = [st](const subagent::TurnRequest& t) { run_subagent_turn(st, t); };
  h.interrupt = [st](const std::string& sid) {
    // The lock protects the map, while the flag itself is atomic. The flag is raised and left in
    // the map; an unknown session is ignored.
    std::lock_guard g(st.aborts->mu);
    if (auto it = st.aborts->flags.find(sid); it != st.aborts->flags.end() && it->second) it->second->store(true);
  };
  h.dismiss_questions = [st](const std::string& sid) {
    if (st.questions) st.questions->reject_all_for_session(*st.app, sid);
  };
  return h;
}

size_t cancel_running_for_session(const ApiState& st, const std::string& session_id) {
  return subagent::cancel_running_for_session(host_for(st), session_id);
}

// Failures come back as successful results holding "Error: " text, so the caller receives them as
// the tool's answer. The closure keeps its own copy of `st` and does not depend on the caller's
// reference.
tools::SubagentRunner subagent_runner(const ApiState& st) {
  return [st](const std::string& op, const Json& args) -> core::Result<std::string> {
    const subagent::Host host = host_for(st);
    if (op == "list") {
      Json out = Json::object();
      out["proposals"] = proposals_json(host.registry->list());
      return out.dump();
    }
    if (op == "spawn") {
      // Not read through `arg`, which gives "" for a missing key: here a missing or non-string
      // agent must leave "build" in place.
      std::string agent = "build";
      if (args.is_object())
        if (auto it = args.find("agent"); it != args.end() && it->is_string()) agent = it->get<std::string>();
      auto p = subagent::spawn_subagent_retry(host, arg(args, "session_id"), arg(args, "working_dir"),
                                              arg(args, "task"), agent, std::nullopt);
      if (!p.ok()) return "Error: " + p.error().message;
      Json out = Json::object();
      out["ok"] = true;
      out["proposal"] = p->to_json();
      return out.dump();
    }
    if (op == "accept") {
      const std::string id = arg(args, "proposal_id");
      auto commit = subagent::accept_proposal(host, id);
      if (!commit.ok()) return "Error: " + commit.error().message;
      return accepted(*host.registry, id, *commit).dump();
    }
    if (op == "reject") {
      const std::string id = arg(args, "proposal_id");
      auto retry = subagent::reject_proposal(host, id, arg(args, "feedback"));
      if (!retry.ok()) return "Error: " + retry.error().message;
      Json out = Json::object();
      out["ok"] = true;
      out["proposal"] = listed(*host.registry, id);
      out["retry"] = retry->to_json();
      return out.dump();
    }
    return "Error: unknown subagent op '" + op + "'";
  };
}

Response list_subagent_proposals(const ApiState& st, Request&) {
  Json out = Json::object();
  out["proposals"] = proposals_json(subagent::registry_of(*st.app)->list());
  return Response::json(200, out);
}

Response accept_subagent_proposal(const ApiState& st, Request& req) {
  const std::string id = req.param("id");
  const subagent::Host host = host_for(st);
  auto commit = subagent::accept_proposal(host, id);
  if (!commit.ok()) return refused(commit.error().message);
  return Response::json(200, accepted(*host.registry, id, *commit));
}

// The body is checked in full before the proposal is touched, so an unfit one changes nothing.
// Fields other than `feedback` are ignored, and a body without it rejects with empty feedback.
Response reject_subagent_proposal(const ApiState& st, Request& req) {
  Json body;
  if (auto refusal = read_json_body(req, body)) return *refusal;
  if (!body.is_object()) return unfit_body("the body must be a JSON object");
  std::string feedback;
  // Counting the members catches a repeated field: the second `feedback` raises `seen` to 2 and is
  // refused rather than replacing the first.
  int seen = 0;
  for (const auto& [key, value] : body.items()) {
    if (key != "feedback") continue;
    if (++seen > 1) return unfit_body("duplicate field `feedback`");
    if (!value.is_string()) return unfit_body("feedback: expected a string");
    feedback = value.get<std::string>();
  }
  const std::string id = req.param("id");
  const subagent::Host host = host_for(st);
  auto retry = subagent::reject_proposal(host, id, feedback);
  if (!retry.ok()) return refused(retry.error().message);
  Json out = Json::object();
  out["ok"] = true;
  out["retry"] = retry->to_json();
  out["proposal"] = listed(*host.registry, id);
  return Response::json(200, out);
}

}  // namespace api::subagents
