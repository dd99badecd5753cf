/*
 * Runs a conversation in which a language model prepares a skill's environment by calling tools.
 * run_agent looks the skill up, lets converse drive the exchange and turns the outcome into a
 * manager status and bus events. A step of converse sends the whole conversation through
 * start_call, gathers the reply with read_stream, executes the requested tools through
 * run_setup_tool and appends their results for the next step. The file tools pass their paths
 * through resolve_path first. Tool failures go back to the model as text it can react to, while a
 * failed model call ends the run.
 */
#include "api/skills/setup_agent.hpp"

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "app_state/app_state.hpp"
#include "core/clock.hpp"
#include "core/process.hpp"
#include "core/unicode.hpp"
#include "llm/generate.hpp"
#include "skills/manager.hpp"
#include "skills/server.hpp"
#include "skills/setup.hpp"
#include "tools/platform.hpp"

namespace skills::setup {

namespace fs = std::filesystem;
using core::json::Json;

namespace {

// Gives an empty string for a missing key, for a value that is not a string and for arguments that
// are not an object, so a tool cannot tell an absent argument from an empty one.
std::string text_param(const Json& args, const char* key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The description is left out when empty: param("string") gives just {"type":"string"}.
Json param(std::string type, std::string description = {}) {
  Json p = Json::object();
  p["type"] = std::move(type);
  if (!description.empty()) p["description"] = std::move(description);
  return p;
}

// Builds the JSON Schema that tells the model which arguments a tool takes. The props {"path",
// param("string")} with required {"path"} become
// {"type":"object","properties":{"path":{"type":"string"}},"required":["path"]}.
Json schema(std::vector<std::pair<std::string, Json>> props, std::vector<std::string> required) {
  Json s = Json::object();
  s["type"] = "object";
  Json p = Json::object();
  for (auto& [k, v] : props) p[k] = std::move(v);
  s["properties"] = std::move(p);
  Json r = Json::array();
  for (auto& k : required) r.push_back(k);
  s["required"] = std::move(r);
  return s;
}

// Whether `p` lies inside `root` (both canonical), component by component.
bool inside(const fs::path& root, const fs::path& p) {
  // Comparing components rather than text keeps /skills/ab from counting as inside /skills/a. The
  // root itself counts as inside.
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

// A failed start, a timeout and a non-zero exit code all come back as ordinary result text, so the
// model can read what went wrong and try something else.
std::string run_bash(const Json& args, const fs::path& dir) {
  const std::string command = text_param(args, "command");
  const unsigned seconds = command_seconds(args);
  core::process::Options opts;
  opts.argv.push_back(platform::shell_path());
  for (auto& a : platform::shell_args(command)) opts.argv.push_back(std::move(a));
  opts.cwd = dir;
  // With no input attached, a command that prompts reads end of file instead of waiting for an
  // answer nobody will type.
  opts.in = core::process::Stdio::Null;
  core::process::RunLimits limits;
  // At the limit the whole process group is killed: a hung install or a server started in
  // the foreground must not outlive the setup.
  limits.timeout = std::chrono::seconds(seconds);
  limits.max_output = kMaxCommandOutput;
  auto out = core::process::run(opts, limits);
  if (!out.ok()) return "Failed to run command: " + out.error().message;
  if (out->timed_out) return "Command timed out after " + std::to_string(seconds) + "s: " + command;
  // Standard output comes first and standard error after it, whatever order they were written in.
  // A stream holding only whitespace is dropped, and bytes that are not UTF-8 are repaired because
  // the text ends up in a message to the model.
  std::string combined;
  const std::string so = core::text::repair_utf8(out->out), se = core::text::repair_utf8(out->err);
  if (!core::text::is_blank(so)) combined += so;
  if (!core::text::is_blank(se)) combined += se;
  if (out->truncated) combined += "\n[output cut at 256 KiB]";
  // A command ended by a signal has no exit code of its own and is reported as -1, which also
  // sends it down the failure branch below.
  const int code = out->status.signal != 0 ? -1 : out->status.code;
  if (code != 0) return "Exit code " + std::to_string(code) + ".\n" + combined;
  return core::text::is_blank(combined) ? "Command completed (no output)." : combined;
}

// An empty path resolves to the skill folder itself and is therefore answered by the directory
// check.
std::string read_tool(const Json& args, const fs::path& dir) {
  const std::string path = text_param(args, "path");
  auto resolved = resolve_path(dir, path);
  if (!resolved.ok()) return resolved.error().message;
  std::error_code ec;
  if (fs::is_directory(*resolved, ec)) return "Could not read '" + path + "': Is a directory (os error 21)";
  // A pipe or device would hold the setup on a read that never ends.
  if (fs::exists(*resolved, ec) && !fs::is_regular_file(*resolved, ec))
    return "Could not read '" + path + "': not a regular file";
  std::ifstream in(*resolved, std::ios::binary);
  if (!in) return "Could not read '" + path + "': " + std::strerror(errno);
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // The content becomes message text for the model, so a binary file is refused here rather than
  // passed on or repaired.
  if (!core::text::is_valid_utf8(text)) return "Could not read '" + path + "': stream did not contain valid UTF-8";
  return text;
}

// The blank path is refused before resolving, since resolve_path would turn an empty one into the
// skill folder. An existing file is replaced as a whole, and a missing `content` counts as empty
// text.
std::string write_tool(const Json& args, const fs::path& dir) {
  const std::string path = text_param(args, "path");
  if (core::text::is_blank(path)) return "Setup write_file needs a non-empty `path`.";
  auto resolved = resolve_path(dir, path);
  if (!resolved.ok()) return resolved.error().message;
  std::error_code ec;
  if (fs::is_directory(*resolved, ec))
    return "Could not write '" + path + "': it is a directory, not a file. Remove it or write to a file inside it.";
  if (fs::exists(*resolved, ec) && !fs::is_regular_file(*resolved, ec))
    return "Could not write '" + path + "': not a regular file";
  // Missing sub-folders are created first because opening a file for writing does not create them.
  // The error code is not looked at: if the folder could not be made, the open below fails and
  // reports it.
  if (resolved->has_parent_path()) fs::create_directories(resolved->parent_path(), ec);
  const std::string content = text_param(args, "content");
  std::ofstream out(*resolved, std::ios::binary | std::ios::trunc);
  if (!out) return "Could not write '" + path + "': " + std::strerror(errno);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes the buffered bytes, so a write error such as a full disk may show only now.
  // That is why the stream is tested again before success is reported.
  out.close();
  if (!out) return "Could not write '" + path + "': " + std::strerror(errno);
  return "Wrote " + std::to_string(content.size()) + " bytes to " + path + ".";
}

// The last line of a text delta, trimmed; empty when there is nothing to log.
std::string last_line(const std::string& delta) {
  std::string last;
  core::text::for_each_line(delta, [&](std::string_view line) { last = std::string(line); });
  return std::string(core::text::trim(last));
}

// What one model reply amounted to once its stream was read: the joined text, the joined reasoning
// and the tool calls in order of arrival.
struct Step {
  std::string text;
  std::string reasoning;
  std::vector<llm::ToolCallRef> calls;
};

// Collects events into `step` until the stream ends. The silence limit applies to the wait for
// each single event, so a long reply that keeps producing output is not cut off. For the setup log
// only the last line of a text delta is used, while step.text keeps the full text.
void read_stream(llm::LlmStream& stream, SkillManager& manager, const std::string& name, Step& step) {
  auto& clock = *core::system_clock();
  for (;;) {
    auto ev = stream.events.recv_for(clock, kStreamSilenceLimit);
    if (!ev) return;  // ended, or silent too long: go on with what arrived
    if (auto t = ev->as<llm::StreamEvent::Text>()) {
      step.text += t->text;
      if (auto line = last_line(t->text); !line.empty()) manager.push_setup_log(name, line);
    } else if (auto r = ev->as<llm::StreamEvent::Reasoning>()) {
      step.reasoning += r->text;
    } else if (auto c = ev->as<llm::StreamEvent::ToolCall>()) {
      // Calls marked server_tool are left out, so converse neither runs them nor adds a result for
      // them.
      if (!c->call.server_tool) step.calls.push_back(c->call);
    }
  }
}

// The model call, given at most the start limit to deliver its stream. A call that runs out
// of time is interrupted so that its thread ends.
core::Result<llm::LlmStream> start_call(const llm::LlmConfig& config, const std::vector<llm::ChatRequestMessage>& conv,
                                        const std::vector<llm::ToolDef>& tools) {
  // The flag is shared with the call because both sides use it: this function sets it, and the
  // call running on the other thread receives it as its stop signal.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::packaged_task<llm::LlmResult<llm::LlmStream>()> task(
      [config, conv, tools, stop] { return llm::generate::generate_stream(config, conv, tools, {}, stop); });
  auto fut = task.get_future();
  // The jthread joins in its destructor, so this function cannot return before the call has ended.
  // On a timeout the flag must therefore be set before returning, or the return would wait for the
  // call to finish by itself.
  std::jthread worker(std::move(task));
  if (fut.wait_for(kModelStartLimit) != std::future_status::ready) {
    stop->store(true);
    return core::fail("Setup agent timed out.");
  }
  auto r = fut.get();
  if (!r.ok()) return core::fail(r.error().detail.empty() ? r.error().message : r.error().detail);
  return std::move(r).value();
}

// The summary is only informative, so arguments that do not parse, or that lack a text `answer`,
// give a stock sentence instead of failing a finished setup.
std::string summary_of(const llm::ToolCallRef& call) {
  auto v = core::json::parse(call.arguments);
  if (v.ok() && v->is_object())
    if (auto it = v->find("answer"); it != v->end() && it->is_string()) return it->get<std::string>();
  return "Environment ready.";
}

// The conversation's steps; the summary on success, the error text otherwise.
core::Result<std::string> converse(const llm::LlmConfig& config, SkillManager& manager, const types::Skill& skill,
                                   app_state::AppState& app) {
  const std::string& name = skill.name;
  std::vector<llm::ChatRequestMessage> conv;
  conv.push_back(llm::ChatRequestMessage::simple("system", system_prompt(skill)));
  conv.push_back(llm::ChatRequestMessage::simple("user", setup_instructions(skill)));
  const auto tools = setup_tool_defs();
  // The conversation grows with each turn of this loop and is sent again in full, since the model
  // sees earlier commands and results only through `conv`.
  for (unsigned step_no = 1;;) {
    auto stream = start_call(config, conv, tools);
    if (!stream.ok()) return stream.error();
    Step step;
    read_stream(*stream, manager, name, step);
    if (!core::text::is_blank(step.text)) {
      Json props = Json::object();
      props["skill"] = name;
      props["log"] = std::string(core::text::trim(step.text));
      app.bus().emit_global("skill.setup.log", props);
    }
    // A reply without tool calls also ends the run successfully, with its text as the summary.
    // There would be no result to send back for another step.
    if (step.calls.empty()) return step.text;
    // final_call and the pointers in `results` refer to elements of step.calls, so that vector
    // must not be changed or moved from until the step is over.
    const llm::ToolCallRef* final_call = nullptr;
    std::vector<std::pair<const llm::ToolCallRef*, std::string>> results;
    for (const auto& call : step.calls) {
      if (call.name == "final_answer") {
        // When a reply holds several final_answer calls the first one counts. Other tools in the
        // same reply still run, even those listed after it.
        if (!final_call) final_call = &call;
        continue;
      }
      std::string result = run_setup_tool(call, skill.dir);
      // Only the log gets the shortened excerpt. The model receives the whole result.
      manager.push_setup_log(name, "[" + call.name + "] " + std::string(core::text::take_chars(result, kLogExcerptChars)));
      results.emplace_back(&call, std::move(result));
    }
    llm::ChatRequestMessage assistant = llm::ChatRequestMessage::simple("assistant", step.text);
    // This has to stay a copy: the loop over `results` and summary_of still read the calls through
    // pointers into step.calls.
    assistant.tool_calls = step.calls;
    if (!core::text::is_blank(step.reasoning)) assistant.reasoning = step.reasoning;
    // The assistant message goes in before the tool messages, because each of those answers, by
    // tool_call_id, a call that must already stand in the conversation.
    conv.push_back(std::move(assistant));
    for (auto& [call, result] : results) {
      llm::ChatRequestMessage tool = llm::ChatRequestMessage::simple("tool", std::move(result));
      tool.tool_call_id = call->id;
      conv.push_back(std::move(tool));
    }
    if (final_call) return summary_of(*final_call);
    // After the 25th step step_no becomes 26 and the run fails, so the model is called at most 25
    // times. A final_answer in step 25 still succeeds, as it returned above.
    if (++step_no > kStepLimit)
      return core::fail("Setup exceeded " + std::to_string(kStepLimit) + " steps without final_answer.");
  }
}

}  // namespace

std::string system_prompt(const types::Skill& skill) {
  const std::vector<std::string> lines = {
      "You are the environment provisioning agent for the skill '" + skill.name +
          "'. You create an isolated environment inside this directory:",
      skill.dir.string(),
      "Rules:",
      "- Every bash command you run is executed with that directory as the working directory. Do NOT use absolute "
      "paths outside it.",
      "- Do not try to modify files outside that directory.",
      "- For Python skills create a venv at `env/.venv` and install dependencies with `env/.venv/bin/pip`.",
      "- For Node skills create `env/node_modules` with `npm --prefix env install`.",
      "- When the environment is ready, call final_answer with a short summary.",
  };
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\n";
    out += lines[i];
  }
  return out;
}

std::string setup_instructions(const types::Skill& skill) {
  // A setup document that is named but cannot be read falls through to SKILL.md, and an unreadable
  // SKILL.md to the short request, so the model gets some instruction in each case.
  if (skill.setup_md)
    if (auto doc = types::read_utf8(*skill.setup_md))
      return "Follow this setup document to provision the environment:\n\n" + *doc;
  if (auto md = types::read_utf8(skill.dir / "SKILL.md"))
    return "No setup.md was provided. Read the skill's SKILL.md below and provision the environment it needs (create "
           "env/.venv and install its dependencies):\n\n" +
           *md;
  return "Provision a minimal isolated environment for this skill.";
}

// The names here must match those run_setup_tool and converse compare against. A tool added only
// here would be answered with "Unknown setup tool".
std::vector<llm::ToolDef> setup_tool_defs() {
  return {
      {"run_bash",
       "Run a shell command inside the skill's isolated environment directory (the working directory is already set "
       "to it). Use this to create the venv, install packages, and verify the setup.",
       schema({{"command", param("string", "The shell command to execute")},
               {"timeout", param("integer", "Optional timeout in seconds (default 60)")}},
              {"command"})},
      {"read_file", "Read a file inside the skill directory (relative path).", schema({{"path", param("string")}}, {"path"})},
      {"write_file", "Write a file inside the skill directory (relative path).",
       schema({{"path", param("string")}, {"content", param("string")}}, {"path", "content"})},
      {"final_answer",
       "Call this when the isolated environment is fully provisioned and verified. Provide a short summary as the "
       "answer.",
       schema({{"answer", param("string")}}, {"answer"})},
  };
}

// A whole number is clamped to 1..600 and anything else gives the default: 0 becomes 1, 9999
// becomes 600, while -5, 2.5 and "30" become 60.
unsigned command_seconds(const Json& args) {
  if (!args.is_object()) return kDefaultCommandSeconds;
  auto it = args.find("timeout");
  if (it == args.end()) return kDefaultCommandSeconds;
  uint64_t v = 0;
  if (it->is_number_unsigned()) v = it->get<uint64_t>();
  else if (it->is_number_integer() && it->get<int64_t>() >= 0) v = static_cast<uint64_t>(it->get<int64_t>());
  else return kDefaultCommandSeconds;
  if (v < 1) return 1;
  // The limit is checked while the value is still 64 bits wide. Narrowing first could turn
  // 4294967297 into 1.
  return v > kMaxCommandSeconds ? kMaxCommandSeconds : static_cast<unsigned>(v);
}

core::Result<fs::path> resolve_path(const fs::path& root, const std::string& path) {
  const auto refused = [&] { return core::fail("Path '" + path + "' escapes the skill directory."); };
  // Leading slashes are dropped because joining an absolute path would replace the root:
  // "/env/a.txt" is read as "env/a.txt" below the skill folder. A path of slashes alone means the
  // folder itself.
  size_t start = path.find_first_not_of('/');
  const fs::path rel = start == std::string::npos ? fs::path() : fs::path(path.substr(start));
  const fs::path joined = root / rel;
  std::error_code ec;
  // The root is resolved too, since the comparison needs both sides in the same form. A skill
  // folder reached through a symbolic link would otherwise never match its own files.
  fs::path croot = fs::canonical(root, ec);
  if (ec) croot = root;
  if (fs::path c = fs::canonical(joined, ec); !ec) {
    if (inside(croot, c)) return c;
    return refused();
  }
  // A path that does not exist yet: its nearest existing ancestor must lie inside the skill
  // folder and the rest may not step back up, so that a new sub-folder can be written.
  std::vector<fs::path> parts(rel.begin(), rel.end());
  // Drops one part from the end at a time until the rest exists. For "env/a/b.txt" with only env
  // present, b.txt and then a are dropped, env is found inside the root and the full joined path
  // is returned. A ".." among the dropped parts is refused, and one in the remaining parts is
  // resolved by canonical.
  while (!parts.empty()) {
    if (parts.back() == "..") return refused();
    parts.pop_back();
    fs::path ancestor = root;
    for (const auto& p : parts) ancestor /= p;
    if (fs::path c = fs::canonical(ancestor, ec); !ec) {
      if (!fs::is_directory(c, ec) || !inside(croot, c)) return refused();
      return joined;
    }
  }
  return refused();
}

// Arguments that do not parse are replaced by an empty object, so the tool itself deals with them
// as missing. final_answer has no branch here because converse handles it before calling.
std::string run_setup_tool(const llm::ToolCallRef& call, const fs::path& skill_dir) {
  Json args = Json::object();
  if (auto v = core::json::parse(call.arguments); v.ok()) args = std::move(v).value();
  if (call.name == "run_bash") return run_bash(args, skill_dir);
  if (call.name == "read_file") return read_tool(args, skill_dir);
  if (call.name == "write_file") return write_tool(args, skill_dir);
  return "Unknown setup tool: " + call.name;
}

void run_agent(std::shared_ptr<app_state::AppState> app, std::shared_ptr<SkillManager> manager,
               const std::string& name, const llm::LlmConfig& config) {
  auto skill = manager->get(name);
  if (!skill) {
    manager->set_status(name, "error", std::string("Skill not found"));
    return;
  }
  std::error_code ec;
  // Creates env up front so that commands can rely on it. A failure is not reported here.
  fs::create_directories(skill->dir / "env", ec);
  app->bus().emit_global("skill.setup.started", skill->to_json());
  auto outcome = converse(config, *manager, *skill, *app);
  if (!outcome.ok()) {
    // The status is set before the event goes out, so a listener that asks the manager in response
    // finds the error already recorded.
    manager->set_status(name, "error", outcome.error().message);
    Json props = Json::object();
    props["skill"] = name;
    props["error"] = outcome.error().message;
    app->bus().emit_global("skill.setup.error", props);
    return;
  }
  manager->mark_installed(name);
  Json props = Json::object();
  props["skill"] = name;
  props["summary"] = *outcome;
  app->bus().emit_global("skill.setup.completed", props);
  // The skill is looked up again because the copy taken before the run may be out of date. The
  // result of starting the server is discarded: a server that does not start leaves the skill
  // installed.
  if (auto now = manager->get(name); now && now->has_server()) (void)server::ensure_server(manager, name);
}

void install_agent() { set_agent(&run_agent); }

}  // namespace skills::setup
