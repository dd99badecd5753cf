// Compaction of the step memory: the older steps are summarised by the run's own model and
// replaced by one Summary entry; the compaction is recorded on the assistant message and
// announced as "session.compacted". Every failure leaves the memory as it was.
#include "agent/loop_control.hpp"
#include "agent/parts.hpp"
#include "agent/runner/agent_run.hpp"
#include "agent/runner/bounded.hpp"
#include "core/unicode.hpp"
#include "events/bus.hpp"
#include "llm/generate.hpp"
#include "stores/json_files.hpp"
#include "app_state/app_state.hpp"
#include "stores/sessions.hpp"

namespace agent::runner {

namespace {

// Sizes here are characters of the formatted history text, not tokens or bytes. This one is the
// least history before the current task that is worth folding on its own.
constexpr size_t kEarlierTurnsThreshold = 2000;
// Upper bound for the newest steps of the current task that stay word for word; the very last step
// stays even when it alone is larger.
constexpr size_t kVerbatimTail = 32000;
// Above this size the text to fold is first cut down to kRecentBudget, so the summary request
// itself stays bounded.
constexpr size_t kLargeHistory = 200000;
constexpr size_t kRecentBudget = 24000;

size_t history_chars(const MemoryStep& s) { return core::text::char_count(loop_control::format_history_text({s})); }

// Gives 0 for entries that carry no step number; summarize_memory treats 0 as nothing to record.
uint64_t step_number_of(const MemoryStep& s) {
  if (auto* a = std::get_if<ActionStep>(&s)) return a->step_number;
  if (auto* c = std::get_if<ToolCallsStep>(&s)) return c->step_number;
  if (auto* b = std::get_if<ProviderBlocksStep>(&s)) return b->step_number;
  return 0;
}

}  // namespace

// Walks back from the newest step and stops at the first one that would pass the budget, so the
// result is an unbroken tail in its original order. The newest step is kept whatever its size.
// With a budget of 24000 and sizes 5000, 15000, 10000 (oldest first), only the last survives,
// since 25000 is too much.
std::vector<MemoryStep> AgentRun::keep_recent_steps(const std::vector<MemoryStep>& steps, size_t budget) {
  std::vector<MemoryStep> kept;
  size_t total = 0;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    size_t n = history_chars(*it);
    if (!kept.empty() && total + n > budget) break;
    total += n;
    kept.push_back(*it);
  }
  return {kept.rbegin(), kept.rend()};
}

// Works in three phases: choose the range and build the request under memory_mu, call the model
// with the lock released, then lock again and splice. The indices t and cut are carried from the
// first phase to the last.
void AgentRun::summarize_memory() {
  size_t t = 0, cut = 0;
  bool earlier = false;
  std::vector<llm::ChatRequestMessage> messages;
  {
    std::lock_guard g(memory_mu);
    std::optional<size_t> task;
    for (size_t i = memory.size(); i-- > 0;)
      if (std::holds_alternative<TaskStep>(memory[i])) {
        task = i;
        break;
      }
    if (!task) return;
    t = *task;
    size_t before = 0;
    for (size_t i = 0; i < t; ++i) before += history_chars(memory[i]);
    // Earlier turns are folded first, leaving the current task and its steps untouched; only when
    // they are short or absent is the current task's own work folded.
    if (t > 0 && before >= kEarlierTurnsThreshold) {
      earlier = true;
      cut = t;
    } else {
      if (memory.size() < t + 3) return;
      cut = memory.size() - 1;
      size_t running = history_chars(memory[cut]);
      // Moves cut back while the verbatim tail still fits. With the task at 0 and steps 1 to 3 of
      // 20000, 20000 and 10000 characters, step 2 fits (30000), step 1 does not (50000), so cut
      // ends at 2.
      for (size_t k = memory.size() - 1; k-- > t + 1;) {
        size_t n = history_chars(memory[k]);
        if (running + n > kVerbatimTail) break;
        running += n;
        cut = k;
      }
      // The tail reaches back to the first step after the task, so there is nothing to fold.
      if (cut <= t + 1) return;
    }
    std::optional<std::string> previous;
    // The latest earlier summary is handed to the instruction separately, because trimming to the
    // recent steps may drop it from the input.
    for (size_t i = cut; i-- > 0;)
      if (auto* s = std::get_if<SummaryStep>(&memory[i])) {
        previous = s->text;
        break;
      }
    std::vector<MemoryStep> folded(memory.begin(), memory.begin() + static_cast<std::ptrdiff_t>(cut));
    std::vector<MemoryStep> input = core::text::char_count(loop_control::format_history_text(folded)) > kLargeHistory
                                        ? keep_recent_steps(folded, kRecentBudget)
                                        : std::move(folded);
    if (input.empty()) return;
    messages = build_messages_parts(input, memory);
    messages.push_back(llm::ChatRequestMessage::simple("user", compaction_instruction(previous)));
  }

  llm::LlmConfig config = llm_config();
  // Config and messages are owned by the callback, as its thread can outlive this function once
  // the time limit passes.
  auto reply = run_bounded<std::string>(clock(), kSummaryLimit,
                                        [config, messages = std::move(messages)](const llm::InterruptFlag&) -> std::optional<std::string> {
                                          auto r = llm::generate::generate(config, messages, {});
                                          if (!r.ok()) return std::nullopt;
                                          return r.value().text;
                                        });
  if (!reply) return;
  std::string summary(core::text::trim(*reply));
  if (summary.empty()) return;

  std::vector<uint64_t> summarized;
  {
    std::lock_guard g(memory_mu);
    // The memory was unlocked during the model call, so the saved indices are checked before use.
    if (t >= memory.size() || !std::holds_alternative<TaskStep>(memory[t])) return;
    if (earlier) {
      std::vector<MemoryStep> next;
      next.push_back(SummaryStep{summary});
      next.insert(next.end(), std::make_move_iterator(memory.begin() + static_cast<std::ptrdiff_t>(t)),
                  std::make_move_iterator(memory.end()));
      memory = std::move(next);
    } else {
      if (memory.size() < cut) return;
      for (size_t i = t + 1; i < cut; ++i) {
        const auto& s = memory[i];
        if (std::holds_alternative<ActionStep>(s) || std::holds_alternative<ToolCallsStep>(s) ||
            std::holds_alternative<ProviderBlocksStep>(s))
          if (uint64_t n = step_number_of(s)) summarized.push_back(n);
      }
      std::vector<MemoryStep> next;
      next.push_back(SummaryStep{summary});
      // The task is rebuilt from its text alone and follows the summary; steps appended during the
      // call survive because the tail runs to the current end.
      next.push_back(TaskStep{std::get<TaskStep>(memory[t]).text, {}});
      next.insert(next.end(), std::make_move_iterator(memory.begin() + static_cast<std::ptrdiff_t>(cut)),
                  std::make_move_iterator(memory.end()));
      memory = std::move(next);
    }
  }

  std::optional<std::string> tail_start = ctx.services.app->sessions.with(
      [&](stores::sessions::SessionStore& st) { return st.last_unqueued_id(ctx.session_id, "user"); });
  persist_compaction_part(summary, tail_start, summarized, true);
  ctx.last_prompt_tokens->store(0);
}

void AgentRun::persist_compaction_part(const std::string& summary, const std::optional<std::string>& tail_start_id,
                                       const std::vector<uint64_t>& summarized_steps, bool automatic) {
  Json part = Json::object();
  part["type"] = "compaction";
  part["id"] = "compaction-c" + stores::new_id();
  part["auto"] = automatic;
  part["summary"] = summary;
  if (tail_start_id) part["tail_start_id"] = *tail_start_id;
  if (!summarized_steps.empty()) part["summarized_steps"] = summarized_steps;
  part = tag_part(part, ctx.agent);
  auto& app = *ctx.services.app;
  {
    auto store = app.sessions.lock();
    store->edit_message(ctx.session_id, ctx.message_id, [&](models::Message& m, std::vector<size_t>& changed) {
      // Taken before the push, the size is the index of the new part.
      changed.push_back(m.parts.size());
      m.parts.push_back(part);
    });
  }
  app.bus().emit_message_part(ctx.session_id, ctx.message_id, part);
  app.bus().emit(ctx.session_id, "session.compacted",
                         Json{{"id", ctx.session_id}, {"message_id", ctx.message_id}, {"auto", automatic}});
}

}  // namespace agent::runner
