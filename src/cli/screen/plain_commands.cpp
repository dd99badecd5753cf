// The slash commands of the plain fallback screen: help, modes, the model and provider
// pickers, session commands (new, clear, undo, redo, compaction, review, export, copy,
// timeline, rename) and the subcommands run captured or on the terminal itself.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "app_state/app_state.hpp"
#include "app_state/data_dir.hpp"
#include "cli/app/app.hpp"
#include "cli/app/input.hpp"
#include "cli/entry.hpp"
#include "cli/screen/capture.hpp"
#include "cli/screen/plain.hpp"
#include "cli/screen/session_ops.hpp"
#include "cli/skills_panel.hpp"
#include "cli/stream.hpp"
#include "cli/subcommands.hpp"
#include "core/unicode.hpp"
#include "llm/modelinfo.hpp"

namespace cli::screen {

namespace {

using stores::providers::ProviderStore;

const char* const kHelp =
    "Commands: /help · /mode [plan|build|run|debug] · /model [+|-] · /models · /connect · /memory · /sessions · "
    "/agent · /job · /flow · /loop · /clear · /new · /undo · /redo · /rename · /export · /timeline · /timestamps · "
    "/themes · /review · /copy · /skills · /sidebar · /share · /fork · /exit";
const char* const kKeys =
    "Type a request and press Enter to stream an answer. ←/→ Home/End edit · Ctrl+A/E line · Ctrl+K/U cut · "
    "Alt+F/B words · Alt+M mode · Alt+↑/↓ history · ↑/↓ PgUp/PgDn scroll · Ctrl-C/Esc cancels a stream · /exit "
    "quits.";
// The text goes out as the system message of compact, which puts the reply into the transcript
// unchanged, so a greeting or preamble from the model would become part of the session.
const char* const kCompactor =
    "You are a session compactor. Summarize the following conversation into a concise, information-dense summary "
    "preserving every decision, file touched, command run, and open question. Use Markdown with short headers. "
    "Output only the summary.";
const char* const kReviewer =
    "You are a senior code reviewer. Review the uncommitted changes below and report concrete findings: bugs, "
    "regressions, missing error handling, style issues, and missing tests. Reference file paths and line numbers. "
    "Be specific and concise.";

// Splits on Unicode white space by decoding one code point at a time and copying its original
// bytes, so multi-byte characters stay whole. Runs of white space yield no empty words: "model
// +" gives "model" and "+", and blank text gives an empty list.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  std::string cur;
  while (i < text.size()) {
    size_t start = i;
    char32_t c = core::text::next_code_point(text, i);
    if (core::text::is_white_space(c)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // The string was possibly just moved from, which leaves its content unspecified, so it is
      // cleared before the next word is collected.
      cur.clear();
    } else {
      cur.append(text.substr(start, i - start));
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// True means the caller must stop, and the notice has already been shown by then.
bool busy_guard(Screen& s) {
  if (!s.streaming) return false;
  system(s, "wait for the current run to finish first");
  return true;
}

// The lines are laid out for the current wrap width before the entry is moved into the list. The
// time stored here is the one timeline prints for the reply.
void add_reply(Screen& s, const std::string& text) {
  Entry e("ai", text);
  e.time = std::chrono::system_clock::now();
  e.build_lines(s.wrap_width());
  s.entries.push_back(std::move(e));
  s.scroll = 0;
  s.dirty = true;
}

// Entries whose role is neither "you" nor "ai" are left out, so the screen's own notices never
// reach the model. Each kept entry adds a heading, which means the result is blank exactly when
// there is no prompt and no reply.
std::string conversation_text(const std::vector<Entry>& entries) {
  std::string out;
  for (const Entry& e : entries) {
    if (e.role == "you") out += "\n## User\n" + e.text + "\n";
    else if (e.role == "ai") out += "\n## Assistant\n" + e.text + "\n";
  }
  return out;
}

// Makes one model call with the current configuration and hands back the complete reply. The
// model's name goes out through model_id before the call, so the callers price the reply by the
// model that was asked, even if the selection changes later.
core::Result<cmd::Reply> one_reply(Context& ctx, const std::string& sys, const std::string& user,
                                   std::string& model_id) {
  ModelConfig m = ctx.config->snapshot();
  model_id = m.model;
  llm::LlmConfig c;
  c.provider = m.provider;
  c.model = m.model;
  c.api_key = m.api_key;
  c.base_url = m.api_base;
  return cmd::stream_pure(c, sys, user);
}

// Replaces the transcript with a summary written by the model. The conversation is collected and
// the call made before anything is cleared, so a failed call leaves the entries, the undo stack
// and the totals as they were.
void compact(Context& ctx, Screen& s) {
  std::string conv = conversation_text(s.entries);
  if (core::text::is_blank(conv)) {
    system(s, "nothing to compact yet");
    return;
  }
  std::string model_id;
  auto r = one_reply(ctx, kCompactor, conv, model_id);
  if (!r) {
    system(s, "compact failed: " + r.error().message);
    return;
  }
  double cost = modelinfo::usage_cost(r->usage, modelinfo::lookup(model_id));
  s.entries.clear();
  // The stacked runs belong to the transcript that is now gone; left in place, a later redo would
  // append old messages after the summary.
  s.undo_stack.clear();
  // The summary call is added to the session totals, which compaction carries on rather than
  // restarting. Only the new command sets them back to zero.
  s.input_total += r->usage.input;
  s.output_total += r->usage.output;
  s.cost_total += cost;
  s.status = "✓ compacted · " + std::to_string(r->usage.input) + "t in / " + std::to_string(r->usage.output) +
             "t out";
  system(s, "Compacted the session to a summary:");
  add_reply(s, r->text);
}

// Sends the git status and the diff to the model as one user text. If the call fails, the raw
// status and diff are shown in place of the review.
void review(Context& ctx, Screen& s) {
  std::string st(core::text::trim(git_output(ctx.cwd, {"status", "--short"}).value_or("")));
  if (st.empty()) {
    system(s, "no uncommitted changes to review");
    return;
  }
  std::string diff = git_output(ctx.cwd, {"diff", "--stat", "-p"}).value_or("");
  // The status can list files while the diff is empty, for instance when the only change is an
  // untracked file. The names are shown then and no model call is made.
  if (core::text::is_blank(diff)) {
    system(s, "changed files (no textual diff):\n" + st);
    return;
  }
  std::string model_id;
  auto r = one_reply(ctx, kReviewer, "## git status\n" + st + "\n\n## diff\n" + diff, model_id);
  if (!r) {
    system(s, "review failed (" + r.error().message + ") — showing the raw diff instead:\n" + st + "\n\n" + diff);
    return;
  }
  s.input_total += r->usage.input;
  s.output_total += r->usage.output;
  s.cost_total += modelinfo::usage_cost(r->usage, modelinfo::lookup(model_id));
  s.status = "✓ review · " + std::to_string(r->usage.input) + "t in / " + std::to_string(r->usage.output) + "t out";
  system(s, "Code review of uncommitted changes:");
  add_reply(s, r->text);
}

void undo(Screen& s) {
  // A run starts at the last "you" entry and takes everything behind it. With roles you, ai, you,
  // ai the last two entries move to the undo stack and the message says 2.
  auto n = undo_run(s.entries, s.undo_stack, [](const Entry& e) { return e.role == "you"; });
  if (!n) system(s, "nothing to undo");
  else system(s, "undo: removed " + std::to_string(*n) + " entries — /redo restores them");
}

void redo(Screen& s) {
  auto n = redo_run(s.entries, s.undo_stack);
  if (!n) system(s, "nothing to redo");
  else system(s, "redo: restored " + std::to_string(*n) + " entries");
}

void timeline(Screen& s) {
  if (s.entries.empty()) {
    system(s, "no messages yet");
    return;
  }
  std::string lines;
  for (size_t i = 0; i < s.entries.size(); ++i) {
    const Entry& e = s.entries[i];
    if (i) lines += "\n";
    // "ai " is padded to three characters so that the labels line up with "you" and "sys". An
    // entry without a time gets an empty time column, and the text is clipped to 60 cells.
    lines += timeline_row(i, e.time ? clock_text(*e.time) : "", e.role == "you" ? "you" : e.role == "ai" ? "ai " : "sys",
                          e.text, 60);
  }
  system(s, "Session `" + s.title + "` — " + std::to_string(s.entries.size()) + " entries:\n" + lines);
}

// Shows the numbered list and leaves the flow in PickModel; the next answer is handled by
// advance_flow. The pairs hold provider name and model id in the printed order, so printed number
// n is index n - 1.
void model_picker(Screen& s, const api::ApiState& api) {
  std::vector<ModelPair> pairs;
  if (api.app) {
    api.app->providers.with([&](const ProviderStore& st) {
      for (const auto& p : st.list())
        for (const auto& m : p.models) pairs.emplace_back(p.name, m.id);
    });
  }
  if (pairs.empty()) {
    system(s, "No models configured — `/connect` to add a provider, then `/model +` to add a model.");
    return;
  }
  // Any mode other than plan and debug is announced as build, matching switch_model, which stores
  // the choice in build_model in those cases.
  std::string mode = s.mode == "plan" || s.mode == "debug" ? s.mode : "build";
  std::string text = "Pick a model for " + mode + " mode (current: " + s.model + "):";
  for (size_t i = 0; i < pairs.size(); ++i)
    text += "\n  " + std::to_string(i + 1) + ".  " + pairs[i].first + " · " + pairs[i].second +
            (pairs[i].second == s.model ? "  ◀ current" : "");
  text += "\n\nAnything else cancels.";
  system(s, text);
  // Starting from a fresh Flow drops whatever a half-finished earlier flow had stored, such as a
  // provider id.
  s.flow = Flow{};
  s.flow.state = Flow::State::PickModel;
  s.flow.models = std::move(pairs);
}

void provider_picker(Screen& s, const api::ApiState& api) {
  auto pairs = provider_list(api);
  std::string text = "Manage providers — pick one to reconfigure, or add a new one:";
  for (size_t i = 0; i < pairs.size(); ++i) text += "\n  " + std::to_string(i + 1) + ".  " + pairs[i].second;
  text += "\n  " + std::to_string(pairs.size() + 1) + ".  + add a new provider";
  text += "\n\nNext you'll enter the base URL, then the API key. Anything else cancels.";
  system(s, text);
  s.flow = Flow{};
  s.flow.state = Flow::State::Connect;
  // The extra entry comes right after the providers: with two of them it is number 3, with none it
  // is number 1. The size has to be read before the next line moves the list away.
  s.flow.add_number = pairs.size() + 1;
  s.flow.providers = std::move(pairs);
}

// Adding and removing a model share this first step, and `add` decides only the wording and the
// state that receives the answer. Without providers no flow is started, and one already held in
// the screen is not touched.
void start_provider_flow(Screen& s, const api::ApiState& api, bool add) {
  auto pairs = provider_list(api);
  if (pairs.empty()) {
    system(s, "No providers — `/connect` first.");
    return;
  }
  std::string text = add ? "Add a model — pick a provider (number, then Enter):"
                         : "Remove a model — pick a provider (number, then Enter):";
  for (size_t i = 0; i < pairs.size(); ++i) text += "\n  " + std::to_string(i + 1) + ".  " + pairs[i].second;
  text += "\n\nAnything else cancels.";
  system(s, text);
  s.flow = Flow{};
  s.flow.state = add ? Flow::State::AddModelProvider : Flow::State::RemoveModelProvider;
  s.flow.providers = std::move(pairs);
}

}  // namespace

// An existing file is replaced. The error-code form of create_directories reports a failure
// instead of throwing, and an already existing folder is not an error.
core::Status write_user_file(const std::filesystem::path& p, const std::string& text) {
  auto failed = [&](const std::string& why) { return core::fail(p.string() + ": " + why); };
  std::error_code ec;
  // A bare name such as "notes.md" has no parent path, so there is no folder to create.
  if (p.has_parent_path()) {
    std::filesystem::create_directories(p.parent_path(), ec);
    if (ec) return failed(ec.message());
  }
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  if (!f) return failed(std::strerror(errno));
  f << text;
  // The stream buffers its output, so a full disk may show only when the buffer is written.
  // Flushing before the check turns that into a returned failure; the destructor would swallow it.
  f.flush();
  if (!f) return failed(std::strerror(errno));
  return {};
}

// Pairs are provider id first, name second: the flows print the name and pass the id to the store.
// Without an application state the list is empty.
std::vector<ProviderPair> provider_list(const api::ApiState& api) {
  std::vector<ProviderPair> out;
  if (!api.app) return out;
  api.app->providers.with([&](const ProviderStore& st) {
    for (const auto& p : st.list()) out.emplace_back(p.id, p.name);
  });
  return out;
}

void start_add_model(Context& ctx, Screen& s) { start_provider_flow(s, ctx.api, true); }
void start_remove_model(Context& ctx, Screen& s) { start_provider_flow(s, ctx.api, false); }

// Switches the mode and brings back the model remembered for it. The shared configuration is
// written only when some provider still lists that model; in the other cases only the screen's
// fields and the notice change.
void set_mode(Context& ctx, Screen& s, std::string_view name) {
  if (name != "build" && name != "plan" && name != "debug") {
    system(s, "unknown mode `" + std::string(name) + "` — use `build`, `plan`, or `debug`");
    return;
  }
  s.mode = std::string(name);
  std::string id = s.mode == "plan" ? s.plan_model : s.mode == "debug" ? s.debug_model : s.build_model;
  if (id.empty()) {
    s.model = "(none)";
    system(s, "→ mode: " + s.mode + " — no model picked yet, `/models` to choose one");
    return;
  }
  // A mode remembers just a model id, so the provider and its credentials are looked up again
  // here. The provider is copied out, which lets the code below use it after the store callback
  // has ended.
  std::optional<models::Provider> found;
  if (ctx.api.app) {
    found = ctx.api.app->providers.with([&](const ProviderStore& st) -> std::optional<models::Provider> {
      for (const auto& p : st.list())
        for (const auto& m : p.models)
          if (m.id == id) return p;
      return std::nullopt;
    });
  }
  s.model = id;
  if (!found) {
    system(s, "→ mode: " + s.mode + " · model: " + id + " (no longer in providers)");
    return;
  }
  {
    // All four fields change under one exclusive lock. A worker's snapshot takes the same mutex,
    // so it sees either the old set or the new one, never one provider's key with another's
    // address. Empty store values become nullopt.
    std::unique_lock g(ctx.config->mu);
    ctx.config->config.provider = found->name;
    ctx.config->config.model = id;
    ctx.config->config.api_base = found->base_url.empty() ? std::nullopt : std::optional(found->base_url);
    ctx.config->config.api_key = found->api_key.empty() ? std::nullopt : std::optional(found->api_key);
  }
  system(s, "→ mode: " + s.mode + " · model: " + id + " · " + found->name);
}

std::string transcript_file_text(const std::vector<Entry>& entries) {
  return transcript_markdown(
      entries, [](const Entry& e) { return e.role == "you" ? 'u' : e.role == "ai" ? 'a' : 0; },
      [](const std::string& t) { return core::text::trim_end(t); });
}

// Turns a session title into part of a file name: ASCII capitals are lowered, word characters and
// "_" are kept, and each other code point becomes one "-". "My Notes/v2" gives "my-notes-v2", and
// "../a" gives "---a", so no path separator or dot survives. An empty title gives an empty string.
std::string export_name(std::string_view title) {
  std::string out;
  size_t i = 0;
  while (i < title.size()) {
    size_t start = i;
    char32_t c = core::text::next_code_point(title, i);
    if (c >= 'A' && c <= 'Z') out += char(c - 'A' + 'a');
    else if (c == '_' || (c < 128 ? std::isalnum(int(c)) != 0 : app::is_word_char(c))) out.append(title.substr(start, i - start));
    else out += '-';
  }
  return out;
}

// Runs one command, given without its leading slash because the words are compared bare. Blank
// text does nothing. Commands that need more input only print a question and set s.flow; the
// answer then belongs to advance_flow.
void handle_slash(Context& ctx, Screen& s, std::string_view text) {
  std::vector<std::string> words = split_words(text);
  if (words.empty()) return;
  const std::string& w = words[0];
  std::vector<std::string> args(words.begin() + 1, words.end());
  s.dirty = true;
  if (w == "h" || w == "help") {
    system(s, kHelp);
    system(s, kKeys);
  } else if (w == "mode") {
    // Without an argument the modes cycle from build to plan to debug and back to build.
    if (args.empty()) set_mode(ctx, s, s.mode == "plan" ? "debug" : s.mode == "build" ? "plan" : "build");
    else {
      const std::string& a = args[0];
      if (a == "b" || a == "build" || a == "r" || a == "run") set_mode(ctx, s, "build");
      else if (a == "p" || a == "plan") set_mode(ctx, s, "plan");
      else if (a == "d" || a == "debug") set_mode(ctx, s, "debug");
      else system(s, "unknown mode `" + a + "` — use `build`, `plan`, or `debug`");
    }
  } else if (w == "build" || w == "run") set_mode(ctx, s, "build");
  else if (w == "plan") set_mode(ctx, s, "plan");
  else if (w == "debug") set_mode(ctx, s, "debug");
  else if (w == "model" || w == "models") {
    std::string a = args.empty() ? "" : args[0];
    if (a == "+" || a == "add" || a == "new") start_add_model(ctx, s);
    else if (a == "-" || a == "rm" || a == "del" || a == "remove") start_remove_model(ctx, s);
    else model_picker(s, ctx.api);
  } else if (w == "connect") provider_picker(s, ctx.api);
  else if (w == "new") {
    // A new session also drops the undo stack, the totals and the title, while mode and models
    // stay as they are.
    s.entries.clear();
    s.undo_stack.clear();
    s.input_total = s.output_total = 0;
    s.cost_total = 0;
    s.status = "ready";
    s.title = "untitled";
    system(s, "New session started.");
  } else if (w == "clear" || w == "cls") {
    // Only the transcript goes. Undo stack, totals and title are kept, so redo can still bring
    // back a run undone before the clear.
    s.entries.clear();
    system(s, "Transcript cleared.");
  } else if (w == "undo") {
    if (!busy_guard(s)) undo(s);
  } else if (w == "redo") {
    if (!busy_guard(s)) redo(s);
  } else if (w == "compact" || w == "summarize") {
    if (!busy_guard(s)) compact(ctx, s);
  } else if (w == "review") review(ctx, s);
  else if (w == "rename") {
    system(s, "Rename the session (current: `" + s.title + "`) — type a new title, empty to cancel.");
    s.flow = Flow{};
    s.flow.state = Flow::State::Rename;
  } else if (w == "export") {
    // The name depends on the title alone, so a second export under the same title replaces the
    // first file.
    std::filesystem::path p = app_state::resolve_data_dir() / "sessions" / ("export-" + export_name(s.title) + ".md");
    auto r = write_user_file(p, transcript_file_text(s.entries));
    if (!r) system(s, "export failed: " + r.error().message);
    else system(s, "→ exported " + std::to_string(s.entries.size()) + " entries to " + p.string());
  } else if (w == "copy") {
    // The process's own transcript file: created owner-only and exclusively, rewritten in place.
    auto p = write_private_temp(ctx.transcript_file, "tolvane-transcript-", ".md",
                                transcript_file_text(s.entries));
    if (!p) system(s, "copy failed: " + p.error().message);
    else system(s, "→ transcript written to " + p->string());
  } else if (w == "timeline") timeline(s);
  else if (w == "timestamps") {
    s.show_timestamps = !s.show_timestamps;
    system(s, std::string("→ timestamps: ") + (s.show_timestamps ? "on" : "off"));
  } else if (w == "themes") {
    system(s, "Themes are set with TOLVANE_*_RGB env vars — change and restart:");
    system(s,
           "  TOLVANE_ACCENT_RGB=\"122;162;247\"  default blue · \"158;206;106\" green · \"224;175;104\" amber · "
           "\"243;139;168\" pink\n  TOLVANE_TEXT_RGB / TOLVANE_BG_RGB / TOLVANE_PANEL_RGB / TOLVANE_BORDER_RGB also "
           "apply.");
  } else if (w == "skills") {
    system(s, skills_panel_text(ctx.api));
  } else if (w == "memory") {
    // These commands print to standard output, which would otherwise bypass the transcript; the
    // captured text is shown as a system entry instead.
    system(s, capture_stdout([&] { return cmd::cmd_memory(args); }));
  } else if (w == "sessions") {
    system(s, capture_stdout([] { return cmd::cmd_sessions(); }));
  } else if (w == "sidebar") {
    system(s, "This plain screen has no sidebar — run `tolvane cli` for the full-screen interface with one.");
  } else if (w == "share" || w == "unshare" || w == "fork") {
    system(s, "`/" + w + "` is not available in this build — session sharing needs the share server");
  } else if (w == "agent" || w == "job" || w == "mcp" || w == "flow" || w == "loop" || w == "repl") {
    // These subcommands use the terminal itself rather than being captured. The full word list is
    // passed, command name included, and the call goes through ctx.suspended when the screen has
    // supplied one.
    auto call = [&] { return cli::dispatch_subcommand(words); };
    int code = ctx.suspended ? ctx.suspended(call) : call();
    system(s, "(exit " + std::to_string(code) + ")");
  } else {
    system(s, "unknown command `/" + w + "` — try `/help`");
  }
}

}  // namespace cli::screen
