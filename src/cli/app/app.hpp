// The full-screen chat interface of the terminal front end: the application state, the
// transcript entries, the colour theme, turn submission, key handling, drawing and the event
// loop. Everything here runs on the thread that called run; only the reply worker of each
// turn has a thread of its own and talks back through the channel in App.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "api/state.hpp"
#include "cli/app/term.hpp"
#include "cli/model_config.hpp"
#include "cli/screen/worker.hpp"
#include "md/stream.hpp"

namespace cli::app {

using term::Rect;
using term::Rgb;

struct Theme {
  Rgb accent{122, 162, 247};
  Rgb muted{120, 122, 143};
  Rgb warn{224, 175, 104};
  Rgb text{200, 204, 218};
  Rgb border{86, 95, 137};
  Rgb label{160, 170, 200};
  Rgb success{158, 206, 106};
  Rgb tool{224, 175, 104};
  Rgb bg{15, 16, 24};
  Rgb panel{26, 28, 38};

  // One slot from its variable: three decimals 0..255 separated by ";" (white space around
  // each, an optional "+"; pieces that do not parse are skipped), else the default.
  static Rgb load(const char* var, Rgb fallback);
  static Theme from_env();
};

enum class EntryKind : uint8_t { User = 0, Assistant = 1, System = 2 };

struct Entry {
  std::optional<uint64_t> elapsed_ms;
  std::string text;
  std::vector<std::string> lines;
  std::string mode;
  std::string model;
  std::optional<std::chrono::steady_clock::time_point> started;
  std::optional<std::chrono::system_clock::time_point> time;
  bool done = false;
  EntryKind kind = EntryKind::User;

  // Renders `text` as Markdown without colour at `width` into `lines` (at least one line).
  void build_lines(size_t width);
  // Appends a piece of a streaming reply and refreshes `lines`: blocks that are complete are
  // rendered once and kept, only the open tail is rendered again. The same lines as
  // build_lines, up to a blank line after the last complete block.
  void append_streamed(std::string_view piece, size_t width);

  // The streaming state of an open reply (absent otherwise).
  std::shared_ptr<md::stream::StreamRenderer> live;
  std::vector<std::string> live_lines;  // rendered complete blocks
};

// An action of the palette, the pickers and keys.
struct Action {
  enum class Kind : uint8_t {
    SlashCommand, SwitchModel, SetAgent, NewSession, OpenEditor, ViewSessions, ViewMcps, ViewStatus, ViewDebug,
    SwitchTheme, Help, ConnectProvider, Exit, CycleMode, Undo, Redo, Compact, Export, Rename, JumpToMessage,
    ReviewChanges, CopyTranscript, ToggleTimestamps, ToggleSidebar
  } kind = Kind::SlashCommand;
  std::string a;  // SlashCommand text, SwitchModel provider, SetAgent name
  std::string b;  // SwitchModel model id
  bool operator==(const Action&) const = default;
};

// One row of an overlay: a selectable item, a wizard choice (index into the wizard's full
// choice list) or a group header.
struct Row {
  enum class Kind : uint8_t { Item, Choice, Header } kind = Kind::Item;
  size_t index = 0;
  std::string label;
  std::optional<std::string> hint;
  std::optional<std::string> marker;
  Action action;
  bool selectable() const { return kind != Kind::Header; }
  const std::string& text_or_label() const { return label; }
};

enum class Overlay : uint8_t { None = 0, Slash = 1, Palette = 2, Models = 3, Agents = 4, Wizard = 5 };

using Pick = std::vector<std::pair<std::string, std::string>>;  // (key, label)

// The step of a running wizard.
struct Flow {
  enum class Step : uint8_t {
    None, ConnectPick, ConnectBaseUrl, ConnectKey, ProviderKey, AddModelPick, AddModelId, RemoveModelPick,
    RemoveModelChoose, RemoveModelConfirm, Rename
  } step = Step::None;
  Pick choices;
  std::string id, name, base_url, model;
  bool expects_pick() const {
    return step == Step::ConnectPick || step == Step::AddModelPick || step == Step::RemoveModelPick ||
           step == Step::RemoveModelChoose;
  }
};

using ModelPair = std::pair<std::string, std::string>;  // (provider name, model id)

// What a key asks the event loop to do.
struct KeyResult {
  enum class Kind : uint8_t { Continue, Quit, Editor } kind = Kind::Continue;
  int code = 0;
};

class App {
 public:
  App(api::ApiState api, const ModelConfig& config, std::string cwd, std::string guard);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Posts a system line into the transcript.
  void system(const std::string& text);
  // Starts one turn for the prompt; refused while a turn runs.
  void submit(const std::string& prompt);
  // The system text of a turn for the current agent, mode, directory and guard.
  std::string system_text() const;
  void apply(screen::StreamMsg msg);
  // Applies every queued worker message; true when any was applied.
  bool drain();
  KeyResult on_key(const term::Key& key);
  void on_enter();
  void on_tab();
  KeyResult on_global_key(const term::Key& key);
  void on_slash_key(const term::Key& key, KeyResult& result);
  void on_picker_key(const term::Key& key);
  void on_wizard_key(const term::Key& key);
  // Pasted text: into the input (or an overlay's filter) as it stands, never submitted.
  void on_paste(const std::string& text);
  void on_leader_key(const term::Key& key);
  void on_resize(uint16_t cols);
  // Sets the abort flag and waits for every worker thread this interface started.
  void stop_workers();

  void draw(term::Buffer& buf, std::optional<std::pair<uint16_t, uint16_t>>& cursor);

  // Overlays and their rows.
  std::vector<Row> overlay_rows();
  std::vector<Row> slash_rows(std::string_view typed) const;
  std::vector<ModelPair> model_list() const;
  void render_panel_rows(term::Buffer& buf, Rect r, const std::vector<Row>& rows);
  void open_commands();
  void open_models();
  void open_agents();
  std::vector<std::string> installed_agents() const;

  // Commands.
  void handle_slash(std::string_view text);
  void run_action(Action action);
  void show_captured(const std::function<int()>& sub);
  void run_uncaptured(const std::vector<std::string>& words);

  // Models and providers.
  void switch_model_with(std::string_view provider, std::string_view model);
  void cycle_recent_model(bool backwards);
  std::vector<std::pair<std::string, std::string>> provider_list() const;
  void start_connect();
  void start_add_model();
  void start_remove_model();
  void wizard_pick(size_t index);
  void wizard_text(const std::string& line);

  // Session commands.
  void compact();
  void review_changes();
  void show_diff();
  void undo_turn();
  void redo_turn();
  void show_timeline();
  void copy_transcript();
  void export_transcript();
  void new_session();
  void start_rename();
  void init_agents_md();

  // Panels, modes and agents.
  void show_status();
  void show_debug();
  void show_skills();
  void show_themes();
  void set_mode(std::string_view name);
  void toggle_mode();
  void set_agent(std::string_view name);
  void open_editor();
  // Reads the edited draft back into the input once the editor has run.
  void finish_editor();

  // Editing on `input` and `cursor`.
  void input_insert(char32_t c);
  void input_backspace();
  void input_delete();
  void input_left();
  void input_right();
  void input_word_left();
  void input_word_right();
  void input_delete_word_left();
  void input_delete_word_forward();
  void delete_to_line_end();
  void delete_to_line_start();

  core::Sender<screen::StreamMsg> tx;
  core::Receiver<screen::StreamMsg> rx;
  std::string cwd;
  std::string guard;
  std::vector<Entry> entries;
  std::vector<std::string> activity;
  std::string input;
  std::vector<std::string> history;
  std::string status = "ready";
  std::string model;
  std::string provider;
  std::string mode = "build";
  std::string build_model, plan_model, debug_model;
  std::string agent = "build";
  std::string title = "untitled";
  std::chrono::steady_clock::time_point tip_clock;
  std::chrono::steady_clock::time_point spin_clock;
  Theme theme;
  api::ApiState api;
  std::shared_ptr<screen::SharedConfig> config;
  screen::AbortFlag interrupt;
  size_t cursor = 0;
  size_t history_pos = 0;
  size_t scroll = 0;
  Rect input_area;
  uint64_t tokens_in = 0, tokens_out = 0;
  double cost_total = 0;
  size_t wrap_width = 80;
  size_t page_height = 0;
  size_t tip = 0;
  size_t spin = 0;
  std::optional<std::thread> worker;
  Overlay overlay = Overlay::None;
  std::string filter;
  size_t selected = 0;
  size_t overlay_scroll = 0;
  Flow flow;
  std::vector<ModelPair> recent_models;
  std::vector<ModelPair> favorites;
  std::vector<std::vector<Entry>> redo_stack;
  std::optional<std::string> editor_request;
  // Runs an uncaptured subcommand with the terminal in its normal state; the event loop
  // sets it so the subcommand can read lines (tests leave it empty and run directly).
  std::function<int(const std::function<int()>&)> suspended;
  uint32_t exit_code = 0;
  bool leader = false;
  bool full_redraw = false;
  bool busy = false;
  bool dirty = true;
  bool quit = false;
  bool timestamps = false;
  bool sidebar = true;

 private:
  void release_worker();
  void draw_base(term::Buffer& buf, std::optional<std::pair<uint16_t, uint16_t>>& cursor);
  void draw_overlays(term::Buffer& buf, std::optional<std::pair<uint16_t, uint16_t>>& cursor);
  std::string shown_input() const;
  void clamp_selected(const std::vector<Row>& rows);
  void open_overlay(Overlay o);
  bool busy_guard();
  ModelConfig request_config() const;
  void add_reply_entry(const std::string& text);
  void draw_home(term::Buffer& buf, Rect area, std::optional<std::pair<uint16_t, uint16_t>>& cursor);
  void draw_session(term::Buffer& buf, Rect area, std::optional<std::pair<uint16_t, uint16_t>>& cursor);
  void draw_sidebar(term::Buffer& buf, Rect area);
  void draw_transcript(term::Buffer& buf, Rect area);
  void scroll_up(size_t n);
  void scroll_down(size_t n);
  size_t max_scroll() const;
  std::optional<std::filesystem::path> transcript_file_, draft_file_;
  size_t row_count_ = 0;  // display rows of the last drawn transcript
  // Worker threads whose turn ended; joined before the next turn and at the end.
  std::vector<std::thread> retired_;
};

// The interface's text helpers.
std::string titlecase(std::string_view s);
std::string clip_display(std::string_view s, size_t max);
// "■" for each filled cell of eight and "⬝" for the rest, at a context percentage.
std::string gauge(double percent);
// Context percentage of `tokens` against the model's window, below 100.
double context_percent(uint64_t tokens, uint64_t limit);
// The transcript's scrollbar: the thumb's first row and its length on a track of `rows`.
std::pair<size_t, size_t> scrollbar(size_t rows, size_t total, size_t scroll);
// The width at which entries are built after a resize to `cols` columns.
size_t resize_wrap_width(uint16_t cols);
// "4.3s", "1m 30s"; "" without a value.
std::string elapsed_text(std::optional<uint64_t> ms);
// "✓ {in}·{out}t · ${cost:.3}".
std::string done_status(uint64_t in, uint64_t out, double cost);
namespace actions {
// Whether a word after "/" names a command of the interface.
bool known_slash(std::string_view word);
}  // namespace actions
using actions::known_slash;
// The file-name form of a session title.
std::string sanitize_filename(std::string_view title);
// The provider name a new endpoint gets from its base URL.
std::string provider_name_from_url(std::string_view base_url);

namespace view {
// Shrinks a "#" picture by integer steps to fit `max_w` × `max_h`.
std::vector<std::string> fit_logo(const std::vector<std::string>& rows, size_t max_w, size_t max_h);
// The interface's own logo picture.
const std::vector<std::string>& logo();
}  // namespace view

// The editor's shell command: EDITOR when set, else VISUAL, else (or when blank) "vi".
std::string editor_command();
// Runs the editor command on the file with the terminal as it is; its exit code.
int run_editor(const std::string& path);

// Runs the interface on a backend (the terminal or a test backend) until it ends; nullopt
// when drawing or waiting fails.
std::optional<int> event_loop(App& app, term::Backend& backend);

// The entry of `tolvane cli app`: 2 without a terminal on standard input and output, else
// the full-screen interface, handing over to the plain screen when it cannot start.
// The terminal the interface draws on; nullptr when it cannot be set up. The default opens
// the process's own terminal; tests pass one that fails to show the hand-over.
using OpenBackend = std::function<std::unique_ptr<term::Backend>()>;
int run(api::ApiState api, const ModelConfig& config, const std::string& cwd, const std::string& guard,
        const OpenBackend& open = {});

}  // namespace cli::app
