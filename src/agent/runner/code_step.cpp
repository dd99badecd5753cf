// Code actions: the live "running" parts, the execution of the code by the run's interpreter
// on a thread of its own raced against the interrupt flag, the observation, the step-memory
// entry, the stored parts, the step callbacks and the hand-over to the final answer, the
// forced answer of a last step or the controller.
//
// A stop ends the code: the interpreter's stop token is requested (it checks between
// statements), the host function refuses every later tool call, and a running command sees
// the abort flag and has its whole process group killed. The loop waits for the code to wind
// down, so nothing the code would have done after the stop happens behind the run's back.
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "agent/host/host_functions.hpp"
#include "agent/parts.hpp"
#include "agent/runner/bounded.hpp"
#include "agent/runner/run_loop_impl.hpp"
#include "agent/runner/run_tools.hpp"
#include "core/background.hpp"
#include "agent/streaming/markers.hpp"
#include "core/unicode.hpp"
#include "events/bus.hpp"
#include "re2/re2.h"
#include "app_state/app_state.hpp"
#include "tools/diff_box.hpp"
#include "tools/tools.hpp"

namespace agent::parts {

std::vector<Json> running_parts_for_code(std::string_view code, std::string_view agent_name) {
  std::vector<Json> out;
  re2::StringPiece input(code.data(), code.size());
  std::string command;
  const re2::RE2 bash(R"re((?s)run_bash\s*\(\s*(?:command\s*=\s*)?["']([^"']{0,200}))re");
  if (re2::RE2::PartialMatch(input, bash, &command)) {
    std::string spaced;
    for (size_t i = 0; i < command.size(); ++i) {
      if (command[i] == '\\' && i + 1 < command.size() && command[i + 1] == 'n') {
        spaced += ' ';
        ++i;
      } else {
        spaced += command[i];
      }
    }
    std::string trimmed(core::text::trim(spaced));
    if (!trimmed.empty()) {
      Json p = Json::object();
      p["type"] = "tool";
      p["id"] = "running-run-bash";
      p["name"] = "run_bash";
      p["state"] = "running";
      p["input"] = Json{{"command", trimmed}};
      out.push_back(tag_part(p, agent_name));
    }
  }
  static const std::pair<const char*, const char*> kFilePatterns[] = {
      {"write_file", R"re((?m)write_file\s*\(\s*["']([^"']+)["'])re"},
      {"edit_file", R"re((?m)edit_file\s*\(\s*["']([^"']+)["'])re"},
      {"append_to_file", R"re((?m)append_to_file\s*\(\s*["']([^"']+)["'])re"},
      {"fs", R"re((?m)fs\s*\(\s*operation\s*=\s*["']append["']\s*,\s*path\s*=\s*["']([^"']+)["'])re"},
  };
  for (const auto& [tool, pattern] : kFilePatterns) {
    const re2::RE2 re(pattern);
    std::string path;
    if (!re2::RE2::PartialMatch(input, re, &path) || core::text::trim(path).empty()) continue;
    out.push_back(tag_part(tools::running_file_part(tool, path), agent_name));
  }
  return out;
}

void emit_running_for_code(const std::shared_ptr<app_state::AppState>& app, const std::string& session_id,
                           const std::string& message_id, std::string_view agent_name, std::string_view code) {
  for (const auto& p : running_parts_for_code(code, agent_name)) app->bus().emit_message_part(session_id, message_id, p);
}

}  // namespace agent::parts

namespace agent::runner {

using namespace std::chrono_literals;

std::string code_step_summary(std::string_view code, std::string_view observation) {
  return "Code action: " + truncate_chars(code, 300) + "\nObservation: " + truncate_chars(observation, 400);
}

namespace {

// What the model said around the code it ran: the reply without the action's code (its code
// blocks, the JSON tool call the code was made from, or the whole reply when the reply was
// the code itself) and without tool-call blocks, trimmed.
std::string narration_around_code(const std::string& reply, const CodeAction& action) {
  std::string text = reply;
  if (action.span_end > action.span_start && action.span_end <= reply.size())
    text = reply.substr(0, action.span_start) + reply.substr(action.span_end);
  std::string narration = streaming::strip_code_block(text);
  // Nothing was cut out although the reply gave code: the reply as a whole was the code.
  if (!action.from_recovery && !action.code.empty() && narration == core::text::trim(streaming::clean_narration(text)))
    return {};
  return narration;
}

}  // namespace

RunLoop::Execution RunLoop::execute_code(const std::string& code) {
  if (!executor_) return {std::nullopt, "Executor unavailable"};

  struct Job {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<executor::exec::PythonExecutor> executor;
    std::optional<core::Result<executor::exec::CodeOutput>> result;
    std::string failure;  // the job ended by an exception
    std::stop_source stop;
  };
  auto job = std::make_shared<Job>();
  job->executor = std::move(executor_);
  executor_.reset();

  host::HostContext hc;
  hc.tools = run_.ctx.tools;
  hc.app = run_.ctx.services.app;
  hc.session_id = run_.ctx.session_id;
  hc.message_id = run_.ctx.message_id;
  hc.agent = run_.ctx.agent;
  hc.company = run_.run_company();
  hc.interrupt = run_.ctx.interrupt;
  hc.enabled_memory = run_.ctx.config.memory;
  hc.provider_id = run_.ctx.config.provider_id;
  hc.model_id = run_.ctx.config.model;
  hc.mcp_call_tool = run_.ctx.services.hooks.mcp_call_tool;
  hc.plugin_call_tool = run_.ctx.services.hooks.plugin_call_tool;
  if (run_.ctx.tools) {
    hc.guard = run_.ctx.tools->guard;
    hc.policy = run_.ctx.tools->policy;
  }
  hc.switch_persona = [ctx = run_.ctx](const Json& args) { return switch_persona(ctx, args); };
  auto host_fn = host::make_host_function(std::move(hc));

  core::background::spawn([job, code, host_fn = std::move(host_fn)]() mutable {
    std::optional<core::Result<executor::exec::CodeOutput>> result;
    std::string failure;
    try {
      result.emplace(job->executor->execute(code, std::move(host_fn), job->stop.get_token()));
    } catch (const std::exception& e) {
      failure = std::string("code job failed: ") + e.what();
    } catch (...) {
      failure = "code job failed";
    }
    {
      std::lock_guard g(job->mu);
      job->result = std::move(result);
      job->failure = std::move(failure);
      if (!job->result) job->executor.reset();  // an interpreter that threw is not reused
      job->done = true;
    }
    job->cv.notify_all();
  });

  const auto& flag = run_.ctx.interrupt;
  std::unique_lock lock(job->mu);
  while (!job->done) {
    // The interrupt flag is looked at every 100 ms while the code runs.
    job->cv.wait_for(lock, 100ms, [&] { return job->done; });
    if (job->done) break;
    if (flag && flag->load()) {
      job->stop.request_stop();
      // Give the code the time to wind down: its command is killed within a tick of the
      // abort flag and the interpreter stops at its next statement.
      job->cv.wait_for(lock, kStopGrace, [&] { return job->done; });
      return {std::nullopt, kInterrupted};  // the interpreter is not put back
    }
  }
  // A stop that came while the code was ending still counts as a stop: the code's last
  // calls were refused or killed by it.
  if (flag && flag->load()) return {std::nullopt, kInterrupted};
  if (!job->result) return {std::nullopt, job->failure};
  executor_ = std::move(job->executor);
  if (!job->result->ok()) return {std::nullopt, job->result->error().message};
  return {std::move(job->result->value()), {}};
}

Flow RunLoop::code_step(const StepOutput& out, const std::string& reasoning_prose, const CodeAction& action) {
  const auto& ctx = run_.ctx;
  parts::emit_running_for_code(ctx.services.app, ctx.session_id, ctx.message_id, ctx.agent, action.code);
  Execution ex = execute_code(action.code);

  std::string observation, display;
  bool is_final = false;
  if (ex.output) {
    const auto& o = *ex.output;
    display = o.answer.to_display();
    is_final = o.is_final;
    observation = "Execution logs:\n" + o.output;
    if (!is_final) observation += "\nLast output from code snippet:\n" + display;
    if (is_final && o.status) {
      std::lock_guard g(*ctx.final_status_mu);
      *ctx.final_status = *o.status;
    }
  } else {
    observation = "Execution error: " + ex.error;
    display = observation;
  }

  std::string final_text = display;
  if (is_final && core::text::trim(display).empty()) {
    auto split = streaming::split_final_answer_marker(streaming::strip_code_block(out.text));
    std::string before(core::text::trim(split.before));
    if (!before.empty()) final_text = before;
    else if (split.answer && !core::text::trim(*split.answer).empty()) final_text = std::string(core::text::trim(*split.answer));
  }

  std::vector<std::string> images;
  if (ctx.tools)
    for (auto& [label, url] : ctx.tools->take_pending_images()) images.push_back(std::move(url));

  {
    ActionStep a;
    a.model_output = out.text;
    a.code = action.code;
    a.observation = observation;
    a.reasoning = reasoning_prose;
    a.images = images;
    a.step_number = step_;
    a.is_final_answer = is_final;
    std::vector<MemoryStep> entries{a};
    if (action.code.find("ask_user") != std::string::npos && observation.find("User has answered") != std::string::npos)
      entries.push_back(NoteStep{
          "The user answered your question. Incorporate their response and CONTINUE the task — do not stop, do not "
          "summarize, and do not give a final answer yet. Keep working until the goal is fully achieved."});
    remember(std::move(entries));
  }

  std::vector<Json> diffs = run_.diffs ? run_.diffs->drain() : std::vector<Json>{};
  std::optional<std::string> reasoning;
  if (!core::text::trim(reasoning_prose).empty()) reasoning = reasoning_prose;
  std::optional<std::string> final_opt;
  if (is_final) final_opt = final_text;
  auto parts_list = parts::step_to_parts(action.code, observation, is_final, step_, reasoning, std::nullopt, final_opt,
                                         diffs.empty() ? nullptr : &diffs, ctx.agent);
  if (action.from_recovery && action.span_start <= action.span_end && !is_final && action.span_end <= out.text.size()) {
    std::string rest = out.text.substr(0, action.span_start) + out.text.substr(action.span_end);
    static const re2::RE2 tags("(?i)</?code[^>]*>");
    re2::RE2::GlobalReplace(&rest, tags, "");
    std::string prose(core::text::trim(streaming::clean_narration(rest)));
    if (!prose.empty()) parts_list.insert(parts_list.begin(), tag_part(text_part(step_, prose), ctx.agent));
  }
  store(parts_list, final_text);
  run_step_callbacks();

  if (is_final) return code_final(final_text);
  // The last step's answer is what the model said, never the code it ran: a reply that was
  // only code leaves the stalled-task or step-maximum text instead.
  if (last_) return forced_answer(narration_around_code(out.text, action));
  controller_handover(code_step_summary(action.code, observation));
  return Flow::next();
}

}  // namespace agent::runner
