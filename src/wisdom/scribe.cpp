/*
 * Learning starts on the caller's thread, where maybe_ingest filters the message, gathers the
 * conversation around it and hands a job to the wisdom service. On that service's thread intake
 * asks a model for a verdict, parse_analysis reads it, and promote counts the lesson in the shared
 * store until it is due as a proposal. Promoting and saving share one hold of the store mutex. The
 * announcement runs after that hold ends, because it takes the same mutex again.
 */
#include "wisdom/scribe.hpp"

#include <array>
#include <set>

#include "app_state/app_state.hpp"
#include "core/unicode.hpp"
#include "llm/generate.hpp"
#include "stores/json_files.hpp"
#include "wisdom/apply.hpp"
#include "wisdom/rules.hpp"
#include "wisdom/service.hpp"

namespace wisdom::scribe {

namespace {

// Entries must be lower case, since they are searched for in lower-cased text, and they match
// inside words too ("stop" in "stopped"). Keep the array size equal to the number of entries: a
// spare slot would be an empty string, which is found in every text.
constexpr std::array<std::string_view, 36> kKeywords{
    "always",   "never",     "don't",       "dont",      "do not",     "stop",        "instead",   "make sure",
    "you should", "you forgot", "that's not", "thats not", "not that",   "actually",    "prefer",    "prefer to",
    "from now on", "redo",    "fix that",    "use this",  "use the",    "other way",   "wrong",     "forget",
    "remember to", "please use", "next time", "don't use", "dont use",   "do it like",  "like this", "don't do",
    "dont do",  "never mind", "that is not", "not like"};

constexpr auto kReviewLimit = std::chrono::seconds(30);
// Looser than kSameLessonSimilarity: 5 shared words out of 8 (0.625) join two corrections, 3 out
// of 5 (0.6) do not.
constexpr float kJoinSimilarity = 0.62f;
constexpr size_t kEvidenceKept = 12;

// Splits at every non-alphanumeric character, so "don't" yields "don" and drops "t". The minimum
// of 3 counts bytes, not characters, and a repeated word counts once.
std::set<std::string> token_set(std::string_view text) {
  std::set<std::string> out;
  std::string cur;
  auto flush = [&] {
    if (cur.empty()) return;
    std::string lower = core::text::to_lower(cur);
    if (lower.size() >= 3) out.insert(std::move(lower));
    cur.clear();
  };
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    // The call moves i past the character, which is what advances the loop; start keeps where its
    // bytes begin.
    char32_t cp = core::text::next_code_point(text, i);
    if (core::text::is_alphanumeric(cp)) cur.append(text.substr(start, i - start));
    else flush();
  }
  flush();
  return out;
}

// The context of a correction: the latest assistant answer before it and the user request
// that answer replied to.
void collect_context(app_state::AppState& app, const std::string& sid, const std::string& mid, std::string& answer,
                     std::string& previous) {
  auto messages = app.sessions.with([&](stores::sessions::SessionStore& s) { return s.get_messages(sid); });
  // Step back over the correction itself when it is last; otherwise the walk below would stop on
  // it and report it as the previous request.
  size_t i = messages.size();
  while (i > 0 && messages[i - 1].id == mid) --i;
  bool have_answer = false;
  // The nearest user message ends the walk, so an answer is found only if it lies after that
  // message. With request, answer, second request, correction, previous is the second request and
  // answer stays empty.
  for (; i > 0; --i) {
    const auto& m = messages[i - 1];
    if (m.role == "user") {
      previous = core::text::truncate(m.content, 600);
      break;
    }
    if (m.role == "assistant" && !have_answer && !m.content.empty()) {
      answer = core::text::truncate(m.content, 1200);
      have_answer = true;
    }
  }
}

void intake(std::stop_token stop, const std::shared_ptr<app_state::AppState>& app, const std::string& sid,
            const std::string& mid, const std::string& text, const std::string& answer, const std::string& previous) {
  auto config = resolve_review_llm_config(*app);
  if (!config) return;
  auto reply = llm::generate::generate_within(
      *config, {llm::ChatRequestMessage::simple("user", review_prompt(previous, answer, text))},
      std::chrono::duration_cast<std::chrono::milliseconds>(kReviewLimit), stop);
  // Checked again after the model call, so a job cancelled while waiting leaves the store
  // untouched.
  if (!reply.ok() || stop.stop_requested()) return;
  auto analysis = parse_analysis(core::text::trim(reply->text));
  if (!analysis || !analysis->durable) return;
  const std::string intent(core::text::trim(analysis->intent));
  if (intent.empty()) return;
  uint32_t min_rep = app->settings.with(
      [](const stores::settings::SettingsStore& s) { return s.settings().wisdom.min_repetitions; });
  if (min_rep == 0) min_rep = 1;
  auto svc = service_of(*app);
  if (!svc) return;
  // Saved even when no proposal results, because promote has by then changed a count or added a
  // correction. The id is carried out of the lock for announce_new_proposal, which would deadlock
  // on the non-recursive store mutex if called in here.
  auto id = svc->with_store([&](WisdomStore& store) {
    auto made = promote(store, intent, analysis->category, analysis->confidence, analysis->trigger, text, sid, mid,
                        min_rep);
    svc->save_locked(store);
    return made;
  });
  if (id) announce_new_proposal(*app, *id);
}

}  // namespace

bool looks_like_correction(std::string_view text) {
  const size_t n = core::text::char_count(core::text::trim(text));
  // "stop" just passes with 4 characters; "no!" is refused before any keyword is tried.
  if (n < 4 || n > 800) return false;
  const std::string lower = core::text::to_lower(text);
  for (auto k : kKeywords)
    if (lower.find(k) != std::string::npos) return true;
  return false;
}

std::optional<llm::LlmConfig> resolve_review_llm_config(app_state::AppState& app) {
  return app.providers.with([&](stores::providers::ProviderStore& ps) -> std::optional<llm::LlmConfig> {
    auto ws = app.settings.with([](const stores::settings::SettingsStore& s) { return s.settings().wisdom; });
    const auto providers = ps.list();
    auto has_enabled = [](const models::Provider& p, const std::string& model) {
      for (const auto& m : p.models)
        if (m.enabled && m.id == model) return true;
      return false;
    };
    // Points into the local providers list, so the config must be filled with copies before the
    // lambda returns.
    const models::Provider* chosen = nullptr;
    std::string model;
    if (!ws.review_model_id.empty()) {
      if (!ws.review_provider_id.empty())
        for (const auto& p : providers)
          if (p.id == ws.review_provider_id) {
            // The search by id ends here either way. If this provider lacks the model or has it
            // disabled, chosen stays null and the next loop looks for the model on the other
            // providers.
            if (has_enabled(p, ws.review_model_id)) chosen = &p;
            break;
          }
      if (!chosen)
        for (const auto& p : providers)
          if (has_enabled(p, ws.review_model_id)) {
            chosen = &p;
            break;
          }
      if (chosen) model = ws.review_model_id;
    }
    // Reached when no review model is set or no provider has it enabled; the configured name is
    // then dropped for that of the model found here.
    if (!chosen)
      for (const auto& p : providers) {
        for (const auto& m : p.models)
          if (m.enabled) {
            chosen = &p;
            model = m.id;
            break;
          }
        if (chosen) break;
      }
    if (!chosen) return std::nullopt;
    llm::LlmConfig c;
    c.provider = chosen->name;
    c.model = model;
    if (!chosen->base_url.empty()) c.base_url = chosen->base_url;
    if (!chosen->api_key.empty()) c.api_key = chosen->api_key;
    return c;
  });
}

std::optional<Analysis> parse_analysis(std::string_view reply) {
  // Taking the outermost braces lets the object be found inside prose or a code fence.
  const size_t open = reply.find('{');
  const size_t close = reply.rfind('}');
  if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
    auto v = core::json::parse(reply.substr(open, close - open + 1));
    if (v && v->is_object()) {
      // A missing or wrongly typed field keeps its default. As durable defaults to false, intake
      // discards an object that lacks it, even one with a good intent.
      Analysis a;
      const Json& o = *v;
      if (auto it = o.find("durable"); it != o.end() && it->is_boolean()) a.durable = it->get<bool>();
      if (auto it = o.find("intent"); it != o.end() && it->is_string()) a.intent = it->get<std::string>();
      auto cat = o.find("category");
      // Anything but "skill" becomes "rule", including a category the prompt never offered.
      a.category = (cat != o.end() && cat->is_string() && cat->get<std::string>() == "skill") ? "skill" : "rule";
      if (auto it = o.find("trigger"); it != o.end() && it->is_string()) a.trigger = it->get<std::string>();
      if (auto it = o.find("confidence"); it != o.end() && it->is_number())
        a.confidence = static_cast<float>(it->get<double>());
      return a;
    }
  }
  std::string_view t = reply;
  while (!t.empty() && (t.front() == '"' || t.front() == '`')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '"' || t.back() == '`')) t.remove_suffix(1);
  t = core::text::trim(t);
  if (t.empty()) return std::nullopt;
  Analysis a;
  a.intent = std::string(t);
  a.category = "rule";
  // Set explicitly because the default of false would make intake drop the plain-text reply.
  a.durable = true;
  a.confidence = 0.4f;
  return a;
}

// "Always use tabs for indentation" and "use tabs for indentation" share 4 of 5 distinct words,
// giving 0.8: enough to join corrections, too little to count as the same pending lesson.
float token_jaccard(std::string_view a, std::string_view b) {
  auto sa = token_set(a);
  auto sb = token_set(b);
  // Also avoids dividing zero by zero. Texts made only of short words score 0 even when they are
  // identical.
  if (sa.empty() || sb.empty()) return 0.0f;
  size_t both = 0;
  for (const auto& t : sa) both += sb.count(t);
  const size_t either = sa.size() + sb.size() - both;
  return static_cast<float>(both) / static_cast<float>(either);
}

std::optional<std::string> promote(WisdomStore& store, const std::string& intent, const std::string& category,
                                   float confidence, const std::optional<std::string>& trigger,
                                   const std::string& excerpt, const std::string& session_id,
                                   const std::string& message_id, uint32_t min_repetitions) {
  const std::string now = stores::now_iso();
  EvidenceRef ev{session_id, message_id, excerpt, now};
  Correction* match = nullptr;
  // The first unresolved correction that is close enough wins, not the closest, and its category
  // is not compared.
  for (auto& c : store.corrections) {
    if (c.resolved) continue;
    if (token_jaccard(c.intent, intent) >= kJoinSimilarity) {
      match = &c;
      break;
    }
  }
  if (match) {
    match->occurrences += 1;
    // Each sighting weighs as much as all earlier ones together: 0.8 followed by 0.4 gives 0.6,
    // and another 0.4 gives 0.5. The first wording, category and trigger stay, so later sightings
    // are compared with that first wording.
    match->confidence = (match->confidence + confidence) / 2.0f;
    match->evidence.push_back(ev);
    // occurrences is not capped, so it can exceed the number of evidence entries.
    if (match->evidence.size() > kEvidenceKept) match->evidence.resize(kEvidenceKept);
  } else {
    Correction c;
    c.id = stores::new_id();
    c.intent = intent;
    c.category = category;
    c.source = "scribe";
    c.created_at = now;
    c.evidence.push_back(ev);
    c.trigger = trigger;
    c.confidence = confidence;
    c.occurrences = 1;
    c.resolved = false;
    store.corrections.push_back(std::move(c));
    match = &store.corrections.back();
  }
  // A single sighting never makes a proposal, even with a configured minimum of 1; with 3, the
  // third one does.
  const uint32_t needed = std::max<uint32_t>(2, min_repetitions);
  if (match->occurrences < needed) return std::nullopt;
  // The correction stays unresolved on this return, so it goes on counting and a later sighting
  // can propose it once the similar proposal is no longer pending.
  for (const auto& p : store.proposals)
    if (p.status == "pending" && p.kind == match->category && token_jaccard(p.title, intent) >= kSameLessonSimilarity)
      return std::nullopt;
  Correction copy = *match;
  Proposal proposal = build_proposal(copy);
  std::string id = proposal.id;
  store.proposals.push_back(std::move(proposal));
  // Resolved corrections are skipped when matching, so the next similar sighting starts a new
  // correction at one occurrence.
  for (auto& c : store.corrections)
    if (c.id == copy.id) c.resolved = true;
  return id;
}

// The key names and the word "skill" must agree with parse_analysis, which silently falls back to
// defaults for keys it does not find. Facts are excluded in the text because parse_analysis would
// file them as rules.
std::string review_prompt(std::string_view previous_request, std::string_view answer, std::string_view message) {
  std::string p;
  p += "You watch a coding-assistant conversation. The user just corrected the assistant.\n";
  p += "Previous user request: \"" + std::string(previous_request) + "\"\n";
  p += "Assistant's answer: \"" + std::string(answer) + "\"\n";
  p += "User's correction: \"" + std::string(message) + "\"\n";
  p += "\n";
  p += "Decide whether this correction describes a DURABLE instruction the assistant should follow from now on (a "
       "recurring preference, format, style or approach rule) \u2014 not a one-off detail of this specific task.\n";
  p += "Respond with ONLY one JSON object, no markdown:\n";
  p += "{\"durable\": true, \"intent\": \"the durable instruction as one concise imperative sentence\", \"category\": "
       "\"rule\" or \"skill\", \"trigger\": \"condition under which it applies, or empty\", \"confidence\": 0.0-1.0}\n";
  p += "Use \"rule\" for always/never instructions; use \"skill\" only for a reusable multi-step procedure. Plain facts "
       "about the user or project are NOT your job \u2014 they are captured by the automatic memory notes, so never "
       "emit them here.\n";
  p += "Examples of durable intents: \"Run the project's compiler check after editing its source files.\", \"Never "
       "modify package-lock.json by hand.\", \"Respond with Persian when the user writes Persian.\".";
  return p;
}

// Call without holding the store mutex. The proposal is read again after the automatic apply so
// that the event shows its resulting status, and copied so that it is emitted outside the lock. If
// it has vanished from the store, no event is sent.
bool announce_new_proposal(app_state::AppState& app, const std::string& proposal_id) {
  auto svc = service_of(app);
  if (!svc) return false;
  auto revision = apply::try_auto_apply(app, proposal_id);
  auto copy = svc->with_store([&](WisdomStore& store) -> std::optional<Proposal> {
    if (auto* p = store.find_proposal(proposal_id)) return *p;
    return std::nullopt;
  });
  if (!copy) return revision.has_value();
  Json props = Json::object();
  props["proposal"] = copy->to_json();
  props["auto_applied"] = revision.has_value();
  app.bus().emit_global("wisdom.proposal.new", props);
  return revision.has_value();
}

void maybe_ingest(const std::shared_ptr<app_state::AppState>& app, const std::string& session_id,
                  const std::string& message_id, const std::string& text) {
  const bool enabled =
      app->settings.with([](const stores::settings::SettingsStore& s) { return s.settings().wisdom.enabled; });
  if (!enabled || !looks_like_correction(text)) return;
  auto svc = service_of(*app);
  if (!svc) return;
  std::string answer, previous;
  // Gathered before the job starts, so messages added later cannot shift the context. The job
  // captures copies because it outlives this call's references.
  collect_context(*app, session_id, message_id, answer, previous);
  svc->spawn([app, session_id, message_id, text, answer, previous](std::stop_token stop) {
    intake(stop, app, session_id, message_id, text, answer, previous);
  });
}

}  // namespace wisdom::scribe
