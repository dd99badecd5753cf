/*
 * Runs a two-step model review of a finished session and turns the answers into pending proposals.
 * maybe_run is the entry: it checks session, settings and cool-down in the caller's own call and
 * hands run_task to the service. run_task builds the conversation and overview once, asks the gate
 * through run_retro, and only on a yes asks run_distill for edits. materialize adds these under
 * one hold of the store, and the announcements follow after it. The model calls run outside that
 * hold, and a stop request is looked at between the steps.
 */
#include "wisdom/retro.hpp"

#include "skills/manager.hpp"

#include <cstdio>

#include "app_state/app_state.hpp"
#include "core/unicode.hpp"
#include "llm/generate.hpp"
#include "wisdom/rules.hpp"
#include "wisdom/scribe.hpp"
#include "wisdom/service.hpp"

namespace wisdom::retro {

namespace {

constexpr auto kGateLimit = std::chrono::milliseconds(30'000);
constexpr auto kDistillLimit = std::chrono::milliseconds(45'000);
constexpr size_t kConversationChars = 40'000;
constexpr float kDuplicate = 0.85f;

// Takes the text from the first '{' to the last '}', so prose or code fences around the object are
// dropped: in the reply Sure: {"shouldRefine": true} ok it parses the 22 characters from position
// 6. Two separate objects in one reply are taken as one span and fail to parse. `error` may be
// null when the caller does not need the text.
std::optional<Json> braced_object(std::string_view reply, std::string* error) {
  const size_t open = reply.find('{');
  const size_t close = reply.rfind('}');
  // The last test covers a reply whose last '}' stands before its first '{', where the length
  // computed below would wrap around.
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open) {
    if (error) *error = "no JSON in gate response";
    return std::nullopt;
  }
  auto v = core::json::parse(reply.substr(open, close - open + 1));
  if (!v) {
    if (error) *error = v.error().message;
    return std::nullopt;
  }
  return std::move(v).value();
}

std::string conversation_text(app_state::AppState& app, const std::string& sid) {
  std::string text;
  app.sessions.with([&](stores::sessions::SessionStore& s) {
    bool first = true;
    for (const auto& m : s.get_messages(sid)) {
      if (m.role != "user" && m.role != "assistant") continue;
      if (!first) text += '\n';
      text += m.content;
      first = false;
    }
  });
  return core::text::truncate(text, kConversationChars);
}

// Missing, non-string and empty values all become none, so an empty "trigger" or "target", which
// the prompt allows, is not kept as an empty string.
std::optional<std::string> nonempty_string(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// The key shouldRefine named here must match the one parse_gate looks up; rationale is asked for
// but not read.
std::string gate_prompt() {
  return "You are the automatic self-review gate.\n"
         "\n"
         "Decide whether this checkpoint should run a self-review. The self-review only proposes durable, reusable "
         "lessons (rules or skills) for a human to review later \u2014 it never applies anything by itself.\n"
         "Approve when the trajectory contains evidence useful to future turns: a repeated failure, a reusable tactic "
         "or workflow, or an existing rule/skill contradicted by experience.\n"
         "Reject one-off noise, unsupported hypotheses, and transient tool outputs.\n"
         "Return JSON only: {\"shouldRefine\": true|false, \"rationale\": \"short reason\"}";
}

std::string gate_question(std::string_view overview, std::string_view conversation) {
  return "Trigger: " + std::string(kTriggerReason) + "\n\nCurrent state overview:\n" + std::string(overview) +
         "\n\nConversation tail:\n" + std::string(conversation) +
         "\n\nReturn shouldRefine=true only when the trajectory contains evidence useful to future turns.Reject "
         "one-off noise and task-specific details.";
}

std::string distill_prompt() {
  return "You distill a finished agent session into durable lessons for the assistant. The assistant is a "
         "general-purpose assistant (not coding-only): it manages personas, staff (e.g. a social media manager), "
         "workflows and everyday tasks.\n"
         "\n"
         "Propose edits ONLY when there is clear, evidence-backed, reusable value: a repeated failure, a reusable "
         "tactic or procedure, or an existing rule/skill contradicted by experience. Prefer an empty edits array over "
         "speculative lessons.\n"
         "You propose LARGE CONCEPTS only: rules (always/never instructions) and skills (reusable procedures). Never "
         "propose plain facts or user preferences \u2014 those are captured automatically by the memory-notes "
         "pipeline and must not appear here.\n"
         "Return JSON only \u2014 an object with an \"edits\" array. Each edit:\n"
         "{\"action\": \"create\"|\"update\"|\"delete\", \"kind\": \"rule\"|\"skill\", \"intent\": \"one concise "
         "imperative sentence\", \"trigger\": \"condition or empty\", \"target\": \"slug/name of the artifact to "
         "update or delete, or empty for create\", \"reason\": \"evidence-backed justification\"}";
}

std::string distill_question(std::string_view overview, std::string_view conversation) {
  return "Gate rationale: " + std::string(kTriggerReason) + "\n\nCurrent rules and skills overview:\n" +
         std::string(overview) + "\n\nConversation tail:\n" + std::string(conversation) +
         "\n\nProduce the minimal set of durable edits. For \"rule\": the intent becomes a rule file. For \"skill\": "
         "the intent describes a reusable procedure. Prefer create for new lessons; use update/delete only when you "
         "can name the exact existing artifact in \"target\". Return an empty edits array when there is nothing "
         "durable.";
}

// The string alternative is used only when no JSON could be parsed. A missing shouldRefine, or one
// that is not a boolean, such as the string "true", counts as false, so a doubtful reply starts no
// distillation.
std::variant<bool, std::string> parse_gate(std::string_view reply) {
  std::string error;
  auto v = braced_object(reply, &error);
  if (!v) return error;
  if (!v->is_object()) return false;
  auto it = v->find("shouldRefine");
  return it != v->end() && it->is_boolean() && it->get<bool>();
}

// Every edit answered has a known action, a known kind and an intent that is not blank; a bad
// entry is skipped without losing the rest. An unusable reply gives an empty list.
std::vector<DistilledEdit> parse_edits(std::string_view reply) {
  std::vector<DistilledEdit> out;
  auto v = braced_object(reply, nullptr);
  if (!v || !v->is_object()) return out;
  auto edits = v->find("edits");
  if (edits == v->end() || !edits->is_array()) return out;
  for (const auto& e : *edits) {
    if (!e.is_object()) continue;
    DistilledEdit d;
    // An absent or non-string action falls back to create, and kind below to rule, but an unknown
    // word drops the edit; kind "memory" is dropped this way.
    d.action = "create";
    if (auto it = e.find("action"); it != e.end() && it->is_string()) {
      d.action = it->get<std::string>();
      if (d.action != "create" && d.action != "update" && d.action != "delete") continue;
    }
    d.kind = "rule";
    if (auto it = e.find("kind"); it != e.end() && it->is_string()) {
      d.kind = it->get<std::string>();
      if (d.kind != "rule" && d.kind != "skill") continue;
    }
    if (auto it = e.find("intent"); it != e.end() && it->is_string()) d.intent = it->get<std::string>();
    if (core::text::is_blank(d.intent)) continue;
    d.trigger = nonempty_string(e, "trigger");
    d.target = nonempty_string(e, "target");
    if (auto it = e.find("reason"); it != e.end() && it->is_string()) d.reason = it->get<std::string>();
    out.push_back(std::move(d));
  }
  return out;
}

// The caller must hold the store, as run_task does through with_store. Each new proposal is
// appended before the next edit is checked, so two near-equal edits in one reply yield one
// proposal.
std::vector<std::string> materialize(WisdomStore& store, const std::vector<DistilledEdit>& edits,
                                     const std::string& agent) {
  std::vector<std::string> ids;
  for (const auto& e : edits) {
    bool repeated = false;
    for (const auto& p : store.proposals)
      if (p.status == "pending" && p.kind == e.kind && scribe::token_jaccard(p.title, e.intent) >= kDuplicate) {
        repeated = true;
        break;
      }
    if (repeated) continue;
    // The reason becomes the excerpt of the evidence. The builder sets action to "create" and
    // leaves target empty, so both are set afterwards.
    Proposal p = build_direct_proposal(e.kind, e.intent, e.trigger, e.reason, "retro", std::nullopt);
    p.action = e.action;
    p.target = e.target;
    const std::string target = e.target.value_or("?");
    // For a create the artifact built above stays as the full file text; delete and update replace
    // it with a description, with "?" standing for a target that was not given.
    if (e.action == "delete") {
      p.artifact = "Delete the " + e.kind + " artifact named `" + target + "`.\n\nReason: " + e.reason;
    } else if (e.action == "update") {
      p.artifact = "Update the " + e.kind + " artifact named `" + target + "`.\n\nNew content:\n" + e.intent +
                   "\n\nReason: " + e.reason;
    }
    if (agent != "main") p.staff = agent;
    ids.push_back(p.id);
    store.proposals.push_back(std::move(p));
  }
  return ids;
}

std::string current_overview(app_state::AppState& app, const std::string& agent) {
  std::string overview;
  std::string hint = rules_system_hint(app.data_dir(), agent);
  if (!hint.empty()) overview = hint + "\n";
  // The default company's installed skills, when this process has a skill manager.
  if (auto skills = skills::skills_for_company(app, "default")) {
    skills->reload();
    if (!skills->snapshot().empty()) overview += skills->skill_overview_text();
  }
  if (overview.empty()) overview = "None";
  return overview;
}

// A model error comes back as text for run_task to log, with a timeout given its own wording. The
// model settings are resolved anew in each phase.
std::variant<bool, std::string> run_retro(app_state::AppState& app, const std::string& conversation,
                                          const std::string& overview, std::stop_token stop) {
  auto config = scribe::resolve_review_llm_config(app);
  if (!config) return std::string("no configured provider");
  auto reply = llm::generate::generate_within(*config,
                                              {llm::ChatRequestMessage::simple("system", gate_prompt()),
                                               llm::ChatRequestMessage::simple("user", gate_question(overview, conversation))},
                                              kGateLimit, std::move(stop));
  if (!reply.ok()) {
    if (reply.error().code == "timeout") return std::string("gate timeout");
    return reply.error().to_string();
  }
  return parse_gate(reply->text);
}

// Every failure gives an empty list, the same as nothing to learn, so run_task then ends without a
// log line.
std::vector<DistilledEdit> run_distill(app_state::AppState& app, const std::string& conversation,
                                       const std::string& overview, std::stop_token stop) {
  auto config = scribe::resolve_review_llm_config(app);
  if (!config) return {};
  auto reply = llm::generate::generate_within(
      *config,
      {llm::ChatRequestMessage::simple("system", distill_prompt()),
       llm::ChatRequestMessage::simple("user", distill_question(overview, conversation))},
      kDistillLimit, std::move(stop));
  if (!reply.ok()) return {};
  return parse_edits(reply->text);
}

void run_task(std::stop_token stop, const std::shared_ptr<app_state::AppState>& app, const std::string& sid,
              const std::string& agent) {
  const std::string conversation = conversation_text(*app, sid);
  const std::string overview = current_overview(*app, agent);
  auto gate = run_retro(*app, conversation, overview, stop);
  if (auto* err = std::get_if<std::string>(&gate)) {
    // An error after a stop request is expected, since the model call was given the same stop
    // token, so it is not logged.
    if (!stop.stop_requested()) std::fprintf(stderr, "[wisdom] retro skipped: %s\n", err->c_str());
    return;
  }
  if (!std::get<bool>(gate) || stop.stop_requested()) return;
  auto edits = run_distill(*app, conversation, overview, stop);
  if (edits.empty() || stop.stop_requested()) return;
  auto svc = service_of(*app);
  if (!svc) return;
  auto ids = svc->with_store([&](WisdomStore& store) {
    auto made = materialize(store, edits, agent);
    svc->save_locked(store);
    return made;
  });
  for (const auto& id : ids) scribe::announce_new_proposal(*app, id);
}

void maybe_run(const std::shared_ptr<app_state::AppState>& app, const std::string& session_id,
               const std::string& agent, size_t durable_steps) {
  auto session = app->sessions.with([&](stores::sessions::SessionStore& s) { return s.get_session(session_id); });
  // A memory session gets no retrospective; a session that is not found goes on with the general
  // settings.
  if (session && session->kind == "memory") return;
  auto ws = app->settings.with([](const stores::settings::SettingsStore& s) { return s.settings().wisdom; });
  bool enabled = ws.retro_enabled;
  uint64_t min_turns = ws.retro_min_turns;
  uint64_t cooldown = ws.retro_cooldown_secs;
  if (session && !session->workspace_id.empty()) {
    auto over = app->workspace_settings.with(
        [&](stores::workspaces::WorkspaceSettingsStore& s) { return s.get(session->workspace_id); });
    // Each value is overridden on its own. With a general minimum of 5 and a workspace that sets
    // only the minimum to 2, a turn with 3 durable steps passes this test while enabled and
    // cool-down stay general.
    if (over.retro_enabled) enabled = *over.retro_enabled;
    if (over.retro_min_turns) min_turns = *over.retro_min_turns;
    if (over.retro_cooldown_secs) cooldown = *over.retro_cooldown_secs;
  }
  if (durable_steps < min_turns || !enabled) return;
  auto svc = service_of(*app);
  if (!svc) return;
  // Claimed last, so a turn turned away by the checks above does not use up the cool-down.
  if (!svc->claim_retro_start(cooldown)) return;
  // The task can outlive this call, so it captures copies; the shared pointer keeps the app alive
  // until the task ends.
  svc->spawn([app, session_id, agent](std::stop_token stop) { run_task(stop, app, session_id, agent); });
}

}  // namespace wisdom::retro
