// The short subcommands of `tolvane cli` that read or reset local state and print plain
// text on standard output, and `app`, which starts the full-screen interface.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace cli::cmd {

int cmd_agents(const std::vector<std::string>& words);
int cmd_memory(const std::vector<std::string>& words);
int cmd_models();
int cmd_sessions();
int cmd_app(const std::vector<std::string>& words);

int cmd_mcp();

// `job`: records a task (once, or repeating with --every) in ai/jobs, or lists the recorded
// tasks. 2 when the job file could not be written.
int cmd_job(const std::vector<std::string>& words);
int list_jobs();
// An interval: ASCII digits, then nothing or one of d, h, m, s, surrounding white space
// ignored; in seconds, nothing when invalid or beyond 64 bits.
std::optional<uint64_t> parse_interval(std::string_view text);

// `auth [login|logout|status|whoami] [--api URL] [--no-browser]`: 0 success, 1 failure.
int cmd_auth(const std::vector<std::string>& words);

// One node of a flow file.
struct FlowNode {
  std::string id;
  std::string agent = "coder";
  std::string prompt;
  bool operator==(const FlowNode&) const = default;
};

// The nodes of a flow file's text, in file order; lines it does not understand are skipped.
std::vector<FlowNode> parse_flow(std::string_view text);
// A node's prompt with the output placeholders of `answers` and then "{{input}}" replaced.
std::string fill_placeholders(std::string prompt, const std::map<std::string, std::string>& answers,
                              const std::string& input);
// `flow <name> [input]`, `flow list`, `flow to-workflow <name> [workspace]`.
int cmd_flow(const std::vector<std::string>& words);
int cmd_flow_to_workflow(const std::vector<std::string>& words);
// The draft workflow of a flow: an on-demand start node, one agent node per flow node and
// the straight chain of edges between them.
core::json::Json flow_workflow_json(const std::string& name, const std::vector<FlowNode>& nodes);

// `loop <goal> [--max N]`: the verifier loop.
int cmd_loop(const std::vector<std::string>& words);
// Whether an answer reports a pass: the last line holding "VERDICT:" decides by the word
// right after it.
bool verdict_passes(std::string_view answer);

// "\"...\"" with backslash, double quote and control characters escaped.
std::string debug_quoted(const std::string& text);

}  // namespace cli::cmd
