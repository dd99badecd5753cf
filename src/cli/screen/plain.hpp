// The plain fallback screen: a chat loop drawn with cursor moves, line clears and a few
// palette colours, used when the full-screen interface cannot start. It shares the reply
// worker, the capture and temporary-file helpers and the git runner with the full screen.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "api/state.hpp"
#include "cli/app/term.hpp"
#include "cli/model_config.hpp"
#include "cli/screen/worker.hpp"
#include "core/channel.hpp"

namespace cli::screen {

struct Entry {
  std::string role;  // "you", "ai", "system" or "tool"
  std::string text;
  std::vector<std::string> lines;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  double cost = 0;
  std::optional<std::chrono::system_clock::time_point> time;
  bool done = true;

  Entry() = default;
  Entry(std::string role_in, std::string text_in) : role(std::move(role_in)), text(std::move(text_in)) {}
  // Renders the Markdown text without colour at `width`; at least one line.
  void build_lines(size_t width);
};

using ProviderPair = std::pair<std::string, std::string>;  // (provider id, provider name)
using ModelPair = std::pair<std::string, std::string>;     // (provider name, model id)

// The question-and-answer wizard in progress.
struct Flow {
  enum class State : uint8_t {
    None, PickModel, Connect, BaseUrl, ApiKey, AddModelProvider, AddModelId, RemoveModelProvider,
    RemoveModelPick, RemoveModelConfirm, Rename
  } state = State::None;
  std::vector<ModelPair> models;         // PickModel
  std::vector<ProviderPair> providers;   // Connect, AddModelProvider, RemoveModelProvider
  size_t add_number = 0;                 // Connect: the "add a new provider" entry
  std::optional<std::string> provider_id;  // BaseUrl, ApiKey (absent: a new provider)
  std::string provider_name;
  std::string base_url;
  std::vector<std::string> model_ids;    // RemoveModelPick
  std::string model_id;                  // RemoveModelConfirm
  bool active() const { return state != State::None; }
};

struct Screen {
  Flow flow;
  std::vector<Entry> entries;
  std::string input;
  std::vector<std::string> history;
  std::string status = "ready";
  std::string model;
  std::string mode = "build";
  std::string build_model, plan_model, debug_model;
  std::vector<std::vector<Entry>> undo_stack;
  std::string title = "untitled";
  size_t cursor = 0;
  size_t history_pos = 0;
  size_t scroll = 0;
  uint64_t input_total = 0, output_total = 0;
  double cost_total = 0;
  size_t width = 80;
  size_t input_row = 0;
  uint16_t height = 24;
  bool streaming = false;
  bool dirty = true;
  bool show_timestamps = false;

  size_t wrap_width() const { return width > 0 ? std::max<size_t>(width - 1, 20) : 20; }
};

// What the loop keeps beside the screen: the application state, the shared model
// configuration, the worker channel, the abort flag and the running worker.
struct Context {
  Context(api::ApiState api_in, const ModelConfig& config, std::string cwd_in, std::string guard_in);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  api::ApiState api;
  std::shared_ptr<SharedConfig> config;
  std::string cwd, guard;
  core::Sender<StreamMsg> tx;
  core::Receiver<StreamMsg> rx;
  AbortFlag abort;
  std::optional<std::thread> worker;
  // Runs an uncaptured subcommand with the terminal in its normal state; empty runs it as is.
  std::function<int(const std::function<int()>&)> suspended;
  // Starts the reply worker; replaced in tests to make the start fail.
  std::function<std::thread(core::Sender<StreamMsg>, std::string, std::string, std::shared_ptr<const SharedConfig>,
                            AbortFlag)>
      spawn;
  std::optional<std::filesystem::path> transcript_file;  // the copy command's file
  // Sets the abort flag and waits for the running worker.
  void stop_worker();
};

// Appends a system entry: the text split into lines, stamped now.
void system(Screen& s, const std::string& text);
// "\n"-separated lines, one "\r" before each "\n" dropped; a final "\n" starts no line.
std::vector<std::string> split_lines(std::string_view text);
// "%H:%M:%S" of a moment in local time.
std::string clock_text(std::chrono::system_clock::time_point t);
size_t word_start(std::string_view text, size_t pos);
std::string clip_display(std::string_view text, size_t max);
// (columns, rows) from COLUMNS and LINES, else the terminal, else 80 × 24.
std::pair<size_t, uint16_t> term_size();
// The whole screen as terminal bytes; takes the size from term_size.
void draw(Screen& s, std::string& out);
// The input line as shown: the API key step shows bullets instead of the key.
std::string shown_input(const Screen& s);
// The input line's text as drawn after "> " and the cursor's column on that row.
std::pair<std::string, size_t> input_view(const Screen& s);
// Only the input line, with the cursor placed in it.
void draw_input(const Screen& s, std::string& out);
// The system text of a prompt in the screen's mode.
std::string system_text(const Screen& s, const std::string& cwd, const std::string& guard);

// One message of the worker applied to the screen.
void apply(Context& ctx, Screen& s, StreamMsg msg);
// A key; true when the screen should quit. Sets `input_only` when only the input line changed.
bool on_key(Context& ctx, Screen& s, const app::term::Key& key, bool& input_only);
// Enter: a flow answer, a quit word, a slash command or a prompt; true on a quit word.
bool submit(Context& ctx, Screen& s);

// Commands and flows.
void handle_slash(Context& ctx, Screen& s, std::string_view text);
void set_mode(Context& ctx, Screen& s, std::string_view name);
std::vector<ProviderPair> provider_list(const api::ApiState& api);
void start_add_model(Context& ctx, Screen& s);
void start_remove_model(Context& ctx, Screen& s);
void advance_flow(Context& ctx, Screen& s, const std::string& answer);
void switch_model(Context& ctx, Screen& s, const ModelPair& pair);
// The transcript as the Markdown file text of copy and export.
std::string transcript_file_text(const std::vector<Entry>& entries);
// The file-name form of a title for export.
std::string export_name(std::string_view title);

// The loop on the process's terminal: 0 after a quit, 2 without a terminal.
int run(api::ApiState api, const ModelConfig& config, const std::string& cwd, const std::string& guard);

}  // namespace cli::screen
