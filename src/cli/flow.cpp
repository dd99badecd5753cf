// Chains of agent turns run in the terminal: `flow`, a named linear chain of nodes read from
// ai/flows/<name>.toml whose later prompts quote earlier answers, and `loop`, one goal given
// to a fresh agent turn until an answer reports a verified pass. Every node and iteration is
// a full turn in a session of its own, followed live, and its answer is read back from the
// session store once the turn has stored it.
#include <algorithm>
#include <filesystem>

#include "agents/agents.hpp"
#include "app_state/data_dir.hpp"
#include "cli/agent_turn.hpp"
#include "cli/entry.hpp"
#include "cli/style.hpp"
#include "cli/subcommands.hpp"
#include "cli/writer.hpp"
#include "core/unicode.hpp"
#include "workflows/store.hpp"

namespace cli::cmd {

namespace fs = std::filesystem;
using core::json::Json;

namespace {

constexpr std::string_view kTripleQuote = "\"\"\"";

// substr stops at the end of the text, so a text shorter than the prefix compares unequal instead
// of reading past it.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// A key's value: trimmed, every leading and trailing double quote removed.
std::string value_of(std::string_view rest) {
  // Space outside the quotes has to go first, or the quotes would not be at the ends. Space inside
  // them stays, so " a " in quotes keeps both blanks.
  rest = core::text::trim(rest);
  while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
  return std::string(rest);
}

fs::path flows_dir() { return app_state::resolve_data_dir() / "ai" / "flows"; }

// The engine, the model choice and the working folder of a chain of turns; nothing (after
// the error line) when no model key is configured.
struct Chain {
  api::ApiState engine;
  ModelConfig model;
  fs::path workdir;
};

// The key is checked before any turn starts, so a chain without one fails at once rather than at
// its first node.
std::optional<Chain> open_chain() {
  Chain c{api_state(), {}, {}};
  c.model = ModelConfig::resolve(*c.engine.app);
  if (!c.model.api_key) {
    err("tolvane: no model/key configured.\n");
    return std::nullopt;
  }
  // No folder is passed, so the chain works in TOLVANE_CWD when that is set and in the current
  // directory otherwise.
  c.workdir = working_dir(std::nullopt);
  return c;
}

// One full agent turn of a chain: its answer as stored, or (after the error line) nothing
// when the turn could not start.
std::optional<std::string> run_chain_turn(Chain& c, const std::string& prompt, const std::string& agent) {
  // Filled by position: the order must follow the fields of AgentTurn, as swapped strings would
  // still compile.
  AgentTurn turn{prompt, agent, "build", "confirm", c.workdir, c.model};
  auto started = follow_agent_turn(c.engine, turn);
  if (!started.ok()) {
    err("tolvane: " + started.error().message + "\n");
    return std::nullopt;
  }
  return stored_answer(c.engine, *started);
}

int flow_usage() {
  err("usage: tolvane cli flow <name> \"<input>\"   (or `flow list`, `flow to-workflow <name>`)\n");
  return 2;
}

int list_flows() {
  const fs::path dir = flows_dir();
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A missing folder sets ec at construction, so the loop is skipped and the hint below is
  // printed. An error halfway ends the listing with the names found so far.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string stem = it->path().stem().string();
    if (!stem.empty() && core::text::is_valid_utf8(stem)) names.push_back(std::move(stem));
  }
  // Directory order is unspecified; sorting keeps the listing the same from run to run.
  std::sort(names.begin(), names.end());
  if (names.empty()) {
    out("No flow files in " + dir.string() + ". Add `<name>.toml` with [[node]] entries.\n");
    return 0;
  }
  std::string text = "Flows: ";
  for (size_t i = 0; i < names.size(); ++i) text += (i ? ", " : "") + names[i];
  out(text + "\n");
  return 0;
}

// The nodes of the named flow, or (after the error line) nothing.
std::optional<std::vector<FlowNode>> read_flow(const std::string& name) {
  const fs::path path = flows_dir() / (name + ".toml");
  std::string text;
  // Turns true only after the whole file was read without error, so a missing file, a directory
  // and a broken read share one message and a partial flow is never run.
  bool read = false;
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) {
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
      read = std::ferror(f) == 0;
      std::fclose(f);
    }
  }
  if (!read || !core::text::is_valid_utf8(text)) {
    err("tolvane: no flow `" + name + "` at " + path.string() + "\n");
    return std::nullopt;
  }
  auto nodes = parse_flow(text);
  if (nodes.empty()) {
    err("tolvane: flow `" + name + "` has no [[node]] entries.\n");
    return std::nullopt;
  }
  return nodes;
}

int run_flow(const std::string& name, const std::string& input) {
  // The flow is read before the engine is opened, so a wrong name costs no start-up work.
  auto nodes = read_flow(name);
  if (!nodes) return 2;
  auto chain = open_chain();
  if (!chain) return 2;
  const fs::path data_dir = chain->engine.app->data_dir();
  // Answers by node id, filled as the chain advances. The seed makes {{input.output}} work like
  // {{input}}. A placeholder that names a later node stays in the prompt as written, since its
  // answer is not here yet.
  std::map<std::string, std::string> answers{{"input", input}};
  for (const FlowNode& node : *nodes) {
    const std::string task = fill_placeholders(node.prompt, answers, input);
    const std::string prompt = "You are the `" + node.id + "` node of the `" + name + "` flow.\n" +
                               agents::persona(data_dir, node.agent) + "\n\n## Task\n" + task;
    err("\n" + style::accent() + "▶ node `" + node.id + "` (agent " + node.agent + ")" + style::reset() + "\n");
    auto answer = run_chain_turn(*chain, prompt, node.agent);
    // A turn that could not start ends the flow, because later prompts may quote the answer it did
    // not give.
    if (!answer) return 2;
    // Two nodes with the same id share one entry, and later prompts see the newer answer.
    answers[node.id] = std::move(*answer);
  }
  err("\n" + style::success() + "✓ flow `" + name + "` complete" + style::reset() + "\n");
  return 0;
}

}  // namespace

// Reads a small line-based part of TOML. Lines before the first [[node]] and unknown keys are
// skipped, and a node with missing keys is still returned with its defaults.
std::vector<FlowNode> parse_flow(std::string_view text) {
  std::vector<FlowNode> nodes;
  std::optional<FlowNode> current;
  // While this is true current holds a node, which is why the branch below uses it without a test;
  // acc collects the raw prompt text.
  bool multi = false;
  std::string acc;
  auto close = [&] {
    if (current) nodes.push_back(std::move(*current));
    // Moving out of an optional leaves it engaged, so without the reset the next close would add
    // an emptied node.
    current.reset();
  };
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    // Files with Windows line endings would otherwise keep a carriage return at the end of each
    // prompt line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (multi) {
      // Only a line with nothing but the three quotes ends a prompt that runs over several lines.
      // It ends the node too, so id and agent must come before such a prompt; what follows is
      // skipped until the next [[node]].
      if (core::text::trim(line) == kTripleQuote) {
        current->prompt = std::string(core::text::trim(acc));
        multi = false;
        close();
      } else {
        acc += "\n";
        acc += line;
        // Updated on each line so that a prompt whose closing quotes never come is still kept by
        // the final close.
        current->prompt = acc;
      }
      continue;
    }
    const std::string_view t = core::text::trim(line);
    if (starts_with(t, "[[node]]")) {
      close();
      current = FlowNode{};
      continue;
    }
    if (!current) continue;
    // The offsets are the lengths of the matched text, 4 for `id =`, and must change with it.
    // Exactly one space is expected before the equals sign; `id=plan` is not recognised.
    if (starts_with(t, "id =")) {
      current->id = value_of(t.substr(4));
    } else if (starts_with(t, "agent =")) {
      current->agent = value_of(t.substr(7));
    } else if (starts_with(t, "prompt =")) {
      std::string_view r = core::text::trim(t.substr(8));
      if (!starts_with(r, kTripleQuote)) {
        current->prompt = value_of(r);
        continue;
      }
      while (starts_with(r, kTripleQuote)) r.remove_prefix(kTripleQuote.size());
      const std::string_view s = core::text::trim(r);
      // The closing quotes are on the same line, so the prompt is complete here and the node ends
      // with it.
      if (size_t end = s.find(kTripleQuote); end != std::string_view::npos) {
        current->prompt = std::string(core::text::trim(s.substr(0, end)));
        close();
      } else {
        current->prompt = std::string(s);
        // Text after the opening quotes is the first line of the prompt. If there is none, acc
        // starts empty and the lines a and b make "\na\nb", which the trim at the closing quotes
        // turns into "a\nb".
        acc = std::string(s);
        multi = true;
      }
    }
  }
  // The last node has no header after it to close it.
  close();
  return nodes;
}

std::string fill_placeholders(std::string prompt, const std::map<std::string, std::string>& answers,
                              const std::string& input) {
  // With the answer "add tests" stored under plan, "Now {{plan.output}}" becomes "Now add tests".
  // Names without an answer are left as they are.
  for (const auto& [key, value] : answers) core::text::replace_all(prompt, "{{" + key + ".output}}", value);
  core::text::replace_all(prompt, "{{input}}", input);
  return prompt;
}

int cmd_flow(const std::vector<std::string>& words) {
  if (words.empty() || words[0].empty()) return flow_usage();
  const std::string& first = words[0];
  // to-workflow, list and ls are taken before flow names, so a flow file with one of these names
  // cannot be run from here.
  if (first == "to-workflow") return cmd_flow_to_workflow(std::vector<std::string>(words.begin() + 1, words.end()));
  if (first == "list" || first == "ls") return list_flows();
  // Just the second word is the input, so a longer text has to be quoted in the shell.
  return run_flow(first, words.size() > 1 ? words[1] : std::string());
}

// Two flow nodes become start, n0 and n1 with the edges start to n0 and n0 to n1. Prompts are
// copied with their placeholders unfilled.
Json flow_workflow_json(const std::string& name, const std::vector<FlowNode>& nodes) {
  auto node = [](std::string id, std::string kind, std::string label, Json extra) {
    Json n = Json::object();
    n["id"] = std::move(id);
    n["kind"] = std::move(kind);
    n["label"] = std::move(label);
    // The single output of each node; the edges below leave by this name in their route, so the
    // two must match.
    n["outputs"] = Json::array({"done"});
    n["extra"] = std::move(extra);
    return n;
  };
  Json out_nodes = Json::array({node("start", "start.on_demand", "Start", Json::object())});
  Json edges = Json::array();
  std::string previous = "start";
  for (size_t i = 0; i < nodes.size(); ++i) {
    // Ids are made from the position because flow ids may be empty or repeated; the flow's own id
    // is kept as the label.
    const std::string id = "n" + std::to_string(i);
    Json extra = Json::object();
    extra["staff"] = nodes[i].agent;
    extra["task"] = nodes[i].prompt;
    out_nodes.push_back(node(id, "act.agent", nodes[i].id, std::move(extra)));
    Json edge = Json::object();
    edge["from"] = previous;
    edge["to"] = id;
    edge["route"] = "done";
    edges.push_back(std::move(edge));
    previous = id;
  }
  Json w = Json::object();
  w["id"] = name;
  w["name"] = name;
  w["active"] = false;
  Json budget = Json::object();
  budget["max_cost"] = 0.0;
  budget["max_steps"] = 100;
  w["budget"] = std::move(budget);
  w["nodes"] = std::move(out_nodes);
  w["edges"] = std::move(edges);
  return w;
}

// The flow as a draft of the workflow store (one on-demand start, one agent node per flow
// node, a straight chain); nothing is published or run.
int cmd_flow_to_workflow(const std::vector<std::string>& words) {
  if (words.empty()) {
    err("usage: tolvane cli flow to-workflow <name> [workspace]\n");
    return 2;
  }
  const std::string& name = words[0];
  const std::string workspace = words.size() > 1 ? words[1] : "default";
  auto nodes = read_flow(name);
  if (!nodes) return 2;
  // Passing the JSON through from_json lets a flow that makes no acceptable workflow fail here,
  // before anything is stored.
  auto wf = workflows::Workflow::from_json(flow_workflow_json(name, *nodes));
  if (!wf.ok()) {
    err("tolvane: conversion failed: " + wf.error().message + "\n");
    return 2;
  }
  const workflows::WorkflowStore store(app_state::resolve_data_dir());
  if (auto saved = store.save_draft(workspace, *wf); !saved.ok()) {
    err("tolvane: " + saved.error().message + "\n");
    return 2;
  }
  // Put together for the message alone, so it has to follow the store's own folder layout.
  const fs::path written = store.workflows_dir() / workspace / (name + ".json");
  out("Converted `" + name + "` → `" + written.string() + "` workflow draft. Edit/publish it in the Workflows view.\n");
  return 0;
}

// Only the last line with the marker counts, so an answer may quote the instruction or an earlier
// verdict before its own. The capitals after the marker must spell exactly PASS: `**VERDICT:**
// PASS.` passes, while PASSED, Pass and an answer without the marker do not.
bool verdict_passes(std::string_view answer) {
  constexpr std::string_view kMarker = "VERDICT:";
  std::optional<std::string_view> last;
  size_t start = 0;
  while (start < answer.size()) {
    const size_t nl = answer.find('\n', start);
    std::string_view line = answer.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.find(kMarker) != std::string_view::npos) last = line;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (!last) return false;
  std::string_view rest = last->substr(last->find(kMarker) + kMarker.size());
  // Markdown emphasis or code marks around the verdict do not hide its word.
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '*' ||
                           rest.front() == '_' || rest.front() == '`'))
    rest.remove_prefix(1);
  size_t n = 0;
  while (n < rest.size() && rest[n] >= 'A' && rest[n] <= 'Z') ++n;
  return rest.substr(0, n) == "PASS";
}

int cmd_loop(const std::vector<std::string>& words) {
  uint64_t max = 3;
  std::vector<std::string> goal_words;
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--max") {
      // A count that cannot be read falls back to 3, and --max as the last word leaves the
      // default. The option may stand anywhere among the goal words.
      if (i + 1 < words.size()) max = style::read_decimal(words[++i]).value_or(3);
      continue;
    }
    goal_words.push_back(words[i]);
  }
  std::string goal;
  for (size_t i = 0; i < goal_words.size(); ++i) goal += (i ? " " : "") + goal_words[i];
  if (goal.empty()) {
    err("usage: tolvane cli loop \"<goal>\" [--max N]\n");
    return 2;
  }
  auto chain = open_chain();
  if (!chain) return 2;
  const std::string max_text = std::to_string(max);
  for (uint64_t i = 1; i <= max; ++i) {
    const std::string n = std::to_string(i);
    err("\n" + style::muted() + "iteration " + n + "/" + max_text + ": building & checking…" + style::reset() + "\n");
    // The wording is tied to verdict_passes, which looks for this marker and this capitalised
    // word; change them together. The previous answer is not added, so an iteration learns of
    // earlier work only from what it finds in the working folder.
    const std::string prompt = goal + "\n\nThis is iteration " + n +
                               " of a verifier loop. After doing the work, END your answer with exactly one line: "
                               "`VERDICT: PASS` when the goal is met and verified, or `VERDICT: FAIL` plus a precise "
                               "reason when it is not.";
    auto answer = run_chain_turn(*chain, prompt, "main");
    if (!answer) return 2;
    // An answer with no verdict, an empty one included, counts as not verified and the next
    // iteration starts.
    if (verdict_passes(*answer)) {
      err("\n" + style::success() + "✓ goal verified on iteration " + n + style::reset() + "\n");
      return 0;
    }
  }
  err("\n" + style::theme_color(style::kWarn, style::kWarnDefault) + "loop exhausted after " + max_text +
      " iterations — goal not verified." + style::reset() + "\n");
  return 0;
}

}  // namespace cli::cmd
