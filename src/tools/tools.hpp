// The per-run tool handle. The chat turn runner makes one `tools::Tools` per agent run and
// completes it with the run's guard, policy, runners and abort flag; the native tool
// dispatcher and the code host call every tool as a method on it. Copies are cheap: all state
// that tools change or that outlives a call is shared, so every copy of one run sees the same
// images, diffs, flags, guard and runners.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "guard/guard.hpp"
#include "memory/service.hpp"
#include "memory_report/report.hpp"
#include "questions/question_service.hpp"
#include "tools/diff_box.hpp"
#include "tools/sandbox.hpp"

namespace app_state {
struct AppState;
}
namespace models {
struct Todo;
}
namespace browser {
struct Tab;
}
namespace browser_agent::adapter {
class BrowserBackend;
struct TauriBrowserAdapter;
}

namespace tools {

using Json = nlohmann::ordered_json;

struct Groups;
class ChannelStoreSeam;
class ChannelDelivery;
class WorkspaceInterfaces;
class PluginTools;

struct ToolContext {
  std::optional<std::filesystem::path> workdir;  // relative tool paths resolve against it
  std::optional<std::string> channel_id;         // the session's messaging channel
};

// Where tools announce events. The event bus of the application state implements it (its
// `emit` and `emit_message_part`); calls are made from a background thread and their outcome
// is never awaited. Without a sink nothing is announced.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(const std::string& key, const std::string& type, const Json& properties) = 0;
  virtual void emit_message_part(const std::string& session_id, const std::string& message_id, const Json& part) = 0;
};

// Runners that other subsystems supply; each blocks until its answer (a result text, or an
// error text) is known.
using StaffRunner = std::function<core::Result<std::string>(const std::string& staff, const std::string& task,
                                                            const std::string& context, bool sync)>;
using WorkflowRunner = std::function<core::Result<std::string>(const std::string& workspace, const std::string& workflow,
                                                               const std::string& trigger, const Json& inputs)>;
using SubagentRunner = std::function<core::Result<std::string>(const std::string& op, const Json& args)>;
using GroupRunner = std::function<core::Result<std::string>(const std::string& group, const std::string& text,
                                                            const std::string& agent, const Json& meta)>;

using AbortFlag = std::shared_ptr<std::atomic<bool>>;

// The arguments of the media tool; an operation reads the ones it uses.
struct MediaArgs {
  std::optional<std::string> path, output, format, timestamp;
  std::optional<double> interval, fps;
  std::optional<uint32_t> max_frames, scale, width, height;
  std::optional<std::string> vcodec, acodec, start, duration, extra_args;
};

// The session store as the to-do tool reaches it: replaces a session's whole to-do list and
// answers the stored list. The application state's session store, behind its mutex,
// implements it (tools::LockedSessionTodos in tools/todo.hpp); without one todowrite answers
// that the to-do list is unavailable.
class TodoStore {
 public:
  virtual ~TodoStore() = default;
  virtual std::vector<models::Todo> update_todos(const std::string& session_id, std::vector<models::Todo> todos) = 0;
};

// The live part that shows a tool at work on a file: id "running-<tool with dashes>-<path>".
nlohmann::ordered_json running_file_part(const std::string& tool, const std::string& path);

class Tools {
 public:
  Tools(ToolContext ctx, std::shared_ptr<questions::QuestionService> questions, std::shared_ptr<app_state::AppState> state,
        std::string session_id, std::string message_id);

  // Replaces the staff and workflow runners (the subagent and group runners stay).
  Tools with_runners(StaffRunner staff, WorkflowRunner workflow) &&;

  // ---- fields: owned by value (ctx, ids, policy), shared by every copy (the rest) ----
  ToolContext ctx;
  std::shared_ptr<questions::QuestionService> questions;
  std::shared_ptr<app_state::AppState> state;
  std::string session_id;
  std::string message_id;
  std::shared_ptr<files::DiffBox> diff_box;           // set when the agent run is created
  std::shared_ptr<const guard::Guard> guard;          // absent: no guard
  std::shared_ptr<const StaffRunner> staff_runner;
  std::shared_ptr<const WorkflowRunner> workflow_runner;
  std::shared_ptr<const SubagentRunner> subagent_runner;
  std::shared_ptr<const GroupRunner> group_runner;
  AbortFlag interrupt;                                // the session's abort flag
  guard::Policy policy = guard::Policy::Allow;
  std::shared_ptr<EventSink> events;                  // the event bus, when one is attached
  std::shared_ptr<TodoStore> todo_store;              // the session store, for todowrite
  std::shared_ptr<const Groups> groups;               // the team rooms; absent: no group store
  // The channel tools' neighbours (tools/channel_seams.hpp); absent: the one registered in
  // `state`'s services, else none.
  std::shared_ptr<ChannelStoreSeam> channel_store;
  std::shared_ptr<ChannelDelivery> channel_delivery;
  std::shared_ptr<WorkspaceInterfaces> workspace_interfaces;
  std::shared_ptr<PluginTools> plugin_tools;

  // ---- shared run state ----
  void push_pending_image(std::string tool, std::string data_url);
  std::vector<std::pair<std::string, std::string>> take_pending_images();
  void set_screen_scale(std::optional<std::pair<double, double>> scale);
  std::optional<std::pair<double, double>> screen_scale() const;
  bool computer_approved() const { return computer_approved_->load(); }
  void set_computer_approved(bool v) { computer_approved_->store(v); }

  // The path joined to the working folder when relative (no "~" expansion, no normalising).
  std::filesystem::path resolve_path(const std::filesystem::path& path) const;

  // Announces a tool at work on a file (a "tool" message part in state "running").
  void emit_tool_running(const std::string& tool, const std::string& path) const;
  // Announces the session's new to-do list.
  void emit_todo_updated(const std::vector<models::Todo>& todos) const;

  // ---- guard gate and guard tools ----
  // Nothing when the tool may act; otherwise the text the tool returns instead.
  std::optional<std::string> guard_gate(const guard::Act& act) const;
  // The gate of a tool that opens a path (already resolved): under confirm and deny the path
  // is judged where it really lies (links followed for the part that exists) and that place
  // is what the tool opens; under allow the path is passed on unchanged. Without
  // `follow_final` the last component is the entry itself (a link that is moved or deleted).
  struct Gated {
    std::filesystem::path path;
    std::optional<std::string> refusal;
    // The path is the real location that was judged: the tool works on it under a
    // file_io::NoLinksScope, so a link swapped in afterwards cannot lead elsewhere.
    bool no_links = false;
  };
  Gated gate_path(guard::ActKind kind, const std::filesystem::path& resolved, bool follow_final = true) const;
  // Asks the user "{act} — {reason}" with "Allow" and "Deny" (kind "guard", up to 24 hours);
  // nothing when allowed, else "⛔ the guard refused {act} — not approved".
  std::optional<std::string> guard_confirm(const guard::Act& act, const std::string& reason) const;
  // The same for an act described in words.
  std::optional<std::string> guard_confirm(const std::string& action, const std::string& reason) const;
  std::string guard_check(const std::string& act_word, const std::string& target) const;
  std::string guard_mask(const std::string& text) const;

  // ---- the sandbox of commands (run_bash.cpp) ----
  // Under confirm and deny, the confinement every command and checker of the run starts in;
  // nothing under allow, or where the machine offers no sandbox (the run's first command
  // output then says so). An error text when the sandbox cannot be set up.
  // `granted`: places outside the working folder the user allowed this command to touch.
  core::Result<std::optional<sandbox::Confinement>> child_confinement(
      const std::vector<std::filesystem::path>& granted = {}) const;
  // The note that commands are not sandboxed, the first time this run asks; "" afterwards
  // and whenever commands are sandboxed or the policy is allow.
  std::string unconfined_note() const;
  // The places outside the working folder a command names, which it may reach once the user
  // allowed it under confirm; none under the other policies.
  std::vector<std::filesystem::path> approved_places(const std::string& command) const;

  // ---- shell ----
  // The run_bash tool: blocks for the whole run; `timeout_secs` defaults to 120.
  std::string run_bash_sync(const std::string& command, std::optional<uint64_t> timeout_secs = std::nullopt) const;

  // ---- the git tool (git_tool.cpp) ----
  // The folder a git operation works in: the working folder for a blank path, else the
  // resolved path (a file gives its folder); the failure sentence otherwise.
  core::Result<std::filesystem::path> git_target_dir(const std::string& path) const;
  // The folder of branch, checkout, log, diff and stash.
  core::Result<std::filesystem::path> git_folder(const std::string& path) const;
  std::string git_status(const std::string& path) const;
  std::string git_log(const std::string& path) const;
  std::string git_diff(const std::string& path, const std::string& base) const;
  std::string git_branch(const std::string& path, const std::string& name, const std::string& base) const;
  std::string git_checkout(const std::string& path, const std::string& branch, bool create, const std::string& base) const;
  std::string git_stash(const std::string& path, const std::string& op, const std::string& message) const;
  std::string git_commit(const std::string& message, const std::vector<std::string>& paths, const std::string& path) const;
  std::string git_restore(const std::string& commit, const std::string& path) const;
  std::string git_init(const std::string& path) const;
  std::string git_pull(const std::string& path, const std::string& remote, const std::string& branch) const;
  std::string git_push(const std::string& path, const std::string& remote, const std::string& branch, bool set_upstream) const;
  std::string git_fetch(const std::string& path, const std::string& remote) const;
  std::string git_clone(const std::string& url, const std::string& destination) const;
  // Runs "git [-C folder] <args>" through the shell runner with a 120-second limit.
  std::string git_remote_bash(const std::string& args, const std::optional<std::filesystem::path>& folder) const;

  // ---- files: reading (files_read.cpp), writing (files_write.cpp) ----
  // offset: first line, 1-based (0 means 1); limit: lines to show (0 means 2000).
  std::string read_file(const std::string& path, uint64_t offset = 0, uint64_t limit = 0, bool toc = false) const;
  std::string read_document(const std::string& path, uint64_t offset = 0, uint64_t limit = 0, bool toc = false) const;
  std::string list_directory(const std::string& path) const;
  std::string write_file(const std::string& path, const std::string& content) const;
  std::string edit_file(const std::string& path, const std::string& old_text, const std::string& new_text) const;

  // ---- the fs tool (fs_tool.cpp, walks in fs_walk.cpp) ----
  std::string fs_stat(const std::string& path) const;
  std::string fs_measure(const std::string& path) const;
  std::string fs_copy(const std::string& source, const std::string& target) const;
  std::string fs_move(const std::string& source, const std::string& target) const;
  std::string fs_mkdir(const std::string& path) const;
  std::string fs_append(const std::string& path, const std::string& text) const;
  std::string fs_delete(const std::string& path) const;
  std::string fs_glob(const std::string& pattern, const std::optional<std::string>& folder = std::nullopt) const;
  std::string fs_search(const std::string& query, bool regex, const std::optional<std::string>& folder = std::nullopt) const;

  // ---- subagents, workflows and delegation (runner_tools.cpp): each forwards to the run's
  // runner and answers its text, or the fixed refusal when the run has no such runner ----
  std::string subagent_list() const;
  std::string subagent_spawn(const std::string& task, const std::string& agent) const;
  std::string subagent_accept(const std::string& proposal_id) const;
  std::string subagent_reject(const std::string& proposal_id, const std::string& feedback) const;
  std::string start_workflow(const std::string& workspace, const std::string& workflow, const std::string& trigger,
                             const Json& inputs) const;
  std::string delegate(const std::string& staff, const std::string& task, bool sync) const;

  // ---- diagnostics (diag.cpp): runs the workspace's checker in `path` (default ".") ----
  std::string diag_check(const std::optional<std::string>& path = std::nullopt) const;

  // ---- the closed-loop debug engine (debug_tools.cpp): tests, issue clusters, suspects,
  // coverage, fix verification, snapshot and revert of the workspace. Each answers its
  // report text; until the engine runs in this process, a sentence saying so. ----
  std::string debug_run_tests(const std::optional<std::string>& target = std::nullopt) const;
  std::string debug_issues_find(std::optional<int64_t> budget = std::nullopt) const;
  std::string debug_verify_fix() const;
  std::string debug_rank_suspects() const;
  std::string debug_coverage_report() const;
  std::string debug_snapshot() const;
  std::string debug_revert() const;

  // ---- the room tools (group_tools.cpp): `op` is one of the tool's operations, lower-cased;
  // `args` holds the keys read by kind; changes are signed with `agent`. Each answers its
  // text for the model, failures included. ----
  std::string group_notes(const std::string& op, const Json& args, const std::string& agent) const;
  std::string group_tasks(const std::string& op, const Json& args, const std::string& agent) const;
  std::string group_events(const std::string& op, const Json& args, const std::string& agent) const;
  std::string office(const std::string& op, const Json& args, const std::string& agent) const;
  // ---- the channel tools (channels.cpp, channel_ignore.cpp): every answer is a text for
  // the model, failures included; the neighbours they reach are in tools/channel_seams.hpp ----
  // The stored channels as {"channels": [...]}, pretty-printed.
  std::string list_channels() const;
  // Sends `text` to `to` on the channel, asking the user first when the guard wants it and
  // the recipient is not trusted; waits up to 24 hours for the answer.
  std::string channel_send(const std::string& channel, const std::string& to, const std::string& text,
                           const std::string& reply_to, const std::string& reply_date) const;
  // Calls an interface of a channel, or of a workspace for "workspace:<id>".
  std::string channel_call(const std::string& channel, const std::string& interface, const Json& args) const;
  // Posts into a team room: live through the group runner, else as a silent system note.
  std::string group_message_post(const std::string& group_id, const std::string& text) const;
  std::string channel_ignore(const std::string& channel, const std::string& peer, const std::string& title) const;
  std::string channel_unignore(const std::string& channel, const std::string& peer) const;
  std::string channel_ignore_list(const std::string& channel) const;
  // Publishes the text onto the filtered feed of the session's bound channel.
  std::string secretary_publish(const std::string& text) const;
  // Whether the run's session works for a room whose automatic output is on.
  bool in_auto_output_group() const;
  // The channel, peer and peer title of the run's session; all empty when it is unknown.
  struct DeskBinding {
    std::string channel, peer, peer_title;
  };
  DeskBinding desk_binding() const;
  // Announces "channels.updated" for the channel without waiting.
  void emit_channels_updated(const std::string& channel_id) const;

  // ---- desktop control (computer.cpp): the "computer" tool. Each operation asks the user
  // once per run, announces itself with "computer_mode" events, runs its input or capture on
  // the blocking pool under its time limit and answers one sentence. Pointer coordinates are
  // in the pixel space of the run's latest screenshot. ----
  std::string computer_screenshot() const;
  std::string computer_click(double x, double y, const std::optional<std::string>& button,
                             std::optional<uint32_t> count) const;
  std::string computer_move(double x, double y) const;
  std::string computer_drag(double from_x, double from_y, double to_x, double to_y) const;
  std::string computer_scroll(std::optional<double> x, std::optional<double> y, int32_t dx, int32_t dy) const;
  std::string computer_type(const std::string& text) const;
  std::string computer_key(const std::string& keys) const;
  std::string computer_windows() const;
  std::string computer_ui_tree(const std::string& app, std::optional<uint32_t> max_depth) const;
  std::string computer_click_element(const std::string& app, const std::string& selector, const std::string& action) const;
  std::string computer_type_element(const std::string& app, const std::string& selector, const std::string& text,
                                    bool clear, bool submit) const;
  std::string computer_set_value(const std::string& app, const std::string& selector, const std::string& value) const;
  std::string computer_read_element(const std::string& app, const std::string& selector,
                                    std::optional<uint32_t> depth) const;
  // Nothing when the operation may go on (after asking the user once per run), else the
  // refusal; on passing, announces the operation as active.
  std::optional<std::string> computer_gate(const std::string& label) const;
  // Announces the end of the operation.
  void computer_done(const std::string& label) const;
  // The screen point of a screenshot point, or the take-a-screenshot error.
  core::Result<std::pair<int32_t, int32_t>> map_shot_coords(double x, double y) const;

  // ---- time, codec and to-do (time_codec.cpp, todo.cpp) ----
  std::string todowrite(const Json& todos) const;
  std::string datetime() const;
  std::string time_now(const std::optional<std::string>& format = std::nullopt) const;
  std::string codec_sha256(const std::string& text) const;
  std::string codec_base64_decode(const std::string& text) const;

  // ---- memory curation by scope (memory_tools/mem_tools.cpp): the company's shared
  // memory ("global"), "workspace:<id>" or "channel:<id>", always within the run's company.
  // Every change is journalled without waiting. A count below 1 is taken as 1. ----
  std::string mem_scopes() const;
  std::string mem_search(const std::string& scope, const std::string& query, int64_t k) const;
  std::string mem_list(const std::string& scope) const;
  std::string mem_add(const std::string& scope, const std::string& kind, const std::string& body,
                      const std::string& tags) const;
  std::string mem_update(const std::string& scope, const std::string& id, const std::string& body) const;
  std::string mem_delete(const std::string& scope, const std::string& id) const;
  // The company the run works for: its channel's, else its working folder's, else "default".
  std::string run_company() const;
  // The memory service a scope text names, or the reason it names none.
  core::Result<memory::MemoryService> scoped_memory_service(const std::string& scope) const;
  // Queues the report for the change journal; returns at once.
  void journal_memory_change(memory_report::MemoryChangeReport report) const;

  // ---- the media tool (media_tool.cpp): ffmpeg operations on an input file. Every outcome
  // is a text; thumbnails and frames are also queued as pending images. ----
  std::string media(const std::string& operation, const MediaArgs& args) const;
  std::string media_probe(const MediaArgs& args) const;
  std::string media_extract_audio(const MediaArgs& args) const;
  std::string media_thumbnail(const MediaArgs& args) const;
  std::string media_extract_frames(const MediaArgs& args) const;
  std::string media_resize(const MediaArgs& args) const;
  std::string media_transcode(const MediaArgs& args) const;
  std::string media_clip(const MediaArgs& args) const;

  // ---- the run's own memory and search (memory_tools/memory_tools.cpp) ----
  std::string memory_search(const std::string& query, int64_t k) const;
  std::string memory_get(const std::string& id) const;
  std::string memory_list() const;
  std::string memory_recall(const std::string& context, int64_t k) const;
  std::string memory_stats() const;
  std::string conversation_search(const std::string& query, int64_t k) const;
  std::string chat_search(const std::string& query, int64_t k) const;
  std::string workspace_search(const std::string& query, int64_t k, const std::optional<std::string>& glob) const;
  std::string workspace_index_status() const;

  // ---- the web tools (web_tools.cpp): every outcome is a text ----
  std::string search_web(const std::string& query) const;
  // One GET of the address as given: http and https only, at most 8 redirects, 30 seconds,
  // at most 10,000,000 bytes of text, reduced to at most 12,000 characters.
  std::string web_fetch(const std::string& url) const;

  // ---- the browser tool (browser_tool.cpp): every answer is a text ----
  // The shared engine handle, made on first use; the no-runtime or could-not-start text else.
  core::Result<std::shared_ptr<browser_agent::adapter::TauriBrowserAdapter>> browser_adapter() const;
  // The refusal text while the run's session has handed the browser to the user.
  std::optional<std::string> handoff_blocked() const;
  // `text` after the guard's refusals of the navigations the page tried since the last
  // answer (redirects, links, scripts), which under confirm and deny are judged where they
  // would connect, as web_fetch is.
  std::string with_navigation_refusals(std::string text) const;
  // Sets the engine's navigation gate for this run's policy (none under allow).
  core::Status gate_navigations(const browser_agent::adapter::TauriBrowserAdapter& adapter) const;
  // The line naming the tab the side panel shows.
  std::string view_line() const;
  // Publishes a global event from a job on the blocking pool; never waited for. Nothing
  // without an application state.
  void emit_apptab(const std::string& name, const Json& properties) const;
  // Publishes the events in their order from one pool job.
  void emit_apptabs(std::vector<std::pair<std::string, Json>> events) const;
  // Mirrors the engine's pages into the side panel's "web-" tabs (new, renamed, gone, and
  // the shown page), saves the list and announces the changes. Without an engine, nothing.
  void sync_browser_tabs() const;

  // ---- the side panel's tabs (tabs.cpp): every answer is a text for the model ----
  // Inserts or replaces the tab by id (shown when `focus`) and saves; true when appended.
  bool upsert_app_tab(const ::browser::Tab& tab, bool focus) const;
  std::string list_tabs() const;
  std::string get_tab(const std::string& tab_id) const;
  std::string activate_tab(const std::string& tab_id) const;
  // Returns at once; the engine page and the window close on the pool.
  std::string close_tab(const std::string& tab_id) const;
  std::string undock_tab(const std::string& tab_id) const;
  std::string dock_tab(const std::string& tab_id) const;
  std::string open_app(const std::string& app, const std::string& url, const std::optional<std::string>& title,
                       const std::optional<std::string>& kind, const std::optional<std::string>& content,
                       const std::optional<std::string>& path, bool focus) const;
  // The id of an engine tab showing the URL (compared by normalize_tab_url); never starts
  // the engine.
  std::optional<std::string> find_engine_tab_by_url(const std::string& url) const;
  std::string browser_open(const std::string& url, bool visible) const;
  std::string browser_snapshot() const;
  std::string browser_read() const;
  std::string browser_click(const std::string& target) const;
  std::string browser_fill(const std::string& target, const std::string& text) const;
  std::string browser_type(const std::string& target, const std::string& text) const;
  std::string browser_press(const std::string& keys) const;
  std::string browser_scroll(const std::optional<std::string>& target, const std::optional<std::string>& direction,
                             std::optional<int64_t> amount) const;
  std::string browser_eval(const std::string& js) const;
  std::string browser_back() const;
  std::string browser_forward() const;
  std::string browser_reload() const;
  std::string browser_close() const;
  std::string browser_screenshot(const std::optional<std::string>& file_name) const;
  std::string browser_find_text(const std::string& text) const;
  std::string browser_find_elements(const std::string& selector) const;
  std::string browser_dropdown_options(uint64_t index) const;
  std::string browser_select_dropdown(uint64_t index, const std::string& text) const;
  std::string browser_handoff(const std::string& reason) const;
  std::string browser_tab_new(const std::string& url) const;
  std::string browser_tab_list() const;
  std::string browser_tab_switch(const std::string& tab_id) const;
  std::string browser_tab_close(const std::string& tab_id) const;
  // The answer of a model to `query` about the shown page, in a <url><query><result> block.
  std::string browser_extract(const std::string& query) const;
  std::string extract_from_text(const std::string& query, const std::string& page) const;

 private:
  std::string browser_page_op(bool handoff_check, bool mirror,
                              const std::function<core::Result<std::string>(browser_agent::adapter::BrowserBackend&)>& op) const;
  // The memory of the run itself: its channel's, else its working folder's, else the
  // default company's.
  memory::MemoryService own_memory() const;

  struct Images {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> list;
  };
  struct Scale {
    mutable std::mutex mu;
    std::optional<std::pair<double, double>> value;
  };
  std::shared_ptr<Images> images_;
  std::shared_ptr<Scale> scale_;
  std::shared_ptr<std::atomic<bool>> computer_approved_;
  std::shared_ptr<std::atomic<bool>> unconfined_noted_;
  // The addresses and reasons of the navigations the browser's gate refused, until told.
  struct NavigationRefusals {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> refused;
  };
  std::shared_ptr<NavigationRefusals> navigation_refusals_;
  // The run's grab of the desktop stop chord, held from the user's consent to the end of
  // the run (the last copy of the handle).
  struct StopChord;
  std::shared_ptr<StopChord> stop_chord_;
  static std::shared_ptr<StopChord> make_stop_chord();

  guard::Verdict policy_verdict(const guard::Act& act) const;
  // The gate with the place tests done: whether a path act's target lies in the working
  // folder, whether it is one of the places outside every workspace, and the first named
  // path of a command that leaves the working folder (empty when none does).
  std::optional<std::string> gate_with(const guard::Act& act, bool path_inside, bool reserved_place,
                                       const std::string& outside_word) const;
  std::optional<std::filesystem::path> data_dir() const;
  // The words of a command that name places outside the working folder (judged where they
  // really lie, the data folder's settings counting as outside), with those places.
  std::vector<std::pair<std::string, std::filesystem::path>> places_outside(const std::string& command,
                                                                           bool first_only) const;
 public:
  // The port of this process's own API (from the application state; 8090 without one).
  int manager_port() const;
};

// "⛔ the guard refused {act} — {why}": the text a tool returns instead of acting.
std::string guard_refusal(const guard::Act& act, const std::string& why);

// The first `max_chars` characters followed by "…" when the text is longer; else the text.
std::string truncate_str(std::string_view text, size_t max_chars);

namespace browser {
// The comparison key of a tab URL: scheme "://" host, a non-default port and the path without
// trailing slashes; text that is not an absolute URL: itself up to "#" without trailing
// slashes.
std::string normalize_tab_url(std::string_view url);
}  // namespace browser

namespace media {
// A log of more than 2000 characters cut to 2000 with a note of its full length.
std::string truncate_log(const std::string& log);
// Queues the image as a data URL under `label`; its size in bytes when it could be read.
std::optional<uint64_t> try_push_image(const Tools& tools, const std::filesystem::path& image, const std::string& label);
// "Image attached for vision: {} ({} bytes)" when the image was queued.
std::optional<std::string> push_image_if_exists(const Tools& tools, const std::filesystem::path& image,
                                                const std::string& label);
}  // namespace media

}  // namespace tools
