// Reply outcomes: final answers (tool call, marker in the reasoning or the text, code
// action), narrated plans and partial answers with their nudges, reasoning-only replies,
// replies that cannot be read, the forced answer of a last step, the stalled reply that ran
// out of retries and the reply that arrived after a stop. Also the small helpers every
// branch uses to store parts and to append to the step memory.
#include <mutex>

#include "agent/runner/run_loop_impl.hpp"
#include "agent/streaming/markers.hpp"
#include "agent/streaming/tool_call_recovery.hpp"
#include "core/unicode.hpp"
#include "re2/re2.h"

namespace agent::runner {

namespace {

constexpr const char* kEmptyAnswer =
    "The task completed, but the model returned an empty final answer. Send a follow-up message if you'd like me to "
    "continue.";
constexpr const char* kPartialNudge =
    "CONTROLLER (after step {}): Your last message looked like a partial answer, but the goal is NOT fully met yet. Do "
    "NOT stop here and do NOT ask the user to continue — keep taking actions until the goal is complete. If you "
    "genuinely believe you are done, call final_answer(...) explicitly.";
constexpr const char* kPlanNudge =
    "CONTROLLER: You narrated a plan but did NOT execute it. Stop describing what you intend to do — do it NOW by "
    "emitting the actual tool call as a <code> block (e.g. <code>generate_image(prompt=\"…\")</code>), then call "
    "final_answer(...) once the result exists.";
constexpr const char* kCutOff =
    "\n\n[The response was interrupted before finishing. Ask me to continue if you'd like the rest.]";
constexpr const char* kNoAnswerStall =
    "The response was interrupted before producing a complete answer. Please try again or ask a follow-up question.";
constexpr const char* kStepMaximum =
    "The maximum number of steps for this task was reached. Review the work done above and tell me how you'd like to "
    "continue.";

// Replaces only the first placeholder and inserts the value literally, so braces inside the value
// are not expanded. A template without a placeholder comes back unchanged.
std::string fill(std::string_view tmpl, const std::string& value) {
  std::string s(tmpl);
  auto at = s.find("{}");
  if (at != std::string::npos) s.replace(at, 2, value);
  return s;
}

bool blank(std::string_view s) { return core::text::trim(s).empty(); }

// The reply with the byte range [start, end) cut out and every code tag removed.
std::string without_span(std::string_view reply, size_t start, size_t end) {
  // substr throws when its start lies beyond the string, so end is clamped; start must already be
  // within the reply. For "abcdef" with the range 2 to 4, the rest is "abef".
  std::string rest = std::string(reply.substr(0, start)) + std::string(reply.substr(std::min(end, reply.size())));
  // Being static, the pattern is compiled once and then shared by later calls. It ignores case and
  // accepts attributes, so opening and closing tags of any spelling go.
  static const re2::RE2 tags("(?i)</?code[^>]*>");
  re2::RE2::GlobalReplace(&rest, tags, "");
  return rest;
}

}  // namespace

// ---------------------------------------------------------------- helpers

Json text_part(size_t step, const std::string& text) {
  // The id depends on the step alone, so step 4 gives "text-4" whichever outcome builds the part.
  Json p = Json::object();
  p["type"] = "text";
  p["id"] = "text-" + std::to_string(step);
  p["text"] = text;
  return p;
}

Json reasoning_part(size_t step, const std::string& text) {
  Json p = Json::object();
  p["type"] = "reasoning";
  p["id"] = "reasoning-" + std::to_string(step);
  p["text"] = text;
  return p;
}

void add_usage(llm::LlmUsage& sum, const llm::LlmUsage& u) {
  sum.input += u.input;
  sum.output += u.output;
  sum.reasoning += u.reasoning;
  sum.cache_read += u.cache_read;
  sum.cache_write += u.cache_write;
}

// Guesses from the form of the prose whether it is a finished answer: a mention of the final
// answer (case-sensitive), a paragraph break, or closing punctuation. "Done." passes, "Let me
// check the file" does not. The punctuation test looks at the very last bytes, so the prose must
// come in trimmed.
bool looks_final(std::string_view prose) {
  if (prose.find("final answer") != std::string_view::npos || prose.find("final_answer") != std::string_view::npos)
    return true;
  if (prose.find("\n\n") != std::string_view::npos) return true;
  // The two escapes are the Arabic question mark and the Arabic full stop, which let Persian and
  // other Arabic-script sentences count as closed.
  for (std::string_view end : {".", "!", "?", ";", "\u061F", "\u06D4"})
    if (prose.ends_with(end)) return true;
  return false;
}

// Falls back in order: the cleaned reply, a message with the stall reason, then the step maximum
// text. The result is therefore never blank, even when the model sent nothing.
std::string last_step_answer(std::string_view content, const std::optional<std::string>& stop_reason) {
  std::string cleaned = streaming::clean_narration(content);
  if (!blank(cleaned)) return cleaned;
  if (stop_reason)
    return fill(
        "The task stalled before producing a final answer: {}. Here is a summary of the work done so far. Send a "
        "follow-up message to redirect me.",
        *stop_reason);
  return kStepMaximum;
}

void RunLoop::store(const std::vector<Json>& parts, const std::string& text) { run_.persist_parts(text, parts); }

void RunLoop::store_usage() { run_.persist_message_usage(usage_); }

void RunLoop::store_step(const std::vector<Json>& parts, const std::string& text) {
  run_.persist_step(text, parts, usage_);
}

// The whole batch goes in under one lock, so another thread that takes memory_mu cannot see an
// action without the note that belongs to it.
void RunLoop::remember(std::vector<MemoryStep> entries) {
  std::lock_guard g(run_.memory_mu);
  for (auto& e : entries) run_.memory.push_back(std::move(e));
}

void RunLoop::run_step_callbacks() {
  // The callbacks get a copy of the memory (its newest entry last), made under the lock and
  // read after it is released.
  std::vector<MemoryStep> copy;
  {
    std::lock_guard g(run_.memory_mu);
    // Callbacks find the newest entry at the end of the copy, so with an empty memory none of them
    // is called.
    if (run_.memory.empty()) return;
    copy = run_.memory;
  }
  for (const auto& cb : run_.step_callbacks)
    if (cb) cb(step_, run_.ctx, copy);
}

// Tells whether this run has done a step of its own. Prose is judged differently before and after
// that point, see prose_rule.
bool RunLoop::acted() const {
  std::lock_guard g(run_.memory_mu);
  // Entries below resumed_steps were carried in from before: with 5 resumed and 7 in memory, only
  // indexes 5 and 6 are examined. The min covers a memory that is now shorter than resumed_steps,
  // where the loop does not run and the answer is false.
  for (size_t i = std::min(run_.resumed_steps, run_.memory.size()); i < run_.memory.size(); ++i) {
    const auto& e = run_.memory[i];
    // Tasks, notes and summaries do not count. An ActionStep counts even if it holds only prose or
    // reasoning, so a nudge or a reasoning-only reply also makes this true for the following
    // steps.
    if (std::holds_alternative<ActionStep>(e) || std::holds_alternative<ToolCallsStep>(e) ||
        std::holds_alternative<ProviderBlocksStep>(e))
      return true;
  }
  return false;
}

// The step limit takes precedence over a wrap-up. With a maximum of 20, step 20 gives step_limit,
// and step 12 gives wrap_up only if wrap_up_ is set.
RunEnding RunLoop::forced_ending() const {
  return step_ >= max_steps_ || !wrap_up_ ? RunEnding::step_limit : RunEnding::wrap_up;
}

// Prose accepted before the last step is an ordinary answer. On a last step the limit is checked
// first, and only then whether the wrap-up came from a stop verdict.
RunEnding RunLoop::prose_ending() const {
  if (!last_) return RunEnding::answer;
  if (step_ >= max_steps_) return RunEnding::step_limit;
  // A wrap-up after a complete verdict asks for the answer of a task that is done.
  return wrap_from_stop_ ? RunEnding::wrap_up : RunEnding::answer;
}

// Puts the answer before the harness, if there is one. An empty result means no harness, and the
// caller finishes by itself; a returned flow must be passed on as it is. A rejection puts the
// feedback into memory and lets the run take another step. store_usage_after is for callers that
// have not saved the usage yet.
std::optional<Flow> RunLoop::debug_check(const std::string& answer, bool store_usage_after, RunEnding ending) {
  if (!harness_) return std::nullopt;
  auto verdict = harness_->check_final(answer);
  if (auto* rejected = std::get_if<harness::Rejected>(&verdict)) {
    remember({NoteStep{rejected->feedback}});
    return Flow::next();
  }
  // The harness returns its own text with the acceptance, so this text, not the answer passed in,
  // is stored and ends the run.
  const std::string& text = std::get<harness::Accepted>(verdict).text;
  store({text_part(step_, text)}, text);
  if (store_usage_after) store_usage();
  return Flow::end(RunResult::done(text, ending));
}

// ---------------------------------------------------------------- outcomes

Flow RunLoop::interrupted_reply(const StepOutput& out, const std::string& reasoning_prose) {
  // The partial text and reasoning are persisted first, because the run then ends as failed and
  // its result carries only the interruption.
  run_.persist_interrupted_step(out.text, reasoning_prose, out.usage, step_);
  return Flow::end(RunResult::failed(RunError::plain(kInterrupted)));
}

Flow RunLoop::stopped_stall(const StepOutput& out) {
  std::string stall_text = streaming::clean_narration(core::text::trim(out.text));
  // Text of 20 characters or more is kept with the cut-off notice behind it. Anything shorter,
  // such as "Let me see", is replaced by the generic stall message.
  std::string answer = core::text::char_count(stall_text) > 19 ? stall_text + kCutOff : kNoAnswerStall;
  std::vector<Json> parts;
  // Only the reasoning before a final answer marker is kept as the reasoning part.
  auto prose = streaming::split_final_answer_marker(out.reasoning).before;
  if (!blank(prose)) parts.push_back(reasoning_part(step_, std::string(core::text::trim(prose))));
  parts.push_back(text_part(step_, answer));
  store(parts, answer);
  if (!out.provider_blocks.empty()) run_.persist_provider_blocks(out.provider_blocks);
  store_usage();
  return Flow::end(RunResult::done(answer, RunEnding::stalled));
}

Flow RunLoop::tool_call_final(const llm::ToolCallRef& call, const StepOutput& out, const std::string& reasoning_prose) {
  auto parsed = core::json::parse(call.arguments);
  // Arguments that do not parse or are not an object become an empty object, so the lookups below
  // just find nothing and the answer is taken from the reply text.
  Json args = parsed && parsed->is_object() ? *parsed : Json::object();
  std::string answer;
  if (auto it = args.find("answer"); it != args.end() && it->is_string()) answer = it->get<std::string>();
  // With no usable answer argument, the visible reply supplies it: the text before a marker is
  // preferred, then the text after it.
  if (blank(answer)) {
    auto split = streaming::split_final_answer_marker(streaming::clean_narration(out.text));
    std::string before(core::text::trim(split.before));
    if (!before.empty()) answer = before;
    else if (split.answer) answer = std::string(core::text::trim(*split.answer));
    else answer.clear();
  }
  // Remembered before the substitution, because the replacement text is not blank and the ending
  // must still report a blank answer.
  const bool no_answer = blank(answer);
  if (no_answer) answer = kEmptyAnswer;
  if (auto it = args.find("status"); it != args.end() && it->is_string()) {
    // The status slot is reached through the shared context, so it is written under its own mutex.
    std::lock_guard g(*run_.ctx.final_status_mu);
    *run_.ctx.final_status = it->get<std::string>();
  }
  // A returned flow has already stored the accepted text or queued the feedback, so the storing
  // below must be skipped. Nothing has saved the usage at this point, hence the true.
  if (auto f = debug_check(answer, true, RunEnding::answer)) return std::move(*f);
  std::vector<Json> parts;
  if (!blank(reasoning_prose)) parts.push_back(reasoning_part(step_, std::string(core::text::trim(reasoning_prose))));
  parts.push_back(text_part(step_, answer));
  store_step(parts, answer);
  return Flow::end(no_answer ? RunResult::blank_answer(answer) : RunResult::done(answer, RunEnding::answer));
}

Flow RunLoop::reasoning_answer(const std::string& reasoning_prose, const std::string& answer) {
  std::vector<Json> parts;
  if (!blank(reasoning_prose)) parts.push_back(reasoning_part(step_, std::string(core::text::trim(reasoning_prose))));
  parts.push_back(text_part(step_, answer));
  store_step(parts, answer);
  return Flow::end(RunResult::done(answer, RunEnding::answer));
}

// Tries the readings from strictest to loosest: code blocks, a tool call recovered from JSON, then
// plain narration. The first that fits decides the outcome.
Flow RunLoop::text_reply(const StepOutput& out, const std::string& reasoning_prose) {
  auto code = streaming::parse_code_blobs(out.text);
  if (code.ok()) return code_step(out, reasoning_prose, CodeAction{streaming::fix_final_answer_code(code.value())});
  // The message of the failed code reader is kept, since the later branches end the run with it
  // when nothing else in the reply can be used.
  const std::string reader_error = code.error().message;
  auto recovered = streaming::try_json_tool_call_recovery(out.text);
  if (!recovered) return narration_rule(out, reasoning_prose, reader_error);
  if (recovered->code)
    return code_step(out, reasoning_prose, CodeAction{*recovered->code, true, recovered->start, recovered->end});
  // A JSON object that is no usable tool call: what prose is left decides.
  std::string first = streaming::clean_narration(without_span(out.text, recovered->start, recovered->end));
  if (blank(first)) return reasoning_only(reasoning_prose, reader_error);
  std::string second = streaming::clean_narration(first);
  if (blank(second)) return reasoning_only(reasoning_prose, reader_error);
  auto split = streaming::split_final_answer_marker(core::text::trim(second));
  // Prose or a marked answer remains beside the unusable JSON, so the step goes to code_step with
  // empty code. With neither left, only the reasoning can carry the step.
  if (!blank(split.before) || split.answer)
    return code_step(out, reasoning_prose, CodeAction{"", false, recovered->start, recovered->end});
  return reasoning_only(reasoning_prose, reader_error);
}

// Handles a reply without any code or tool call. A marked answer ends the run, unmarked prose goes
// to prose_rule, and a reply that cleans down to nothing is judged by its reasoning.
Flow RunLoop::narration_rule(const StepOutput& out, const std::string& reasoning_prose, const std::string& reader_error) {
  std::string narration = streaming::clean_narration(out.text);
  if (blank(narration)) return reasoning_only(reasoning_prose, reader_error);
  auto split = streaming::split_final_answer_marker(core::text::trim(narration));
  std::string prose(core::text::trim(split.before));
  if (split.answer) {
    std::vector<Json> parts;
    // Text before the marker is stored as reasoning, so the answer part holds only what follows
    // the marker.
    if (!prose.empty()) parts.push_back(reasoning_part(step_, prose));
    parts.push_back(text_part(step_, *split.answer));
    store_step(parts, *split.answer);
    return Flow::end(RunResult::done(*split.answer, RunEnding::answer));
  }
  if (prose.empty()) return reasoning_only(reasoning_prose, reader_error);
  return prose_rule(prose, reasoning_prose, reader_error);
}

// Before the first action, a plan is nudged and other prose is accepted. After it, prose that does
// not look final fails the run with the reader error, prose on the last step is accepted, and the
// rest depends on a review.
Flow RunLoop::prose_rule(const std::string& prose, const std::string& reasoning_prose, const std::string& reader_error) {
  auto nudge = [&](const std::string& action_reasoning, const std::string& note) {
    // Plan and partial-answer nudges share this counter, so a plan nudge also uses up part of the
    // allowance checked further down.
    ++nudges_;
    store({text_part(step_, prose)}, prose);
    ActionStep a;
    a.model_output = prose;
    a.reasoning = action_reasoning;
    a.step_number = step_;
    // The prose goes in ahead of the note, so the replay shows the model its own turn first and
    // then the controller's reply to it.
    remember({a, NoteStep{note}});
    store_usage();
    return Flow::next();
  };
  if (!acted()) {
    if (streaming::prose_looks_like_action_plan(prose)) return nudge(reasoning_prose, kPlanNudge);
    return accept_prose(prose, reasoning_prose);
  }
  if (!looks_final(prose)) return Flow::end(RunResult::failed(RunError::plain(reader_error)));
  // On the last step no further step could follow a nudge, so the review is skipped.
  if (last_) return accept_prose(prose, reasoning_prose);
  std::string digest;
  {
    std::lock_guard g(run_.memory_mu);
    // The digest is built under the lock, which is released before the review starts.
    digest = loop_control::recent_steps_summary(run_.memory, 6);
  }
  Review review = run_.review_step(prose, digest, step_);
  bool go_on = review.kind == Review::Kind::Continue || review.kind == Review::Kind::Steer;
  // Counts of 0, 1 and 2 pass and nudge then raises the counter; at 3 the prose is accepted even
  // if the review wants more work. This keeps the model and the reviewer from going round without
  // end.
  if (go_on && nudges_ <= 2) return nudge(prose, fill(kPartialNudge, std::to_string(step_)));
  return accept_prose(prose, reasoning_prose);
}

Flow RunLoop::accept_prose(const std::string& prose, const std::string& reasoning_prose) {
  std::vector<Json> parts;
  if (!blank(reasoning_prose)) parts.push_back(reasoning_part(step_, std::string(core::text::trim(reasoning_prose))));
  parts.push_back(text_part(step_, prose));
  store_step(parts, prose);
  return Flow::end(RunResult::done(prose, prose_ending()));
}

// Without reasoning there is nothing to build on, and the run fails with the reader error.
// Otherwise the reasoning is remembered as an ActionStep with empty output, which the replay sends
// back as the model's own turn, and the run goes on.
Flow RunLoop::reasoning_only(const std::string& reasoning_prose, const std::string& reader_error) {
  std::string trimmed(core::text::trim(reasoning_prose));
  if (trimmed.empty()) return Flow::end(RunResult::failed(RunError::plain(reader_error)));
  store_step({reasoning_part(step_, trimmed)}, "");
  ActionStep a;
  a.reasoning = trimmed;
  a.step_number = step_;
  remember({a});
  return Flow::next();
}

Flow RunLoop::code_final(const std::string& final_text) {
  std::string answer = final_text;
  const bool no_answer = blank(answer);
  if (no_answer) {
    answer = kEmptyAnswer;
    // Only the substitute text is stored here. A non-blank answer is not stored by this method
    // unless the harness accepts it.
    store({text_part(step_, answer)}, answer);
  }
  // Saved before the check so that the usage is kept even when the harness rejects the answer; the
  // check is therefore told not to save it again.
  store_usage();
  if (auto f = debug_check(answer, false, RunEnding::answer)) return std::move(*f);
  return Flow::end(no_answer ? RunResult::blank_answer(answer) : RunResult::done(answer, RunEnding::answer));
}

Flow RunLoop::forced_answer(const std::string& content) {
  std::string answer = last_step_answer(content, stop_reason_);
  // store_step saves the usage along with the text, which is why the check below gets false. An
  // accepted text is then stored by debug_check after this one.
  store_step({text_part(step_, answer)}, answer);
  RunEnding ending = forced_ending();
  if (auto f = debug_check(answer, false, ending)) return std::move(*f);
  return Flow::end(RunResult::done(answer, ending));
}

}  // namespace agent::runner
