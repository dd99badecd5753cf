// One step of a run: the streamed model call with its messages, tools, stop sequences and
// reasoning effort; the failure decision (effort ladder, thinking off, waited retries); the
// stall watchdog; and the reading of the stream into live parts and the step result.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/args.hpp"
#include "agent/loop_control.hpp"
#include "agent/parts.hpp"
#include "agent/runner/agent_run.hpp"
#include "agent/streaming/markers.hpp"
#include "agent/streaming/step_stream_parser.hpp"
#include "core/unicode.hpp"
#include "llm/efforts.hpp"
#include "llm/errors.hpp"
#include "llm/generate.hpp"
#include "llm/modelinfo.hpp"
#include "llm/provider.hpp"

namespace agent::runner {

using namespace std::chrono_literals;

const char* const kMaxStepsPrompt =
    "CRITICAL - MAXIMUM STEPS REACHED\n\nThe maximum number of steps allowed for this task has been reached. Tools are "
    "disabled until the next user message. Respond with text only.\n\nSTRICT REQUIREMENTS:\n1. Do NOT call any tools "
    "(no run_bash, no browser tools, no searches, no file edits, nothing).\n2. MUST provide a text response summarizing "
    "the work done so far.\n3. This constraint overrides ALL other instructions.\n\nThe response must include:\n- A "
    "statement that the maximum number of steps was reached\n- A summary of what has been accomplished so far\n- Any "
    "remaining tasks that were not completed\n- Recommendations for what to do next\n\nAny attempt to use a tool is a "
    "critical violation. Respond with text ONLY.";

const char* const kWrapUpPrompt =
    "WRAP UP NOW\nThe controller has decided this task is done or can no longer make progress. Tools are disabled "
    "until the next user message. Respond with text only.\n\nSTRICT REQUIREMENTS:\n1. Do NOT call any tools (no "
    "run_bash, no browser tools, no searches, no file edits, nothing).\n2. MUST provide a text response: the final "
    "answer if the goal was met, otherwise a summary of what was accomplished and what remains.\n3. This constraint "
    "overrides ALL other instructions.\n\nAny attempt to use a tool is a critical violation. Respond with text ONLY.";

// The model's reply normally ends before the stop text, so code closed with "</code>" arrives
// without its tag; read_stream puts it back when the parser is still inside code.
const std::vector<std::string>& step_stop_sequences() {
  static const std::vector<std::string> stop{"Observation:", "Calling tools:", "</code>"};
  return stop;
}

namespace {

// How often a waiting step looks at the abort flag: a stop reaches a streaming step within
// this time, not only between steps.
constexpr auto kAbortSlice = 250ms;
constexpr auto kWatchdogTick = 5s;

uint64_t unix_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Builds one id from tool and path, so a write seen in the text and the same write seen as a tool
// call share it: "write_file" with "a.txt" gives "running-write-file-a.txt", and an empty path
// gives "running-write-file-pending".
std::string running_id(const std::string& tool, const std::string& path) {
  std::string name = tool;
  std::replace(name.begin(), name.end(), '_', '-');
  return "running-" + name + "-" + (path.empty() ? std::string("pending") : path);
}

// Gives a default LlmUsage when the stream has no usage or none has been recorded, so stalled and
// interrupted steps can call it too.
llm::LlmUsage read_usage(const llm::LlmStream& s) {
  if (!s.usage) return {};
  return s.usage->get().value_or(llm::LlmUsage{});
}

}  // namespace

// Compaction has to come before the messages are built, because they are made from memory and
// would otherwise still hold the long history. The candidates list left in the request starts with
// the effort set in the config; generate_step walks the rest when an effort is refused.
StepRequest AgentRun::prepare_step(size_t step, bool is_last, bool wrap_up) {
  StepRequest req;
  const auto& cfg = ctx.config;
  const auto& hooks = ctx.services.hooks;

  // 1. Tool servers (the manager connects once in its life).
  if (hooks.mcp_ensure_connected) hooks.mcp_ensure_connected();

  // 2. Compaction when the prompt reaches 70 % of the context window.
  uint64_t tokens = ctx.last_prompt_tokens->load();
  // With no token count from an earlier call, the size is estimated at four characters per token:
  // 40,000 characters of history count as 10,000 tokens.
  if (tokens == 0) {
    std::lock_guard g(memory_mu);
    tokens = core::text::char_count(loop_control::format_history_text(memory)) / 4;
  }
  uint64_t window = modelinfo::lookup(cfg.model).context_limit;
  // A window of 200,000 tokens is compacted from 140,000 on; a window of 0 skips compaction. The
  // call is made with memory_mu released.
  if (window > 0 && static_cast<double>(tokens) >= static_cast<double>(window) * 0.7) summarize_memory();

  // 3-4. Messages and the final-turn prompt.
  auto& messages = req.messages;
  {
    std::lock_guard g(memory_mu);
    messages = build_messages_parts(memory, memory);
  }
  // The last step takes precedence over wrap-up, so at most one of the two prompts is added. It
  // goes into this request's messages only, not into memory, and so doesn't carry over to later
  // steps.
  if (is_last)
    messages.push_back(llm::ChatRequestMessage::simple("assistant", kMaxStepsPrompt));
  else if (wrap_up)
    messages.push_back(llm::ChatRequestMessage::simple("assistant", kWrapUpPrompt));

  // 5-7. Tools, stop sequences, cache telemetry.
  req.tools = frozen_tools(parallel_mode());
  const auto& tools = req.tools;
  {
    auto stats = compute_prompt_stats(messages, tools);
    std::lock_guard g(stats_mu_);
    stats_ = stats;
  }

  // 8-9. Settings of the call and the reasoning effort.
  auto& config = req.config;
  config = llm_config();
  config.prompt_cache = step >= 2;
  req.learn_thinking = cfg.reasoning && cfg.thinking_unknown;
  req.openai = llm::provider::is_openai_protocol(config);
  // The preferred effort moves to the front, then the unsupported ones drop out. With "medium"
  // stored and "low" and "medium" supported, the list goes from medium, high, xhigh, low to
  // medium, low. If nothing is left, the supported list is used in its own order.
  auto& candidates = req.candidates;
  if (req.openai && config.thinking) {
    candidates = {"high", "xhigh", "medium", "low"};
    auto supported = stored_supported_efforts();
    std::optional<std::string> chosen;
    if (cfg.reasoning_effort) {
      chosen = cfg.reasoning_effort;
      // An effort set for the run is mapped to a supported one when the model's list is known;
      // without a mapping it stays as given, and the filter below may still remove it.
      if (supported && !supported->empty())
        if (auto mapped = llm::efforts::map_reasoning_effort(*cfg.reasoning_effort, *supported)) chosen = mapped;
    } else {
      chosen = stored_reasoning_effort();
    }
    if (chosen) {
      std::erase(candidates, *chosen);
      candidates.insert(candidates.begin(), *chosen);
    }
    if (supported && !supported->empty()) {
      std::vector<std::string> kept;
      for (auto& c : candidates)
        if (std::find(supported->begin(), supported->end(), c) != supported->end()) kept.push_back(c);
      candidates = kept.empty() ? *supported : kept;
    }
    config.reasoning_effort = candidates.empty() ? std::nullopt : std::optional<std::string>(candidates.front());
  } else if (!config.thinking) {
    config.reasoning_effort =
        cfg.reasoning_effort == std::optional<std::string>("none") ? std::optional<std::string>("none") : std::nullopt;
  }
  return req;
}

// Repeats the model call until a stream opens or the failure is final. Effort and thinking changes
// retry at once and don't count as attempts; only retryable errors wait. Once a stream has opened,
// its outcome is returned as it is: a stall or stream error is left to the caller.
StepOutcome AgentRun::generate_step(size_t step, bool is_last, bool wrap_up) {
  StepRequest req = prepare_step(step, is_last, wrap_up);
  auto& config = req.config;
  const auto& messages = req.messages;
  const auto& tools = req.tools;
  const auto& stop = step_stop_sequences();
  const auto& candidates = req.candidates;
  const bool openai = req.openai;
  bool learn_thinking = req.learn_thinking;
  size_t effort_index = 0;

  // 10. The call, repeated by the failure decision. Each call gets its own cancel flag: it
  // follows the run's abort flag, and the step also sets it when it leaves a stream early
  // (stall, stream error), so the client's reader lets the connection go.
  uint64_t attempt = 1;
  for (;;) {
    if (interrupted()) return StepOutcome::failed(RunError::plain(kInterrupted));
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // The thread belongs to one pass of the loop: leaving the pass by return, by continue or at
    // its end asks it to stop and joins it, so the next call starts with a new thread and a new
    // flag. It also covers read_stream, which runs inside the pass.
    std::jthread follow([this, cancel](std::stop_token st) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      while (!st.stop_requested() && !cancel->load()) {
        if (interrupted()) {
          cancel->store(true);
          return;
        }
        // Real time on purpose: this only mirrors a flag; a stop request wakes it at once.
        cv.wait_for(lock, st, 20ms, [] { return false; });
      }
    });
    auto result = llm::generate::generate_stream(config, messages, tools, stop, cancel);
    if (result.ok()) {
      // An opened stream shows that the effort was accepted, so it is stored here, before the
      // reply is read and even if the reply later stalls.
      if (openai && config.thinking && config.reasoning_effort) persist_reasoning_effort(*config.reasoning_effort);
      auto outcome = read_stream(step, result.value(), learn_thinking);
      if (outcome.kind != StepOutcome::Kind::Completed) cancel->store(true);
      return outcome;
    }
    const auto& err = result.error();
    // Checked before the error is classified, so an abort that shows up as a failed call is
    // neither retried nor taken as a refused effort.
    if (err.code == "interrupted" || interrupted()) return StepOutcome::failed(RunError::plain(kInterrupted));

    const bool none_effort = !config.thinking && config.reasoning_effort == std::optional<std::string>("none");
    const bool is_400 = err.status == std::optional<uint16_t>(400);
    // While thinking support is still unknown, any non-retryable 400 counts as a refusal too. With
    // the candidates high, xhigh, medium and low, three refusals lead to low and the fourth turns
    // thinking off. A refused "none" is just dropped. After either ending, thinking is off and no
    // effort is set, so this branch can't be entered again.
    if (openai && (config.thinking || none_effort) &&
        (llm::efforts::is_reasoning_effort_rejection(err) || (learn_thinking && !err.retryable && is_400))) {
      // The effort was refused: walk the ladder, then give up thinking for this model.
      if (none_effort) {
        config.reasoning_effort.reset();
      } else if (effort_index + 1 < candidates.size()) {
        config.reasoning_effort = candidates[++effort_index];
      } else {
        persist_thinking(false);
        persist_no_supported_efforts();
        learn_thinking = false;
        config.thinking = false;
        config.reasoning_effort.reset();
      }
      continue;
    }
    // Reached when the ladder doesn't apply, for example with another protocol. Clearing
    // learn_thinking allows this change only once; a second 400 then falls through to the failure
    // below.
    if (learn_thinking && !err.retryable && is_400) {
      persist_thinking(false);
      learn_thinking = false;
      config.thinking = false;
      continue;
    }
    if (!err.retryable) return StepOutcome::failed(RunError{err.message, err.code, err.status, gateway()});

    // Waited retry, announced to the interface.
    uint64_t wait = err.retry_after_ms ? std::min<uint64_t>(*err.retry_after_ms, 120000)
                                       : kRetryWaitsMs[std::min<uint64_t>(attempt - 1, 4)];
    Json part = Json::object();
    part["type"] = "retry";
    part["id"] = "retry";
    part["attempt"] = attempt;
    part["message"] = err.message;
    part["code"] = err.code;
    part["gateway"] = gateway();
    // This is a wall-clock time for display, while the wait below is measured on the run's own
    // clock.
    part["next"] = unix_ms() + wait;
    emit_part(part);
    auto& clk = clock();
    const auto start = clk.now();
    const auto until = start + std::chrono::milliseconds(wait);
    for (;;) {
      if (interrupted()) return StepOutcome::failed(RunError::plain(kInterrupted));
      if (clk.now() >= until) break;
      // Sleeps in slices so that an abort is noticed between them: a wait of 600 ms is slept as
      // 250, 250 and 100.
      clk.sleep_for(std::min<core::Clock::duration>(kAbortSlice, until - clk.now()));
    }
    ++attempt;
  }
}

// Turns events into live parts and collects the step's output. The reply's end gives Completed,
// the time limits give Stalled with the partial output, and an interrupt or error event gives
// Failed. learn_thinking is only read here; the caller clears it once thinking has been refused.
StepOutcome AgentRun::read_stream(size_t step, llm::LlmStream& stream, bool& learn_thinking) {
  const std::string n = std::to_string(step);
  const std::string text_id = "text-" + n;
  const std::string reasoning_id = "reasoning-" + n;
  auto parser = streaming::StepStreamParser::new_with_text_id(text_id);
  StepOutput out;
  // Counts the bytes of out.reasoning already emitted; it only grows, so no piece is sent twice.
  size_t reasoning_shown = 0;
  bool answer_in_reasoning = false;

  auto emit_text = [&](const std::vector<streaming::TextDelta>& updates) {
    for (const auto& u : updates) {
      out.part_ids.push_back(u.id);
      emit_part(Json{{"type", u.kind}, {"id", u.id}, {"text", u.text}});
    }
  };
  auto emit_reasoning = [&](size_t from, size_t to) {
    emit_part(Json{{"type", "reasoning_delta"}, {"id", reasoning_id}, {"text", out.reasoning.substr(from, to - from)}});
  };

  // Watchdog figures.
  auto& clk = clock();
  const bool slow = is_slow_model(ctx.config.model, ctx.config.reasoning);
  const auto idle_limit = slow ? std::chrono::seconds(300) : std::chrono::seconds(180);
  // Fixed when reading starts: activity extends the idle limit but not this one, so a reply that
  // keeps streaming still ends as a stall after 900 seconds, or 1200 for a slow model.
  const auto deadline = clk.now() + (slow ? std::chrono::seconds(1200) : std::chrono::seconds(900));
  auto last_activity = clk.now();
  // Only a change in this value matters; it is compared with the previous reading and not used as
  // a time.
  auto heartbeat = [&] { return stream.last_activity_ms ? stream.last_activity_ms->load() : 0; };
  uint64_t last_heartbeat = heartbeat();
  auto tick_start = clk.now();

  // Failed carries no output, so the partial text, reasoning and usage are saved here before they
  // are lost.
  auto on_interrupt = [&]() {
    out.usage = read_usage(stream);
    stream.events.close();
    persist_interrupted_step(out.text, out.reasoning, out.usage, step);
    return StepOutcome::failed(RunError::plain(kInterrupted));
  };

  for (;;) {
    // An interrupt ends the step even while events keep arriving.
    if (interrupted()) return on_interrupt();
    const auto now = clk.now();
    if (now >= deadline) {
      out.usage = read_usage(stream);
      StepOutcome o;
      o.kind = StepOutcome::Kind::Stalled;
      o.output = std::move(out);
      return o;
    }
    // Wait for the next event in short slices so a stop is seen quickly; the watchdog's own
    // idle check runs on its 5-second ticks.
    auto wait_until = std::min({deadline, now + kAbortSlice, tick_start + kWatchdogTick});
    auto ev = stream.events.recv_until(clk, wait_until);
    if (!ev) {
      // No event means either that the stream has ended or that the slice ran out; only the first
      // leaves the loop for the closing work below.
      if (stream.events.is_finished()) break;  // the reply ended
      if (interrupted()) return on_interrupt();
      if (clk.now() < tick_start + kWatchdogTick && clk.now() < deadline) continue;
      tick_start = clk.now();
      uint64_t hb = heartbeat();
      // A moved heartbeat counts as activity even without an event, so a connection that is still
      // receiving isn't taken for idle. As the check runs on ticks, an idle stall can be noticed a
      // few seconds after the limit.
      if (hb != last_heartbeat) {
        last_heartbeat = hb;
        last_activity = clk.now();
      } else if (clk.now() - last_activity >= idle_limit) {
        out.usage = read_usage(stream);
        StepOutcome o;
        o.kind = StepOutcome::Kind::Stalled;
        o.output = std::move(out);
        return o;
      }
      continue;
    }
    last_activity = clk.now();
    tick_start = last_activity;
    last_heartbeat = heartbeat();

    auto& v = ev->v;
    if (auto* t = std::get_if<llm::StreamEvent::Text>(&v)) {
      out.text += t->text;
      emit_text(parser.feed(t->text));
      for (const auto& w : parser.take_new_file_writes()) {
        Json file = w.path.empty() ? Json(nullptr) : Json(w.path);
        emit_part(Json{{"type", "tool"},
                       {"id", running_id(w.tool, w.path)},
                       {"name", w.tool},
                       {"state", "running"},
                       {"input", Json{{"path", w.path}}},
                       {"file", file}});
      }
    } else if (auto* r = std::get_if<llm::StreamEvent::Reasoning>(&v)) {
      if (answer_in_reasoning || r->text.empty()) continue;
      out.reasoning += r->text;
      auto split = streaming::split_final_answer_marker(out.reasoning);
      if (!split.answer) {
        // The tail could be the start of a final-answer marker split over two events, so it is
        // held back. With 100 bytes received and a possible 5-byte start, only 95 are shown; the
        // rest follows once more text rules the marker out.
        size_t hold = streaming::incomplete_marker_tail_len(out.reasoning);
        size_t limit = out.reasoning.size() > hold ? out.reasoning.size() - hold : 0;
        if (limit > reasoning_shown) {
          emit_reasoning(reasoning_shown, limit);
          reasoning_shown = limit;
        }
      } else {
        size_t b = split.before.size();
        if (b > reasoning_shown) {
          emit_reasoning(reasoning_shown, b);
          reasoning_shown = b;
        }
        // The answer joins the visible text but bypasses the parser, so it adds no entry to
        // part_ids and doesn't affect the in_code check at the end.
        out.text += *split.answer;
        emit_part(Json{{"type", "text_delta"}, {"id", text_id}, {"text", *split.answer}});
        answer_in_reasoning = true;
      }
    } else if (auto* a = std::get_if<llm::StreamEvent::AnswerDelta>(&v)) {
      out.text += a->text;
      emit_part(Json{{"type", "text_delta"}, {"id", text_id}, {"text", a->text}});
    } else if (auto* d = std::get_if<llm::StreamEvent::ToolDelta>(&v)) {
      Json path = d->path.empty() ? Json(nullptr) : Json(d->path);
      emit_part(Json{{"type", "tool_delta"},
                     {"id", d->id},
                     {"name", d->name},
                     {"state", "running"},
                     {"input", Json{{"path", path}, {"text", d->text}}},
                     {"file", path}});
    } else if (auto* c = std::get_if<llm::StreamEvent::ToolCall>(&v)) {
      const auto& call = c->call;
      // Calls marked as server tools go to provider_blocks, in arrival order with their results,
      // and stay out of tool_calls. Arguments that don't parse become a null input.
      if (call.server_tool) {
        auto input = core::json::parse(call.arguments);
        out.provider_blocks.push_back(Json{{"type", "server_tool_use"},
                                           {"id", call.id},
                                           {"name", call.name},
                                           {"input", input ? *input : Json(nullptr)}});
        continue;
      }
      std::optional<Json> parsed;
      // Decides only whether a running part is shown early; for "fs" just the append operation
      // qualifies. Missing paths or unreadable arguments skip the preview, but the call is still
      // recorded below with its arguments as received.
      bool preview = call.name == "write_file" || call.name == "edit_file";
      if (call.name == "fs") {
        parsed = args::parse_tool_args(call.arguments, call.name);
        preview = parsed && parsed->is_object() && parsed->contains("operation") && (*parsed)["operation"] == "append";
      }
      if (preview) {
        if (!parsed) parsed = args::parse_tool_args(call.arguments, call.name);
        if (parsed && parsed->is_object()) {
          std::string path = parsed->contains("path") && (*parsed)["path"].is_string() ? (*parsed)["path"].get<std::string>() : "";
          if (!path.empty())
            emit_part(Json{{"type", "tool"},
                           {"id", running_id(call.name, path)},
                           {"name", call.name},
                           {"state", "running"},
                           {"input", *parsed},
                           {"file", path}});
        }
      }
      out.tool_calls.push_back(call);
    } else if (auto* s = std::get_if<llm::StreamEvent::ServerToolResult>(&v)) {
      out.provider_blocks.push_back(
          Json{{"type", "web_search_tool_result"}, {"tool_use_id", s->tool_use_id}, {"content", s->content}});
    } else if (auto* e = std::get_if<llm::StreamEvent::Error>(&v)) {
      RunError err = RunError::plain(e->message);
      // Only codes known as transient are passed on; any other stream error carries its message
      // alone. Text received so far is not returned with the failure.
      if (auto code = llm::errors::error_event_code(e->message); code && llm::errors::is_transient_stream_code(*code)) {
        err.code = code;
        err.gateway = gateway();
      }
      stream.events.close();
      return StepOutcome::failed(std::move(err));
    }
  }

  // The reply ended. The client's reader also ends the reply when the abort flag is set:
  // that is an interrupted step, not a completed one.
  if (interrupted()) return on_interrupt();
  emit_text(parser.finish());
  // No more text can complete a marker now, so the held-back tail is shown, less the part still
  // counted as an unfinished marker. out.reasoning keeps the full text either way.
  if (!answer_in_reasoning && out.reasoning.size() > reasoning_shown) {
    size_t hold = streaming::unfinished_marker_tail_len(out.reasoning);
    size_t limit = out.reasoning.size() > hold ? out.reasoning.size() - hold : 0;
    if (limit > reasoning_shown) emit_reasoning(reasoning_shown, limit);
  }
  // "<code>print(1)" becomes "<code>print(1)</code>". The check ignores trailing blanks, so a text
  // ending in "</code>" and a newline gets no second tag.
  if (parser.in_code()) {
    auto trimmed = core::text::trim(out.text);
    if (trimmed.size() < 7 || !trimmed.ends_with("</code>")) out.text += "</code>";
  }
  out.usage = read_usage(stream);
  // Support is confirmed only by a completed reply; a stall, error or interrupt returns earlier
  // and leaves the question open for a later step.
  if (learn_thinking) persist_thinking(true);
  StepOutcome o;
  o.kind = StepOutcome::Kind::Completed;
  o.output = std::move(out);
  return o;
}

}  // namespace agent::runner
