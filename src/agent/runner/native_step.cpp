// Provider-native tool calls: the calls of a reply run one by one in the model's order, each
// announced live and raced against the interrupt flag; their results, images and file diffs
// become the step's memory entry and stored parts. Then either the run ends (a last step) or
// the controller reviews the step. Also the controller hand-over shared with code steps.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/args.hpp"
#include "agent/dispatch/native.hpp"
#include "agent/runner/run_tools.hpp"
#include "agent/parts.hpp"
#include "agent/runner/bounded.hpp"
#include "agent/runner/run_loop_impl.hpp"
#include "core/background.hpp"
#include "agent/streaming/markers.hpp"
#include "core/unicode.hpp"
#include "events/bus.hpp"
#include "app_state/app_state.hpp"
#include "tools/diff_box.hpp"
#include "tools/tools.hpp"

namespace agent::runner {

using namespace std::chrono_literals;

namespace {

std::string operation_of(const Json& args) {
  if (!args.is_object()) return {};
  auto it = args.find("operation");
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool shows_running(const std::string& name, const std::string& op) {
  if (name == "edit_file" || name == "write_file" || name == "ask_user") return false;
  if (name == "fs" && op == "append") return false;
  if (name == "skill" && op != "publish" && op != "status" && op != "call") return false;
  return true;
}

bool own_part_only(const std::string& name, const std::string& op) {
  return name == "ask_user" || (name == "skill" && (op == "output" || op == "embed" || op == "load"));
}

// One call on a thread of its own, raced against the interrupt flag (looked at every 100 ms).
// On a stop the call's commands see the abort flag and are killed; the wait for the call to
// wind down is bounded, so a tool stuck elsewhere cannot hold the run.
dispatch::NativeResult run_call(const dispatch::NativeRun& run, const llm::ToolCallRef& call) {
  const auto& flag = run.interrupt;
  struct Job {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    dispatch::NativeResult result;
  };
  auto job = std::make_shared<Job>();
  core::background::spawn([job, run, call] {
    dispatch::NativeResult r;
    try {
      r = dispatch::exec_native_tool(run, call);
    } catch (const std::exception& e) {
      r.text = std::string("Error: tool task failed: ") + e.what();
    } catch (...) {
      r.text = "Error: tool task failed";
    }
    {
      std::lock_guard g(job->mu);
      job->result = std::move(r);
      job->done = true;
    }
    job->cv.notify_all();
  });
  std::unique_lock lock(job->mu);
  while (!job->done) {
    job->cv.wait_for(lock, 100ms, [&] { return job->done; });
    if (job->done) break;
    if (flag && flag->load()) {
      job->cv.wait_for(lock, kStopGrace, [&] { return job->done; });
      return {kInterrupted, std::nullopt};
    }
  }
  // A stop that came while the call was ending counts as a stop (the call was cut short).
  if (flag && flag->load()) return {kInterrupted, std::nullopt};
  return std::move(job->result);
}

}  // namespace

Flow RunLoop::native_step(const StepOutput& out, const std::string& reasoning_prose) {
  const auto& ctx = run_.ctx;
  auto& bus = ctx.services.app->bus();
  std::vector<std::string> results;
  std::vector<Json> parts;
  std::vector<std::string> images;
  if (!core::text::trim(reasoning_prose).empty())
    parts.push_back(reasoning_part(step_, std::string(core::text::trim(reasoning_prose))));
  std::string narration = streaming::clean_narration(core::text::trim(out.text));
  if (!narration.empty()) parts.push_back(text_part(step_, narration));

  dispatch::NativeRun native;
  native.tools = ctx.tools;
  native.interrupt = ctx.interrupt;
  native.enabled_memory = ctx.config.memory;
  native.headless_browser = ctx.config.headless;
  native.agent = ctx.agent;
  native.provider_id = ctx.config.provider_id;
  native.model_id = ctx.config.model;
  native.mcp_call_tool = ctx.services.hooks.mcp_call_tool;
  native.plugin_call_tool = ctx.services.hooks.plugin_call_tool;
  // The run-level tools work on a copy of the context: its shared parts (persona slot, app
  // state) outlive a call that is still winding down after the run has moved on.
  native.learn_lesson = [ctx](const Json& args) { return learn_lesson(ctx, args); };
  native.switch_persona = [ctx](const Json& args) { return switch_persona(ctx, args); };

  for (size_t i = 0; i < out.tool_calls.size(); ++i) {
    const auto& call = out.tool_calls[i];
    auto parsed = core::json::parse(call.arguments);
    Json args = parsed ? *parsed : Json::object();
    std::string op = operation_of(args);
    const std::string id = "tool-" + std::to_string(step_) + "-" + std::to_string(i);
    if (shows_running(call.name, op)) {
      Json running = Json::object();
      running["type"] = "tool";
      running["id"] = id;
      running["name"] = call.name;
      running["state"] = "running";
      running["input"] = args.is_object() ? args : Json::object();
      bus.emit_message_part(ctx.session_id, ctx.message_id, tag_part(running, ctx.agent));
    }
    auto r = run_call(native, call);
    if (call.name == "browser") r.text = run_.watch_browser_call(args, std::move(r.text));
    results.push_back(r.text);
    std::vector<std::string> call_images;
    if (ctx.tools)
      for (auto& [label, url] : ctx.tools->take_pending_images()) call_images.push_back(std::move(url));
    images.insert(images.end(), call_images.begin(), call_images.end());
    if (!own_part_only(call.name, op)) {
      Json done = Json::object();
      done["type"] = "tool";
      done["id"] = id;
      done["name"] = call.name;
      done["input"] = args;
      done["output"] = r.text;
      done["state"] = agent::args::is_tool_error(r.text) ? "error" : "complete";
      if (!call_images.empty()) done["images"] = call_images;
      parts.push_back(std::move(done));
    }
    if (r.part) parts.push_back(*r.part);
  }

  if (run_.diffs)
    for (Json d : run_.diffs->drain()) {
      if (d.is_object()) d["id"] = "diff-" + std::to_string(step_);
      parts.push_back(tag_part(d, ctx.agent));
    }

  {
    std::vector<MemoryStep> entries;
    ToolCallsStep tc;
    tc.model_output = out.text;
    tc.tool_calls = out.tool_calls;
    tc.results = results;
    tc.reasoning = reasoning_prose;
    tc.images = images;
    tc.step_number = step_;
    entries.push_back(std::move(tc));
    if (!out.provider_blocks.empty()) entries.push_back(ProviderBlocksStep{out.provider_blocks, step_});
    for (size_t i = 0; i < std::min(out.tool_calls.size(), results.size()); ++i)
      if (out.tool_calls[i].name == "ask_user" && results[i].starts_with("User has answered")) {
        entries.push_back(NoteStep{
            "The user answered your question. Incorporate their response and CONTINUE the task — do not stop, do "
            "not summarize, and do not give a final answer yet. Keep working until the goal is fully achieved."});
        break;
      }
    remember(std::move(entries));
  }
  store_step(parts, streaming::clean_narration(out.text));
  run_step_callbacks();

  if (last_) return forced_answer(out.text);

  std::string summary;
  for (size_t i = 0; i < std::min(out.tool_calls.size(), results.size()); ++i) {
    if (i) summary += "\n";
    summary += "- " + out.tool_calls[i].name + ": " + truncate_chars(results[i], 150);
  }
  controller_handover(summary);
  return Flow::next();
}

void RunLoop::controller_handover(const std::string& summary) {
  std::optional<MemoryStep> latest;
  {
    std::lock_guard g(run_.memory_mu);
    for (auto it = run_.memory.rbegin(); it != run_.memory.rend(); ++it)
      if (std::holds_alternative<ActionStep>(*it) || std::holds_alternative<ToolCallsStep>(*it)) {
        latest = *it;
        break;
      }
  }
  if (!latest) return;
  Review review = run_.control_step(*latest, summary, tracker_, steer_count_, stop_reason_, step_);
  bool was_wrap_up = wrap_up_;
  auto note = AgentRun::apply_review(review, step_, wrap_up_);
  if (!was_wrap_up && wrap_up_) wrap_from_stop_ = review.kind == Review::Kind::Stop;
  if (note) remember({NoteStep{*note}});
}

}  // namespace agent::runner
