// The step memory as model input: the system message, the replay of the remembered steps
// and the trailing context message (date and time, recalled memories, switched persona).
#include <chrono>
#include <ctime>

#include "agent/harness.hpp"
#include "agent/prompt.hpp"
#include "agent/runner/agent_run.hpp"
#include "core/unicode.hpp"
#include "jalali/persian.hpp"
#include "app_state/app_state.hpp"
#include "stores/settings.hpp"

namespace agent::runner {

namespace {

bool non_blank(const std::string& s) { return !core::text::trim(s).empty(); }

// Whitespace-only reasoning becomes nullopt, so a message never carries a blank reasoning entry.
// Other reasoning is returned untrimmed, exactly as the model wrote it.
std::optional<std::string> opt_reasoning(const std::string& r) {
  if (non_blank(r)) return r;
  return std::nullopt;
}

// "\nCURRENT DATE AND TIME ..." block with the Gregorian and the Jalali date of now.
std::string date_block() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // localtime_r writes into the local tm, so runs on different threads do not share the static
  // buffer that std::localtime uses.
  localtime_r(&t, &tm);
  char greg[160];
  std::strftime(greg, sizeof greg, "%Y-%m-%d %H:%M:%S %A (ISO %Y-%m-%dT%H:%M:%S%z)", &tm);
  jalali::datetime::NaiveDateTime local;
  // tm counts years from 1900 and months from 0, so March 2025 arrives as 125 and 2 and must be
  // shifted before the Jalali conversion.
  local.year = tm.tm_year + 1900;
  local.month = static_cast<uint32_t>(tm.tm_mon + 1);
  local.day = static_cast<uint32_t>(tm.tm_mday);
  // 13:05:09 becomes 13 * 3600 + 5 * 60 + 9 = 47109.
  local.seconds_of_day = static_cast<uint32_t>(tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
  return std::string("\nCURRENT DATE AND TIME (authoritative, use this instead of your training data):\n  Gregorian: ") +
         greg + "\n  " + persian::jalali_from_datetime(local) + "\n";
}

// Appends the messages for one step to out, which may be none, one or several. The push order
// matters: the assistant turn goes first, then the observation or tool results that answer it.
void replay(const MemoryStep& step, std::vector<llm::ChatRequestMessage>& out) {
  using llm::ChatRequestMessage;
  if (auto* t = std::get_if<TaskStep>(&step)) {
    auto m = ChatRequestMessage::simple("user", "New task:\n" + t->text);
    m.images = t->images;
    out.push_back(std::move(m));
  } else if (auto* a = std::get_if<ActionStep>(&step)) {
    if (!a->model_output.empty()) {
      auto m = ChatRequestMessage::simple("assistant", a->model_output);
      m.reasoning = opt_reasoning(a->reasoning);
      out.push_back(std::move(m));
    } else if (non_blank(a->reasoning)) {
      // A step that only reasoned goes back as the model's own turn with that reasoning, so
      // the next request builds on it instead of asking the same thing again.
      auto m = ChatRequestMessage::simple("assistant", "");
      m.reasoning = a->reasoning;
      out.push_back(std::move(m));
    }
    // The assistant turn is already in out. For a final answer, the observation and images are
    // left out of the replay.
    if (a->is_final_answer) return;
    if (!a->observation.empty()) {
      auto m = ChatRequestMessage::simple("user", "Observation:\n" + harness::cap_tool_result("", a->observation));
      m.images = a->images;
      out.push_back(std::move(m));
    } else if (!a->images.empty()) {
      // Images need a message to travel in, so a step with screenshots but no observation text
      // gets this placeholder as its text.
      auto m = ChatRequestMessage::simple("user", "Observation:\n[Screenshot(s) from your last action are attached.]");
      m.images = a->images;
      out.push_back(std::move(m));
    }
  } else if (auto* c = std::get_if<ToolCallsStep>(&step)) {
    auto m = ChatRequestMessage::simple("assistant", c->model_output);
    m.tool_calls = c->tool_calls;
    m.reasoning = opt_reasoning(c->reasoning);
    out.push_back(std::move(m));
    // Results belong to calls by position. The loop ends at the shorter list, so three calls with
    // two results give two tool messages and neither index overruns.
    for (size_t i = 0; i < c->tool_calls.size() && i < c->results.size(); ++i) {
      auto r = ChatRequestMessage::simple("tool", harness::cap_tool_result(c->tool_calls[i].name, c->results[i]));
      // The id ties this result to its call in the assistant message pushed just before.
      r.tool_call_id = c->tool_calls[i].id;
      out.push_back(std::move(r));
    }
    // Screenshots follow in a user message of their own after the last tool result, which keeps
    // the results directly behind the calls they answer.
    if (!c->images.empty()) {
      auto r = ChatRequestMessage::simple(
          "user",
          "[Screenshot(s) returned by the tool calls above are attached — use them to see the current screen / page "
          "state. computer_* coordinates refer to the latest attached screen screenshot.]");
      r.images = c->images;
      out.push_back(std::move(r));
    }
  } else if (auto* b = std::get_if<ProviderBlocksStep>(&step)) {
    // Without blocks the message would be an assistant turn with no content at all, so nothing is
    // pushed.
    if (b->blocks.empty()) return;
    auto m = ChatRequestMessage::simple("assistant", "");
    m.provider_blocks = b->blocks;
    out.push_back(std::move(m));
  } else if (auto* n = std::get_if<NoteStep>(&step)) {
    out.push_back(ChatRequestMessage::simple("user", n->text));
  } else if (auto* s = std::get_if<SummaryStep>(&step)) {
    out.push_back(ChatRequestMessage::simple("user", "[Previous conversation summary — keep this context]:\n" + s->text));
  }
}

}  // namespace

// Builds the request in a fixed order: system message, replayed steps, context message. Only steps
// is replayed; query_steps serves solely to find the task text for the memory search, so the two
// lists may differ.
std::vector<llm::ChatRequestMessage> AgentRun::build_messages_parts(const std::vector<MemoryStep>& steps,
                                                                   const std::vector<MemoryStep>& query_steps) const {
  const auto& cfg = ctx.config;
  const auto& hooks = ctx.services.hooks;
  std::vector<llm::ChatRequestMessage> out;

  std::optional<AutoPersona> persona;
  {
    // The persona is copied under its lock, so the hooks and searches below run without holding
    // the mutex.
    std::lock_guard g(*ctx.persona_mu);
    persona = *ctx.active_persona;
  }
  const std::string company = run_company();
  auto mem = ctx.services.app->settings.with(
      [](const stores::settings::SettingsStore& s) { return s.settings().memory; });
  const bool memory_on = cfg.memory;
  std::string persona_hint;
  // The hint stays empty unless memory and persona are both enabled and the hook is set, so
  // appending it later needs no further test.
  if (memory_on && mem.persona_enabled && hooks.persona_hint) persona_hint = hooks.persona_hint(company);

  // System message: depends only on configuration, agent, company and installed extras.
  std::string system = prompt::build_system_prompt(cfg, prompt::user_language_is_persian(ctx.services.app->data_dir()), ctx.agent);
  // Each hook is tested before its call because it may be unset; an unset hook simply adds no
  // section.
  if (hooks.mcp_tool_defs) system += prompt::mcp_tools_system_hint(hooks.mcp_tool_defs());
  if (hooks.skills_for_company) system += prompt::skill_tools_system_hint(hooks.skills_for_company(company));
  if (hooks.channel_catalog) system += prompt::channels_system_hint(hooks.channel_catalog());
  if (hooks.wisdom_rules_hint) system += hooks.wisdom_rules_hint(ctx.agent);
  system += persona_hint;
  out.push_back(llm::ChatRequestMessage::simple("system", std::move(system)));

  for (const auto& s : steps) replay(s, out);

  // Context message: everything that changes from step to step.
  std::string context = date_block();
  if (mem.recall_inject_enabled && memory_on && hooks.memory_search) {
    std::string query;
    // Walks backwards to find the newest task. If there is none, the query stays empty and the
    // search below still runs with it.
    for (auto it = query_steps.rbegin(); it != query_steps.rend(); ++it)
      if (auto* t = std::get_if<TaskStep>(&*it)) {
        query = t->text;
        break;
      }
    std::optional<std::string> channel;
    std::optional<std::string> workspace;
    // A non-empty channel id wins over the working directory, so at most one of the two scopes is
    // set. Both stay unset when neither is configured.
    if (cfg.channel_id && !cfg.channel_id->empty())
      channel = cfg.channel_id;
    else if (cfg.working_dir)
      workspace = cfg.working_dir->string();
    // A configured 0 counts as 1, so the search never asks for zero hits.
    size_t k = mem.recall_top_k == 0 ? 1 : mem.recall_top_k;
    std::string collected;
    size_t collected_chars = 0, kept = 0;
    // Asks for twice as many hits as will be kept, to make up for those the score filter drops:
    // with k = 5, ten are requested and at most five used.
    for (const auto& hit : hooks.memory_search(channel, workspace, query, 2 * k)) {
      // The score test comes before the counter, so a weak hit does not use up one of the k
      // places.
      if (hit.score < mem.recall_min_score) continue;
      // The old value is compared: with k = 3 the first three hits see 0, 1 and 2 and pass, and
      // the fourth sees 3 and ends the loop.
      if (kept++ >= k) break;
      std::string line = "\n- [" + hit.kind + "] " + hit.preview;
      size_t n = core::text::char_count(line);
      // The budget counts characters, not bytes, so Persian text is not charged more than Latin. A
      // line that does not fit ends the loop instead of being cut: at 450 of 500 characters, a
      // 60-character line stops the collection.
      if (collected_chars + n > mem.recall_max_chars) break;
      collected += line;
      collected_chars += n;
    }
    if (collected.empty() && non_blank(query) && hooks.memory_fallback) {
      // These conditions match those for persona_hint above, memory being known to be on here. The
      // flag tells the fallback that the system message already carries that hint.
      bool skip_profile = mem.persona_enabled && hooks.persona_hint && !hooks.persona_hint(company).empty();
      collected = hooks.memory_fallback(channel, workspace, k, mem.recall_max_chars, skip_profile);
    }
    if (!collected.empty())
      context += "\n=== RELEVANT MEMORIES (from your past conversations — use when relevant) ===" +
                 std::string(core::text::trim(collected)) + "\n===";
  }
  if (!non_blank(context)) context.clear();
  // The persona goes last in the context message, after the date and the memories, so its
  // directives are the final text of the request.
  if (persona) {
    context += "\n=== ACTIVE PERSONA (you switched to '" + persona->name + "' — mode: " + persona->mode +
               " — via switch_persona; these directives apply NOW and override your original ones) ===\n" +
               std::string(core::text::trim(persona->directives)) + "\n===";
  }
  if (non_blank(context)) out.push_back(llm::ChatRequestMessage::simple("user", std::move(context)));
  return out;
}

}  // namespace agent::runner
