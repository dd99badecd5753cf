// One terminal request turned into work: an agent's tool loop, command mode (one suggested
// shell command judged by the command guard and shown as a marker line for a shell
// integration), a full agent turn in plan or debug mode, or plain question and answer; and
// the line REPL of `tolvane cli repl`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "api/state.hpp"
#include "cli/model_config.hpp"

namespace guard { class Guard; }

namespace cli {

struct AskRequest {
  std::string prompt;
  ModelConfig model;
  std::filesystem::path workdir;
  std::string guard_mode = "confirm";
  std::string mode = "build";
  std::optional<std::string> agent;
  bool command_mode = false;
};

int ask(api::ApiState& engine, const AskRequest& req);
int run_qna(const std::string& mode, api::ApiState& engine, const std::string& prompt, const ModelConfig& model,
            const std::filesystem::path& workdir, const std::string& guard_mode);
int run_command(api::ApiState& engine, const std::string& prompt, const ModelConfig& model,
                const std::filesystem::path& workdir);
int run_agent(api::ApiState& engine, const AskRequest& req, const std::string& agent_name);
int repl();

// The command of the first line that begins with "RUN:" (lines trimmed), trimmed.
std::optional<std::string> find_run_line(const std::string& reply);

// The marker line for a suggested command after the guard has judged it: "#TT-RUN# ..."
// only for a command the guard allows and the built-in risky list does not name;
// "#TT-CONFIRM# ..." for the rest but denied ones; a refusal of ready_command also writes
// the error line.
void print_command_markers(const guard::Guard& guard, const std::string& command);

// "\n<success> ✓ <time><reset> · <in>t in / <out>t out\n".
std::string footer(double seconds, uint64_t input, uint64_t output);

}  // namespace cli
