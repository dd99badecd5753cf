/*
 * Drives a web app toward a goal by looping over attempts, steps and model tries. In each step
 * drive_goal takes a snapshot, asks the model, and either checks a "done" or runs one action on
 * the browser. The history is how the model learns what happened: outcomes, refusals, parse
 * failures and user notes are appended to it and sent with the next step. It is cleared between
 * attempts, while the snapshot budget only shrinks and carries over through the whole run.
 */
#include "secretary/drive/loop.hpp"

#include <cstdio>
#include <vector>

#include "core/unicode.hpp"
#include "secretary/browser_pool.hpp"
#include "secretary/drive/prompts.hpp"
#include "secretary/drive/text.hpp"
#include "secretary/keys.hpp"
#include "secretary/ops/state.hpp"

namespace secretary::drive {

namespace {

constexpr const char* kStopped = "the page driver run was stopped";
// A model's text is bounded before it enters the step history or memory: an action's own
// fields and a failure text echoing them are cut like the repair instruction.
constexpr size_t kEchoCut = 800;

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// try_no counts from 0, so a step can shrink its snapshot at most twice: 24000 to 12000 to 6000. A
// later step may go from 6000 to the floor of 4000, where nothing is left to cut and the error
// becomes final.
bool retry_with_less(const std::string& error, size_t try_no, size_t budget) {
  if (try_no > 1 || budget <= kSmallestSnapshotBudget) return false;
  return core::text::to_lower(error).find("timed out") != std::string::npos || is_context_overflow_error(error);
}

}  // namespace

bool upload_allowed(std::string_view goal, std::string_view path) {
  // The blank test is needed because find() locates an empty path in every goal, which would let
  // it pass as named.
  return !core::text::trim(path).empty() && goal.find(path) != std::string_view::npos;
}

std::string out_of_steps_text(size_t max_steps) {
  return "the assistant ran out of steps (" + std::to_string(max_steps) + ") without finishing the task";
}

DriveAction find_file_input_index(cdp::CdpBackend& browser, DriveAction action) {
  if (action.kind != "upload") return action;
  // A target that already points at an input element is kept; only its tag is tested here, not its
  // type.
  if (auto index = upload_index(action.target))
    if (auto node = browser.element_at(*index); node && node->tag_name() == "input") return action;
  auto elements = browser.latest_elements();
  if (!elements) return action;
  // Takes the first file input in the order of the element map and rewrites only the target, for
  // example to "[12]". Null nodes are skipped, and without a file input the action leaves as it
  // came.
  for (const auto& [index, node] : *elements) {
    if (!node || node->tag_name() != "input") continue;
    auto type = node->attributes.find("type");
    if (type != node->attributes.end() && type->second == "file") {
      action.target = "[" + std::to_string(index) + "]";
      break;
    }
  }
  return action;
}

core::Result<std::string> drive_goal(std::string goal, app_state::AppState& state,
                                     const std::shared_ptr<cdp::CdpBackend>& browser, std::string_view company_id,
                                     std::string_view app_id, const webapp::WebAppSpec& spec, size_t max_steps,
                                     Verifier verifier, const Waits& waits) {
  auto pause = [&](std::chrono::milliseconds d) { return waits.clock->sleep_for(d, waits.stop); };
  const std::string scope = app_scope_key(company_id, app_id);
  // Read once for the run. A fix stored between attempts is therefore not in this text; it reaches
  // the model through the history instead.
  const std::vector<std::string> memory_lines = read_driver_memory(state, company_id, app_id);
  const std::string memory = memory_text(memory_lines);
  std::vector<std::string> history;
  size_t budget = kSnapshotBudget;
  std::string issue = out_of_steps_text(max_steps);

  for (size_t attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) {
      std::fprintf(stderr, "[secretary] %.*s drive attempt %zu failed (%s) \u2014 repair training before retry\n",
                   int(app_id.size()), app_id.data(), attempt, issue.c_str());
      // Must run before the navigation below, while the browser still holds the page on which the
      // attempt failed.
      const std::string instruction = repair_hint(state, *browser, app_id, spec, goal, issue, waits);
      store_fix_entry(state, company_id, app_id, spec.name, goal, instruction);
      // The old steps describe a page that is about to be reloaded, so the new attempt starts with
      // the repair instruction alone.
      history.clear();
      history.push_back("(REPAIR TRAINING after attempt " + std::to_string(attempt) + " failed: " + issue +
                        ") Apply this fix on the current page: " + instruction);
      // The result is ignored: if the load fails, or there is no manager, the attempt goes on with
      // the page as it is.
      if (auto m = manager_of(state)) (void)browser_pool::navigate_retry(*m, *browser, spec.url);
      if (!pause(kSettlePause)) return core::fail(kStopped);
    }
    for (size_t step = 1; step <= max_steps; ++step) {
      if (waits.stop.stop_requested()) return core::fail(kStopped);
      auto snap = browser->snapshot();
      // A failed snapshot does not end the run; its error text takes the place of the page, and
      // the model answers to that.
      const std::string snapshot = snap ? *snap : "(snapshot failed: " + snap.error().message + ")";
      // Drained at every step, so a note the user sends during the run is in the next request.
      for (auto& note : state.drain_pipeline_notes(scope)) history.push_back("USER NOTE: " + note);
      const std::string history_text = history.empty() ? std::string("(none)") : join_lines(history);

      std::optional<std::string> reply;
      for (size_t try_no = 0; try_no < 3 && !reply; ++try_no) {
        // Retries cut the same snapshot to the smaller budget without taking a new one. The
        // history text was joined before this loop, so the notes about failed calls are first seen
        // by the model in the next step.
        auto r = generate_selected(
            state, step_messages(app_id, spec.name, goal, memory, history_text, truncate(snapshot, budget)), waits);
        if (r) {
          reply = std::move(*r);
          break;
        }
        if (waits.stop.stop_requested()) return core::fail(kStopped);
        const std::string& error = r.error().message;
        // Ends the whole run, not just this attempt. On the third try retry_with_less refuses, so
        // the loop is left only with a reply or by returning, and *reply below holds a value.
        if (!retry_with_less(error, try_no, budget)) return core::fail("LLM call failed: " + error);
        budget = budget / 2 > kSmallestSnapshotBudget ? budget / 2 : kSmallestSnapshotBudget;
        history.push_back("(LLM call failed (" + truncate(error, 160) + ") \u2014 retrying with a shorter snapshot (" +
                          std::to_string(budget) + " chars))");
      }

      auto resp = parse_drive_response(*reply);
      // An unusable answer still costs one of max_steps, which keeps a model that goes on
      // answering badly from looping forever.
      if (!resp) {
        history.push_back("(model answered unparsable JSON: " + truncate(*reply, 200) + ")");
        continue;
      }
      if (resp->done) {
        // Without a verifier the model's own "done" is accepted.
        core::Status check = verifier ? verifier() : core::Status{};
        if (check) {
          store_success_entry(state, company_id, app_id, spec.name, truncate(resp->note, kEchoCut));
          return std::move(resp->note);
        }
        history.push_back("(verification failed: " + check.error().message + ")");
        continue;
      }
      if (!resp->action) {
        history.push_back("(model returned neither done nor an action)");
        continue;
      }
      // Only the target may change here, so the check below still sees the path that the model
      // asked for.
      const DriveAction action = find_file_input_index(*browser, std::move(*resp->action));
      // The page the model reads is outside input: an upload may attach only a file that the
      // caller's task names, never one a page talked the model into.
      if (action.kind == "upload" && !upload_allowed(goal, action.value)) {
        history.push_back("action failed: " + std::string(kUploadRefused));
        if (!pause(kSettlePause)) return core::fail(kStopped);
        continue;
      }
      auto outcome = execute_action(*browser, action);
      if (outcome) {
        // Kind, target, value, then outcome: without_value in judge.cpp relies on this order of
        // fields to drop the value.
        history.push_back(truncate(action.kind + " " + action.target + " " + action.value, kEchoCut) + " -> " +
                          truncate(*outcome, 300));
      } else {
        // After a failed upload the target is clicked and the click's result ignored; the history
        // records the upload's error.
        if (action.kind == "upload") (void)browser->click(action.target);
        history.push_back("action failed: " + truncate(outcome.error().message, kEchoCut));
      }
      // Gives the page time to react before the next snapshot.
      if (!pause(kSettlePause)) return core::fail(kStopped);
    }
    // Reached only when the steps are used up, since success, a stop and a failed model call
    // return directly.
    issue = out_of_steps_text(max_steps);
  }
  return core::fail("after " + std::to_string(kAttempts) + " attempts: " + issue);
}

}  // namespace secretary::drive
