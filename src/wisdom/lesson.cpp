/*
 * Turns a lesson request from an agent into a pending proposal and answers with one sentence for
 * that agent. The request text, the setting and the service are checked before the store is
 * touched. Announcing waits until the hold of the store has ended, and its result decides which
 * success sentence is answered.
 */
#include "wisdom/lesson.hpp"

#include "app_state/app_state.hpp"
#include "core/unicode.hpp"
#include "wisdom/apply.hpp"
#include "wisdom/rules.hpp"
#include "wisdom/scribe.hpp"
#include "wisdom/service.hpp"

namespace wisdom {

std::string learn_lesson(app_state::AppState& app, const agent::runner::LessonRequest& req) {
  // Any kind other than "skill" becomes a rule, so "memory" or an empty kind does too.
  const std::string kind = req.kind == "skill" ? "skill" : "rule";
  const std::string intent(core::text::trim(req.intent));
  const std::string reason(core::text::trim(req.reason));
  if (intent.empty() || reason.empty()) return "learn_lesson needs a non-empty 'intent' and 'reason'.";
  const bool enabled = app.settings.with([](stores::settings::SettingsStore& s) { return s.settings().wisdom.enabled; });
  if (!enabled) return "ZelmWise is disabled; no proposal was created.";
  auto svc = service_of(app);
  if (!svc) return "Error: the learn_lesson tool is not available in this process.";
  std::optional<std::string> staff;
  // A lesson from "main" keeps staff empty; any other agent is recorded as the staff.
  if (req.agent != "main") staff = req.agent;

  // The duplicate check, building, appending and saving happen under one hold of the store,
  // so two calls at once cannot both add the same lesson.
  auto id = svc->with_store([&](WisdomStore& store) -> std::optional<std::string> {
    // Only pending proposals of the same kind block a lesson; an approved or rejected one does not
    // stop it from being proposed again.
    for (const auto& p : store.proposals)
      if (p.status == "pending" && p.kind == kind && scribe::token_jaccard(p.title, intent) >= scribe::kSameLessonSimilarity)
        return std::nullopt;
    Proposal proposal = build_direct_proposal(kind, intent, req.trigger, req.reason, "agent", staff);
    proposal.artifact += "\n\nReason: " + reason;
    std::string new_id = proposal.id;
    store.proposals.push_back(std::move(proposal));
    svc->save_locked(store);
    return new_id;
  });
  if (!id) return "A pending proposal with the same intent already exists — nothing added.";
  const bool applied = scribe::announce_new_proposal(app, *id);
  return applied ? "Lesson applied automatically (logged in the Review history; revertable)."
                 : "Lesson proposed (pending in the Review tab).";
}

}  // namespace wisdom
