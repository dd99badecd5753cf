/*
 * Passes subagent, workflow and staff work to runners that Tools holds behind pointers, and turns
 * their results into plain text. A runner that is absent or empty gives a fixed error text, and a
 * failed call gives its message after `Error: `, so callers get a string either way.
 */
#include <nlohmann/json.hpp>

#include "core/unicode.hpp"
#include "stores/json_files.hpp"
#include "tools/tools.hpp"

namespace tools {

namespace {

std::string subagent_call(const Tools& t, const std::string& op, const Json& args) {
  // Both tests are needed: the pointer may be null, and the callable behind it may be empty.
  if (!t.subagent_runner || !*t.subagent_runner) return "Error: parallel development unavailable in this context";
  auto answer = (*t.subagent_runner)(op, args);
  return answer.ok() ? *answer : "Error: " + answer.error().message;
}

}  // namespace

std::string Tools::subagent_list() const { return subagent_call(*this, "list", Json::object()); }

std::string Tools::subagent_spawn(const std::string& task, const std::string& agent) const {
  Json args = Json::object();
  args["op"] = "spawn";
  args["task"] = task;
  args["agent"] = agent;
  args["session_id"] = session_id;
  // Repaired because a path can hold arbitrary bytes, while JSON text must be valid UTF-8. Without
  // a working folder the key is still present, with an empty string.
  args["working_dir"] = ctx.workdir ? core::text::repair_utf8(ctx.workdir->string()) : std::string();
  return subagent_call(*this, "spawn", args);
}

std::string Tools::subagent_accept(const std::string& proposal_id) const {
  Json args = Json::object();
  args["proposal_id"] = proposal_id;
  return subagent_call(*this, "accept", args);
}

std::string Tools::subagent_reject(const std::string& proposal_id, const std::string& feedback) const {
  Json args = Json::object();
  args["proposal_id"] = proposal_id;
  args["feedback"] = feedback;
  return subagent_call(*this, "reject", args);
}

// On success the answer ends with the value the runner returned, which names the run.
std::string Tools::start_workflow(const std::string& workspace, const std::string& workflow, const std::string& trigger,
                                  const Json& inputs) const {
  if (!workflow_runner || !*workflow_runner) return "Error: workflows unavailable in this context";
  auto run = (*workflow_runner)(workspace, workflow, trigger, inputs);
  if (!run.ok()) return "Error: " + run.error().message;
  return "Started workflow '" + workflow + "': run " + *run;
}

std::string Tools::delegate(const std::string& staff, const std::string& task, bool sync) const {
  // Tested before the runner, so a disabled setting is reported even where delegation is
  // unavailable.
  if (!guard::allow_agent_to_agent())
    return "Error: agent-to-agent is disabled (set allow_agent_to_agent: true in guard.json)";
  // Staff members are looked up by the delegation runner's own subsystem; without that
  // runner there is nobody to delegate to.
  if (!staff_runner || !*staff_runner) return "Error: delegation unavailable in this context";
  // The fresh id keeps two delegations to the same staff member apart: `delegate:qa:` is followed
  // by a different ending each time.
  auto answer = (*staff_runner)(staff, task, "delegate:" + staff + ":" + stores::new_id(), sync);
  return answer.ok() ? *answer : "Error: " + answer.error().message;
}

}  // namespace tools
