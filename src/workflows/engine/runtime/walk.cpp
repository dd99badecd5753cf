/*
 * Walks a workflow graph by popping node ids off a stack, executing each node and pushing the
 * successors its route selects. A fresh run and a resumed one each build a Walk and hand it to the
 * same loop, which shares the run, the variable bag, the stack and the visited set through that
 * struct. The loop leaves by one of three ways: finish, which stores, announces, reports and
 * delivers; a pause, which saves everything needed to rebuild the Walk later; or missing_node for
 * a fresh run. Registration has to come before the loop, because it supplies the cancel flag
 * tested there.
 */
#include "workflows/engine/runtime/walk.hpp"

#include "app_state/app_state.hpp"
#include "core/unicode.hpp"
#include "stores/json_files.hpp"
#include "workflows/engine/runtime/delivery.hpp"
#include "workflows/engine/runtime/dispatch.hpp"
#include "workflows/engine/runtime/interactions.hpp"
#include "workflows/waits.hpp"

namespace workflows::engine {

namespace {

Json trigger_object(const std::string& kind) {
  Json t = Json::object();
  t["kind"] = kind;
  return t;
}

void emit(Walk& w, const char* type, std::initializer_list<std::pair<const char*, std::string>> extra) {
  Json props = Json::object();
  props["workflow_id"] = w.workflow.id;
  props["run_id"] = w.run.id;
  for (const auto& [k, v] : extra) props[k] = v;
  w.app.bus().emit_global(type, props);
}

// A variable as report text: a string as it is, any other value as compact JSON.
std::string as_text(const Json& v) { return v.is_string() ? v.get<std::string>() : core::json::dump_compact(v); }

// The bag's "report" when it is a string, else its "result"; when that gives nothing, the
// output of the last hop's node.
std::string report_text(const Walk& w) {
  std::string text;
  // A string "report" hides "result" even when it is empty: with report "" and result "done" the
  // text stays empty here, and the last hop's output is tried next.
  if (const Json* report = w.context.get("report"); report && report->is_string()) text = report->get<std::string>();
  else if (const Json* result = w.context.get("result")) text = as_text(*result);
  if (text.empty() && !w.run.hops.empty())
    if (const Json* last = w.context.get(w.run.hops.back().node + ".result")) text = as_text(*last);
  return text;
}

// Every "channel|recipient" target of the workflow gets the report (split at the last "|";
// an entry without one is skipped), whatever the run's status; failures are not ours.
void deliver(Walk& w, const std::string& report) {
  for (const auto& target : w.workflow.meta.deliver_to) {
    // Splitting at the last bar lets the channel part contain bars itself: "a|b|c" goes to channel
    // "a|b", recipient "c".
    const size_t bar = target.rfind('|');
    if (bar == std::string::npos) continue;
    (void)channel_send(w.app, w.workspace, target.substr(0, bar), target.substr(bar + 1), report);
  }
}

std::string finish(Walk& w) {
  // Cancellation is tested first because a cancelled walk carries an error text as well and would
  // otherwise be recorded as "error".
  w.run.status = w.cancelled ? "cancelled" : w.error ? "error" : "success";
  w.run.error = w.error;
  w.run.context = w.context.to_json();
  w.run.finished_at = stores::now_iso();
  // The run is stored and leaves the registry before the event goes out. The report is written
  // only after the event, so a listener cannot count on finding it yet.
  w.store.finish_run(w.run);
  w.app.workflow_runs->finish(w.run.id);
  emit(w, "workflow.run.finished", {{"status", w.run.status}});
  const std::string report = report_text(w);
  w.store.write_report(w.workflow.id, w.run.id, report);
  deliver(w, report);
  return w.run.id;
}

// A fresh run whose stack names a node the graph lacks: recorded as an error without its
// variables, report or delivery, and answered as an error.
core::Error missing_node(Walk& w, std::string error) {
  w.run.status = "error";
  w.run.error = error;
  w.run.finished_at = stores::now_iso();
  w.store.finish_run(w.run);
  w.app.workflow_runs->finish(w.run.id);
  emit(w, "workflow.run.finished", {{"status", "error"}});
  return core::fail(std::move(error));
}

// Pushes the successors of `id` on `route`, the first ending on top; non-wait nodes already
// visited are left out when `skip_visited`.
void push_next(Walk& w, const std::string& id, const std::string& route, bool skip_visited) {
  const auto next = w.workflow.next_nodes(id, route);
  // Pushed in reverse: for successors A, B, C the stack gets C, B, A, so A and what it leads to
  // are walked before B.
  for (auto it = next.rbegin(); it != next.rend(); ++it)
    if (!skip_visited || is_wait_kind((*it)->kind) || !w.visited.contains((*it)->id)) w.stack.push_back((*it)->id);
}

// The main loop, until the stack is empty, an error, a cancellation or a pause ends it.
core::Result<std::string> continue_walk(Walk& w, bool fresh) {
  while (!w.stack.empty()) {
    const std::string id = std::move(w.stack.back());
    w.stack.pop_back();
    const Node* node = w.workflow.find_node(id);
    if (node && is_wait_kind(node->kind)) w.visited.erase(id);  // waits are taken each time they are reached
    else if (!w.visited.insert(id).second) continue;
    // The flag is looked at between nodes; a running node can only notice it through the copy
    // given to ops_execute. The node just popped is not executed.
    if (w.cancel->load()) {
      w.cancelled = true;
      w.error = std::string(kCancelledText);
      break;
    }
    // With a limit of 3, the third node still runs and the fourth pop ends the walk.
    if (++w.steps > w.max_steps) {
      w.error = "max_steps (" + std::to_string(w.max_steps) + ") exceeded";
      break;
    }
    if (!node) {
      std::string error = "node '" + id + "' missing from graph";
      // A resumed run goes through finish instead, so the variables it gathered before the pause
      // are stored and its report is delivered.
      if (fresh) return missing_node(w, std::move(error));
      w.error = std::move(error);
      break;
    }
    if (is_wait_kind(node->kind)) {
      // A successful pause returns at once, past finish: no report is written for a parked run. A
      // refused pause becomes the run's error.
      auto parked = pause_at_wait(w, *node);
      if (parked.ok()) return parked;
      w.error = parked.error().message;
      break;
    }
    auto route = ops_execute(w.app, w.workflow, *node, w.context, w.run.transcripts, w.workspace, w.depth, w.cancel);
    if (!route.ok()) {
      w.error = route.error().message;  // a failing node leaves no hop
      break;
    }
    // Interactions run after the node succeeded and before its successors are pushed, so later
    // nodes can read the outcomes from the bag.
    if (!node->interactions.empty()) {
      Json outcomes = Json::array();
      for (auto& o : run_node_interactions(w.app, w.workspace, w.workflow.id, *node, w.context, w.depth))
        outcomes.push_back(std::move(o));
      w.context.set(node->id + ".interactions", std::move(outcomes));
    }
    w.run.hops.push_back(Hop{node->id, *route, stores::now_iso()});
    push_next(w, node->id, *route, true);
  }
  return finish(w);
}

}  // namespace

uint64_t wait_secs(const Node& node, std::initializer_list<std::string_view> keys, uint64_t fallback) {
  // The keys are aliases in order of precedence. When a node has both "timeout_secs" and
  // "timeout", only the first is read, even if its value is unusable.
  for (auto key : keys)
    if (const Json* v = node.setting(key)) return waits::parse_secs(*v, fallback);
  return waits::parse_secs(Json(nullptr), fallback);
}

core::Result<std::string> pause_at_wait(Walk& w, const Node& node) {
  // The counter rises on resumption, so it stands at 0 for the first pause and 19 for the
  // twentieth; the twenty-first is refused.
  if (w.waits_taken >= kMaxWaits)
    return core::fail("max waits (" + std::to_string(kMaxWaits) + ") exceeded — break the follow-up loop");
  waits::WaitingRecord rec;
  uint64_t secs = 0;
  if (node.kind == "wait.reply") {
    const Json* channel = node.setting("channel");
    const std::string trimmed =
        channel && channel->is_string() ? std::string(core::text::trim(channel->get<std::string>())) : std::string();
    // The node's own setting wins over the bag's "channel". If neither gives a text, the field
    // stays empty, which the matcher takes as any channel.
    if (!trimmed.empty()) rec.channel = w.context.substitute(trimmed);
    else if (const Json* bag_channel = w.context.get("channel"); bag_channel && bag_channel->is_string())
      rec.channel = bag_channel->get<std::string>();
    const Json* peer = node.setting("peer");
    // The "${peer}" default applies only when the setting is absent or not a string; an empty
    // string is kept and does not fall back to it.
    rec.peer = w.context.substitute(peer && peer->is_string() ? peer->get<std::string>() : std::string("${peer}"));
    // The pattern is not passed through substitute, so "${" in it reaches the regular expression
    // as written.
    rec.pattern = setting_string(node, "pattern");
    secs = wait_secs(node, {"timeout_secs", "timeout"}, kReplyWaitSecs);
  } else {
    secs = wait_secs(node, {"delay_secs", "delay", "timeout_secs"}, kDelayWaitSecs);
  }
  rec.run_id = w.run.id;
  rec.workspace = w.workspace;
  rec.workflow = w.workflow;
  rec.trigger = w.trigger;
  rec.wait_node = node.id;
  rec.wait_kind = node.kind;
  rec.deadline_iso = waits::deadline_iso_from_now(secs);
  rec.context = std::map<std::string, Json>(w.context.vars().begin(), w.context.vars().end());
  rec.visited.assign(w.visited.begin(), w.visited.end());
  // The wait node was already popped and is not in this stack. It is kept in wait_node, from which
  // resume_walk finds the successors to push.
  rec.stack = w.stack;
  rec.hops = w.run.hops;
  // The "wait" hop goes into the record's copy only. If saving fails, the run ends with its real
  // hops, and the report fallback still looks at the last executed node.
  rec.hops.push_back(Hop{node.id, "wait", stores::now_iso()});
  rec.transcripts = w.run.transcripts;
  rec.cost = w.run.cost;
  rec.started_at = w.run.started_at;
  rec.waits_taken = w.waits_taken;
  TV_CHECK(waits::save(w.store.root(), rec));

  // finish_run also writes the parked state, so the end time and error are cleared on a copy to
  // keep the file from looking ended.
  Run parked = w.run;
  parked.status = "waiting";
  parked.hops = rec.hops;
  parked.context = w.context.to_json();
  parked.finished_at.reset();
  parked.error.reset();
  w.store.finish_run(parked);
  emit(w, "workflow.run.waiting", {{"node", node.id}, {"deadline", rec.deadline_iso}});
  w.app.workflow_runs->finish(w.run.id);
  return w.run.id;
}

core::Result<std::string> run_workflow(app_state::AppState& app, const std::string& workspace,
                                       const Workflow& workflow, const std::string& trigger, Json payload,
                                       uint64_t depth) {
  // Depths 0 to 5 pass, which allows six nested levels.
  if (depth > kMaxDepth) return core::fail("workflow nesting too deep (max " + std::to_string(kMaxDepth) + ")");
  return run_workflow_inner(app, workspace, workflow, trigger, std::move(payload), depth);
}

core::Result<std::string> run_workflow_inner(app_state::AppState& app, const std::string& workspace,
                                             const Workflow& workflow, const std::string& trigger, Json payload,
                                             uint64_t depth) {
  // The Walk holds the workflow by reference, so the caller's object must outlive the whole walk.
  Walk w{app, WorkflowStore(app.data_dir()), workflow, workspace, trigger, depth};
  w.max_steps = workflow.budget.max_steps != 0 ? workflow.budget.max_steps : kDefaultMaxSteps;
  w.run.id = stores::new_id();
  w.run.started_at = stores::now_iso();
  w.cancel = app.workflow_runs->register_run(w.run.id);
  // The payload is read here and by start_node below, so both must come before it is moved into
  // the bag.
  if (trigger == "channel_message" && payload.is_object()) {
    const Json* channel = core::json::get(payload, "channel");
    const Json* peer = core::json::get(payload, "peer");
    if (channel && channel->is_string() && peer && peer->is_string())
      app.workflow_runs->bind(channel->get<std::string>(), peer->get<std::string>(), w.run.id);
  }
  w.run.workflow_id = workflow.id;
  w.run.trigger = trigger_object(trigger);
  (void)w.store.begin_run(workflow, w.run.id, w.run.started_at, trigger);
  emit(w, "workflow.run.started", {{"trigger", trigger}});
  // Without a start node the stack stays empty, the loop does not turn, and the run finishes as
  // "success" with no hops.
  if (const Node* start = workflow.start_node(trigger, payload)) w.stack.push_back(start->id);
  w.context = ContextBag::seed(std::move(payload));
  return continue_walk(w, true);
}

Walk resume_walk(app_state::AppState& app, waits::WaitingRecord& rec, const std::string& outcome,
                 std::map<std::string, Json> fields) {
  // The Walk refers to rec.workflow, so the record must stay alive and its workflow must not be
  // moved out while the Walk is in use. The caller keeps the record in a local for that reason.
  Walk w{app, WorkflowStore(app.data_dir()), rec.workflow, rec.workspace, rec.trigger, 0};
  w.max_steps = rec.workflow.budget.max_steps != 0 ? rec.workflow.budget.max_steps : kDefaultMaxSteps;
  w.cancel = app.workflow_runs->register_run(rec.run_id);

  Json wait_result = outcome;
  if (outcome == "reply") {
    auto text = fields.find("text");
    // The text is copied out before the fields are moved into the bag below.
    wait_result = text != fields.end() && text->second.is_string() ? text->second : Json("");
  }
  // Later writes win: a saved "text" of "hi" is replaced by the reply's "yes", and the wait node's
  // result is set last so that no field can override it.
  for (auto& [name, value] : rec.context) w.context.set(name, std::move(value));
  for (auto& [name, value] : fields) w.context.set(name, std::move(value));
  w.context.set(rec.wait_node + ".result", std::move(wait_result));

  w.run.id = rec.run_id;
  w.run.workflow_id = rec.workflow.id;
  w.run.trigger = trigger_object(rec.trigger);
  w.run.hops = std::move(rec.hops);
  w.run.cost = rec.cost;
  w.run.started_at = rec.started_at;
  w.run.transcripts = std::move(rec.transcripts);
  (void)w.store.begin_run(rec.workflow, rec.run_id, rec.started_at, rec.trigger);

  w.stack = std::move(rec.stack);
  // The successors land on top of the saved stack, so the branch behind the wait goes on before
  // branches left open at the pause. Nothing is filtered here; the loop drops visited non-wait
  // nodes when it pops them.
  push_next(w, rec.wait_node, outcome, false);
  w.run.hops.push_back(Hop{rec.wait_node, outcome, stores::now_iso()});
  w.visited = waits::to_visited_set(rec.visited);
  // A pause counts as two steps, its "wait" hop and its outcome hop: one executed node and one
  // wait resume with the counter at 3.
  w.steps = w.run.hops.size();
  w.waits_taken = rec.waits_taken + 1;
  return w;
}

void resume_waiting_run(app_state::AppState& app, const std::string& run_id, const std::string& outcome,
                        std::map<std::string, Json> fields) {
  // Claimed, not merely read: of two resumptions of one run only one gets the record.
  auto rec = waits::claim(app.data_dir(), run_id);
  if (!rec) return;
  Walk w = resume_walk(app, *rec, outcome, std::move(fields));
  (void)continue_walk(w, false);
}

}  // namespace workflows::engine
