// The repeat guard and the controller review after a step, the reading of the controller's
// verdict and its turning into a note for the step memory.
#include <condition_variable>
#include <thread>

#include "agent/runner/agent_run.hpp"
#include "agent/runner/bounded.hpp"
#include "core/unicode.hpp"
#include "llm/generate.hpp"

namespace agent::runner {

namespace {

// Decides after a step whether the agent may go on, needs a correction or has to finish.
// control_step first checks for a repeated action, which needs no model call, and otherwise has
// review_step ask the model for a verdict that parse_review reads from the reply. Counters kept by
// the caller turn repeated corrections into a stop. apply_review then turns the verdict into a
// note for the model and raises the wrap-up flag when the run should end. A review that yields no
// reply counts as "continue".
constexpr size_t kRepeatWindow = 6;
// Three controller corrections without a "continue" between them are passed on; the fourth becomes
// a stop.
constexpr size_t kSteersTolerated = 3;

// The cast is needed because std::isalnum is undefined for negative values, which the bytes of
// non-ASCII text can be where char is signed.
bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The first occurrence of `word` that stands as a whole word: no letter, digit or "_"
// right before it, nor (unless the word ends in punctuation) right after it. So the reply
// "INCOMPLETE" never reads as "COMPLETE".
size_t find_word(std::string_view text, std::string_view word) {
  // `word` must not be empty, since its last character is read. In "INCOMPLETE" the match at 2 has
  // "N" before it, so the search resumes at 3 and finds nothing.
  size_t pos = 0;
  while ((pos = text.find(word, pos)) != std::string_view::npos) {
    bool left = pos == 0 || !word_char(text[pos - 1]);
    size_t end = pos + word.size();
    // For "STOP:" the right side passes whatever follows, so "STOP:looping" is recognised too.
    bool right = !word_char(word.back()) || end >= text.size() || !word_char(text[end]);
    if (left && right) return pos;
    ++pos;
  }
  return std::string_view::npos;
}

// Takes the text behind a marker, without leading colons and outer blanks. "STEER: use the data"
// with length 5 leaves ": use the data", which becomes "use the data"; a bare "STEER" gives the
// fallback.
std::string after_marker(std::string_view text, size_t pos, size_t len, const char* fallback) {
  std::string_view rest = text.substr(pos + len);
  while (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
  rest = core::text::trim(rest);
  return rest.empty() ? std::string(fallback) : std::string(rest);
}

// The four reply words asked for here are the ones parse_review looks for in capitals, so a change
// to either has to be made in both.
std::string controller_prompt(const std::string& goal, size_t step, const std::string& recent, const std::string& latest) {
  return "You are a task controller keeping an AI agent on track toward a goal.\n\nGOAL: " + goal +
         "\n\nThe agent has taken " + std::to_string(step) +
         " steps so far. Its recent steps (oldest to newest):\n" + recent + "\n\nIts most recent action:\n" + latest +
         "\n\nRespond with EXACTLY one of the following, nothing else:\n- COMPLETE if the goal has clearly been "
         "satisfied in full and the agent should give its final answer now. ONLY choose COMPLETE when every part of "
         "the goal is verifiably done — when unsure, choose CONTINUE.\n- STOP: <short reason> if the agent is stuck — "
         "repeating the same actions, going in circles, or making no progress toward the goal over the recent "
         "steps.\n- STEER: <one short concrete instruction> if the agent is drifting or wasting effort but could "
         "still recover (e.g. \"You already have the data — stop researching and give the final answer\").\n- "
         "CONTINUE if it is making reasonable progress or the goal is not yet met.";
}

}  // namespace

// A text that is cut comes back with n characters plus the ellipsis, so one more than n.
std::string truncate_chars(std::string_view text, size_t n) {
  if (core::text::char_count(text) <= n) return std::string(text);
  return std::string(core::text::take_chars(text, n)) + "…";
}

// The order of the tests ranks a reply that holds several words: COMPLETE, then STOP:, then STEER.
// A reply with none of them, an empty one included, means continue.
Review AgentRun::parse_review(const std::string& reply) {
  std::string_view r = core::text::trim(reply);
  if (find_word(r, "COMPLETE") != std::string_view::npos) return Review::complete();
  if (size_t p = find_word(r, "STOP:"); p != std::string_view::npos)
    return Review::stop(after_marker(r, p, 5, "no progress toward the goal"));
  if (size_t p = find_word(r, "STEER"); p != std::string_view::npos)
    return Review::steer(after_marker(r, p, 5, "Get back on track toward the goal."));
  return Review::cont();
}

// Returns the note for the model, or nothing for "continue". wrap_up is only ever raised here, so
// a later steer or continue doesn't take back an earlier decision to finish.
std::optional<std::string> AgentRun::apply_review(Review verdict, size_t step, bool& wrap_up) {
  const std::string n = std::to_string(step);
  switch (verdict.kind) {
    case Review::Kind::Complete:
      wrap_up = true;
      return "GOAL ACHIEVED: The goal you were given has been satisfied. Stop all work now and provide your final "
             "answer using final_answer(...) (or write the answer directly). Do not take any more actions.";
    case Review::Kind::Continue:
      return std::nullopt;
    case Review::Kind::Steer:
      return "CONTROLLER (after step " + n + "): " + verdict.text;
    case Review::Kind::Stop:
      wrap_up = true;
      return "CONTROLLER (after step " + n + "): The task appears to be stuck — " + verdict.text +
             ". Stop all further tool calls and provide your best final answer now, summarizing what was "
             "accomplished and what remains. Do not take any more actions.";
  }
  return std::nullopt;
}

Review AgentRun::control_step(const MemoryStep& latest, const std::string& latest_action,
                              loop_control::LoopTracker& tracker, size_t& steer_count,
                              std::optional<std::string>& stop_reason, size_t step) {
  // A single step gives no pattern to judge, so reviews start with step 2.
  if (step < 2) return Review::cont();
  if (auto sig = loop_control::step_signature(latest)) {
    size_t count = tracker.record(*sig, kRepeatWindow);
    if (count >= 3) {
      // The first time a signature reaches a count of 3 the agent gets a warning; if it comes up
      // again with such a count, the run is stopped. The warning leaves steer_count alone, and
      // nudged is only ever replaced here by another signature.
      if (tracker.nudged != sig) {
        tracker.nudged = sig;
        return Review::steer("You are repeating the same action (\"" + *sig +
                             "\"). Stop repeating it and try a genuinely different approach, or give your best "
                             "answer now.");
      }
      std::string reason =
          "the agent repeated the same action " + std::to_string(count) + " times in a row without making progress";
      stop_reason = reason;
      return Review::stop(reason);
    }
  }
  std::string recent;
  {
    // The lock ends with the summary because review_step takes memory_mu itself and then waits for
    // the model.
    std::lock_guard g(memory_mu);
    recent = loop_control::recent_steps_summary(memory, 6);
  }
  Review verdict = review_step(latest_action, recent, step);
  switch (verdict.kind) {
    case Review::Kind::Complete:
      return verdict;
    case Review::Kind::Continue:
      // Only a "continue" clears the count, so corrections add up across steps until the
      // controller is satisfied once.
      steer_count = 0;
      return verdict;
    case Review::Kind::Steer:
      if (++steer_count <= kSteersTolerated) return verdict;
      stop_reason = "the agent kept drifting off the goal after multiple controller corrections";
      return Review::stop(*stop_reason);
    case Review::Kind::Stop:
      stop_reason = verdict.text;
      return verdict;
  }
  return verdict;
}

Review AgentRun::review_step(const std::string& latest_action, const std::string& recent_steps, size_t step) {
  if (step < 2) return Review::cont();
  std::string goal_text = goal();
  // Without a goal there is nothing to measure progress against, so no request is made.
  if (goal_text.empty()) return Review::cont();
  llm::LlmConfig config = llm_config();
  std::string prompt =
      controller_prompt(goal_text, step, truncate_chars(recent_steps, 1500), truncate_chars(latest_action, 1200));

  std::optional<std::string> reply;
  if (core::text::to_lower(core::text::trim(config.provider)) == "ollama") {
    // This provider gets the controller prompt alone, while the others get it behind the run's
    // whole memory and tool list.
    std::vector<llm::ChatRequestMessage> messages{llm::ChatRequestMessage::simple("user", prompt)};
    reply = run_bounded<std::string>(clock(), kReviewLimit, [config, messages](const llm::InterruptFlag&) -> std::optional<std::string> {
      auto r = llm::generate::generate(config, messages, {});
      if (!r.ok()) return std::nullopt;
      return r.value().text;
    });
  } else {
    auto tools = frozen_tools(parallel_mode());
    std::vector<llm::ChatRequestMessage> messages;
    {
      std::lock_guard g(memory_mu);
      messages = build_messages_parts(memory, {});
    }
    messages.push_back(llm::ChatRequestMessage::simple("user", prompt));
    reply = run_bounded<std::string>(
        clock(), kReviewLimit,
        [config, messages = std::move(messages), tools = std::move(tools)](const llm::InterruptFlag& cancel) -> std::optional<std::string> {
          auto r = llm::generate::generate_stream(config, messages, tools, {}, cancel);
          if (!r.ok()) return std::nullopt;
          std::string text;
          while (auto ev = r.value().events.recv()) {
            if (auto* t = ev->as<llm::StreamEvent::Text>()) text += t->text;
            else if (auto* a = ev->as<llm::StreamEvent::AnswerDelta>()) text += a->text;
          }
          // Text from a cancelled stream may break off inside the verdict, so it is dropped rather
          // than parsed.
          if (cancel->load()) return std::nullopt;
          return text;
        });
  }
  // A failed, cancelled or late review must not end the run, so it counts as "continue".
  if (!reply) return Review::cont();
  return parse_review(*reply);
}

}  // namespace agent::runner
