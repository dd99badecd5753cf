/*
 * Chooses the model and its settings, and sends requests one at a time through a shared gate.
 * resolve_drive_model builds the configuration, and run_gated takes the permit, makes the attempts
 * and waits between them. generate_selected calls it without a deadline and turns failures into
 * text, while llm_preflight sets one and turns failures into a message for the user. An empty
 * result from run_gated means that the deadline passed; a stop comes back as an "interrupted"
 * error.
 */
#include "secretary/drive/model.hpp"

#include <algorithm>
#include <cstdio>

#include "core/unicode.hpp"
#include "secretary/manager.hpp"
#include "secretary/ops/state.hpp"
#include "staff/run/run.hpp"
#include "stores/providers.hpp"

namespace secretary::drive {

namespace {

using Clock = core::Clock;
using llm::errors::LlmError;

// Gives the permit back when the call ends, however it ends.
class Permit {
 public:
  // Create one only after acquire() returned true: the destructor releases without asking who
  // holds the permit. Copying is barred because a second copy would release again, perhaps while
  // another call holds it.
  explicit Permit(LlmGate& gate) : gate_(gate) {}
  ~Permit() { gate_.release(); }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;

 private:
  LlmGate& gate_;
};

using Reply = llm::LlmResult<llm::LlmResponse>;

// The gated attempts; nothing when `deadline` passed first (the permit, if held, is given back).
std::optional<Reply> run_gated(const llm::LlmConfig& config, const std::vector<llm::ChatRequestMessage>& messages,
                               const Waits& waits, std::optional<Clock::time_point> deadline) {
  Clock& clock = *waits.clock;
  LlmGate& gate = secretary_llm_gate();
  if (!gate.acquire(clock, waits.stop, deadline)) {
    // acquire() returns false for a stop and for a passed deadline alike, so the stop token
    // decides which one is reported.
    if (waits.stop.stop_requested()) return Reply(LlmError::interrupted());
    return std::nullopt;
  }
  // Held across the retry delays too, so other callers stay queued until this call has finished
  // for good.
  Permit permit(gate);
  for (int attempt = 1;; ++attempt) {
    std::chrono::milliseconds limit = llm::generate::kWholeTimeout;
    if (deadline) {
      // Each request gets only the time that is left: with a 45 second deadline and 10 seconds
      // spent in the queue, at most 35 seconds.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock.now());
      if (left.count() <= 0) return std::nullopt;
      limit = std::min(limit, left);
    }
    Reply r = llm::generate::generate_within(config, messages, limit, waits.stop);
    if (r.ok()) return r;
    const LlmError& e = r.error();
    // Tested before the error is judged, so a request broken off by the stop is not retried or
    // reported as a model failure.
    if (waits.stop.stop_requested()) return Reply(LlmError::interrupted());
    // A timeout under a shortened limit means the deadline ran out; one under the full limit is an
    // ordinary error and may be retried.
    if (deadline && e.code == "timeout" && limit < llm::generate::kWholeTimeout) return std::nullopt;
    // The only bound on the loop. It also keeps the index below within the table: attempts 1 to 4
    // get here, giving 0 to 3, so raising kMaxAttempts needs more entries in kRetryDelaysMs.
    if (!e.retryable || attempt >= kMaxAttempts) return r;
    // The server's wish wins over the table but is capped: 300000 ms becomes 120000. Without one,
    // the wait after attempt 3 is 30000 ms.
    const uint64_t wait_ms = e.retry_after_ms ? std::min(*e.retry_after_ms, kRetryAfterCapMs)
                                              : kRetryDelaysMs[attempt - 1];
    // Only the error's code: its message may quote the request or the provider's address.
    std::fprintf(stderr, "[secretary] LLM call failed (%s; attempt %d/%d) \u2014 waiting %llums before retry\n",
                 e.code.c_str(), attempt, kMaxAttempts, static_cast<unsigned long long>(wait_ms));
    auto until = clock.now() + std::chrono::milliseconds(wait_ms);
    // Sleeping past the deadline would be useless, so the wait is cut there and the check after it
    // returns empty.
    if (deadline && *deadline < until) until = *deadline;
    if (until > clock.now()) {
      // Nobody notifies this local condition variable and its predicate is always false, so only
      // the time or a stop ends the wait.
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      clock.wait_until(cv, lock, waits.stop, until, [] { return false; });
    }
    if (waits.stop.stop_requested()) return Reply(LlmError::interrupted());
    if (deadline && clock.now() >= *deadline) return std::nullopt;
  }
}

// Compares case as it stands: callers pass lowered text and lower-case phrases.
bool contains_any(const std::string& hay, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (hay.find(n) != std::string::npos) return true;
  return false;
}

}  // namespace

bool LlmGate::acquire(core::Clock& clock, std::stop_token stop, std::optional<core::Clock::time_point> deadline) {
  std::unique_lock lock(mu_);
  // Tickets grow under the lock, so the order in the list is the order of arrival. A waiter may go
  // on only when the permit is free and its own ticket is at the front.
  const uint64_t ticket = next_ticket_++;
  auto me = queue_.insert(queue_.end(), ticket);
  auto mine = [&] { return !held_ && queue_.front() == ticket; };
  bool got = false;
  if (deadline)
    got = clock.wait_until(cv_, lock, stop, *deadline, mine);
  else
    got = cv_.wait(lock, stop, mine);
  // Done on success and on failure alike. A ticket left behind by a waiter that gave up would
  // reach the front and block everyone after it. Erasing from a std::list leaves the other
  // waiters' iterators valid.
  queue_.erase(me);
  // Set under the same lock as the test, so two waiters cannot both find the permit free.
  if (got) held_ = true;
  lock.unlock();
  cv_.notify_all();  // the next in line may now be at the front
  return got;
}

void LlmGate::release() {
  {
    std::lock_guard g(mu_);
    held_ = false;
  }
  // Wakes every waiter because only the one at the front can proceed; a single notification might
  // wake another, which would go back to sleep.
  cv_.notify_all();
}

size_t LlmGate::waiting() const {
  std::lock_guard g(mu_);
  return queue_.size();
}

bool LlmGate::held() const {
  std::lock_guard g(mu_);
  return held_;
}

LlmGate& secretary_llm_gate() {
  static LlmGate gate;  // thread-safe one-time creation; lives until the process ends
  return gate;
}

ThinkingSettings thinking_settings(std::string_view mode, const std::optional<std::string>& model_effort) {
  if (mode == "fast") return {"none", false};
  if (mode == "accurate")
    return {model_effort && !core::text::is_blank(*model_effort) ? *model_effort : std::string("high"), true};
  // The fallback for "balanced" and for any mode not known here.
  return {"low", true};
}

core::Result<llm::LlmConfig> resolve_drive_model(app_state::AppState& state) {
  // 1. The thinking mode of the default company's configuration.
  std::string mode = "balanced";
  // Without a manager the mode stays "balanced".
  if (auto m = manager_of(state)) mode = m->load().thinking_mode;
  // 2-4. The staff member's model, else the provider store's default model.
  struct Choice {
    std::string provider_id, provider_name, model_id;
    std::optional<std::string> api_key, base_url;
  };
  std::optional<Choice> choice;
  auto member = staff::run::with_store(state, [](staff::StaffStore& s) { return s.get("secretary"); });
  // The first test covers a failed lookup, the second a staff member that does not exist. Both
  // lead to the default model, as does an empty model id.
  if (member && *member) {
    staff::run::ModelChoice c = staff::run::resolve_model(state, **member);
    if (!c.model_id.empty()) choice = Choice{c.provider_id, c.provider_name, c.model_id, c.api_key, c.api_base};
  }
  if (!choice) {
    // The choice is copied out as plain strings, so nothing refers to the store once the callback
    // has returned.
    choice = state.providers.with([](const stores::providers::ProviderStore& s) -> std::optional<Choice> {
      auto d = s.default_model();
      if (!d) return std::nullopt;
      Choice c{d->first.id, d->first.name, d->second.id, std::nullopt, std::nullopt};
      // An empty key or address stays unset instead of being passed on as an empty string.
      if (!d->first.api_key.empty()) c.api_key = d->first.api_key;
      if (!d->first.base_url.empty()) c.base_url = d->first.base_url;
      return c;
    });
  }
  if (!choice) return core::fail(std::string(kNoModelText));
  // 5-6. The configuration; "accurate" takes the model's own effort from the provider store.
  std::optional<std::string> model_effort;
  if (mode == "accurate") {
    // Looked up by provider and model id, so it also serves a model chosen through the staff
    // member. If either is not found, thinking_settings falls back to "high".
    model_effort = state.providers.with([&](const stores::providers::ProviderStore& s) -> std::optional<std::string> {
      auto p = s.get_provider(choice->provider_id);
      if (!p) return std::nullopt;
      for (const auto& m : p->models)
        if (m.id == choice->model_id) return m.reasoning_effort;
      return std::nullopt;
    });
  }
  const ThinkingSettings t = thinking_settings(mode, model_effort);
  llm::LlmConfig cfg;
  cfg.provider = choice->provider_name;
  cfg.model = choice->model_id;
  cfg.api_key = choice->api_key;
  cfg.base_url = choice->base_url;
  cfg.reasoning_effort = t.effort;
  cfg.thinking = t.thinking;
  return cfg;
}

llm::LlmResult<llm::LlmResponse> secretary_generate(const llm::LlmConfig& config,
                                                    const std::vector<llm::ChatRequestMessage>& messages,
                                                    const Waits& waits) {
  // Without a deadline the only way out of the gate's queue is the caller's stop.
  auto r = run_gated(config, messages, waits, std::nullopt);
  if (!r) return LlmError::interrupted();
  return std::move(*r);
}

core::Result<std::string> generate_selected_with(std::optional<uint32_t> max_tokens, app_state::AppState& state,
                                                 const std::vector<llm::ChatRequestMessage>& messages,
                                                 const Waits& waits) {
  // Resolved on each call, so a change of model or thinking mode applies from the next request.
  auto cfg = resolve_drive_model(state);
  if (!cfg) return std::move(cfg).error();
  cfg->max_tokens = max_tokens;
  auto r = secretary_generate(*cfg, messages, waits);
  // This text is what callers search for phrases, as retry_with_less in loop.cpp does for "timed
  // out".
  if (!r.ok()) return core::fail(r.error().to_string());
  return std::move(r.value().text);
}

core::Result<std::string> generate_selected(app_state::AppState& state,
                                            const std::vector<llm::ChatRequestMessage>& messages, const Waits& waits) {
  return generate_selected_with(std::nullopt, state, messages, waits);
}

bool is_model_unavailable_error(std::string_view error) {
  // Tested first so that the notice counts even when text after it contains a phrase from the
  // exclusion list.
  if (error.starts_with(kUnavailableNotice)) return true;
  const std::string lower = core::text::to_lower(error);
  // Exclusions go before the outage phrases and win when both match: "HTTP 429: quota exceeded"
  // gives false because of "quota", while "HTTP 503 service unavailable" gives true. Phrases match
  // anywhere in the text, so a short new one can catch unrelated errors.
  if (contains_any(lower, {"no model provider", "invalid api key", "incorrect api key", "invalid_api_key",
                           "unauthorized", "authentication", "forbidden", "insufficient", "billing", "quota", "credit",
                           "balance", "payment", "free_usage_limit", "http 400", "http 401", "http 402", "http 403",
                           "http 404", "http 422", "bad request", "invalid_request", "model not found",
                           "does not exist", "no such model", "parse", "bad response json", "unparsable"}))
    return false;
  return contains_any(lower, {"every configured provider failed", "timed out", "timeout", "deadline exceeded",
                              "temporarily unavailable", "try again later", "please retry", "overload",
                              "service unavailable", "service is too busy", "too busy", "bad gateway",
                              "gateway timeout", "internal server error", "server error", "rate limit", "rate_limit",
                              "too many requests", "too many pending", "http 429", "http 500", "http 502", "http 503",
                              "http 504", "http 529", "upstream_timeout", "upstream_empty", "connection", "network",
                              "eof", "reset by peer", "broken pipe"});
}

std::optional<std::string> llm_preflight(app_state::AppState& state, const Waits& waits) {
  auto cfg = resolve_drive_model(state);
  if (!cfg) return cfg.error().message;
  const std::vector<llm::ChatRequestMessage> messages{
      llm::ChatRequestMessage::simple("user", "Reply with the single word: ok")};
  // The deadline is fixed before queueing, so a long call by someone else can use it up; the user
  // then gets the same notice as for a silent model.
  auto r = run_gated(*cfg, messages, waits, waits.clock->now() + kPreflightLimit);
  if (!r) {
    std::fprintf(stderr, "[secretary] login pre-flight: model timed out\n");
    return std::string(kUnavailableNotice);
  }
  if (r->ok()) return std::nullopt;
  const LlmError& e = r->error();
  std::fprintf(stderr, "[secretary] login pre-flight: model did not answer (%s)\n", e.to_string().c_str());
  // Passing faults become the general notice. Others, such as a rejected key, fall through and are
  // shown in their own words so that the user can act on them.
  if (e.retryable || e.code == "upstream_unavailable" || is_model_unavailable_error(e.to_string()))
    return std::string(kUnavailableNotice);
  return e.to_string();
}

}  // namespace secretary::drive
